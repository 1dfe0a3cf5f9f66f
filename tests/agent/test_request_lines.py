"""What the model receives is the same on both framework lines: the request bodies of one question
(the system message, the question, the seven tools' names, descriptions and parameter schemas,
the model and temperature, then a tool call and its result sent back), under the plain settings
and under the recommended ones, are compared byte for byte
with the bodies that the 0.3 line sent, recorded in fixtures/requests_0.3.json.

Two differences are named, each in the order of an object's keys only (the service reads the
same request): the OpenAI client's 3.x releases write the body's keys in another order than its
2.x releases, which the 0.3 line installs; and pydantic 2, in which the 1.x line writes the
tools' argument schemas, writes the keys of every object of a JSON schema in alphabetical order
(the properties in the order of the fields), as pydantic 1 did not: a parameter schema's "type"
comes after its "properties" and "required", an array's "items" before its "type". A body of
the 1.x line is compared with the recorded one in those orders, and as decoded JSON.

To record the bodies anew, run this file on the 0.3 line with BRISOVA_RECORD_REQUESTS=1:

    BRISOVA_RECORD_REQUESTS=1 BRISOVA_TEST_LINES=0.3 bash scripts/test.sh tests/agent/test_request_lines.py
"""

import importlib.metadata
import json
import os
import pathlib

import pytest

from fixtures.openai_stub import ChatStub, reply_text, reply_tool_calls
from framework_line import LINE_1

RECORDED = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "requests_0.3.json"
RECORD = os.environ.get("BRISOVA_RECORD_REQUESTS") == "1"
HOW = ("The bodies of the model's requests of one question on the agent framework's 0.3 line, as the chat-model "
       "stand-in received them: tests/agent/test_request_lines.py run with BRISOVA_RECORD_REQUESTS=1 on the 0.3 "
       "line (see there).")
ANSWER = '{"answer": "42", "sql_queries": [], "python-code": "print(6 * 7)", "image_url": ""}'

SETTINGS = {False: "plain settings", True: "recommended settings"}

OPENAI_3 = int(importlib.metadata.version("openai").split(".")[0]) >= 3
BODY_KEYS = ["model", "stream", "messages", "temperature", "tools"] if OPENAI_3 else None


class RawChatStub(ChatStub):
    """The chat-model stand-in that also keeps the bytes of each request body."""

    def __init__(self):
        super().__init__()
        self.bodies = []

    def _handle(self, method, path, headers, raw):
        self.bodies.append(raw.decode("utf-8"))
        return super()._handle(method, path, headers, raw)


def in_order(mapping, keys):
    """`mapping` with `keys` first, in that order, when `keys` is given."""
    if keys is None:
        return mapping
    return {**{key: mapping[key] for key in keys if key in mapping}, **mapping}


def as_pydantic_2_writes(schema, parent=None):
    """A JSON schema with the keys of every object in alphabetical order, the properties in theirs."""
    if isinstance(schema, dict):
        keys = list(schema) if parent == "properties" else sorted(schema)
        return {key: as_pydantic_2_writes(schema[key], key) for key in keys}
    if isinstance(schema, list):
        return [as_pydantic_2_writes(item) for item in schema]
    return schema


def as_sent_here(recorded):
    """A recorded body as this installation writes it, if it sends what was recorded."""
    body = in_order(json.loads(recorded), BODY_KEYS)
    if LINE_1:
        for tool in body["tools"]:
            tool["function"]["parameters"] = as_pydantic_2_writes(tool["function"]["parameters"])
    return json.dumps(body, separators=(",", ":"))


@pytest.mark.parametrize("recommended", [False, True], ids=["plain", "recommended"])
def test_requests_are_the_recorded_0_3_ones(agent_module, vendor, wire, monkeypatch, host_python, recommended):
    # The recommended settings offer the schema tools' optional arguments (a table list, a name
    # pattern, an offset), the schemas in which pydantic 2 differs the most.
    if recommended:
        from brisova_ai_sdk import settings
        settings.use_recommended()
    with RawChatStub() as chat:
        monkeypatch.setenv("OPENAI_API_BASE", chat.base_url)
        chat.add(reply_tool_calls([("ExecutePythonCode", {"code": "print(6 * 7)"})]), reply_text(ANSWER))
        executor = agent_module.create_agent(wire.VENDOR_KEY, "media/charts", "PostgreSQL", "Answer briefly.")
        assert agent_module.run_agent(executor, wire.VENDOR_KEY, "What is six times seven?") == ANSWER
    sent = chat.bodies
    assert len(sent) == 2
    assert wire.last_tool_result(chat.requests[1]) == "42\n"
    if RECORD:
        if LINE_1:
            pytest.fail("the requests are recorded on the 0.3 line")
        kept = json.loads(RECORDED.read_text(encoding="utf-8")) if RECORDED.exists() else {"how": HOW}
        kept.setdefault("requests", {})[SETTINGS[recommended]] = sent
        RECORDED.write_text(json.dumps(kept, indent=1) + "\n", encoding="utf-8")
    recorded = json.loads(RECORDED.read_text(encoding="utf-8"))["requests"][SETTINGS[recommended]]
    assert len(recorded) == len(sent)
    for number, (then, now) in enumerate(zip(recorded, sent), 1):
        assert json.loads(now) == json.loads(then), "request %d" % number
        assert now == as_sent_here(then), "request %d" % number
