"""Embedding the agent in an application: agents bound to their own database
(create_agent_for), the record of a run (ask), failures the application can see
and the package's log, time bounds and stop requests, and the asyncio entry
point. The model is the keyed stand-in, so questions may run at once."""

import asyncio
import json
import logging
import os
import random
import socket
import subprocess
import sys
import threading
import time
from contextlib import closing

import pytest

from db_activity import database_of, eight_threads_while_settings_flip, make_facts, wait_until
from fixtures.openai_stub import reply_text, reply_tool_calls
from fixtures.slow_to_accept import SlowToAccept

SQL_TOOL = {"PostgreSQL": "ExecutePostgresSQLQuery", "MySQL": "ExecuteSQLQuery", "MsSQL": "ExecuteMsSQLQuery"}
SCHEMA_TOOL = {"PostgreSQL": "GetPostgresDatabaseSchema", "MySQL": "GetDatabaseSchema"}
MARKER_SQL = "SELECT marker FROM facts"


def free_port():
    """A port nothing listens on: a server that is down."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tool_results(request):
    return [m["content"] for m in request["body"]["messages"] if m["role"] == "tool"]


def wait_for_file(path, seconds=20.0):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) or os.path.getsize(path) == 0:
        assert time.monotonic() < deadline, "the program never started"
        time.sleep(0.02)
    return open(path).read()


def wait_until_gone(pid, seconds=10.0):
    def gone():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False

    return wait_until(gone, seconds)


# --- the Database value ------------------------------------------------------------------------


def test_database_value(querydesk):
    db = querydesk.Database("PostgreSQL", "sales", "ann", "s3cr3t-pw", "127.0.0.1", 5432)
    assert repr(db) == "Database(engine='PostgreSQL', name='sales', user='ann', host='127.0.0.1', port=5432)"
    assert "s3cr3t-pw" not in str(db)
    assert (db.engine, db.name, db.user, db.password, db.host, db.port) == (
        "PostgreSQL", "sales", "ann", "s3cr3t-pw", "127.0.0.1", 5432)
    same = querydesk.Database("PostgreSQL", "sales", "ann", "s3cr3t-pw", "127.0.0.1", 5432)
    assert db == same and hash(db) == hash(same)
    assert db != querydesk.Database("MySQL", "sales", "ann", "s3cr3t-pw", "127.0.0.1", 5432)
    with pytest.raises(AttributeError):
        db.password = "other"
    with pytest.raises(AttributeError):
        db.extra = 1
    import copy
    import pickle
    assert copy.copy(db) == db == pickle.loads(pickle.dumps(db))


@pytest.mark.parametrize("args, error", [
    (("Oracle", "n", "u", "p", "h", 1), ValueError),
    (("My SQL", "n", "u", "p", "h", 1), ValueError),
    (("MySQL", None, "u", "p", "h", 1), TypeError),
    (("MySQL", "n", "u", None, "h", 1), TypeError),
    (("MySQL", "n", "u", "p", "h", "3306"), TypeError),
    (("MySQL", "n", "u", "p", "h", True), TypeError),
], ids=["unknown-engine", "engine-spelling", "no-name", "no-password", "port-text", "port-bool"])
def test_database_refuses(querydesk, args, error):
    with pytest.raises(error):
        querydesk.Database(*args)


def test_create_agent_for_wants_a_database(agent_module):
    with pytest.raises(TypeError):
        agent_module.create_agent_for(("PostgreSQL", "db"), "key", "media")


# --- two agents, two engines, eight threads --------------------------------------------------


@pytest.mark.parametrize("recommended", [False, True], ids=["plain-settings", "recommended-settings"])
def test_two_agents_on_two_engines_from_eight_threads_never_cross(agent_module, querydesk, keyed_chat, vendor, wire,
                                                                  pg_db, mysql_db, db_listener, recommended):
    from brisova_ai_sdk import settings
    if recommended:
        settings.use_recommended()
    markers = {"PostgreSQL": "pg-%08x" % random.getrandbits(32), "MySQL": "my-%08x" % random.getrandbits(32)}
    dbs = {"PostgreSQL": pg_db, "MySQL": mysql_db}
    for engine, db in dbs.items():
        make_facts(db, markers[engine])
    agents = {engine: agent_module.create_agent_for(database_of(querydesk, db), wire.VENDOR_KEY, "media")
              for engine, db in dbs.items()}
    questions = []
    for thread in range(8):
        for i in range(5):
            engine = ("PostgreSQL", "MySQL")[(thread + i) % 2]
            question = "t%d-q%d on %s" % (thread, i, engine)
            keyed_chat.scripts[question] = [
                reply_tool_calls([(SQL_TOOL[engine], {"sql_query": MARKER_SQL})]),
                reply_text(json.dumps({"answer": question, "sql_queries": [MARKER_SQL]}))]
            questions.append((thread, engine, question))
    records = {}

    def work(thread):
        for _, engine, question in [q for q in questions if q[0] == thread]:
            records[question] = agent_module.ask(agents[engine], wire.VENDOR_KEY, question)

    # The module variables change all the time; no bound agent may follow them.
    errors = eight_threads_while_settings_flip(querydesk, db_listener, work, name=dbs["MySQL"].name,
                                               user=dbs["MySQL"].user)

    assert errors == []
    assert db_listener.count == 0
    for _, engine, question in questions:
        record = records[question]
        assert (record.failed, record.error, record.stopped) == (False, None, None)
        assert record.answer == {"answer": question, "sql_queries": [MARKER_SQL]}
        (step,) = record.steps
        assert (step.tool, step.input, step.failed, step.why) == (SQL_TOOL[engine], MARKER_SQL, False, None)
        values = [list(row.values())[0] if isinstance(row, dict) else row[0] for row in step.rows]
        assert values == [markers[engine]]
        # what the model read is what the stand-in received for this very question
        first, second = keyed_chat.requests_for(question)
        assert tool_results(second) == [step.read]
        assert markers[engine] in step.read
    assert len(vendor.usage_reports) == len(questions)


# --- the record --------------------------------------------------------------------------------


def test_record_steps_are_what_the_model_read(agent_module, querydesk, keyed_chat, vendor, wire, pg_db, host_python,
                                              tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make_facts(pg_db, "north")
    question = "What is the marker, twice?"
    code = "print('two' * 2)"
    keyed_chat.scripts[question] = [
        reply_tool_calls([("GetPostgresDatabaseSchema", {})], prompt_tokens=100, completion_tokens=10),
        reply_tool_calls([("ExecutePostgresSQLQuery", {"sql_query": MARKER_SQL})], prompt_tokens=200,
                         completion_tokens=20),
        reply_tool_calls([("ExecutePythonCode", {"code": code})], prompt_tokens=300, completion_tokens=30),
        reply_text('```json\n{"answer": "north"}\n```', prompt_tokens=400, completion_tokens=40)]
    executor = agent_module.create_agent_for(database_of(querydesk, pg_db), wire.VENDOR_KEY, "media")
    record = agent_module.ask(executor, wire.VENDOR_KEY, question)

    assert record.text == '```json\n{"answer": "north"}\n```'
    assert record.answer == {"answer": "north"}
    assert [s.tool for s in record.steps] == ["GetPostgresDatabaseSchema", "ExecutePostgresSQLQuery",
                                              "ExecutePythonCode"]
    assert [s.input for s in record.steps] == [None, MARKER_SQL, code]
    assert [s.read for s in record.steps] == tool_results(keyed_chat.requests_for(question)[-1])
    assert json.loads(record.steps[0].read) == {"facts": [{"name": "marker", "type": "character varying"}]}
    assert [s.rows for s in record.steps] == [None, [("north",)], None]
    assert record.steps[2].read == "twotwo\n"
    assert all(not s.failed and s.why is None and s.seconds > 0 for s in record.steps)
    assert (record.prompt_tokens, record.completion_tokens, record.tokens) == (1000, 100, 1100)
    assert record.cost == pytest.approx(wire.usage_cost([(100, 10), (200, 20), (300, 30), (400, 40)]), rel=1e-9)
    assert record.seconds >= sum(s.seconds for s in record.steps)
    assert (record.failed, record.connection_failed, record.sql_failed) == (False, False, False)
    (report,) = vendor.usage_reports
    assert (report["question"], report["tokens"]) == (question, 1100)


TYPED_SQL = ("SELECT 12.50::numeric, DATE '2024-02-29', TIMESTAMPTZ '2024-02-29 13:45:00.5+00', TIME '23:59:01', "
             "INTERVAL '90 seconds', '\\x00ff'::bytea, 'NaN'::float8, 1.5::float8, "
             "'8f14e45f-ceea-467f-a0e6-6f5b2b0c9a1e'::uuid, 'caf\u00e9', NULL, true, 7")


def test_the_json_form_of_a_record(agent_module, querydesk, keyed_chat, vendor, wire, pg_db):
    keyed_chat.scripts["typed"] = [reply_tool_calls([("ExecutePostgresSQLQuery", {"sql_query": TYPED_SQL})]),
                                   reply_text('{"answer": "typed"}', prompt_tokens=5, completion_tokens=2)]
    executor = agent_module.create_agent_for(database_of(querydesk, pg_db), wire.VENDOR_KEY, "media")
    record = agent_module.ask(executor, wire.VENDOR_KEY, "typed")
    form = json.loads(json.dumps(record.to_dict(), allow_nan=False))  # plain JSON, no NaN
    assert list(form) == ["text", "answer", "steps", "files", "image_missing", "prompt_tokens", "completion_tokens",
                          "tokens", "cost", "seconds", "error", "connection_failed", "sql_failed", "stopped", "failed"]
    assert (form["files"], form["image_missing"]) == ([], False)
    assert (form["text"], form["answer"], form["failed"], form["stopped"], form["tokens"]) == (
        '{"answer": "typed"}', {"answer": "typed"}, False, None, record.tokens)
    (step,) = form["steps"]
    assert list(step) == ["tool", "input", "read", "rows", "failed", "connection_failed", "why", "seconds"]
    assert (step["tool"], step["input"], step["seconds"]) == ("ExecutePostgresSQLQuery", TYPED_SQL,
                                                              record.steps[0].seconds)
    assert step["rows"] == [["12.50", "2024-02-29", "2024-02-29T13:45:00.500000+00:00", "23:59:01", 90.0, "00ff",
                             None, 1.5, "8f14e45f-ceea-467f-a0e6-6f5b2b0c9a1e", "caf\u00e9", None, True, 7]]


def test_record_of_a_plain_executor_and_of_no_agent(agent_module, keyed_chat, vendor, wire):
    keyed_chat.scripts["hello?"] = [reply_text("not JSON")]
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL")
    record = agent_module.ask(executor, wire.VENDOR_KEY, "hello?")
    assert (record.text, record.answer, record.steps, record.failed) == ("not JSON", None, [], False)
    record = agent_module.ask(None, wire.VENDOR_KEY, "hello?")
    assert (record.text, record.failed) == ("Error: No output generated from the agent.", True)


# --- failures the application can see ----------------------------------------------------------


@pytest.mark.parametrize("engine", ["PostgreSQL", "MySQL"])
@pytest.mark.parametrize("case", ["wrong-password", "server-down"])
def test_connection_failures_are_recorded_and_logged(agent_module, querydesk, keyed_chat, vendor, wire, pg_db,
                                                     mysql_db, caplog, engine, case):
    db = pg_db if engine == "PostgreSQL" else mysql_db
    password = "wrong-%08x" % random.getrandbits(32)
    database = database_of(querydesk, db, password=password, port=free_port() if case == "server-down" else None)
    question = "markers? (%s, %s)" % (engine, case)
    keyed_chat.scripts[question] = [reply_tool_calls([(SQL_TOOL[engine], {"sql_query": MARKER_SQL})]),
                                    reply_text('{"answer": "no data"}')]
    executor = agent_module.create_agent_for(database, wire.VENDOR_KEY, "media")
    with caplog.at_level(logging.INFO, logger="brisova_ai_sdk"):
        record = agent_module.ask(executor, wire.VENDOR_KEY, question)
    assert record.answer == {"answer": "no data"}
    assert (record.failed, record.connection_failed, record.sql_failed) == (True, True, True)
    (step,) = record.steps
    assert step.failed and step.connection_failed and step.rows is None
    assert step.why and password not in step.why
    expected = {"wrong-password": ("password authentication failed", "Access denied"),
                "server-down": ("Connection refused", "Can't connect")}[case]
    assert any(text in step.why for text in expected), step.why
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING and r.name == "brisova_ai_sdk"]
    assert any(SQL_TOOL[engine] in r.getMessage() and "failed" in r.getMessage() for r in warnings)
    assert any("a database connection failed" in r.getMessage() for r in warnings)
    assert all(password not in r.getMessage() and db.password not in r.getMessage() for r in caplog.records)


def test_every_sql_failing_and_another_engines_tool(agent_module, querydesk, keyed_chat, vendor, wire, pg_db,
                                                    db_listener, caplog):
    # db_listener: the module variables point at a port that counts connections; none is made.
    question = "broken sql"
    keyed_chat.scripts[question] = [
        reply_tool_calls([("ExecutePostgresSQLQuery", {"sql_query": "SELECT * FROM no_such_table"})]),
        reply_tool_calls([("ExecuteSQLQuery", {"sql_query": "SELECT 1"})]),
        reply_text("gave up")]
    executor = agent_module.create_agent_for(database_of(querydesk, pg_db), wire.VENDOR_KEY, "media")
    with caplog.at_level(logging.INFO, logger="brisova_ai_sdk"):
        record = agent_module.ask(executor, wire.VENDOR_KEY, question)
    assert (record.failed, record.connection_failed, record.sql_failed) == (True, False, True)
    first, second = record.steps
    assert first.failed and 'relation "no_such_table" does not exist' in first.why
    assert second.failed and second.why == ("Error: this agent's database is PostgreSQL: use "
                                            "GetPostgresDatabaseSchema and ExecutePostgresSQLQuery.")
    assert second.read == second.why
    assert db_listener.count == 0
    infos = [r for r in caplog.records if r.name == "brisova_ai_sdk"]
    assert [r.levelno for r in infos] == [logging.WARNING] * 3


# --- SQL Server ------------------------------------------------------------------------------


@pytest.mark.parametrize("password", [None, "wrong-pw"], ids=["right-password", "wrong-password"])
def test_bound_agent_on_sql_server(agent_module, querydesk, keyed_chat, vendor, wire, mssql_db, db_listener, caplog,
                                   password):
    # db_listener: the module variables point at a port that counts connections; none is made.
    mssql_db.run_sql("CREATE TABLE facts (marker varchar(40)); INSERT INTO facts VALUES ('south');")
    question = "the marker on SQL Server (%s)" % (password or "right")
    keyed_chat.scripts[question] = [
        reply_tool_calls([("GetMsSQLDatabaseSchema", {})]),
        reply_tool_calls([("ExecuteMsSQLQuery", {"sql_query": MARKER_SQL})]),
        reply_text('{"answer": "south"}')]
    executor = agent_module.create_agent_for(database_of(querydesk, mssql_db, password=password), wire.VENDOR_KEY,
                                             "media")
    with caplog.at_level(logging.INFO, logger="brisova_ai_sdk"):
        record = agent_module.ask(executor, wire.VENDOR_KEY, question)

    assert db_listener.count == 0
    assert record.answer == {"answer": "south"}
    assert [s.tool for s in record.steps] == ["GetMsSQLDatabaseSchema", "ExecuteMsSQLQuery"]
    assert [s.read for s in record.steps] == tool_results(keyed_chat.requests_for(question)[-1])
    schema, query = record.steps
    if password is None:
        assert json.loads(schema.read) == {"facts": [{"name": "marker", "type": "varchar"}]}
        assert [tuple(row) for row in query.rows] == [("south",)] and "south" in query.read  # pyodbc rows
        assert (record.failed, record.connection_failed, record.sql_failed) == (False, False, False)
    else:
        assert schema.failed and query.failed and query.connection_failed and query.rows is None
        assert (record.failed, record.connection_failed, record.sql_failed) == (True, True, True)
        assert all(password not in r.getMessage() for r in caplog.records)
        assert all(password not in (s.why or "") + s.read for s in record.steps)


def test_nothing_is_logged_unless_configured(tmp_path):
    script = ("import warnings; warnings.simplefilter('ignore')\n"
              "from brisova_ai_sdk import agent\n"
              "record = agent.ask(None, 'key', 'q')\n"
              "assert record.failed\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "")


# --- time bound and stop requests -------------------------------------------------------------


@pytest.mark.parametrize("engine, sql, cancelled_text, rows", [
    ("PostgreSQL", "SELECT pg_sleep(60)", "canceling statement due to user request", None),
    ("MySQL", "SELECT SLEEP(60)", "(1317, 'Query execution was interrupted')", None),
    ("MsSQL", "WAITFOR DELAY '00:01:00'", "Operation was cancelled", None),
], ids=["postgresql", "mariadb", "sql-server"])
def test_time_bound_cancels_a_long_statement(agent_module, querydesk, keyed_chat, vendor, wire, request, engine, sql,
                                             cancelled_text, rows):
    db = request.getfixturevalue({"PostgreSQL": "pg_db", "MySQL": "mysql_db", "MsSQL": "mssql_db"}[engine])
    question = "slow sql on " + engine
    keyed_chat.scripts[question] = [reply_tool_calls([(SQL_TOOL[engine], {"sql_query": sql})]),
                                    reply_text("never asked")]
    executor = agent_module.create_agent_for(database_of(querydesk, db), wire.VENDOR_KEY, "media")
    started = time.monotonic()
    record = agent_module.ask(executor, wire.VENDOR_KEY, question, timeout=0.5)
    assert time.monotonic() - started < 30  # the statement itself would take 60 s
    assert (record.stopped, record.failed) == ("timeout", True)
    assert record.error == "the run was stopped: timeout"
    (step,) = record.steps
    assert step.failed and cancelled_text in step.why
    assert step.rows == rows
    # the model was not asked again, and the server runs nothing of ours any more
    assert len(keyed_chat.requests_for(question)) == 1
    if engine == "MsSQL":
        assert db.server.attentions >= 1
        assert wait_until(lambda: db.server.session_count() == 0)
    else:
        assert db.wait_session_count(0) == 0
    assert vendor.usage_reports == []


def test_timed_questions_at_once_share_one_timer(agent_module, querydesk, keyed_chat, vendor, wire, pg_db):
    executor = agent_module.create_agent_for(database_of(querydesk, pg_db), wire.VENDOR_KEY, "media")
    bounds = [0.4, 0.6, 0.8, 1.0, 1.2, 1.4]
    for bound in bounds:
        keyed_chat.scripts["sleep %s" % bound] = [
            reply_tool_calls([("ExecutePostgresSQLQuery", {"sql_query": "SELECT pg_sleep(60)"})]),
            reply_text("never asked")]
    records, timers = {}, set()

    def asker(bound):
        records[bound] = agent_module.ask(executor, wire.VENDOR_KEY, "sleep %s" % bound, timeout=bound)

    askers = [threading.Thread(target=asker, args=(bound,)) for bound in bounds]
    for thread in askers:
        thread.start()
    while any(thread.is_alive() for thread in askers):
        timers.update(t for t in threading.enumerate() if isinstance(t, threading.Timer) or "timer" in t.name)
        time.sleep(0.01)
    for thread in askers:
        thread.join()
    assert [(records[b].stopped, records[b].steps[0].failed) for b in bounds] == [("timeout", True)] * len(bounds)
    assert all(records[b].seconds < b + 10 for b in bounds)  # each stopped by its own bound, not the statement's
    assert [t.name for t in timers] == ["brisova-ask-timer"]
    assert pg_db.wait_session_count(0) == 0


def sleeping(db):
    """Whether a statement of the test login is in its sleep on the server."""
    with closing(db.admin_connect()) as conn, conn.cursor() as cur:
        if db.engine == "MySQL":
            cur.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = %s AND INFO LIKE %s",
                        (db.user, "SELECT SLEEP%"))
        else:
            cur.execute("SELECT COUNT(*) FROM pg_stat_activity WHERE usename = %s AND state = 'active' "
                        "AND query LIKE %s", (db.user, "SELECT pg_sleep%"))
        return cur.fetchone()[0] > 0


# The cancel needs a second connection: MariaDB's KILL QUERY, and PostgreSQL's cancel request,
# whose driver call would keep every thread (the relay here too) waiting while the server holds it.
@pytest.mark.parametrize("db_fixture, sql, why", [
    ("mysql_db", "SELECT SLEEP(60)", "interrupted"),
    ("pg_db", "SELECT pg_sleep(60)", "canceling statement due to user request"),
], ids=["mysql", "postgresql"])
def test_a_stop_does_not_wait_for_the_statements_cancel(agent_module, querydesk, keyed_chat, vendor, wire, request,
                                                        db_fixture, sql, why):
    db = request.getfixturevalue(db_fixture)
    slow = SlowToAccept(db.port, release=threading.Event())
    try:
        executor = agent_module.create_agent_for(database_of(querydesk, db, port=slow.address), wire.VENDOR_KEY,
                                                 "media")
        keyed_chat.scripts["slow"] = [reply_tool_calls([(SQL_TOOL[db.engine], {"sql_query": sql})]),
                                      reply_text("never asked")]
        token, records = agent_module.CancelToken(), []
        asker = threading.Thread(target=lambda: records.append(agent_module.ask(executor, wire.VENDOR_KEY, "slow",
                                                                                cancel=token)))
        asker.start()
        assert wait_until(lambda: sleeping(db), seconds=20)
        canceller = threading.Thread(target=token.cancel)  # its connection is held until released
        canceller.start()
        canceller.join(30)
        returned_while_held = not canceller.is_alive() and slow.relayed == 1
        slow.release.set()
        canceller.join(30)
        asker.join(60)
    finally:
        slow.close()
    (record,) = records
    assert returned_while_held
    assert (record.stopped, record.steps[0].failed) == ("cancelled", True)
    assert why in record.steps[0].why


def long_program(pid_file):
    return "import os, time\nopen(%r, 'w').write(str(os.getpid()))\ntime.sleep(120)\nprint('finished')\n" % pid_file


@pytest.mark.parametrize("how", ["timeout", "cancel"])
def test_a_long_program_is_killed(agent_module, querydesk, keyed_chat, vendor, wire, pg_db, host_python, tmp_path,
                                  how):
    pid_file = str(tmp_path / "pid")
    question = "slow code, " + how
    keyed_chat.scripts[question] = [reply_tool_calls([("ExecutePythonCode", {"code": long_program(pid_file)})]),
                                    reply_text("never asked")]
    executor = agent_module.create_agent_for(database_of(querydesk, pg_db), wire.VENDOR_KEY, "media")
    token = agent_module.CancelToken()
    if how == "cancel":
        canceller = threading.Thread(target=lambda: (wait_for_file(pid_file), token.cancel()))
        canceller.start()
        record = agent_module.ask(executor, wire.VENDOR_KEY, question, cancel=token)
        canceller.join()
    else:
        record = agent_module.ask(executor, wire.VENDOR_KEY, question, timeout=1.0)
    reason = "cancelled" if how == "cancel" else "timeout"
    assert record.stopped == reason
    (step,) = record.steps
    assert step.failed and step.why == "the program was stopped: " + reason
    with pytest.raises(ProcessLookupError):  # killed and waited for before ask returned
        os.kill(int(open(pid_file).read()), 0)
    assert len(keyed_chat.requests_for(question)) == 1


def test_a_cancelled_token_stops_before_the_model_is_asked(agent_module, keyed_chat, vendor, wire):
    token = agent_module.CancelToken()
    token.cancel()
    assert token.cancelled
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL")
    record = agent_module.ask(executor, wire.VENDOR_KEY, "anything", cancel=token)
    assert (record.stopped, record.failed, keyed_chat.requests) == ("cancelled", True, [])


@pytest.mark.parametrize("timeout, error", [(0, ValueError), (-1, ValueError), (float("nan"), ValueError),
                                            ("5", TypeError), (True, TypeError)])
def test_bad_time_bounds(agent_module, timeout, error):
    with pytest.raises(error):
        agent_module.ask(None, "key", "q", timeout=timeout)


# --- asyncio -----------------------------------------------------------------------------------


def meeting_program(mine, theirs):
    # Ends with "met" only when the other question's program runs at the same time.
    return ("import os, time\nopen(%r, 'w').write('here')\nend = time.monotonic() + 20\n"
            "while not os.path.exists(%r) and time.monotonic() < end:\n    time.sleep(0.01)\n"
            "print('met' if os.path.exists(%r) else 'alone')\n") % (mine, theirs, theirs)


def test_asyncio_two_questions_at_once(agent_module, querydesk, keyed_chat, vendor, wire, pg_db, mysql_db,
                                       host_python, tmp_path):
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    keyed_chat.scripts["first"] = [reply_tool_calls([("ExecutePythonCode", {"code": meeting_program(a, b)})]),
                                   reply_text('{"answer": 1}')]
    keyed_chat.scripts["second"] = [reply_tool_calls([("ExecutePythonCode", {"code": meeting_program(b, a)})]),
                                    reply_text('{"answer": 2}')]
    first = agent_module.create_agent_for(database_of(querydesk, pg_db), wire.VENDOR_KEY, "media")
    second = agent_module.create_agent_for(database_of(querydesk, mysql_db), wire.VENDOR_KEY, "media")

    async def main():
        return await asyncio.gather(agent_module.ask_async(first, wire.VENDOR_KEY, "first"),
                                    agent_module.ask_async(second, wire.VENDOR_KEY, "second", timeout=60))

    one, two = asyncio.run(main())
    assert (one.answer, two.answer) == ({"answer": 1}, {"answer": 2})
    assert [s.read for s in one.steps] == [s.read for s in two.steps] == ["met\n"]


def test_ask_async_bound_counts_from_the_call_on_the_applications_executor(agent_module, querydesk, keyed_chat,
                                                                           vendor, wire, pg_db):
    import concurrent.futures
    executor = agent_module.create_agent_for(database_of(querydesk, pg_db), wire.VENDOR_KEY, "media")
    questions = ["queued %d" % n for n in range(3)]
    for question in questions:
        keyed_chat.scripts[question] = [
            reply_tool_calls([("ExecutePostgresSQLQuery", {"sql_query": "SELECT pg_sleep(60)"})]),
            reply_text("never asked")]

    async def main(pool):
        return await asyncio.gather(*[agent_module.ask_async(executor, wire.VENDOR_KEY, question, timeout=1,
                                                             executor=pool) for question in questions])

    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:  # one question at a time
        records = asyncio.run(main(pool))
    assert [r.stopped for r in records] == ["timeout"] * 3
    # The first used its bound on the statement; the others spent theirs waiting for the worker,
    # and their records count that wait.
    assert [len(keyed_chat.requests_for(q)) for q in questions] == [1, 0, 0]
    assert all(r.seconds >= 1 for r in records[1:]), [r.seconds for r in records]
    with pytest.raises(TypeError):
        agent_module.ask_async(executor, wire.VENDOR_KEY, "q", executor=4)


def test_ask_async_queued_past_its_bound_comes_back_at_the_bound(agent_module, keyed_chat, vendor, wire, caplog):
    import concurrent.futures
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL")
    questions = ["waits %d" % n for n in range(3)]
    for question in questions:
        keyed_chat.scripts[question] = [reply_text("never asked")]
    release = threading.Event()

    async def main(pool):
        busy = pool.submit(release.wait, 60)  # the application's own work holds the one worker
        records = await asyncio.gather(*[agent_module.ask_async(executor, wire.VENDOR_KEY, question, timeout=1,
                                                                executor=pool) for question in questions])
        return records, busy.running()

    caplog.set_level(logging.INFO, logger="brisova_ai_sdk")
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        try:
            records, still_busy = asyncio.run(main(pool))
        finally:
            release.set()
    # Given at their bound while the worker was still busy, not when it came free.
    assert still_busy
    assert [(r.stopped, r.failed, r.error) for r in records] == [("timeout", True, "the run was stopped: timeout")] * 3
    assert all(1 <= r.seconds < 30 for r in records), [r.seconds for r in records]
    # The queued work, once the worker was free, did nothing: no model request, no second record.
    assert [len(keyed_chat.requests_for(q)) for q in questions] == [0, 0, 0]
    assert len([r for r in caplog.records if r.getMessage().startswith("question failed")]) == 3


def test_asyncio_cancellation_ends_the_run(agent_module, querydesk, keyed_chat, vendor, wire, pg_db, host_python,
                                           tmp_path):
    pid_file = str(tmp_path / "pid")
    keyed_chat.scripts["slow"] = [reply_tool_calls([("ExecutePythonCode", {"code": long_program(pid_file)})]),
                                  reply_text("never asked")]
    executor = agent_module.create_agent_for(database_of(querydesk, pg_db), wire.VENDOR_KEY, "media")
    token = agent_module.CancelToken()

    async def main():
        async def question():
            return await agent_module.ask_async(executor, wire.VENDOR_KEY, "slow", cancel=token)

        task = asyncio.ensure_future(question())
        while not os.path.exists(pid_file) or os.path.getsize(pid_file) == 0:
            await asyncio.sleep(0.02)  # the loop runs while the question is on its worker
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return int(open(pid_file).read())

    pid = asyncio.run(main())  # asyncio.run waits for the worker thread to end
    assert token.cancelled
    assert wait_until_gone(pid)
    assert len(keyed_chat.requests_for("slow")) == 1


def test_ask_async_is_a_coroutine_that_checks_its_arguments_at_the_call(agent_module, keyed_chat, vendor, wire):
    import inspect
    with pytest.raises(TypeError):
        agent_module.ask_async(None, "key", "q", timeout="5")  # no loop needed to be told
    coroutine = agent_module.ask_async(None, wire.VENDOR_KEY, "q")
    assert asyncio.iscoroutine(coroutine) and inspect.isawaitable(coroutine)
    coroutine.close()  # never started: nothing ran
    with pytest.raises(RuntimeError):
        coroutine.send(None)
    keyed_chat.scripts["answered"] = [reply_text('{"answer": 3}')]
    again = agent_module.ask_async(None, wire.VENDOR_KEY, "answered")
    assert asyncio.run(again).failed  # no agent: a failed record, returned as a coroutine returns
    with pytest.raises(RuntimeError):
        asyncio.run(again)  # awaited once only


def readme_block(containing):
    text = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md"), encoding="utf-8").read()
    blocks = text.split("```python\n")[1:]
    return next(block.split("```", 1)[0] for block in blocks if containing in block)


def test_the_readmes_embedding_example_runs_as_written(agent_module, querydesk, keyed_chat, vendor, wire, pg_db,
                                                       monkeypatch, tmp_path, capsys):
    make_facts(pg_db, "readme")
    keyed_chat.scripts["Revenue by month?"] = [reply_tool_calls([(SQL_TOOL["PostgreSQL"], {"sql_query": MARKER_SQL})]),
                                               reply_text('{"answer": "monthly"}')]
    keyed_chat.scripts["Top customers?"] = [reply_text('{"answer": "top"}')]
    block = readme_block("ask_async")
    # Only the database, its login and the model service differ from the README.
    for old, new in [('"shop", "reader"', "%r, %r" % (pg_db.name, pg_db.user)), ("5432", str(pg_db.port)),
                     ('"my-vendor-key"', repr(wire.VENDOR_KEY))]:
        assert old in block
        block = block.replace(old, new)
    monkeypatch.setenv("DB_PASSWORD", pg_db.password)
    monkeypatch.chdir(tmp_path)
    root = logging.getLogger()
    monkeypatch.setattr(root, "handlers", list(root.handlers))  # basicConfig's handler goes with the test
    monkeypatch.setattr(root, "level", root.level)
    namespace = {}
    exec(compile(block, "README.md", "exec"), namespace)
    assert namespace["record"].answer == {"answer": "top"}
    assert capsys.readouterr().out.splitlines() == [
        "{'answer': 'monthly'}", "%s %s [('readme',)] False None" % (SQL_TOOL["PostgreSQL"], MARKER_SQL)
        + " " + str(round(namespace["step"].seconds, 3))]


# --- the catalogue's arguments, secrets, and nothing printed -----------------------------------


def test_a_bound_schema_tool_takes_the_catalogues_arguments(agent_module, querydesk, keyed_chat, vendor, wire, pg_db):
    from brisova_ai_sdk import settings
    settings.use_recommended(sandbox_code=False)
    try:
        make_facts(pg_db, "east")
        question = "the facts table only"
        keyed_chat.scripts[question] = [
            reply_tool_calls([("GetPostgresDatabaseSchema", {"tables": ["facts"]})]),
            reply_text('{"answer": "east"}')]
        executor = agent_module.create_agent_for(database_of(querydesk, pg_db), wire.VENDOR_KEY, "media")
        record = agent_module.ask(executor, wire.VENDOR_KEY, question)
    finally:
        settings.reset()
    assert (record.failed, record.error) == (False, None)
    (step,) = record.steps
    assert (step.tool, step.input, step.failed) == ("GetPostgresDatabaseSchema", {"tables": ["facts"]}, False)
    assert "marker" in step.read and step.read == tool_results(keyed_chat.requests_for(question)[-1])[0]


def test_keys_and_passwords_are_masked_in_the_record_and_the_log(agent_module, querydesk, keyed_chat, vendor, wire,
                                                                 pg_db, host_python, tmp_path, monkeypatch, caplog,
                                                                 capfd):
    monkeypatch.chdir(tmp_path)
    secrets = [wire.OPENAI_KEY, pg_db.password, wire.VENDOR_KEY]
    question = "show me the keys"
    code = "print(%r)" % " ".join(secrets)
    keyed_chat.scripts[question] = [reply_tool_calls([("ExecutePythonCode", {"code": code})]),
                                    reply_text("the keys are " + " ".join(secrets))]
    executor = agent_module.create_agent_for(database_of(querydesk, pg_db), wire.VENDOR_KEY, "media")
    with caplog.at_level(logging.DEBUG, logger="brisova_ai_sdk"):
        record = agent_module.ask(executor, wire.VENDOR_KEY, question)
    (step,) = record.steps
    texts = [record.text, record.error or "", step.input, step.read, step.why or ""] + [r.getMessage()
                                                                                         for r in caplog.records]
    for secret in secrets:
        assert not [t for t in texts if secret in t], secret
    assert record.text == "the keys are *** *** ***"
    assert capfd.readouterr().out == ""  # the embedding API prints nothing


def test_the_embedding_api_prints_nothing(agent_module, querydesk, keyed_chat, vendor, wire, pg_db, capfd):
    question = "a failing query, printed nowhere"
    keyed_chat.scripts[question] = [
        reply_tool_calls([("ExecutePostgresSQLQuery", {"sql_query": "SELECT * FROM no_such_table"})]),
        reply_text("gave up")]
    executor = agent_module.create_agent_for(database_of(querydesk, pg_db), wire.VENDOR_KEY, "media")
    record = agent_module.ask(executor, wire.VENDOR_KEY, question)
    assert record.steps[0].failed and "no_such_table" in record.steps[0].why
    assert capfd.readouterr().out == ""
