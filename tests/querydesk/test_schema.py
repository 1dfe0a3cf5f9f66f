"""Schema listings: table and column mappings from the real catalogues, names that need
quoting, partial results after a failure, and the calls made on the connection."""

import pymysql
import psycopg2
import pytest

import brisova_ai_sdk.querydesk as querydesk

from .helpers import configure, run_sql

PG_TABLES = ("\n                SELECT table_name\n                FROM information_schema.tables\n"
             "                WHERE table_schema = 'public'\n            ")


def column(name, type_):
    return {"name": name, "type": type_}


def pg_listing_order(db):
    """The table names in the order the catalogue lists them to the login."""
    conn = db.user_connect()
    try:
        with conn.cursor() as cur:
            cur.execute(PG_TABLES)
            return [row[0] for row in cur.fetchall()]
    finally:
        conn.close()


def mysql_catalogue(db):
    """SHOW TABLES and, per table, SHOW COLUMNS as the admin reads them."""
    conn = db.admin_connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SHOW TABLES")
            names = [row[0] for row in cur.fetchall()]
            result = {}
            for name in names:
                cur.execute("SHOW COLUMNS FROM `" + name.replace("`", "``") + "`")
                result[name] = [column(row[0], row[1]) for row in cur.fetchall()]
            return result
    finally:
        conn.close()


# --- real catalogues ---------------------------------------------------------------------------

@pytest.mark.parametrize("function, fixture", [("get_mysql_database_schema", "mysql_conf"),
                                               ("get_pgdb_schema", "pg_conf")])
def test_database_without_tables_gives_an_empty_mapping(request, function, fixture, capsys):
    db = request.getfixturevalue(fixture)
    result = getattr(querydesk, function)()
    assert result == {} and type(result) is dict
    assert capsys.readouterr().out == ""
    assert db.wait_session_count(0) == 0


def test_failed_connection_gives_none_and_only_the_connection_line(mysql_db, pg_db, capsys):
    for db, function, connect, line in [
        (mysql_db, querydesk.get_mysql_database_schema, pymysql.connect, "Failed to connect to the database: {}"),
        (pg_db, querydesk.get_pgdb_schema, psycopg2.connect, "The error '{}' occurred"),
    ]:
        configure(db, password="wrong")
        try:
            connect(host=db.host, user=db.user, password="wrong", database=db.name, port=db.port)
        except Exception as exc:  # noqa: BLE001
            expected = line.format(exc)
        assert function() is None
        assert capsys.readouterr().out == expected + "\n"


def test_postgres_tables_and_views_with_their_columns(pg_conf, capsys):
    run_sql(pg_conf,
            "CREATE TABLE items (id INTEGER, name TEXT, price NUMERIC(6,2), added TIMESTAMP WITH TIME ZONE)",
            'CREATE TABLE "Mixed Case" ("Label" VARCHAR(10))',
            "CREATE TABLE nothing ()",
            "CREATE VIEW cheap AS SELECT id, price FROM items WHERE price < 1")
    result = querydesk.get_pgdb_schema()
    assert result == {
        "items": [column("id", "integer"), column("name", "text"), column("price", "numeric"),
                  column("added", "timestamp with time zone")],
        "Mixed Case": [column("Label", "character varying")],
        "nothing": [],
        "cheap": [column("id", "integer"), column("price", "numeric")],
    }
    assert list(result) == pg_listing_order(pg_conf)
    assert all(list(entry) == ["name", "type"] for entries in result.values() for entry in entries)
    assert all(type(entry) is dict for entries in result.values() for entry in entries)
    assert capsys.readouterr().out == ""
    assert pg_conf.wait_session_count(0) == 0


def test_postgres_lists_only_schema_public(pg_conf):
    run_sql(pg_conf,
            "CREATE TABLE items (id INTEGER)",
            "CREATE SCHEMA other",
            "CREATE TABLE other.items (extra TEXT, more BOOLEAN)",
            "CREATE TABLE other.elsewhere (x INTEGER)")
    assert querydesk.get_pgdb_schema() == {"items": [column("id", "integer")]}


def test_mysql_tables_views_and_names_that_need_quoting(mysql_conf, capsys):
    run_sql(mysql_conf,
            "CREATE TABLE items (id INT, name VARCHAR(20), price DECIMAL(6,2))",
            "CREATE TABLE `with space` (a INT)",
            "CREATE TABLE `with-hyphen` (b TEXT)",
            "CREATE TABLE `back``tick` (c DATE)",
            "CREATE TABLE `select` (`from` INT, `where` CHAR(3))",
            "CREATE VIEW cheap AS SELECT id FROM items")
    result = querydesk.get_mysql_database_schema()
    assert result == mysql_catalogue(mysql_conf)
    assert list(result) == list(mysql_catalogue(mysql_conf))
    assert set(result) == {"items", "with space", "with-hyphen", "back`tick", "select", "cheap"}
    assert result["select"] == [column("from", "int(11)"), column("where", "char(3)")]
    assert result["back`tick"] == [column("c", "date")]
    assert all(list(entry) == ["name", "type"] for entries in result.values() for entry in entries)
    assert capsys.readouterr().out == ""
    assert mysql_conf.wait_session_count(0) == 0


# --- failures part way ---------------------------------------------------------------------------

class Proxy:
    """Passes every attribute through to the wrapped object, except those given."""

    def __init__(self, target, **overrides):
        self._target = target
        self.__dict__.update(overrides)

    def __getattr__(self, name):
        return getattr(self._target, name)


class CountingCursor(Proxy):
    """A real cursor whose n-th execute raises; also a context manager like the real one."""

    def __init__(self, cursor, fail_at, error):
        super().__init__(cursor)
        self.executes = 0
        self.fail_at, self.error = fail_at, error

    def __enter__(self):
        self._target.__enter__()
        return self

    def __exit__(self, *exc):
        return self._target.__exit__(*exc)

    def execute(self, *args):
        self.executes += 1
        if self.executes == self.fail_at:
            raise self.error
        return self._target.execute(*args)


def proxy_connection_function(monkeypatch, connect, make_cursor):
    """Replaces the connection function by one whose connection hands out proxied cursors."""
    original = getattr(querydesk, connect)
    closed = []

    def wrapper(*args):
        real = original(*args)
        return Proxy(real, cursor=lambda *a, **k: make_cursor(real.cursor(*a, **k)),
                     close=lambda: (closed.append(True), real.close()))

    monkeypatch.setattr(querydesk, connect, wrapper)
    return closed


def test_postgres_failure_mid_listing_keeps_the_tables_so_far(monkeypatch, pg_conf, capsys):
    run_sql(pg_conf, "CREATE TABLE a1 (x INTEGER, y TEXT)", "CREATE TABLE b2 (z INTEGER)", "CREATE TABLE c3 (w TEXT)")
    order = pg_listing_order(pg_conf)
    closed = proxy_connection_function(monkeypatch, "get_pgdb_connection",
                                       lambda cur: CountingCursor(cur, 3, RuntimeError("third statement failed")))
    result = querydesk.get_pgdb_schema()
    full = {"a1": [column("x", "integer"), column("y", "text")], "b2": [column("z", "integer")],
            "c3": [column("w", "text")]}
    assert list(result) == order[:2]
    assert result[order[0]] == full[order[0]]
    assert result[order[1]] == []
    assert capsys.readouterr().out == "An error occurred: third statement failed\n"
    assert closed == [True]
    assert pg_conf.wait_session_count(0) == 0


def test_mysql_failure_inside_one_tables_columns_keeps_its_entries_so_far(monkeypatch, mysql_conf, capsys):
    run_sql(mysql_conf, "CREATE TABLE only_one (a INT, b INT, c INT)")

    class BrokenColumns(Proxy):
        def __enter__(self):
            self._target.__enter__()
            return self

        def __exit__(self, *exc):
            return self._target.__exit__(*exc)

        def fetchall(self):
            rows = self._target.fetchall()
            if rows and "Field" in rows[0]:
                rows = [rows[0], {"Field": "b"}, rows[2]]  # the second column row lacks "Type"
            return rows

    closed = proxy_connection_function(monkeypatch, "get_mysql_db_connection", BrokenColumns)
    assert querydesk.get_mysql_database_schema() == {"only_one": [column("a", "int(11)")]}
    assert capsys.readouterr().out == "An error occurred: 'Type'\n"
    assert closed == [True]
    assert mysql_conf.wait_session_count(0) == 0


def test_postgres_connection_function_error_gives_an_empty_mapping(monkeypatch, capsys):
    def raising(*args):
        raise psycopg2.ProgrammingError("not a connection error")

    monkeypatch.setattr(querydesk, "get_pgdb_connection", raising)
    assert querydesk.get_pgdb_schema() == {}
    assert capsys.readouterr().out == "An error occurred: not a connection error\n"


@pytest.mark.parametrize("function, connect", [("get_mysql_database_schema", "get_mysql_db_connection"),
                                               ("get_pgdb_schema", "get_pgdb_connection")])
def test_none_from_the_connection_function(monkeypatch, function, connect, capsys):
    calls = []
    monkeypatch.setattr(querydesk, connect, lambda *args: calls.append(args))
    querydesk.set_database_config("n", "u", "p", "h", 42)
    assert getattr(querydesk, function)() is None
    assert calls == [("u", "p", "h", 42, "n")]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("function", ["get_mysql_database_schema", "get_pgdb_schema"])
@pytest.mark.parametrize("args, kwargs, message", [
    ((None,), {}, "{}() takes no arguments (1 given)"),
    (("a", "b"), {}, "{}() takes no arguments (2 given)"),
    ((), {"db_name": "x"}, "{}() takes no keyword arguments"),
])
def test_any_argument_fails_before_connecting(monkeypatch, function, args, kwargs, message):
    for connect in ("get_pgdb_connection", "get_mysql_db_connection"):
        monkeypatch.setattr(querydesk, connect, lambda *a: pytest.fail("connected"))
    with pytest.raises(TypeError) as info:
        getattr(querydesk, function)(*args, **kwargs)
    assert str(info.value) == message.format(function)


# --- calls on a recording connection ------------------------------------------------------------

class ListingCursor:
    """Answers the table listing and then one column listing per call from `answers`."""

    def __init__(self, log, answers):
        self.log, self.answers = log, list(answers)

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type))

    def execute(self, *args):
        self.log.append(("execute",) + args)

    def fetchall(self):
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer


class ListingConnection:
    def __init__(self, answers):
        self.log = []
        self.cursor_object = ListingCursor(self.log, answers)

    def cursor(self, *args, **kwargs):
        self.log.append(("cursor", args, kwargs))
        return self.cursor_object

    def close(self):
        self.log.append("close")


def test_postgres_repeated_table_name_keeps_its_place_with_the_last_columns(monkeypatch):
    factory = object()
    monkeypatch.setattr(querydesk, "psycopg2", type("Driver", (), {"extras": type("Extras", (), {"DictCursor": factory})}))
    connection = ListingConnection([
        [{"table_name": "a"}, {"table_name": "b"}, {"table_name": "a"}],
        [{"column_name": "old", "data_type": "integer"}],
        [],
        [{"column_name": "new", "data_type": "text"}, {"column_name": "newer", "data_type": "date"}],
    ])
    monkeypatch.setattr(querydesk, "get_pgdb_connection", lambda *args: connection)
    result = querydesk.get_pgdb_schema()
    assert list(result.items()) == [("a", [column("new", "text"), column("newer", "date")]), ("b", [])]
    log = connection.log
    assert log[:3] == [("cursor", (), {"cursor_factory": factory}), "enter", ("execute", PG_TABLES)]
    column_listings = [entry for entry in log[3:] if entry[0] == "execute"]
    assert [entry[2] for entry in column_listings] == [("a",), ("b",), ("a",)]
    assert all(type(entry[2]) is tuple and "%s" in entry[1] for entry in column_listings)
    assert log[-2:] == [("exit", None), "close"]


def test_mysql_reads_the_first_value_of_each_table_row(monkeypatch):
    connection = ListingConnection([
        [{"Tables_in_x": "first", "ignored": "no"}, {"Anything": "second"}],
        [{"Field": "f", "Type": "int(11)", "Null": "YES"}],
        [{"Type": "text", "Field": "g"}],
    ])
    monkeypatch.setattr(querydesk, "get_mysql_db_connection", lambda *args: connection)
    result = querydesk.get_mysql_database_schema()
    assert result == {"first": [column("f", "int(11)")], "second": [column("g", "text")]}
    assert all(list(e) == ["name", "type"] for entries in result.values() for e in entries)
    executes = [entry for entry in connection.log if entry[0] == "execute"]
    assert executes[0] == ("execute", "SHOW TABLES")
    assert all(len(entry) == 2 for entry in executes)  # no parameters
    assert "`first`" in executes[1][1] and "`second`" in executes[2][1]
    assert connection.log[0] == ("cursor", (), {})
    assert connection.log[-2:] == [("exit", None), "close"]


def test_keyboard_interrupt_passes_through_after_closing(monkeypatch, capsys):
    connection = ListingConnection([[{"table_name": "a"}], KeyboardInterrupt()])
    monkeypatch.setattr(querydesk, "get_pgdb_connection", lambda *args: connection)
    with pytest.raises(KeyboardInterrupt):
        querydesk.get_pgdb_schema()
    assert connection.log[-2:] == [("exit", KeyboardInterrupt), "close"]
    assert capsys.readouterr().out == ""

