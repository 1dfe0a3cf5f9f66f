"""Replay a recorded model conversation as a local OpenAI-compatible chat service.

    with ReplayServer(load_recording("examples/replay/monthly_revenue.json"), "MySQL") as server:
        os.environ["OPENAI_API_BASE"] = server.base_url   # read by ChatOpenAI
        ...  # create the agent and ask the recorded question

or, to point examples/ask.py at it from another shell:

    python examples/replay_server.py [--engine MySQL] [examples/replay/monthly_revenue.json]

The recording lists the model's replies in order; a reply under "by_engine" is
given in the form for the database engine served (PostgreSQL by default, or
MySQL: its schema and SQL tools and its SQL dialect). Its ${...} placeholders are
filled from the conversation so far, as sent back in each request: the rows of
the SQL tool's result (a JSON list of [month, amount] rows, or of objects with
those two values in that order, as MySQL rows come, or the same rows as compact
text), the texts of the
SQL query and the code that the agent ran, and the chart path that the code
printed last. A placeholder that cannot be filled (the query failed or found
nothing, the code failed) ends the conversation with the recording's failure
answer, which names the problem. A first question other than the recorded one
is answered with the recording's "other question" answer.

The HTTP side is the test suite's chat service stand-in (tests/fixtures/
openai_stub.py): it listens on 127.0.0.1 only.
"""

import argparse
import datetime
import json
import os
import string
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from fixtures.openai_stub import ChatStub, reply_text, reply_tool_calls  # noqa: E402

CODE_ERROR_PREFIX = "An error occurred--: "
SQL_TOOLS = ("ExecutePostgresSQLQuery", "ExecuteSQLQuery", "ExecuteMsSQLQuery")


class Unfilled(Exception):
    """A placeholder has no value: the text says why."""


def load_recording(path):
    with open(path, encoding="utf-8") as stream:
        return json.load(stream)


def joined(value):
    """Arguments may be written as a list of lines, for the recording's readability."""
    return "\n".join(value) if isinstance(value, list) else value


def tool_history(messages):
    """{tool name: (arguments, result text)} of the latest call of each tool in the messages."""
    calls, results = {}, {}
    for message in messages:
        for call in message.get("tool_calls") or []:
            calls[call["id"]] = (call["function"]["name"], json.loads(call["function"]["arguments"] or "{}"))
        if message.get("role") == "tool":
            results[message.get("tool_call_id")] = message.get("content")
    history = {}
    for call_id, (name, arguments) in calls.items():
        history[name] = (arguments, results.get(call_id))
    return history


def sql_rows(text):
    """The rows of an SQL tool result: a JSON list (of lists, or of objects as MySQL rows come),
    or compact text (a header of column names, then one `a | b` line per row, among the SDK's
    notes on the result's size)."""
    try:
        data = json.loads(text)
    except ValueError:
        data = text
    if not isinstance(data, str):
        return [list(row.values()) if isinstance(row, dict) else row for row in data]
    lines = [line for line in data.splitlines() if " | " in line]  # not the notes around the rows
    return [line.split(" | ") for line in lines[1:]]


def month_name(label):
    try:
        return datetime.datetime.strptime(label, "%Y-%m").strftime("%B %Y")
    except ValueError:
        return label


def money(amount):
    return "{:,.2f}".format(amount)


class Facts:
    """The values of the placeholders, worked out on demand from the tool history."""

    def __init__(self, history, media="media"):
        self.history = history
        self.media = media

    def sql_tool(self):
        """The SQL tool of the engine the conversation used."""
        return next((tool for tool in SQL_TOOLS if tool in self.history), SQL_TOOLS[0])

    def __getitem__(self, name):
        if name in ("sql", "code"):
            tool, argument = {"sql": (self.sql_tool(), "sql_query"), "code": ("ExecutePythonCode", "code")}[name]
            if tool not in self.history:
                raise Unfilled("no %s tool call was made" % tool)
            return self.history[tool][0].get(argument, "")
        if name == "chart":
            return self.chart()
        if name == "media":  # the chart folder, as a Python literal
            return json.dumps(self.media)
        return self.series()[name]

    def result(self, tool):
        if tool not in self.history or self.history[tool][1] is None:
            raise Unfilled("the %s tool gave no result" % tool)
        return self.history[tool][1]

    def series(self):
        text = self.result(self.sql_tool())
        try:
            rows = sql_rows(text)
            months = [str(row[0]) for row in rows]
            amounts = [float(row[1]) for row in rows]
        except (ValueError, TypeError, IndexError, KeyError):
            raise Unfilled("the SQL query gave no monthly figures (its result was %.200s)" % text) from None
        if not months:
            raise Unfilled("the SQL query found no orders in the last 12 months")
        half = max(len(amounts) // 2, 1)
        early, late = sum(amounts[:half]) / half, sum(amounts[-half:]) / half
        change = (late - early) / early * 100 if early else 0.0
        peak, low = amounts.index(max(amounts)), amounts.index(min(amounts))
        total = sum(amounts)
        return {
            "months": json.dumps(months), "revenue": json.dumps(amounts), "month_count": str(len(months)),
            "first_month": month_name(months[0]), "last_month": month_name(months[-1]),
            "first_revenue": money(amounts[0]), "last_revenue": money(amounts[-1]),
            "half": str(half), "early_average": money(early), "late_average": money(late),
            "trend": "%s by %.1f%%" % ("grew" if change >= 0 else "fell", abs(change)),
            "peak_month": month_name(months[peak]), "peak_revenue": money(amounts[peak]),
            "low_month": month_name(months[low]), "low_revenue": money(amounts[low]),
            "total_revenue": money(total), "average_revenue": money(total / len(months)),
        }

    def chart(self):
        output = self.result("ExecutePythonCode")
        if output.startswith(CODE_ERROR_PREFIX):
            raise Unfilled("the chart code failed: %.300s" % output[len(CODE_ERROR_PREFIX):].strip())
        lines = output.strip().splitlines()
        if not lines:
            raise Unfilled("the chart code printed no file name")
        return lines[-1].strip()


def fill(value, facts):
    """The recorded value with every ${name} in its texts replaced."""
    if isinstance(value, dict):
        return {key: fill(item, facts) for key, item in value.items()}
    if isinstance(value, list):
        return [fill(item, facts) for item in value]
    return string.Template(value).substitute(facts) if isinstance(value, str) else value


def answer_text(answer):
    return json.dumps(answer, indent=2, ensure_ascii=False)


class ReplayServer(ChatStub):
    """The chat service stand-in, with each reply filled from the request it answers."""

    def __init__(self, recording, engine="PostgreSQL", media="media"):
        self.recording = recording
        self.engine = engine
        self.media = media
        super().__init__([self._make_reply(self._for_engine(step)) for step in recording["replies"]])

    def _for_engine(self, step):
        if "by_engine" not in step:
            return step
        if self.engine not in step["by_engine"]:
            raise ValueError("the recording has no reply for the engine %r (it has %s)"
                             % (self.engine, ", ".join(step["by_engine"])))
        return step["by_engine"][self.engine]

    def _make_reply(self, step):
        def make(body):
            prompt, completion = step.get("usage", (11, 7))
            facts = Facts(tool_history(body.get("messages", [])), self.media)
            try:
                if "answer" in step:
                    return reply_text(answer_text(fill(step["answer"], facts)), prompt, completion)
                calls = [(name, {key: fill(joined(arg), facts) for key, arg in arguments.items()})
                         for name, arguments in step["tool_calls"]]
                return reply_tool_calls(calls, prompt_tokens=prompt, completion_tokens=completion)
            except Unfilled as problem:
                failed = fill(self.recording["failed_answer"], {"problem": str(problem)})
                return reply_text(answer_text(failed), prompt, completion)
        return make

    def _handle(self, method, path, headers, raw):
        try:
            body = json.loads(raw.decode("utf-8"))
        except ValueError:
            body = None
        body = body if isinstance(body, dict) else {}  # the stand-in itself answers a bad body
        with self._lock:
            if self.script and callable(self.script[0]):
                self.script[0] = self._first_check(body) or self.script[0](body)
        return super()._handle(method, path, headers, raw)

    def _first_check(self, body):
        """For the first request: the other-question answer if the question is not the recorded one."""
        messages = body.get("messages", [])
        if any(m.get("role") == "tool" for m in messages):
            return None
        asked = next((m.get("content") for m in messages if m.get("role") == "user"), None)
        recorded = self.recording["question"]
        if asked == recorded:
            return None
        other = fill(self.recording["other_question_answer"], {"recorded": recorded, "asked": asked})
        return reply_text(answer_text(other))


def main(argv):
    parser = argparse.ArgumentParser(description="Replay a recorded model conversation on 127.0.0.1.")
    parser.add_argument("--engine", default="PostgreSQL", choices=["PostgreSQL", "MySQL"])
    parser.add_argument("recording", nargs="?", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "replay", "monthly_revenue.json"))
    options = parser.parse_args(argv)
    path = options.recording
    recording = load_recording(path)
    with ReplayServer(recording, options.engine) as server:
        print("Replaying %s (%s) for the question: %s" % (path, options.engine, recording["question"]))
        print("export OPENAI_API_BASE=%s OPENAI_API_KEY=replay OPENAI_MODEL_NAME=%s"
              % (server.base_url, recording["model"]))
        print("It serves one conversation; press Ctrl-C to stop.", flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main(sys.argv[1:])
