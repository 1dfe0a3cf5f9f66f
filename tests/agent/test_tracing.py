"""OpenTelemetry traces of ask and ask_async: the span tree of a question (its model calls and
tool steps), their semantic-convention attributes, failures and stops, questions on eight
threads, and nothing imported or traced where the application does not trace."""

import asyncio
import json
import subprocess
import sys
import threading
from contextlib import closing

import pytest

trace = pytest.importorskip("opentelemetry.trace")
from opentelemetry.sdk.trace import TracerProvider  # noqa: E402
from opentelemetry.sdk.trace.export import SimpleSpanProcessor  # noqa: E402
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter  # noqa: E402
from opentelemetry.trace import StatusCode  # noqa: E402

from fixtures.openai_stub import reply_error, reply_text, reply_tool_calls  # noqa: E402

SQL = "ExecutePostgresSQLQuery"
_EXPORTER = InMemorySpanExporter()


class _WhileTesting(SimpleSpanProcessor):
    """Keeps finished spans only during a test of this module: the provider stays for the
    worker's later tests (one per process), which must not pile spans up."""

    keeping = False

    def on_end(self, span):
        if self.keeping:
            super().on_end(span)


_PROCESSOR = _WhileTesting(_EXPORTER)


@pytest.fixture
def spans():
    """The application's tracer provider (one per process, as OpenTelemetry allows), its
    finished spans cleared before each test."""
    if not isinstance(trace.get_tracer_provider(), TracerProvider):
        provider = TracerProvider()
        provider.add_span_processor(_PROCESSOR)
        trace.set_tracer_provider(provider)
    _EXPORTER.clear()
    _PROCESSOR.keeping = True
    yield _EXPORTER
    _PROCESSOR.keeping = False
    _EXPORTER.clear()


def make_facts(db, marker):
    with closing(db.user_connect()) as conn:
        with conn.cursor() as cur:
            cur.execute("CREATE TABLE IF NOT EXISTS facts (marker varchar(40))")
            cur.execute("INSERT INTO facts VALUES (%s)", (marker,))
        conn.commit()


def bound_agent(agent_module, querydesk, db, wire):
    database = querydesk.Database(db.engine, db.name, db.user, db.password, db.host, db.port)
    return agent_module.create_agent_for(database, wire.VENDOR_KEY, "media")


def tree(finished, root):
    """The children of `root` among the finished spans, in start order."""
    return sorted((s for s in finished if s.parent is not None and s.parent.span_id == root.context.span_id),
                  key=lambda s: s.start_time)


def every_text(span):
    return json.dumps({"name": span.name, "attributes": dict(span.attributes), "status": span.status.description},
                      default=str)


def test_span_tree_of_a_question_with_two_tool_calls_and_a_failed_statement(agent_module, querydesk, keyed_chat,
                                                                            vendor, wire, pg_db, spans):
    make_facts(pg_db, "north")
    question = "the marker and a missing column"
    good, bad = "SELECT marker FROM facts", "SELECT nothing FROM facts WHERE marker = '%s'" % pg_db.password
    keyed_chat.scripts[question] = [
        reply_tool_calls([(SQL, {"sql_query": good}), (SQL, {"sql_query": bad})], prompt_tokens=100,
                         completion_tokens=10),
        reply_text('{"answer": "north"}', prompt_tokens=300, completion_tokens=30)]
    executor = bound_agent(agent_module, querydesk, pg_db, wire)
    with trace.get_tracer("app").start_as_current_span("request") as request:
        record = agent_module.ask(executor, wire.VENDOR_KEY, question)
    assert not record.failed
    finished = spans.get_finished_spans()
    (root,) = tree(finished, request)
    assert root.name == "invoke_agent brisova_ai_sdk"
    assert root.attributes["gen_ai.operation.name"] == "invoke_agent"
    assert root.attributes["gen_ai.request.model"] == wire.MODEL
    assert (root.attributes["gen_ai.usage.input_tokens"], root.attributes["gen_ai.usage.output_tokens"]) == (400, 40)
    assert root.attributes["brisova.steps"] == 2 and root.status.status_code == StatusCode.UNSET

    children = tree(finished, root)
    assert [s.name for s in children] == [f"chat {wire.MODEL}", "execute_tool " + SQL, "execute_tool " + SQL,
                                          f"chat {wire.MODEL}"]
    first_chat, ran, failed, last_chat = children
    for chat, tokens in ((first_chat, (100, 10)), (last_chat, (300, 30))):
        assert chat.attributes["gen_ai.operation.name"] == "chat"
        assert chat.attributes["gen_ai.request.model"] == wire.MODEL
        assert (chat.attributes["gen_ai.usage.input_tokens"], chat.attributes["gen_ai.usage.output_tokens"]) == tokens
    for step in (ran, failed):
        assert step.attributes["gen_ai.operation.name"] == "execute_tool"
        assert step.attributes["db.system.name"] == "postgresql"
        assert step.attributes["db.namespace"] == pg_db.name
        assert step.attributes["db.operation.name"] == "SELECT"
        assert step.context.trace_id == request.context.trace_id
    assert ran.attributes["db.query.text"] == good and ran.attributes["db.response.returned_rows"] == 1
    assert ran.status.status_code == StatusCode.UNSET and "error.type" not in ran.attributes
    assert failed.status.status_code == StatusCode.ERROR and failed.attributes["error.type"] == "sql_error"
    assert "nothing" in failed.status.description
    assert failed.attributes["db.query.text"] == bad.replace(pg_db.password, "***")
    for span in [root, *children]:
        text = every_text(span)
        assert pg_db.password not in text and wire.VENDOR_KEY not in text and wire.OPENAI_KEY not in text


def test_a_timeout_a_refusal_and_a_failed_model_call(agent_module, querydesk, keyed_chat, vendor, wire, pg_db, spans):
    from brisova_ai_sdk import settings

    executor = bound_agent(agent_module, querydesk, pg_db, wire)
    question = "slow"
    keyed_chat.scripts[question] = [reply_tool_calls([(SQL, {"sql_query": "SELECT pg_sleep(60)"})]), reply_text("no")]
    record = agent_module.ask(executor, wire.VENDOR_KEY, question, timeout=0.5)
    assert record.stopped == "timeout"
    (root,) = [s for s in spans.get_finished_spans() if s.parent is None]
    assert root.status.status_code == StatusCode.ERROR and root.status.description == "the run was stopped: timeout"
    assert (root.attributes["error.type"], root.attributes["brisova.stopped"]) == ("timeout", "timeout")
    chat, step = tree(spans.get_finished_spans(), root)
    assert step.status.status_code == StatusCode.ERROR
    assert (step.attributes["error.type"], step.attributes["brisova.stopped"]) == ("timeout", "timeout")
    assert "canceling statement" in step.status.description

    spans.clear()
    settings.read_only = True
    question = "refused, then the model fails"
    keyed_chat.scripts[question] = [reply_tool_calls([(SQL, {"sql_query": "SET ROLE postgres"})]), reply_error(500)]
    record = agent_module.ask(executor, wire.VENDOR_KEY, question)
    assert record.failed and record.error
    (root,) = [s for s in spans.get_finished_spans() if s.parent is None]
    _, step, chat = tree(spans.get_finished_spans(), root)
    assert (step.status.status_code, step.attributes["error.type"]) == (StatusCode.ERROR, "refused")
    assert "read-only session: the statement was refused" in step.status.description
    assert chat.status.status_code == StatusCode.ERROR and "500" in chat.status.description
    assert chat.attributes["error.type"].endswith("Error") and "." in chat.attributes["error.type"]
    assert root.status.status_code == StatusCode.ERROR and root.attributes["error.type"] == chat.attributes["error.type"]


def test_eight_threads_spans_never_mix_parents(agent_module, querydesk, keyed_chat, vendor, wire, pg_db, spans):
    executor = bound_agent(agent_module, querydesk, pg_db, wire)
    for i in range(8):
        keyed_chat.scripts[f"question {i}"] = [
            reply_tool_calls([(SQL, {"sql_query": f"SELECT {i} AS n"}), (SQL, {"sql_query": f"SELECT {i} + 100"})]),
            reply_text(f"answer {i}")]
    tracer = trace.get_tracer("app")
    requests, errors = {}, []

    def worker(i):
        try:
            with tracer.start_as_current_span(f"request {i}") as request:
                requests[i] = request
                record = agent_module.ask(executor, wire.VENDOR_KEY, f"question {i}")
                assert not record.failed, record.error
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    finished = spans.get_finished_spans()
    seen = 0
    for i, request in requests.items():
        (root,) = tree(finished, request)
        children = tree(finished, root)
        assert [s.name.split()[0] for s in children] == ["chat", "execute_tool", "execute_tool", "chat"]
        assert sorted(s.attributes["db.query.text"] for s in children[1:3]) == sorted([f"SELECT {i} AS n",
                                                                                      f"SELECT {i} + 100"])
        assert all(s.context.trace_id == request.context.trace_id for s in [root, *children])
        seen += 1 + len(children)
    assert seen + 8 == len(finished)  # nothing else, nothing parented elsewhere


def test_ask_async_spans_are_children_of_the_callers_span(agent_module, keyed_chat, vendor, wire, spans):
    keyed_chat.scripts["async"] = [reply_text("fine")]
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL")

    async def main():
        with trace.get_tracer("app").start_as_current_span("handler") as handler:
            await agent_module.ask_async(executor, wire.VENDOR_KEY, "async")
        return handler

    handler = asyncio.run(main())
    (root,) = tree(spans.get_finished_spans(), handler)
    assert [s.name for s in tree(spans.get_finished_spans(), root)] == [f"chat {wire.MODEL}"]


# A process where opentelemetry is not installed: every import of it fails, as it would there,
# and each attempt is counted.
UNTRACED = """
import sys, warnings
warnings.simplefilter('ignore')
attempts = []
class NotInstalled:
    def find_spec(self, name, path=None, target=None):
        if name.split('.')[0] == 'opentelemetry':
            attempts.append(name)
            raise ModuleNotFoundError(name)
sys.meta_path.insert(0, NotInstalled())
from brisova_ai_sdk import agent, querydesk
attempts.clear()  # the framework looks for it when it loads
db = querydesk.Database('PostgreSQL', *sys.argv[1:5], int(sys.argv[5]))
for question in ('untraced', 'untraced async'):
    executor = agent.create_agent_for(db, sys.argv[6], 'media')
    if question.endswith('async'):
        import asyncio
        record = asyncio.run(agent.ask_async(executor, sys.argv[6], question))
    else:
        record = agent.ask(executor, sys.argv[6], question)
    assert not record.failed and record.steps[0].rows == [(1,)], record
print(attempts, sorted(m for m in sys.modules if m.startswith('opentelemetry')))
"""


def test_without_the_package_nothing_is_imported(querydesk, keyed_chat, vendor, wire, pg_db, tmp_path):
    for question in ("untraced", "untraced async"):
        keyed_chat.scripts[question] = [reply_tool_calls([(SQL, {"sql_query": "SELECT 1"})]), reply_text("one")]
    done = subprocess.run([sys.executable, "-c", UNTRACED, pg_db.name, pg_db.user, pg_db.password, pg_db.host,
                           str(pg_db.port), wire.VENDOR_KEY], capture_output=True, text=True, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, "[] []\n"), done.stderr


def test_without_a_tracer_provider_nothing_is_traced(agent_module, keyed_chat, vendor, wire, monkeypatch):
    """The package loaded (the framework imports it) but the application set no provider: the
    SDK asks no tracer for a span."""
    asked = []
    monkeypatch.setattr(trace, "get_tracer_provider", lambda: trace.ProxyTracerProvider())
    original = trace.ProxyTracerProvider.get_tracer
    monkeypatch.setattr(trace.ProxyTracerProvider, "get_tracer",
                        lambda self, *a, **k: asked.append(a) or original(self, *a, **k))
    keyed_chat.scripts["no provider"] = [reply_text("fine")]
    record = agent_module.ask(agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL"), wire.VENDOR_KEY,
                              "no provider")
    assert not record.failed and asked == []
