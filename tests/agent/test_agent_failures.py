"""How the agent behaves when its parts fail: no agent, the model service, the
vendor service, the usage report, bad tool calls; and the agent class itself."""

import importlib.metadata
import sys

import pytest
from langchain_core.callbacks import BaseCallbackHandler
from langchain_core.runnables import RunnableLambda

from brisova_ai_sdk.api import BrisovaAPIError
from fixtures.openai_stub import reply_error, reply_text, reply_tool_calls
from framework_line import LINE_1, framework_name

RunnableAgent = framework_name("RunnableAgent")
OPENAI_3 = int(importlib.metadata.version("openai").split(".")[0]) >= 3

NO_OUTPUT = "Error: No output generated from the agent."
FAILED = "An error occurred"
ANSWER = '{"answer": "There are 4 sales.", "sql_queries": [], "python-code": "", "image_url": ""}'


def usage_posts(vendor):
    return [r for r in vendor.requests if r["path"] == "/v1/usage"]


# --- no agent ---------------------------------------------------------------------------------

def test_no_agent_gives_the_fixed_text(agent_module, vendor, wire, capsys):
    assert agent_module.run_agent(None, wire.VENDOR_KEY, "How many sales?") == NO_OUTPUT
    assert capsys.readouterr().out == ""
    assert vendor.requests == []


# --- the model service ------------------------------------------------------------------------

@pytest.mark.parametrize("status", [400, 500])
def test_model_service_failure_becomes_the_failure_text(agent_module, chat, vendor, wire, capsys, status):
    chat.add(reply_error(status, "model is unavailable", retry=False))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    capsys.readouterr()
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "How many sales?") == FAILED
    out = capsys.readouterr().out
    if OPENAI_3:  # the OpenAI client's 3.x line writes the service's message alone
        expected = wire.RUN_ERROR_PREFIX + "Error code: %d - model is unavailable" % status
    else:
        expected = (wire.RUN_ERROR_PREFIX + "Error code: %d - {'error': {'message': 'model is unavailable', "
                    "'type': 'stub_error', 'param': None, 'code': None}}" % status)
    assert wire.lines_starting(out, wire.RUN_ERROR_PREFIX) == [expected]
    assert len(chat.requests) == 1
    assert vendor.usage_reports == [] and usage_posts(vendor) == []


def test_model_failure_after_a_tool_step_sends_no_usage(agent_module, chat, vendor, wire, capsys, db_listener):
    chat.add(reply_tool_calls([("GetPostgresDatabaseSchema", {})]), reply_error(500, "gone", retry=False))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == FAILED
    assert len(wire.lines_starting(capsys.readouterr().out, wire.RUN_ERROR_PREFIX)) == 1
    assert len(chat.requests) == 2
    assert db_listener.count >= 1  # the schema tool ran before the model failed
    assert usage_posts(vendor) == []


# --- the vendor service -----------------------------------------------------------------------

def _entry_names(tb):
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


@pytest.mark.parametrize("status, message", [(500, "internal error"), (503, "maintenance")])
def test_create_agent_raises_when_the_vendor_fails(agent_module, chat, vendor, wire, capsys, status, message):
    vendor.fail("settings", status, message)
    with pytest.raises(BrisovaAPIError) as caught:
        agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert str(caught.value) == "vendor service answered %d to GET %s/v1/model-settings: %s" % (
        status, vendor.base_url, message)
    out = capsys.readouterr().out
    assert "LLM is Ready!" not in out and "Agent is Ready!" not in out
    assert out == ""
    assert "brisova_ai_sdk.agent.create_agent" in _entry_names(caught.tb)
    assert chat.requests == []


def test_create_agent_raises_when_the_vendor_is_unreachable(agent_module, chat, vendor, wire, capsys):
    address = vendor.base_url
    vendor.stop()
    with pytest.raises(BrisovaAPIError) as caught:
        agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert str(caught.value).startswith("could not reach vendor service at GET %s/v1/model-settings: " % address)
    assert capsys.readouterr().out == ""
    assert "brisova_ai_sdk.agent.create_agent" in _entry_names(caught.tb)


def test_create_agent_raises_when_the_settings_are_refused(agent_module, chat, vendor, capsys):
    with pytest.raises(BrisovaAPIError) as caught:
        agent_module.create_agent("wrong-vendor-key", "media", "PostgreSQL", "x")
    assert str(caught.value) == ("vendor service answered 401 to GET %s/v1/model-settings: invalid vendor key"
                                 % vendor.base_url)
    assert capsys.readouterr().out == ""


# --- braces in the caller's values ------------------------------------------------------------

JSON_EXAMPLE = ('Answer like this example: {"answer": "4 sales", "sql_queries": ["SELECT count(*) FROM sales"], '
                '"python-code": "", "image_url": ""}\nNested: {"a": {"b": [1, {"c": "}{"}]}} and {input} and {{x}}')


@pytest.mark.parametrize("engine, media_path, instructions", [
    ("PostgreSQL", "media", JSON_EXAMPLE),
    ("{engine}", "media/{name}", "{"),
    ("Postgre}SQL", "{{media}}", "}"),
], ids=["json-example", "placeholders", "lone-braces"])
def test_braces_reach_the_model_as_written(agent_module, chat, vendor, wire, engine, media_path, instructions):
    chat.add(reply_text(ANSWER))
    executor = agent_module.create_agent(wire.VENDOR_KEY, media_path, engine, instructions)
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "How many {sales}?") == ANSWER
    (sent,) = chat.requests
    text = wire.system_text(sent)
    assert text.startswith("You are a very powerful and honest assistant with specific tools.You work with SQL "
                           "databases\n             . You are currently working with this engine " + engine
                           + ". You have")
    assert ("save it in " + media_path + " - matplotlib code should") in text
    assert text.endswith(":\n             " + instructions + "\n            It is very important you follow all "
                         "those instructions. I insist, It is very important you follow all those instructions")
    assert wire.messages(sent)[1] == {"role": "user", "content": "How many {sales}?"}
    assert [r["question"] for r in vendor.usage_reports] == ["How many {sales}?"]


# --- the usage report -------------------------------------------------------------------------

@pytest.mark.parametrize("status, message", [(500, "internal error"), (402, "quota exceeded")])
def test_failing_usage_report_keeps_the_answer(agent_module, chat, vendor, wire, capsys, status, message):
    vendor.fail("usage", status, message)
    chat.add(reply_text(ANSWER, prompt_tokens=200, completion_tokens=40))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    capsys.readouterr()
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "How many sales?") == ANSWER
    out = capsys.readouterr().out
    assert wire.lines_starting(out, "An error occurred") == [
        wire.USAGE_ERROR_PREFIX + "vendor service answered %d to POST %s/v1/usage: %s" % (
            status, vendor.base_url, message)]
    (post,) = usage_posts(vendor)
    assert post["authorization"] == "Bearer " + wire.VENDOR_KEY
    assert vendor.usage_reports == []


def test_unwritable_usage_file_keeps_the_answer(agent_module, chat, wire, capsys, monkeypatch, tmp_path):
    # Local mode of the vendor client: settings from the environment, reports to a file.
    monkeypatch.setenv("OPENAI_API_KEY", wire.OPENAI_KEY)
    monkeypatch.setenv("BRISOVA_USAGE_FILE", str(tmp_path))  # a directory: the report cannot be written
    chat.add(reply_text(ANSWER))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    capsys.readouterr()
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "How many sales?") == ANSWER
    assert wire.lines_starting(capsys.readouterr().out, "An error occurred") == [
        wire.USAGE_ERROR_PREFIX + "[Errno 21] Is a directory: '%s'" % tmp_path]
    assert chat.requests[0]["authorization"] == "Bearer " + wire.OPENAI_KEY


def test_usage_report_error_of_any_kind_is_caught(agent_module, chat, vendor, wire, capsys, monkeypatch):
    # The vendor stand-in fails only with HTTP errors; a report function that raises
    # something else shows the handler is not tied to the client's error class.
    reports = []

    def send_user_question(*args):
        reports.append(args)
        raise KeyError("tokens")

    chat.add(reply_text(ANSWER, prompt_tokens=10, completion_tokens=2))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    monkeypatch.setattr(agent_module, "send_user_question", send_user_question)
    capsys.readouterr()
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q?") == ANSWER
    assert wire.lines_starting(capsys.readouterr().out, "An error occurred") == [
        wire.USAGE_ERROR_PREFIX + "'tokens'"]
    ((key, question, tokens, cost),) = reports
    assert (key, question, tokens) == (wire.VENDOR_KEY, "q?", 12)
    assert cost == pytest.approx(wire.usage_cost([(10, 2)]), rel=1e-9)


# --- bad tool calls ---------------------------------------------------------------------------

@pytest.mark.parametrize("tool, schema, field", [
    ("ExecutePostgresSQLQuery", "SQLQueryInput", "sql_query"),
    ("ExecuteSQLQuery", "SQLQueryInput", "sql_query"),
    ("ExecuteMsSQLQuery", "SQLQueryInput", "sql_query"),
    ("ExecutePythonCode", "PythonCodeInput", "code"),
])
def test_tool_call_without_its_argument_never_runs(agent_module, chat, vendor, wire, capsys, db_listener,
                                                   tool, schema, field):
    # The argument schema rejects the call before the wrapped function runs; the tools
    # set no error handling, so the run ends with the failure text.
    chat.add(reply_tool_calls([(tool, {"query": "SELECT 1"})]), reply_text(ANSWER))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    capsys.readouterr()
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == FAILED
    out = capsys.readouterr().out
    if LINE_1:  # pydantic 2's text
        error = ("1 validation error for %s\n%s\n  Field required [type=missing, input_value={'query': 'SELECT 1'}, "
                 "input_type=dict]\n" % (schema, field))
    else:
        error = "1 validation error for %s\n%s\n  field required (type=value_error.missing)\n" % (schema, field)
    assert wire.RUN_ERROR_PREFIX + error in out
    assert len(wire.lines_starting(out, wire.RUN_ERROR_PREFIX)) == 1
    assert "An error occurred while executing the query" not in out
    assert db_listener.count == 0
    assert len(chat.requests) == 1
    assert usage_posts(vendor) == []


def test_unreadable_tool_arguments_go_back_to_the_model(agent_module, chat, vendor, wire, capsys, db_listener):
    # Arguments that are not JSON fail the output parser; the executor handles parsing
    # errors, so the model sees the error and the run goes on to its answer. Both framework
    # lines alike: on the 1.x line the chat model keeps such a call only among its invalid ones.
    chat.add(reply_tool_calls([("ExecutePostgresSQLQuery", '{"sql_query": "SELECT 1"')]),
             reply_tool_calls([("NoSuchTool", {})]),
             reply_text(ANSWER))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == ANSWER
    assert db_listener.count == 0
    second, third = chat.requests[1:]
    parse_error = wire.messages(second)[-1]
    assert parse_error["role"] == "assistant"
    assert parse_error["content"].startswith(
        "Could not parse tool input: {'arguments': '{\"sql_query\": \"SELECT 1\"', 'name': "
        "'ExecutePostgresSQLQuery'} because the `arguments` is not valid JSON.")
    assert wire.last_tool_result(third) == (
        "NoSuchTool is not a valid tool, try one of [GetDatabaseSchema, GetPostgresDatabaseSchema, "
        "GetMsSQLDatabaseSchema, ExecuteSQLQuery, ExecutePythonCode, ExecuteMsSQLQuery, ExecutePostgresSQLQuery].")
    out = capsys.readouterr().out
    assert wire.lines_starting(out, wire.RUN_ERROR_PREFIX) == []
    # The executor's verbose output: the parse error as the step's log, then its observation.
    at = out.index(parse_error["content"])
    assert out.index("Invalid or incomplete response", at) < out.index("Invoking: `NoSuchTool` with `{}`", at)
    assert len(vendor.usage_reports) == 1


# --- the code tool is bound when the agent is made ----------------------------------------------

def test_replacing_execute_code_affects_only_later_agents(agent_module, chat, vendor, wire, monkeypatch,
                                                          host_python):
    calls = []

    def execute_code(code):
        calls.append(code)
        return "replacement ran\n"

    before = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    original = agent_module.execute_code
    monkeypatch.setattr(agent_module, "execute_code", execute_code)
    after = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")

    chat.add(reply_tool_calls([("ExecutePythonCode", {"code": "print(6 * 7)"})]), reply_text("after"))
    assert agent_module.run_agent(after, wire.VENDOR_KEY, "q") == "after"
    assert calls == ["print(6 * 7)"]
    assert wire.last_tool_result(chat.requests[1]) == "replacement ran\n"

    del chat.requests[:]
    chat.add(reply_tool_calls([("ExecutePythonCode", {"code": "print(6 * 7)"})]), reply_text("before"))
    assert agent_module.run_agent(before, wire.VENDOR_KEY, "q") == "before"
    assert calls == ["print(6 * 7)"]
    assert wire.last_tool_result(chat.requests[1]) == "42\n"
    assert [t.func for t in before.tools if t.name == "ExecutePythonCode"] == [original]
    assert [t.func for t in after.tools if t.name == "ExecutePythonCode"] == [execute_code]


# --- argument binding ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (("k", "m"), "create_agent() takes at least 3 positional arguments (2 given)"),
    (("k", "m", "PostgreSQL", "x", "extra"), "create_agent() takes at most 4 positional arguments (5 given)"),
])
def test_create_agent_argument_count(agent_module, vendor, args, message, capsys):
    with pytest.raises(TypeError) as caught:
        agent_module.create_agent(*args)
    assert str(caught.value) == message
    assert capsys.readouterr().out == ""
    assert vendor.requests == []


# --- CustomRunnableAgent ------------------------------------------------------------------------

def test_custom_agent_class(agent_module):
    cls = agent_module.CustomRunnableAgent
    assert issubclass(cls, RunnableAgent)
    assert cls.__bases__ == (RunnableAgent,)
    assert cls.__qualname__ == "CustomRunnableAgent"
    assert cls.__module__ == "brisova_ai_sdk.agent"
    assert cls.__doc__ is None
    assert "plan" in vars(cls)
    assert cls.plan.__qualname__ == "CustomRunnableAgent.plan"


class Recorder:
    """A pipeline stand-in: records what it is invoked with."""

    def __init__(self, result="next step"):
        self.inputs = []
        self.result = result
        self.runnable = RunnableLambda(self._record)

    def _record(self, x):
        self.inputs.append(x)
        return self.result


class ChainStarts(BaseCallbackHandler):
    def __init__(self):
        self.inputs = []

    def on_chain_start(self, serialized, inputs, **kwargs):
        self.inputs.append(inputs)


@pytest.mark.parametrize("args, kwargs", [
    (([],), {}),
    (([],), {"input": "q", "chat_history": []}),
    ((), {"intermediate_steps": [], "input": "q"}),
])
def test_plan_without_callbacks(agent_module, args, kwargs):
    recorder = Recorder()
    agent = agent_module.CustomRunnableAgent(runnable=recorder.runnable)
    with pytest.raises(TypeError) as caught:
        agent.plan(*args, **kwargs)
    assert str(caught.value) == "plan() takes exactly 3 positional arguments (2 given)"
    assert recorder.inputs == []


def test_plan_passes_the_inputs_and_the_steps(agent_module):
    recorder = Recorder(result=["action"])
    agent = agent_module.CustomRunnableAgent(runnable=recorder.runnable)
    steps = []
    history = ["earlier"]
    assert agent.plan(steps, None, input="q", chat_history=history, extra=7) == ["action"]
    (seen,) = recorder.inputs
    assert list(seen.items()) == [("input", "q"), ("chat_history", history), ("extra", 7),
                                  ("intermediate_steps", steps)]
    assert seen["intermediate_steps"] is steps and seen["chat_history"] is history


def test_plan_by_keyword_and_without_extra_keywords(agent_module):
    recorder = Recorder()
    agent = agent_module.CustomRunnableAgent(runnable=recorder.runnable)
    steps = [("action", "observation")]
    assert agent.plan(callbacks=None, intermediate_steps=steps) == "next step"
    assert recorder.inputs == [{"intermediate_steps": steps}]


def test_plan_gives_the_callbacks_to_the_pipeline(agent_module):
    recorder = Recorder()
    handler = ChainStarts()
    agent = agent_module.CustomRunnableAgent(runnable=recorder.runnable)
    agent.plan([], [handler], input="q")
    assert handler.inputs == [{"input": "q", "intermediate_steps": []}]


def test_plan_lets_pipeline_errors_through(agent_module):
    def fail(x):
        raise LookupError("no such slot")

    agent = agent_module.CustomRunnableAgent(runnable=RunnableLambda(fail))
    with pytest.raises(LookupError) as caught:
        agent.plan([], None, input="q")
    assert str(caught.value) == "no such slot"
    assert "brisova_ai_sdk.agent.CustomRunnableAgent.plan" in _entry_names(caught.tb)


