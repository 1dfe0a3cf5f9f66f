"""Reference and resource leaks: every public function, on its success and its error paths,
called many times in a row. The interpreter's live memory blocks must not grow beyond noise,
and no database session and no file descriptor may be left over."""

import logging
import os
import time

import pytest

from fixtures.openai_stub import ChatStub, reply_error, reply_text, reply_tool_calls
from fixtures.vendor_stub import VendorStub

from .conftest import assert_no_growth, closed_port, counting_blocks, open_fds, quiet_stdout

MANY = 2000  # calls of functions that stay in the process
DB_CALLS = 200  # calls that open a connection to a real server
RUNS = 30  # code runs and agent runs

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def expect(exception, function, *args, **kwargs):
    """Calls `function` and returns the exception it raised, which must be `exception`."""
    try:
        function(*args, **kwargs)
    except exception as caught:
        return caught
    raise AssertionError(f"{function.__name__} did not raise {exception.__name__}")


def check_loop(call, iterations, warmup=None, rounds=4):
    """No memory growth and no descriptor left over by `iterations` calls."""
    fds = open_fds()
    with quiet_stdout():
        assert_no_growth(call, iterations, warmup, rounds)
    assert open_fds() == fds


# --- querydesk without a server -----------------------------------------------------------


def binding_errors(q):
    """One call of every binding rule, each failing with a TypeError."""
    call_slot = type(q.execute_mysql_query).__call__
    return [
        (q.check_db_config_variables, (1,), {}),                     # takes no arguments
        (q.get_pgdb_schema, (), {"x": 1}),                           # takes no keyword arguments
        (q.set_database_config, ("n", "u"), {}),                     # exactly 5, too few
        (q.execute_mysql_query, ("a", "b"), {}),                     # exactly 1, too many
        (q.execute_pgdb_query, ("a", "b"), {"sql_query": "c"}),      # too many with keywords
        (q.set_database_config, (), {"name": "n", "user": "u"}),     # missing keyword
        (q.execute_mssql_query, ("a",), {"sql_query": "b"}),         # multiple values
        (q.get_db_connection, (), dict(engine="x", db_user="u", db_password="p", db_host="h",
                                       db_port=1, db_name="d", extra=1)),  # unexpected keyword
        (call_slot, (q.execute_mysql_query, "x"), {1: 2}),           # keywords must be strings
        (q.get_mysql_db_connection, (), {1: 2}),                     # host: keywords must be strings
    ]


def test_settings_functions(querydesk):
    def call():
        querydesk.set_database_config("db", "user", "secret", "127.0.0.1", 5432)
        querydesk.check_db_config_variables()
        expect(ValueError, querydesk.set_database_config, "db", None, "secret", "127.0.0.1", 5432)
        expect(ValueError, querydesk.set_database_config, "db", "user", "secret", "127.0.0.1", "5432")
        querydesk.db_user = ""
        querydesk.check_db_config_variables()

    check_loop(call, MANY)


def test_binding_errors(querydesk):
    calls = binding_errors(querydesk)

    def call():
        for function, args, kwargs in calls:
            try:
                function(*args, **kwargs)
            except TypeError:
                continue
            raise AssertionError(f"{function!r} bound {args} {kwargs}")

    check_loop(call, MANY)


def test_get_db_connection_unsupported_and_failing(querydesk):
    port = closed_port()

    def call():
        assert querydesk.get_db_connection("mysql", "u", "p", "127.0.0.1", port, "d") == \
            "Unsupported SQL engine specified."
        for engine in ("PostgreSQL", "MsSQL"):
            text = querydesk.get_db_connection(engine, "u", "p", "127.0.0.1", port, "d")
            assert text.startswith(f"Failed to connect to {engine} database: ")

    check_loop(call, MANY // 2)


def test_mysql_connections_failing(querydesk, monkeypatch):
    """The MySQL driver formats a traceback for every failed connect, which is slow and fills
    the interpreter's caches for a long while: its failure is raised at once here."""
    pymysql = querydesk.pymysql

    def connect(**kwargs):
        try:
            raise OSError(111, "Connection refused")
        except OSError as exc:
            raise pymysql.err.OperationalError(2003, f"Can't connect ({exc})")

    monkeypatch.setattr(pymysql, "connect", connect)
    querydesk.set_database_config("d", "u", "p", "127.0.0.1", 1)

    def call():
        text = querydesk.get_db_connection("MySQL", "u", "p", "127.0.0.1", 1, "d")
        assert text == "Failed to connect to MySQL database: (2003, \"Can't connect ([Errno 111] Connection refused)\")"
        assert querydesk.get_mysql_db_connection("u", "p", "127.0.0.1", 1, "d") is None
        assert querydesk.execute_mysql_query("SELECT 1") is None
        assert querydesk.get_mysql_database_schema() is None

    check_loop(call, MANY // 2)


def test_connection_functions_failing(querydesk):
    port = closed_port()
    args = ("u", "p", "127.0.0.1", port, "d")

    def call():
        assert querydesk.get_pgdb_connection(*args) is None
        assert querydesk.get_mssql_db_connection(*args) is None

    check_loop(call, MANY // 2)


def test_queries_and_schemas_without_server(querydesk, nowhere):
    def call():
        assert querydesk.execute_pgdb_query("SELECT 1") is None
        assert querydesk.execute_mssql_query("SELECT 1") is None
        assert querydesk.get_pgdb_schema() is None
        assert querydesk.get_mssql_db_schema() is None

    check_loop(call, MANY // 2)


def test_pg_connection_error_that_is_not_operational(querydesk, monkeypatch):
    """An error other than OperationalError leaves get_pgdb_connection; the callers print it."""
    psycopg2 = querydesk.psycopg2

    def connect(**kwargs):
        raise psycopg2.ProgrammingError("refused by the test")

    monkeypatch.setattr(psycopg2, "connect", connect)

    def call():
        expect(psycopg2.ProgrammingError, querydesk.get_pgdb_connection, "u", "p", "h", 1, "d")
        assert querydesk.execute_pgdb_query("SELECT 1") is None
        assert querydesk.get_pgdb_schema() == {}

    check_loop(call, MANY)


# --- querydesk against the servers -------------------------------------------------------


ENGINES = {
    "MySQL": dict(conf="mysql_conf", query="execute_mysql_query", schema="get_mysql_database_schema",
                  connect="get_mysql_db_connection", table="CREATE TABLE t (id integer, name varchar(10))"),
    "PostgreSQL": dict(conf="pg_conf", query="execute_pgdb_query", schema="get_pgdb_schema",
                       connect="get_pgdb_connection", table="CREATE TABLE t (id integer, name varchar(10))"),
    "MsSQL": dict(conf="mssql_conf", query="execute_mssql_query", schema="get_mssql_db_schema",
                  connect="get_mssql_db_connection", table="CREATE TABLE t (id INTEGER, name TEXT)"),
}


@pytest.fixture(params=sorted(ENGINES))
def engine(request, querydesk):
    info = dict(ENGINES[request.param], name=request.param)
    db = request.getfixturevalue(info["conf"])
    info["db"] = db
    if request.param == "MsSQL":
        db.run_sql(info["table"] + "; INSERT INTO t VALUES (1, 'a');")
        info["forget"] = lambda: forget_tds_records(db.server)
        info["sessions"] = lambda: tds_session_count(db.server)
    else:
        with setup_session(db) as cur:
            cur.execute(info["table"])
            cur.execute("INSERT INTO t VALUES (1, 'a')")
        info["forget"] = lambda: None
        info["sessions"] = lambda: db.wait_session_count(0)
    return info


def forget_tds_records(server):
    """The stand-in SQL Server runs in this process and keeps every login, statement and
    session thread: drop them, so that they do not count as our memory."""
    server.clear_records()
    # A session thread ends just after its client closed; on a busy machine it may still be
    # running here, and its frames would count as growth of the round. Let it finish first.
    for thread in server._threads:
        if thread.name == "tds-session":
            thread.join(timeout=2)
    server._threads[:] = [thread for thread in server._threads if thread.is_alive()]


def tds_session_count(server, timeout=5.0):
    """Sessions the stand-in SQL Server still serves, once closed ones had time to end."""
    deadline = time.monotonic() + timeout
    while server._sessions and time.monotonic() < deadline:
        time.sleep(0.05)
    return len(server._sessions)


class setup_session:
    """A committed session of the test login, for setup statements."""

    def __init__(self, db):
        self.conn = db.user_connect()

    def __enter__(self):
        self.cur = self.conn.cursor()
        return self.cur

    def __exit__(self, *exc):
        self.cur.close()
        self.conn.commit()
        self.conn.close()


def check_db_loop(engine, call):
    fds = open_fds()

    def each():
        call()
        engine["forget"]()

    with quiet_stdout():
        assert_no_growth(each, DB_CALLS)
    assert engine["sessions"]() == 0
    assert open_fds() == fds


def test_get_db_connection_succeeding(engine, querydesk):
    db = engine["db"]

    def call():
        assert querydesk.get_db_connection(engine["name"], db.user, db.password, db.host, db.port, db.name) == \
            "Success! Connection Established! ."
        assert querydesk.get_db_connection(engine["name"], db.user, "wrong", db.host, db.port, db.name) \
            .startswith(f"Failed to connect to {engine['name']} database: ")

    check_db_loop(engine, call)


def test_connection_function_succeeding(engine, querydesk):
    db = engine["db"]
    connect = getattr(querydesk, engine["connect"])

    def call():
        connection = connect(db.user, db.password, db.host, db.port, db.name)
        assert connection is not None
        connection.close()
        assert connect(db.user, "wrong", db.host, db.port, db.name) is None

    check_db_loop(engine, call)


def test_queries(engine, querydesk):
    query = getattr(querydesk, engine["query"])

    def call():
        rows = query("SELECT id, name FROM t")
        assert len(rows) == 1
        assert query("SELECT FROM WHERE") is None
        assert query("SELECT * FROM no_such_table") is None
        query("UPDATE t SET name = 'b' WHERE id = 1")

    check_db_loop(engine, call)


@pytest.mark.parametrize("read_only", [True, False])
def test_queries_under_the_cost_gate(engine, querydesk, read_only):
    from brisova_ai_sdk import settings

    query = getattr(querydesk, engine["query"])
    settings.read_only = read_only

    def call():
        settings.max_estimated_rows = 100000
        if engine["name"] != "MsSQL":
            assert len(query("SELECT id, name FROM t")) == 1
        settings.max_estimated_rows = 0  # every plan handles a row or more; SQL Server refuses all
        assert query("SELECT a.id FROM t a, t b") is None
        assert query("SELECT 1; SELECT 2") is None

    try:
        check_db_loop(engine, call)
    finally:
        settings.reset()


def test_schemas(engine, querydesk):
    schema = getattr(querydesk, engine["schema"])

    def call():
        listing = schema()
        assert list(listing) == ["t"]
        assert [column["name"] for column in listing["t"]] == ["id", "name"]

    check_db_loop(engine, call)


def test_failing_login(engine, querydesk):
    querydesk.db_password = "wrong"
    query = getattr(querydesk, engine["query"])
    schema = getattr(querydesk, engine["schema"])

    def call():
        assert query("SELECT 1") is None
        assert schema() is None

    check_db_loop(engine, call)


# --- codedesk and master -------------------------------------------------------------------


def test_codedesk_binding_errors_and_empty_install(codedesk):
    def call():
        expect(TypeError, codedesk.execute_code)
        expect(TypeError, codedesk.execute_code, "a", code="b")
        expect(TypeError, codedesk.initialize_environment, path="p")
        expect(TypeError, codedesk.ensure_virtual_environment, 1)
        expect(TypeError, codedesk.install_defaults, x=1)
        expect(TypeError, codedesk.install_dependencies, [], [])
        expect(TypeError, codedesk.safe_install_modules, names=[])
        codedesk.safe_install_modules([])

    check_loop(call, MANY)


def test_master_binding_errors_and_empty_install(codedesk):
    import brisova_ai_sdk.master as master

    def call():
        expect(TypeError, master.initialize_env)
        expect(TypeError, master.initialize_env, "a", env_path="b")
        expect(TypeError, master.safe_install_modules, modules=[])
        master.safe_install_modules([])

    check_loop(call, MANY)


def test_install_failing_to_start(codedesk):
    codedesk.python_executable = None
    import brisova_ai_sdk.master as master

    def call():
        codedesk.safe_install_modules(["numpy"])
        master.safe_install_modules(["numpy"])

    check_loop(call, MANY // 4)


def test_master_initialize_ready_environment(code_env):
    import brisova_ai_sdk.master as master
    env = code_env.env_path

    def call():
        master.initialize_env(env)
        master.initialize_env(None)

    check_loop(call, MANY)


def test_code_runs(code_env, temp_dir):
    def call():
        assert code_env.execute_code("print('hi')") == "hi\n"
        assert code_env.execute_code("raise SystemExit(3)") == "An error occurred--: "
        assert code_env.execute_code("1/0").startswith("An error occurred--: Traceback")

    # The first few hundred runs fill the interpreter's free lists and caches, slowly: give
    # them more rounds (a leak of one object per call still fails every round).
    check_loop(call, RUNS, warmup=100, rounds=8)
    assert os.listdir(temp_dir) == []


def test_code_run_failing_to_start(codedesk, temp_dir):
    codedesk.python_executable = os.path.join(str(temp_dir), "no", "python")

    def call():
        expect(FileNotFoundError, codedesk.execute_code, "print(1)")

    check_loop(call, MANY // 4)
    assert os.listdir(temp_dir) == []


# --- agent ---------------------------------------------------------------------------------


VENDOR_KEY = "vk-leaks-1"
SETTINGS = {"model_name": "gpt-4o-mini", "temperature": 0, "api_key": "sk-leaks-1"}


@pytest.fixture
def services(monkeypatch):
    for name in ("BRISOVA_USAGE_FILE", "OPENAI_API_KEY", "OPENAI_BASE_URL", "LANGCHAIN_TRACING_V2",
                 "LANGSMITH_TRACING", "LANGCHAIN_API_KEY", "LANGSMITH_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    with ChatStub() as chat, VendorStub(vendor_key=VENDOR_KEY, settings=SETTINGS) as vendor:
        monkeypatch.setenv("OPENAI_API_BASE", chat.base_url)
        monkeypatch.setenv("BRISOVA_API_URL", vendor.base_url)
        yield chat, vendor


def forget_requests(chat, vendor):
    """The stand-ins run in this process and keep every request: drop them."""
    del chat.requests[:]
    del vendor.requests[:]
    del vendor.usage_reports[:]


def test_create_and_run_agent(agent_module, services, querydesk, nowhere):
    chat, vendor = services

    def call():
        chat.add(reply_tool_calls([("GetPostgresDatabaseSchema", {})]), reply_text('{"answer": "42"}'))
        executor = agent_module.create_agent(VENDOR_KEY, "media", "PostgreSQL", "Be brief.")
        assert agent_module.run_agent(executor, VENDOR_KEY, "How many?") == '{"answer": "42"}'
        chat.add(reply_error(401, "bad key"))
        assert agent_module.run_agent(executor, VENDOR_KEY, "Again?") == "An error occurred"
        assert agent_module.run_agent(None, VENDOR_KEY, "None?") == "Error: No output generated from the agent."
        forget_requests(chat, vendor)

    check_loop(call, RUNS, warmup=5)


def test_approval_hooks(agent_module, services, querydesk, nowhere):
    chat, vendor = services
    database = querydesk.Database("PostgreSQL", "nodb", "nouser", "nopassword", "127.0.0.1", nowhere)
    answers = [agent_module.Deny("no"), "SELECT 2", False, 1, ValueError]

    def on_sql(request):
        answer = answers[len(request.question) % len(answers)]
        if answer is ValueError:
            raise ValueError("down")
        return answer

    executor = agent_module.create_agent_for(database, VENDOR_KEY, "media", on_sql=on_sql)
    # The log's records would stay with the test run's log capture.
    logger = logging.getLogger("brisova_ai_sdk")
    level = logger.level
    logger.setLevel(logging.ERROR)

    def call():
        for question in ("a", "ab", "abc", "abcd", "abcde"):
            chat.add(reply_tool_calls([("ExecutePostgresSQLQuery", {"sql_query": "SELECT 1"})]),
                     reply_text('{"answer": "42"}'))
            record = agent_module.ask(executor, VENDOR_KEY, question)
            assert record.steps[0].approval in ("denied", "edited")
        forget_requests(chat, vendor)

    try:
        check_loop(call, RUNS, warmup=5)
    finally:
        logger.setLevel(level)


def test_agent_binding_errors_and_plan(agent_module):
    plan = agent_module.CustomRunnableAgent.plan

    def call():
        expect(TypeError, agent_module.create_agent, "k", "m")
        expect(TypeError, agent_module.create_agent, "k", "m", "e", "i", "x")
        expect(TypeError, agent_module.run_agent, None, "k", query="q", extra=1)
        expect(TypeError, agent_module.create_chat_openai_instance)
        expect(TypeError, plan, None, [])
        expect(TypeError, plan, None, [], None, intermediate_steps=[])
        expect(AttributeError, plan, None, [], None, input="q", chat_history=[])

    check_loop(call, MANY)


def test_vendor_failure_in_create_agent(agent_module, services):
    chat, vendor = services
    vendor.fail("settings", 401, "no")

    def call():
        expect(Exception, agent_module.create_agent, VENDOR_KEY, "media", "PostgreSQL")
        forget_requests(chat, vendor)

    check_loop(call, RUNS * 4, warmup=5)


@pytest.mark.skipif(not counting_blocks(), reason="the interpreter's allocator is switched off")
def test_the_counter_sees_a_leak():
    """The measure used above fails for a call that keeps one object per call."""
    kept = []
    with pytest.raises(AssertionError, match=r"memory blocks grew by \[\d+, \d+, \d+, \d+\] in rounds of 200 calls"):
        assert_no_growth(lambda: kept.append(object()), 200)
