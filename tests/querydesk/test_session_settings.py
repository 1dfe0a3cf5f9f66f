"""The opt-in session settings of brisova_ai_sdk.settings on the wire, on MariaDB, PostgreSQL
and the SQL Server stand-in: read-only sessions that leave the data as it was, and the connect
and statement time bounds."""

import decimal
import math
import socket
import sys
import threading
from contextlib import closing

import pytest

import brisova_ai_sdk.querydesk as querydesk
from brisova_ai_sdk import settings

from .helpers import configure

QUERY_ERROR = "An error occurred while executing the query: "
REFUSED = "read-only session: the statement was refused: "


@pytest.fixture(autouse=True)
def clean_sdk_settings():
    settings.reset()
    yield
    settings.reset()


def _fill(db):
    if db.engine == "MsSQL":
        db.run_sql("CREATE TABLE sales (id INTEGER PRIMARY KEY, region TEXT, amount INTEGER);"
                   "INSERT INTO sales VALUES (1, 'north', 120), (2, 'south', 80), (3, 'east', 95);")
        return
    text = "text" if db.engine == "PostgreSQL" else "varchar(20)"
    with closing(db.user_connect()) as conn:
        with conn.cursor() as cur:
            cur.execute(f"CREATE TABLE sales (id integer PRIMARY KEY, region {text}, amount integer)")
            cur.execute("INSERT INTO sales VALUES (1, 'north', 120), (2, 'south', 80), (3, 'east', 95)")
        conn.commit()


def _state(db):
    """Every table of the database with its rows, read past the product."""
    if db.engine == "MsSQL":
        conn = db.sqlite()
        try:
            names = [r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
            return {n: sorted(conn.execute('SELECT * FROM "%s"' % n).fetchall()) for n in names}
        finally:
            conn.close()
    with closing(db.admin_connect()) as conn, conn.cursor() as cur:
        if db.engine == "PostgreSQL":
            cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY 1")
        else:
            cur.execute("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1")
        names = [r[0] for r in cur.fetchall()]
        state = {}
        for name in names:
            cur.execute("SELECT * FROM %s" % name)
            state[name] = sorted(tuple(r) for r in cur.fetchall())
        return state


class _MssqlInfo:
    engine = "MsSQL"

    def __init__(self, target):
        self.target = target
        self.name, self.user, self.password, self.host, self.port = (
            target.name, target.user, target.password, target.host, target.port)

    def run_sql(self, script):
        self.target.run_sql(script)

    def sqlite(self):
        return self.target.sqlite()


@pytest.fixture(params=["MySQL", "PostgreSQL", "MsSQL"])
def engine_db(request):
    """(execute function, database) for each engine, configured and holding table sales."""
    if request.param == "MySQL":
        db, execute = request.getfixturevalue("mysql_db"), querydesk.execute_mysql_query
    elif request.param == "PostgreSQL":
        db, execute = request.getfixturevalue("pg_db"), querydesk.execute_pgdb_query
    else:
        db, execute = _MssqlInfo(request.getfixturevalue("mssql_db")), querydesk.execute_mssql_query
    configure(db)
    _fill(db)
    return execute, db


WRITES = [
    "INSERT INTO sales VALUES (4, 'west', 40)",
    "UPDATE sales SET amount = 0",
    "DELETE FROM sales",
    "DROP TABLE sales",
    "CREATE TABLE extra (id integer)",
    "SELECT 1; DELETE FROM sales",
    "select id from sales; UPDATE sales SET amount = 1",
]


@pytest.mark.parametrize("sql", WRITES)
def test_read_only_session_refuses_writes_and_changes_nothing(engine_db, capsys, sql):
    execute, db = engine_db
    before = _state(db)
    settings.read_only = True
    assert execute(sql) is None
    printed = capsys.readouterr().out
    assert printed.startswith(QUERY_ERROR), printed
    assert _state(db) == before
    settings.read_only = False  # the same statement, allowed again, does change the data
    if not sql.upper().startswith("SELECT"):
        execute(sql)
        assert _state(db) != before


def test_read_only_session_still_reads(engine_db):
    execute, db = engine_db
    settings.read_only = True
    rows = execute("SELECT id, amount FROM sales ORDER BY id")
    assert [tuple(r.values()) if isinstance(r, dict) else tuple(r) for r in rows] == [(1, 120), (2, 80), (3, 95)]


@pytest.mark.parametrize("sql, word", [
    ("EXEC sp_who", "EXEC"),
    ("DELETE FROM sales COMMIT", "DELETE"),
    ("SET IMPLICIT_TRANSACTIONS OFF", "SET"),
    ("BEGIN TRAN", "BEGIN"),
    ("sp_executesql N'DELETE FROM sales'", "SP_EXECUTESQL"),
    # a procedure named first runs without EXEC; comments do not make a first word
    ("/* SELECT */ xp_dirtree '\\\\198.51.100.7\\share'", "XP_DIRTREE"),
    ("-- WITH\nmsdb.dbo.sp_start_job N'x'", "MSDB"),
    ("/*SELECT*/ sp_OACreate 'x'", "SP_OACREATE"),
    ("/* /* nested */ SELECT */ sp_who", "SP_WHO"),
    # statements follow each other without ';'
    ("SELECT 1 UPDATE sales SET amount = 0 WAITFOR DELAY '00:00:25'", "UPDATE"),
    ("SELECT 1 DELETE FROM sales", "DELETE"),
    ("SELECT 1 SELECT amount FROM sales", "second SELECT"),
    ("WITH x AS (SELECT 1 AS n) SELECT n FROM x SELECT 2", "second SELECT"),
    ("SELECT id INTO sales_copy FROM sales", "INTO"),
    ("SELECT 1; DELETE FROM sales", "';'"),
    # locking table hints
    ("SELECT * FROM sales WITH (TABLOCKX, HOLDLOCK) WAITFOR DELAY '00:00:25'", "TABLOCKX"),
    ("SELECT * FROM sales WITH (UPDLOCK)", "UPDLOCK"),
    ("SELECT * FROM sales WITH (xlock)", "XLOCK"),
    ("SELECT * FROM sales (HOLDLOCK)", "HOLDLOCK"),
    ("SELECT NEXT VALUE FOR seq", "NEXT VALUE"),
    ("SELECT 1 -- x\r'\nDELETE FROM sales", "carriage return"),
    ("SELECT 1\u3000DELETE FROM sales", "beyond ASCII"),
])
def test_read_only_mssql_refuses_texts_a_rollback_cannot_undo(mssql_db, capsys, sql, word):
    db = _MssqlInfo(mssql_db)
    configure(db)
    _fill(db)
    before = _state(db)
    settings.read_only = True
    mssql_db.server.clear_records()
    assert querydesk.execute_mssql_query(sql) is None
    out = capsys.readouterr().out
    assert out.startswith(QUERY_ERROR + REFUSED) and word in out, out
    assert _state(db) == before
    # the text never reached the server
    assert not any(s.sql == sql for s in mssql_db.server.statements)


MSSQL_READS = [
    ("SELECT id FROM sales WHERE region LIKE '%;%' OR region = 'x;y'", []),
    ("SELECT [region] FROM sales WHERE region <> 'a;b' AND id = 1", [("north",)]),
    ("-- the ids\nSELECT id FROM sales WHERE id = 1", [(1,)]),
    ("/* a; b */ SELECT id FROM sales WHERE id = 2;", [(2,)]),
    ("WITH x AS (SELECT id FROM sales WHERE id < 3) SELECT id FROM x ORDER BY id", [(1,), (2,)]),
    ("SELECT id FROM sales WHERE id = 1 UNION ALL SELECT id FROM sales WHERE id = 3", [(1,), (3,)]),
    ("SELECT region FROM sales WHERE region LIKE 'n%' ESCAPE '\\'", [("north",)]),
    ("SELECT id, SUM(amount) OVER (ORDER BY id) FROM sales WHERE id = 1", [(1, 120)]),
    ("SELECT CASE WHEN amount > 100 THEN 'big' ELSE 'small' END FROM sales WHERE id = 2", [("small",)]),
]


@pytest.mark.parametrize("sql, expected", MSSQL_READS)
def test_read_only_mssql_runs_one_query(mssql_db, capsys, sql, expected):
    db = _MssqlInfo(mssql_db)
    configure(db)
    _fill(db)
    settings.read_only = True
    mssql_db.server.clear_records()
    assert [tuple(r) for r in querydesk.execute_mssql_query(sql)] == expected
    assert capsys.readouterr().out == ""
    batches = [s.sql for s in mssql_db.server.statements if s.kind == "batch"]
    # the server parsed the text under SHOWPLAN_ALL before it ran it
    assert batches[batches.index("SET SHOWPLAN_ALL ON") + 1] == sql


def test_read_only_mssql_server_parse_refuses_what_it_does_not_read_as_a_query(mssql_db, capsys):
    db = _MssqlInfo(mssql_db)
    configure(db)
    _fill(db)
    settings.read_only = True
    assert querydesk.execute_mssql_query("SELECT FROM WHERE") is None
    assert "syntax error" in capsys.readouterr().out
    # the session's plan mode ended: the next statement on a fresh session runs
    assert [tuple(r) for r in querydesk.execute_mssql_query("SELECT id FROM sales WHERE id = 3")] == [(3,)]


def test_read_only_is_off_by_default_writes_persist(engine_db):
    execute, db = engine_db
    before = _state(db)
    execute("UPDATE sales SET amount = 7 WHERE id = 1")
    assert _state(db) != before


class SilentServer:
    """Accepts connections and never says a word (a server that hangs in its greeting)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.held = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.sock.settimeout(0.05)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
                self.held.append(conn)
            except OSError:
                continue

    def close(self):
        self.stop.set()
        self.thread.join()
        for conn in self.held:
            conn.close()
        self.sock.close()


@pytest.mark.parametrize("connect, printed", [
    (querydesk.get_mysql_db_connection, "Failed to connect to the database: "),
    (querydesk.get_pgdb_connection, "The error '"),
    (querydesk.get_mssql_db_connection, "An error occurred: "),
])
def test_connect_time_bound_ends_a_silent_server(capsys, monkeypatch, connect, printed):
    # FreeTDS left to choose its protocol ("auto", with no TDSVER), as an application has it.
    monkeypatch.delenv("TDSVER", raising=False)
    server = SilentServer()
    try:
        settings.connect_timeout = 2
        results = []
        # On a thread, so that a connect that never ends fails the test instead of hanging it.
        attempt = threading.Thread(target=lambda: results.append(
            connect("u", "p", "127.0.0.1", server.sock.getsockname()[1], "db")), daemon=True)
        attempt.start()
        attempt.join(30)
        assert not attempt.is_alive(), "the connect outlived its bound of 2 s"
        assert results == [None]
        assert capsys.readouterr().out.startswith(printed)
    finally:
        server.close()


@pytest.mark.parametrize("fixture, execute, sql", [
    ("mysql_db", querydesk.execute_mysql_query, "SELECT SLEEP(20)"),
    ("pg_db", querydesk.execute_pgdb_query, "SELECT pg_sleep(20)"),
])
def test_statement_time_bound_is_enforced_by_the_server(request, capsys, fixture, execute, sql):
    db = request.getfixturevalue(fixture)
    configure(db)
    settings.statement_timeout = 1
    result = execute(sql)
    out = capsys.readouterr().out
    if fixture == "mysql_db":
        # MariaDB ends the statement with an error; a SLEEP it interrupts may also return 1.
        assert out.startswith(QUERY_ERROR) or result in ([{"SLEEP(20)": 1}], ({"SLEEP(20)": 1},))
    else:
        assert result is None
        assert out.startswith(QUERY_ERROR) and "statement timeout" in out


def test_time_bounds_and_read_only_are_off_by_default(pg_db):
    configure(pg_db)
    assert querydesk.execute_pgdb_query("SHOW statement_timeout") == [("0",)]
    assert querydesk.execute_pgdb_query("SHOW default_transaction_read_only") == [("off",)]
    settings.use_recommended()
    assert querydesk.execute_pgdb_query("SHOW statement_timeout") == [("30s",)]
    assert querydesk.execute_pgdb_query("SHOW transaction_read_only") == [("on",)]


# A time bound that no server can carry is refused, naming the setting, before any driver sees it
# (it used to reach them as an integer out of range: PostgreSQL read -9223372036854775808).
MOST_SECONDS = {"connect_timeout": 31536000, "statement_timeout": 2147483}
NO_TIME = [
    (math.nan, ValueError), (math.inf, ValueError), (-math.inf, ValueError), (1e300, ValueError),
    (10**30, ValueError), (10**400, ValueError), (-1, ValueError), (-0.5, ValueError), (31536000.5, ValueError),
    (True, TypeError), (False, TypeError), ("5", TypeError), (decimal.Decimal(5), TypeError),
]


@pytest.mark.parametrize("value, error", NO_TIME, ids=repr)
@pytest.mark.parametrize("name", MOST_SECONDS)
def test_a_time_bound_that_is_no_time_is_refused_naming_the_setting(engine_db, capsys, name, value, error):
    execute, db = engine_db
    setattr(settings, name, value)
    assert execute("SELECT id FROM sales") is None
    message = f"settings.{name} must be None or a number of seconds from 0 to {MOST_SECONDS[name]}, not {value!r}"
    assert message in capsys.readouterr().out


def test_the_longest_time_bounds_reach_the_server_as_they_are(pg_db):
    configure(pg_db)
    settings.statement_timeout, settings.connect_timeout = MOST_SECONDS["statement_timeout"], 30
    assert querydesk.execute_pgdb_query("SHOW statement_timeout") == [("2147483s",)]
    settings.statement_timeout = MOST_SECONDS["statement_timeout"] + 1
    assert querydesk.execute_pgdb_query("SHOW statement_timeout") is None
    settings.statement_timeout = 0.25
    assert querydesk.execute_pgdb_query("SHOW statement_timeout") == [("250ms",)]


@pytest.mark.parametrize("seconds", [1, 0.25, MOST_SECONDS["statement_timeout"]])
def test_mariadb_reads_the_statement_bound_in_seconds(mysql_db, seconds):
    configure(mysql_db)
    settings.statement_timeout = seconds
    assert querydesk.execute_mysql_query("SELECT @@max_statement_time AS bound") == [{"bound": seconds}]


class Shifty(int):
    def __str__(self):
        return "-1"

    __repr__ = __format__ = lambda self, *spec: "-1"


def test_the_servers_get_the_number_that_was_checked(engine_db):
    # A subclass of int that shows another text reaches no driver as that text.
    execute, db = engine_db
    settings.statement_timeout = settings.connect_timeout = Shifty(30)
    rows = execute("SELECT id FROM sales WHERE id = 1")
    assert [tuple(r.values()) if isinstance(r, dict) else tuple(r) for r in rows] == [(1,)]
    if db.engine == "PostgreSQL":
        assert execute("SHOW statement_timeout") == [("30s",)]


def test_a_refused_time_bound_names_itself_in_the_error_it_raises(pg_db):
    # get_pgdb_connection catches only the driver's OperationalError: the refusal reaches its caller.
    configure(pg_db)
    settings.statement_timeout = math.nan
    with pytest.raises(ValueError, match=r"^settings\.statement_timeout must be None or a number of seconds"):
        querydesk.get_pgdb_connection(pg_db.user, pg_db.password, pg_db.host, pg_db.port, pg_db.name)


def test_the_connection_test_of_an_unsupported_engine_reads_no_setting(monkeypatch):
    # Reading one would import the settings module, which fails here.
    monkeypatch.setitem(sys.modules, "brisova_ai_sdk.settings", None)
    assert querydesk.get_db_connection("Oracle", "u", "p", "h", 1521, "d") == "Unsupported SQL engine specified."
    with pytest.raises(ImportError):  # the functions that do read them
        querydesk.get_pgdb_connection("u", "p", "h", 1, "d")


# --- fractional bounds, values read once, and the connection test's bound ---------------------

@pytest.mark.parametrize("bounds", [{"connect_timeout": 2.5}, {"statement_timeout": 2.5},
                                    {"connect_timeout": 5.0, "statement_timeout": 0.5}, {"connect_timeout": 0}],
                         ids=["connect-2.5", "statement-2.5", "connect-5.0-statement-0.5", "connect-0"])
def test_fractional_and_zero_time_bounds_reach_every_driver_in_its_own_form(engine_db, capsys, bounds):
    execute, db = engine_db
    for name, value in bounds.items():
        setattr(settings, name, value)
    rows = execute("SELECT id FROM sales WHERE id = 1")
    assert capsys.readouterr().out == ""
    assert [tuple(r.values()) if isinstance(r, dict) else tuple(r) for r in rows] == [(1,)]
    if db.engine == "PostgreSQL" and "statement_timeout" in bounds:
        expected = {2.5: "2500ms", 0.5: "500ms"}[bounds["statement_timeout"]]
        assert execute("SHOW statement_timeout") == [(expected,)]


class Fickle:
    """An integer-like value whose __index__ answers 5 the first time and 10**30 after."""

    def __init__(self):
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return 5 if self.calls == 1 else 10**30


def test_a_time_bound_is_read_once(pg_db, capsys):
    # Each reading checks the very number it hands on: the first one 5, any later one 10**30,
    # which is refused; no server is given a number that was not checked.
    configure(pg_db)
    settings.statement_timeout = Fickle()
    rows = querydesk.execute_pgdb_query("SHOW statement_timeout")
    out = capsys.readouterr().out
    assert "-9223372036854775808" not in out
    assert rows == [("5s",)] or (rows is None and "settings.statement_timeout must be None or a number of seconds"
                                 in out), (rows, out)


@pytest.mark.parametrize("engine", ["MySQL", "PostgreSQL", "MsSQL"])
def test_the_connection_test_applies_the_connect_bound(monkeypatch, engine):
    monkeypatch.delenv("TDSVER", raising=False)
    server = SilentServer()
    try:
        settings.connect_timeout = 2
        results = []
        attempt = threading.Thread(target=lambda: results.append(querydesk.get_db_connection(
            engine, "u", "p", "127.0.0.1", server.sock.getsockname()[1], "db")), daemon=True)
        attempt.start()
        attempt.join(30)
        assert not attempt.is_alive(), "the connection test outlived its bound of 2 s"
        (result,) = results
        assert result.startswith("Failed to connect to %s database: " % engine)
    finally:
        server.close()
