"""Approval hooks of create_agent_for (on_sql, on_code): the hook sees each statement or program
before it runs and allows, denies or replaces it; a hook that raises, answers oddly or is too slow
denies; an edited text is judged by read-only sessions and the cost gate; async hooks run on the
loop of ask_async. The model is the keyed stand-in."""

import asyncio
import logging
import threading
from contextlib import closing

import pytest

from fixtures.openai_stub import reply_text, reply_tool_calls

PG_SQL = "ExecutePostgresSQLQuery"


@pytest.fixture(autouse=True)
def reset_settings():
    from brisova_ai_sdk import settings
    yield
    settings.reset()


@pytest.fixture
def facts(pg_db):
    with closing(pg_db.user_connect()) as conn:
        with conn.cursor() as cur:
            cur.execute("CREATE TABLE facts (marker varchar(40))")
            cur.execute("INSERT INTO facts VALUES ('north'), ('south'), ('east')")
            cur.execute("ANALYZE facts")
        conn.commit()
    return pg_db


def markers(db):
    with closing(db.user_connect()) as conn, conn.cursor() as cur:
        cur.execute("SELECT marker FROM facts ORDER BY marker")
        return [row[0] for row in cur.fetchall()]


def database_of(querydesk, db):
    return querydesk.Database(db.engine, db.name, db.user, db.password, db.host, db.port)


def tool_results(stub, question):
    return [m["content"] for m in stub.requests_for(question)[-1]["body"]["messages"] if m["role"] == "tool"]


def ask_one(agent_module, querydesk, keyed_chat, wire, db, question, tool, arguments, on_sql=None, on_code=None,
            **ask):
    keyed_chat.scripts[question] = [reply_tool_calls([(tool, arguments)]), reply_text('{"answer": "done"}')]
    executor = agent_module.create_agent_for(database_of(querydesk, db), wire.VENDOR_KEY, "media", None,
                                             on_sql=on_sql, on_code=on_code)
    return agent_module.ask(executor, wire.VENDOR_KEY, question, **ask)


@pytest.mark.parametrize("read_only", [True, False])
def test_a_denied_delete_never_reaches_the_database(agent_module, querydesk, keyed_chat, vendor, wire, facts, capsys,
                                                    caplog, read_only):
    from brisova_ai_sdk import settings
    settings.read_only = read_only
    seen = []

    def on_sql(request):
        seen.append(request)
        return agent_module.Deny("deleting is not allowed here")

    caplog.set_level(logging.INFO, logger="brisova_ai_sdk")
    record = ask_one(agent_module, querydesk, keyed_chat, wire, facts, "delete it", PG_SQL,
                     {"sql_query": "DELETE FROM facts"}, on_sql=on_sql)
    (request,) = seen
    assert (request.tool, request.kind, request.text, request.question) == (PG_SQL, "sql", "DELETE FROM facts",
                                                                          "delete it")
    assert (request.database.name, request.database.user, request.database.password) == (facts.name, facts.user, "")
    (step,) = record.steps
    assert (step.failed, step.approval, step.edited) == (True, "denied", None)
    assert step.approval_reason == step.why == "on_sql denied it: deleting is not allowed here"
    told = "Error: the statement was not run: it was not approved: deleting is not allowed here"
    assert step.read == told and tool_results(keyed_chat, "delete it") == [told]
    assert markers(facts) == ["east", "north", "south"]
    assert "read-only session" not in capsys.readouterr().out  # the hook saw it first
    assert any("on_sql: denied" in r.getMessage() for r in caplog.records)
    form = step.to_dict()
    assert (form["approval"], form["approval_reason"], form["edited"]) == ("denied", step.why, None)


@pytest.mark.parametrize("answer, verdict, why, told", [
    (True, "allowed", None, None),
    (None, "allowed", None, None),
    (False, "denied", "on_sql denied it", "Error: the statement was not run: it was not approved."),
    (1, "denied", "on_sql answered with int, not True, None, False, a Deny or a str",
     "Error: the statement was not run: its approval failed."),
    (RuntimeError("policy service down"), "denied", "on_sql raised RuntimeError: policy service down",
     "Error: the statement was not run: its approval failed."),
    (KeyboardInterrupt(), "denied", "on_sql raised KeyboardInterrupt: ",
     "Error: the statement was not run: its approval failed."),
], ids=["true", "none", "false", "odd-answer", "raises", "raises-base-exception"])
def test_answers_of_a_hook(agent_module, querydesk, keyed_chat, vendor, wire, facts, answer, verdict, why, told):
    def on_sql(request):
        if isinstance(answer, BaseException):
            raise answer
        return answer

    question = "answer %r" % (answer,)
    record = ask_one(agent_module, querydesk, keyed_chat, wire, facts, question, PG_SQL,
                     {"sql_query": "SELECT marker FROM facts ORDER BY marker"}, on_sql=on_sql)
    (step,) = record.steps
    assert (step.approval, step.approval_reason, step.why) == (verdict, why, why)
    if verdict == "allowed":
        assert step.rows == [("east",), ("north",), ("south",)] and not step.failed
    else:
        assert step.rows is None and step.failed and step.read == told


@pytest.mark.parametrize("edit, rows, failure", [
    (lambda text: text + " LIMIT 1", [("east",)], None),
    (lambda text: "DELETE FROM facts", None, "cannot execute DELETE in a read-only transaction"),
    (lambda text: "SELECT f1.marker FROM facts f1, facts f2, facts f3", None,
     "the statement was refused before it ran: the server estimates"),
], ids=["adds-a-limit", "read-only-judges-it", "cost-gate-judges-it"])
def test_an_edited_text_runs_instead_and_is_judged_like_any_other(agent_module, querydesk, keyed_chat, vendor, wire,
                                                                  facts, edit, rows, failure):
    from brisova_ai_sdk import settings
    settings.read_only = True
    settings.visible_outcomes = True
    settings.max_estimated_rows = 10
    model_sql = "SELECT marker FROM facts ORDER BY marker"
    record = ask_one(agent_module, querydesk, keyed_chat, wire, facts, "edited", PG_SQL, {"sql_query": model_sql},
                     on_sql=lambda request: edit(request.text))
    (step,) = record.steps
    edited = edit(model_sql)
    assert (step.input, step.edited, step.approval, step.rows) == (model_sql, edited, "edited", rows)
    (read,) = tool_results(keyed_chat, "edited")
    assert read == step.read
    assert read.startswith("The approval hook ran this statement instead of yours:\n" + edited + "\nIts result:\n")
    if failure:
        assert step.failed and failure in step.why and failure in read
    else:
        assert not step.failed and "east" in read and "north" not in read
    assert markers(facts) == ["east", "north", "south"]


@pytest.mark.parametrize("stop", ["timeout", "cancelled"])
def test_a_slow_hook_counts_under_the_questions_bound(agent_module, querydesk, keyed_chat, vendor, wire, facts, stop):
    release, answered, asked = threading.Event(), threading.Event(), threading.Event()

    def on_sql(request):
        asked.set()
        release.wait(60)
        answered.set()
        return True  # too late: the statement must not run

    token = agent_module.CancelToken()
    if stop == "cancelled":
        threading.Thread(target=lambda: asked.wait(60) and token.cancel(), daemon=True).start()
    try:
        record = ask_one(agent_module, querydesk, keyed_chat, wire, facts, "slow " + stop, PG_SQL,
                         {"sql_query": "DELETE FROM facts"}, on_sql=on_sql,
                         timeout=0.5 if stop == "timeout" else 60, cancel=token)
    finally:
        release.set()
    assert answered.wait(10)
    assert (record.stopped, record.failed) == (stop, True)
    (step,) = record.steps
    assert (step.approval, step.failed) == ("denied", True)
    assert step.why == "on_sql had not answered when the run was stopped: " + stop
    assert len(keyed_chat.requests_for("slow " + stop)) == 1
    assert markers(facts) == ["east", "north", "south"]


def test_async_hooks_run_on_the_loop_of_ask_async(agent_module, querydesk, keyed_chat, vendor, wire, facts):
    loops = []

    async def on_sql(request):
        loops.append(asyncio.get_running_loop())
        await asyncio.sleep(0.01)
        return request.text + " LIMIT 2"

    keyed_chat.scripts["async"] = [reply_tool_calls([(PG_SQL, {"sql_query": "SELECT marker FROM facts ORDER BY 1"})]),
                                   reply_text('{"answer": "done"}')]
    executor = agent_module.create_agent_for(database_of(querydesk, facts), wire.VENDOR_KEY, "media", on_sql=on_sql)

    async def main():
        record = await agent_module.ask_async(executor, wire.VENDOR_KEY, "async")
        return record, asyncio.get_running_loop()

    record, loop = asyncio.run(main())
    assert loops == [loop]
    (step,) = record.steps
    assert (step.approval, step.rows) == ("edited", [("east",), ("north",)])
    # Under plain ask, the coroutine runs on a loop of its own.
    keyed_chat.scripts["sync"] = keyed_chat.scripts["async"][:]
    record = agent_module.ask(executor, wire.VENDOR_KEY, "sync")
    assert record.steps[0].rows == [("east",), ("north",)] and loops[-1] is not loop


def test_a_slow_async_hook_is_cancelled_at_the_bound(agent_module, querydesk, keyed_chat, vendor, wire, facts):
    cancelled = []

    async def on_sql(request):
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            cancelled.append(True)
            raise
        return True

    keyed_chat.scripts["slow async"] = [reply_tool_calls([(PG_SQL, {"sql_query": "DELETE FROM facts"})]),
                                        reply_text("never asked")]
    executor = agent_module.create_agent_for(database_of(querydesk, facts), wire.VENDOR_KEY, "media", on_sql=on_sql)

    async def main():
        record = await agent_module.ask_async(executor, wire.VENDOR_KEY, "slow async", timeout=0.5)
        for _ in range(200):  # the cancelled hook ends on this loop
            if cancelled:
                break
            await asyncio.sleep(0.01)
        return record

    record = asyncio.run(main())
    assert record.stopped == "timeout" and record.steps[0].approval == "denied"
    assert cancelled == [True]
    assert markers(facts) == ["east", "north", "south"]


def test_on_code_sees_the_program_first(agent_module, querydesk, keyed_chat, vendor, wire, facts, host_python,
                                        tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    written = tmp_path / "written.txt"
    code = "open(%r, 'w').write('ran')\nprint('wrote')" % str(written)
    kinds = []

    def on_code(request):
        kinds.append(request.kind)
        return agent_module.Deny("no files")

    record = ask_one(agent_module, querydesk, keyed_chat, wire, facts, "code", "ExecutePythonCode", {"code": code},
                     on_code=on_code, on_sql=lambda request: pytest.fail("on_sql asked about code"))
    (step,) = record.steps
    assert kinds == ["code"] and step.approval == "denied" and not written.exists()
    assert step.read == "Error: the code was not run: it was not approved: no files"
    record = ask_one(agent_module, querydesk, keyed_chat, wire, facts, "code 2", "ExecutePythonCode", {"code": code},
                     on_code=lambda request: "print('instead')")
    (step,) = record.steps
    assert (step.approval, step.failed, written.exists()) == ("edited", False, False)
    assert step.read.endswith("\nIts result:\ninstead\n")


def test_no_hook_and_schema_tools_are_unchanged(agent_module, querydesk, keyed_chat, vendor, wire, facts):
    record = ask_one(agent_module, querydesk, keyed_chat, wire, facts, "schema", "GetPostgresDatabaseSchema", {},
                     on_sql=lambda request: pytest.fail("a schema call is no statement"))
    assert not record.steps[0].failed and not hasattr(record.steps[0], "approval")
    record = ask_one(agent_module, querydesk, keyed_chat, wire, facts, "plain", PG_SQL,
                     {"sql_query": "SELECT marker FROM facts ORDER BY 1"})
    assert not hasattr(record.steps[0], "approval") and "approval" not in record.steps[0].to_dict()


@pytest.mark.parametrize("keyword", ["on_sql", "on_code"])
def test_a_hook_must_be_callable(agent_module, querydesk, facts, keyword):
    with pytest.raises(TypeError, match=keyword + " must be None or a callable"):
        agent_module.create_agent_for(database_of(querydesk, facts), "key", "media", **{keyword: "yes"})


def test_deny(agent_module):
    assert agent_module.Deny().reason == ""
    assert repr(agent_module.Deny("no")) == "Deny('no')"
    with pytest.raises(TypeError):
        agent_module.Deny(3)
