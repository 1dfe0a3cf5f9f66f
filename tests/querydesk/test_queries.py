"""Running one SQL text: rows and their shapes, commits and what persists, error lines, and
the order of the calls made on the connection (with recording stand-ins)."""

import psycopg2
import pymysql
import pymysql.cursors
import pytest

import brisova_ai_sdk.querydesk as querydesk

from .helpers import configure, fetch, run_sql

PREFIX = "An error occurred while executing the query: "


@pytest.fixture
def mysql_items(mysql_conf):
    run_sql(mysql_conf, "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20), price DECIMAL(6,2))",
            "INSERT INTO items VALUES (1, 'apple', 1.50), (2, 'pear', NULL)")
    return mysql_conf


@pytest.fixture
def pg_items(pg_conf):
    run_sql(pg_conf, "CREATE TABLE items (id INT PRIMARY KEY, name TEXT, price NUMERIC(6,2))",
            "INSERT INTO items VALUES (1, 'apple', 1.50), (2, 'pear', NULL)",
            "CREATE FUNCTION add_item(i INT) RETURNS INT LANGUAGE sql AS "
            "$$ INSERT INTO items VALUES (i, 'added', NULL) RETURNING id $$")
    return pg_conf


def driver_result(db, sql, rollback=False):
    """What the driver itself gives for `sql` on the cursor querydesk uses: (rows, error text)."""
    if db.engine == "MySQL":
        conn = db.user_connect(cursorclass=pymysql.cursors.DictCursor)
    else:
        conn = db.user_connect()
    try:
        with conn.cursor() as cursor:
            try:
                cursor.execute(sql)
            except Exception as exc:  # noqa: BLE001 - the text is what matters
                return None, str(exc)
            rows = cursor.fetchall() if cursor.description is not None or db.engine == "MySQL" else None
        if rollback:
            conn.rollback()
        return rows, None
    finally:
        conn.close()


def ids(db):
    return [row[0] for row in fetch(db, "SELECT id FROM items ORDER BY id")]


# --- rows and their shapes -------------------------------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELECT id, name, price FROM items ORDER BY id",
    "SELECT * FROM items WHERE id > 100",
    "  \n\t select name AS n FROM items WHERE id = 1",
    "(SELECT 1 AS a)",
    "WITH x AS (SELECT 2 AS a) SELECT a FROM x",
    "VALUES (1, 'one'), (2, 'two')",
    "SHOW TABLES",
    "EXPLAIN SELECT * FROM items",
    "-- leading comment\nSELECT 3 AS c",
    "/* block */ SELECT 4 AS d",
])
def test_mysql_returns_exactly_the_drivers_rows(mysql_items, sql, capsys):
    expected, error = driver_result(mysql_items, sql)
    assert error is None
    result = querydesk.execute_mysql_query(sql)
    assert result == expected
    assert type(result) is type(expected)
    assert all(type(row) is dict for row in result)
    assert capsys.readouterr().out == ""
    assert mysql_items.wait_session_count(0) == 0


def test_mysql_rows_are_dicts_by_column_name(mysql_items):
    assert querydesk.execute_mysql_query("SELECT id, name FROM items ORDER BY id") == [
        {"id": 1, "name": "apple"}, {"id": 2, "name": "pear"}]


@pytest.mark.parametrize("sql", [
    "SELECT id, name, price FROM items ORDER BY id",
    "SELECT * FROM items WHERE id > 100",
    "  \n\t select name FROM items WHERE id = 1",
    "(SELECT 1, 'two')",
    "WITH x AS (SELECT 2 AS a) SELECT a FROM x",
    "VALUES (1, 'one'), (2, 'two')",
    "SHOW search_path",
    "EXPLAIN (COSTS OFF) SELECT * FROM items",
    "-- leading comment\nSELECT 3",
    "/* block */ SELECT 4",
    "TABLE items",
])
def test_postgres_returns_the_rows_of_every_row_producing_statement(pg_items, sql, capsys):
    expected, error = driver_result(pg_items, sql)
    assert error is None and expected is not None
    result = querydesk.execute_pgdb_query(sql)
    assert result == expected
    assert type(result) is list
    assert all(type(row) is tuple for row in result)
    assert capsys.readouterr().out == ""
    assert pg_items.wait_session_count(0) == 0


def test_postgres_rows_are_tuples_in_select_list_order(pg_items):
    assert querydesk.execute_pgdb_query("SELECT name, id FROM items ORDER BY id") == [("apple", 1), ("pear", 2)]


# --- what persists ---------------------------------------------------------------------------

@pytest.mark.parametrize("sql, after", [
    ("INSERT INTO items VALUES (3, 'plum', 2.00)", [1, 2, 3]),
    ("UPDATE items SET id = 7 WHERE id = 2", [1, 7]),
    ("DELETE FROM items WHERE id = 1", [2]),
    ("  insert into items (id) values (4)", [1, 2, 4]),
])
def test_postgres_change_is_committed(pg_items, sql, after, capsys):
    assert querydesk.execute_pgdb_query(sql) is None
    assert ids(pg_items) == after
    assert capsys.readouterr().out == ""


def test_postgres_ddl_is_committed(pg_items):
    assert querydesk.execute_pgdb_query("CREATE TABLE made (x INT)") is None
    assert fetch(pg_items, "SELECT to_regclass('public.made') IS NOT NULL") == [(True,)]


@pytest.mark.parametrize("sql, rows, after", [
    ("INSERT INTO items (id, name) VALUES (5, 'fig') RETURNING id, name", [(5, "fig")], [1, 2, 5]),
    ("UPDATE items SET name = 'x' WHERE id = 1 RETURNING id", [(1,)], [1, 2]),
    ("DELETE FROM items WHERE id = 2 RETURNING name", [("pear",)], [1]),
    ("WITH added AS (INSERT INTO items (id) VALUES (6) RETURNING id) SELECT id * 10 FROM added", [(60,)],
     [1, 2, 6]),
    ("WITH x AS (SELECT 9 AS i) SELECT add_item(i) FROM x", [(9,)], [1, 2, 9]),
])
def test_postgres_statement_with_rows_that_is_not_a_select_returns_rows_and_persists(pg_items, sql, rows, after):
    assert querydesk.execute_pgdb_query(sql) == rows
    assert ids(pg_items) == after


@pytest.mark.parametrize("sql", ["SELECT add_item(8)", " \n select add_item(8)"])
def test_postgres_select_is_never_committed(pg_items, sql, capsys):
    assert querydesk.execute_pgdb_query(sql) == [(8,)]
    assert ids(pg_items) == [1, 2]
    assert capsys.readouterr().out == ""
    assert pg_items.wait_session_count(0) == 0


@pytest.mark.parametrize("sql", [
    "SELECT 1 AS k INTO new_table",
    "SELECT 1; INSERT INTO items VALUES (9, 'nine', NULL)",
    " select id INTO new_table FROM items",
])
def test_postgres_select_text_without_rows_is_reported_and_not_committed(pg_items, sql, capsys):
    """Such a text is fetched like any SELECT text, so the driver's fetch error is printed."""
    conn = pg_items.user_connect()
    try:
        with conn.cursor() as cursor:
            cursor.execute(sql)
            with pytest.raises(psycopg2.ProgrammingError) as caught:
                cursor.fetchall()
    finally:
        conn.close()  # rolled back
    assert querydesk.execute_pgdb_query(sql) is None
    assert capsys.readouterr().out == PREFIX + str(caught.value) + "\n"
    assert ids(pg_items) == [1, 2]
    assert fetch(pg_items, "SELECT to_regclass('public.new_table') IS NULL") == [(True,)]
    assert pg_items.wait_session_count(0) == 0


@pytest.mark.parametrize("sql, after", [
    ("INSERT INTO items VALUES (3, 'plum', 2.00)", [1, 2, 3]),
    ("UPDATE items SET id = 7 WHERE id = 2", [1, 7]),
    ("DELETE FROM items WHERE id = 1", [2]),
    ("REPLACE INTO items (id, name) VALUES (1, 'quince')", [1, 2]),
    ("  insert into items (id) values (4)", [1, 2, 4]),
])
def test_mysql_change_persists_and_returns_the_drivers_result(mysql_items, sql, after, capsys):
    expected, error = driver_result(mysql_items, sql, rollback=True)
    assert error is None and ids(mysql_items) == [1, 2]
    result = querydesk.execute_mysql_query(sql)
    assert result == expected and type(result) is type(expected)
    assert ids(mysql_items) == after
    assert capsys.readouterr().out == ""


def test_mysql_ddl_persists(mysql_items):
    querydesk.execute_mysql_query("CREATE TABLE made (x INT)")
    assert fetch(mysql_items, "SHOW TABLES LIKE 'made'") == [("made",)]


# --- failures --------------------------------------------------------------------------------

@pytest.mark.parametrize("sql", [
    "SELEC 1",
    "SELECT * FROM no_such_table",
    "INSERT INTO items VALUES (1, 'duplicate', NULL)",
    "",
])
@pytest.mark.parametrize("engine", ["MySQL", "PostgreSQL"])
def test_failing_statement_prints_one_line_and_returns_none(request, engine, sql, capsys):
    db = request.getfixturevalue("mysql_items" if engine == "MySQL" else "pg_items")
    _, error = driver_result(db, sql)
    assert error is not None
    execute = querydesk.execute_mysql_query if engine == "MySQL" else querydesk.execute_pgdb_query
    assert execute(sql) is None
    assert capsys.readouterr().out == PREFIX + error + "\n"
    assert ids(db) == [1, 2]
    assert db.wait_session_count(0) == 0


def test_failed_connection_prints_only_the_connection_functions_line(mysql_db, pg_db, capsys):
    configure(mysql_db, password="wrong")
    expected_mysql = "Failed to connect to the database: " + driver_result_error(
        pymysql.connect, mysql_db, "wrong")
    assert querydesk.execute_mysql_query("SELECT 1") is None
    assert capsys.readouterr().out == expected_mysql + "\n"
    configure(pg_db, password="wrong")
    expected_pg = "The error '" + driver_result_error(psycopg2.connect, pg_db, "wrong") + "' occurred"
    assert querydesk.execute_pgdb_query("SELECT 1") is None
    assert capsys.readouterr().out == expected_pg + "\n"


def driver_result_error(connect, db, password):
    try:
        connect(host=db.host, user=db.user, password=password, database=db.name, port=db.port)
    except Exception as exc:  # noqa: BLE001
        return str(exc)
    raise AssertionError("connected with a wrong password")


def test_settings_are_read_at_each_call(pg_items, capsys):
    querydesk.db_password = "wrong"
    assert querydesk.execute_pgdb_query("SELECT 1") is None
    assert capsys.readouterr().out.startswith("The error '")
    querydesk.db_password = pg_items.password
    assert querydesk.execute_pgdb_query("SELECT 1") == [(1,)]


# --- the connection function, looked up by name ------------------------------------------------

MEMBERS = [("execute_pgdb_query", "get_pgdb_connection"), ("execute_mysql_query", "get_mysql_db_connection")]


@pytest.mark.parametrize("function, connect", MEMBERS)
def test_replaced_connection_function_is_used(monkeypatch, mysql_items, pg_items, function, connect):
    db = pg_items if connect == "get_pgdb_connection" else mysql_items
    configure(db)
    original = getattr(querydesk, connect)
    calls = []

    def wrapper(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(querydesk, connect, wrapper)
    result = getattr(querydesk, function)("SELECT name FROM items WHERE id = 2")
    assert result in ([("pear",)], [{"name": "pear"}])
    assert calls == [((db.user, db.password, db.host, db.port, db.name), {})]
    assert db.wait_session_count(0) == 0


@pytest.mark.parametrize("function, connect", MEMBERS)
def test_none_from_the_connection_function(monkeypatch, function, connect, capsys):
    calls = []
    monkeypatch.setattr(querydesk, connect, lambda *args: calls.append(args))
    querydesk.set_database_config("n", "u", "p", "h", 99)
    assert getattr(querydesk, function)("SELECT 1") is None
    assert calls == [("u", "p", "h", 99, "n")]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("function, connect", MEMBERS)
@pytest.mark.parametrize("error, line", [(Exception(), PREFIX), (RuntimeError("went wrong"), PREFIX + "went wrong"),
                                         (KeyError("k"), PREFIX + "'k'")], ids=["empty", "text", "key"])
def test_raising_connection_function_is_reported(monkeypatch, function, connect, error, line, capsys):
    def raising(*args):
        raise error

    monkeypatch.setattr(querydesk, connect, raising)
    assert getattr(querydesk, function)("SELECT 1") is None
    assert capsys.readouterr().out == line + "\n"


# --- call order, with a recording connection --------------------------------------------------

class FakeCursor:
    def __init__(self, log, description, rows, raises, exit_result):
        self.log, self.description, self.rows = log, description, rows
        self.raises, self.exit_result = raises, exit_result

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type))
        return self.exit_result

    def execute(self, *args):
        self.log.append(("execute",) + args)
        if self.raises is not None:
            raise self.raises

    def fetchall(self):
        self.log.append("fetchall")
        return self.rows


class FakeConnection:
    def __init__(self, description=(("c",),), raises=None, exit_result=None, truth=True, close_error=None,
                 commit_error=None):
        self.log = []
        self.commit_error = commit_error
        self.rows = object()  # returned as it is, never copied
        self.cursor_object = FakeCursor(self.log, description, self.rows, raises, exit_result)
        self.truth, self.close_error = truth, close_error

    def __bool__(self):
        return self.truth

    def cursor(self, *args, **kwargs):
        self.log.append(("cursor", args, kwargs))
        return self.cursor_object

    def commit(self):
        self.log.append("commit")
        if self.commit_error is not None:
            raise self.commit_error

    def close(self):
        self.log.append("close")
        if self.close_error is not None:
            raise self.close_error


@pytest.fixture
def connect_to(monkeypatch):
    """Makes the named connection function hand out `connection`."""
    def install(connect, connection):
        monkeypatch.setattr(querydesk, connect, lambda *args: connection)
        return connection
    return install


OPENING = [("cursor", (), {}), "enter"]


@pytest.mark.parametrize("function, connect, description, sql, result, middle", [
    ("execute_pgdb_query", "get_pgdb_connection", (("c",),), "SELECT 1", "rows", ["fetchall"]),
    ("execute_pgdb_query", "get_pgdb_connection", (("c",),), "\n  select 1", "rows", ["fetchall"]),
    ("execute_pgdb_query", "get_pgdb_connection", None, "INSERT INTO t VALUES (1)", None, ["commit"]),
    ("execute_pgdb_query", "get_pgdb_connection", (("c",),), "INSERT INTO t VALUES (1) RETURNING c", "rows",
     ["fetchall", "commit"]),
    ("execute_pgdb_query", "get_pgdb_connection", (("c",),), "WITH x AS (SELECT 1) SELECT * FROM x", "rows",
     ["fetchall", "commit"]),
    ("execute_mysql_query", "get_mysql_db_connection", (("c",),), "SELECT 1", "rows", ["fetchall", "commit"]),
    ("execute_mysql_query", "get_mysql_db_connection", None, "INSERT INTO t VALUES (1)", "rows",
     ["fetchall", "commit"]),
])
def test_calls_on_the_connection(connect_to, function, connect, description, sql, result, middle, capsys):
    connection = connect_to(connect, FakeConnection(description=description))
    returned = getattr(querydesk, function)(sql)
    assert returned is (connection.rows if result == "rows" else None)
    assert connection.log == OPENING + [("execute", sql)] + middle + [("exit", None), "close"]
    assert capsys.readouterr().out == ""


class RecordingText(str):
    """A SQL text that logs the calls of the statement-kind test made on it."""

    def __new__(cls, text, log):
        self = super().__new__(cls, text)
        self.log = log
        return self

    def strip(self):
        self.log.append("strip")
        return RecordingText(str.strip(self), self.log)

    def upper(self):
        self.log.append("upper")
        return RecordingText(str.upper(self), self.log)

    def startswith(self, prefix):
        self.log.append(("startswith", prefix))
        return str.startswith(self, prefix)


class DescribedCursor(FakeCursor):
    """Logs each read of `description`."""

    @property
    def description(self):
        self.log.append("description")
        return self._description

    @description.setter
    def description(self, value):
        self._description = value


TEST = ["strip", "upper", ("startswith", "SELECT")]


@pytest.mark.parametrize("function, connect", [
    ("execute_pgdb_query", "get_pgdb_connection"), ("execute_mssql_query", "get_mssql_db_connection")])
@pytest.mark.parametrize("description, sql, result, middle", [
    ((("c",),), "SELECT 1", "rows", TEST + ["fetchall"]),
    (None, " select 1 INTO t", "rows", TEST + ["fetchall"]),
    ((("c",),), "INSERT INTO t VALUES (1) RETURNING c", "rows", TEST + ["description", "fetchall", "commit"]),
    (None, "INSERT INTO t VALUES (1)", None, TEST + ["description", "commit"]),
], ids=["select", "select-without-result-set", "rows-not-select", "write"])
def test_statement_kind_is_tested_right_after_execute(connect_to, function, connect, description, sql, result,
                                                       middle, capsys):
    connection = connect_to(connect, FakeConnection())
    connection.cursor_object = DescribedCursor(connection.log, description, connection.rows, None, None)
    returned = getattr(querydesk, function)(RecordingText(sql, connection.log))
    assert returned is (connection.rows if result == "rows" else None)
    assert connection.log == OPENING + [("execute", sql)] + middle + [("exit", None), "close"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("function, connect", MEMBERS)
def test_failing_execute_leaves_the_cursor_then_closes(connect_to, function, connect, capsys):
    connection = connect_to(connect, FakeConnection(raises=ValueError("bad statement")))
    assert getattr(querydesk, function)("SELECT 1") is None
    assert connection.log == OPENING + [("execute", "SELECT 1"), ("exit", ValueError), "close"]
    assert capsys.readouterr().out == PREFIX + "bad statement\n"


@pytest.mark.parametrize("function, connect, sql", [
    ("execute_pgdb_query", "get_pgdb_connection", "INSERT INTO t VALUES (1) RETURNING c"),
    ("execute_mysql_query", "get_mysql_db_connection", "SELECT 1"),
])
def test_failing_commit_gives_none_even_after_rows_were_fetched(connect_to, function, connect, sql, capsys):
    connection = connect_to(connect, FakeConnection(commit_error=RuntimeError("commit failed")))
    assert getattr(querydesk, function)(sql) is None
    assert connection.log == OPENING + [("execute", sql), "fetchall", "commit", ("exit", RuntimeError), "close"]
    assert capsys.readouterr().out == PREFIX + "commit failed\n"


@pytest.mark.parametrize("function, connect", MEMBERS)
def test_exit_that_drops_the_error_gives_none_silently(connect_to, function, connect, capsys):
    connection = connect_to(connect, FakeConnection(raises=ValueError("dropped"), exit_result=True))
    assert getattr(querydesk, function)("SELECT 1") is None
    assert connection.log[-2:] == [("exit", ValueError), "close"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("function, connect, sql", [
    ("execute_pgdb_query", "get_pgdb_connection", "INSERT INTO t VALUES (1) RETURNING c"),
    ("execute_mysql_query", "get_mysql_db_connection", "SELECT 1"),
])
def test_exit_that_drops_a_commit_error_gives_none_not_the_rows(connect_to, function, connect, sql, capsys):
    connection = connect_to(connect, FakeConnection(commit_error=RuntimeError("dropped"), exit_result=True))
    assert getattr(querydesk, function)(sql) is None
    assert connection.log == OPENING + [("execute", sql), "fetchall", "commit", ("exit", RuntimeError), "close"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("function, connect", MEMBERS)
def test_keyboard_interrupt_passes_through_after_closing(connect_to, function, connect, capsys):
    connection = connect_to(connect, FakeConnection(raises=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        getattr(querydesk, function)("SELECT 1")
    assert connection.log == OPENING + [("execute", "SELECT 1"), ("exit", KeyboardInterrupt), "close"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("function, connect", MEMBERS)
def test_false_connection_is_used_but_not_closed(connect_to, function, connect):
    connection = connect_to(connect, FakeConnection(truth=False))
    assert getattr(querydesk, function)("SELECT 1") is connection.rows
    assert "close" not in connection.log and ("execute", "SELECT 1") in connection.log


@pytest.mark.parametrize("function, connect", MEMBERS)
def test_failing_close_reaches_the_caller(connect_to, function, connect, capsys):
    connect_to(connect, FakeConnection(close_error=RuntimeError("close failed")))
    with pytest.raises(RuntimeError) as info:
        getattr(querydesk, function)("SELECT 1")
    assert str(info.value) == "close failed"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("function, connect", MEMBERS)
def test_cursor_without_context_manager_is_an_error(connect_to, function, connect, capsys):
    class Bare:
        def execute(self, sql):
            raise AssertionError("executed outside a context")

    connection = connect_to(connect, FakeConnection())
    connection.cursor_object = Bare()
    assert getattr(querydesk, function)("SELECT 1") is None
    assert capsys.readouterr().out == PREFIX + "'Bare' object does not support the context manager protocol\n"
    assert connection.log == [("cursor", (), {}), "close"]


@pytest.mark.parametrize("function", ["execute_pgdb_query", "execute_mysql_query"])
@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "{}() takes exactly 1 positional argument (0 given)"),
    (("SELECT 1", "SELECT 2"), {}, "{}() takes exactly 1 positional argument (2 given)"),
])
def test_wrong_arguments_fail_before_connecting(monkeypatch, function, args, kwargs, message):
    for connect in ("get_pgdb_connection", "get_mysql_db_connection"):
        monkeypatch.setattr(querydesk, connect, lambda *a: pytest.fail("connected"))
    with pytest.raises(TypeError) as info:
        getattr(querydesk, function)(*args, **kwargs)
    assert str(info.value) == message.format(function)


def test_query_by_keyword(pg_items):
    assert querydesk.execute_pgdb_query(sql_query="SELECT count(*) FROM items") == [(2,)]
