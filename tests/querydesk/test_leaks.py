"""No connection outlives a call: every function, on its success and error paths, many
times over, leaves no session of the test login open on either server."""

import pytest

import brisova_ai_sdk.querydesk as querydesk

from .helpers import configure, run_sql

ROUNDS = 30


class InterruptingCursor:
    """Wraps a real cursor; its execute raises KeyboardInterrupt."""

    def __init__(self, cursor):
        self.cursor = cursor

    def __enter__(self):
        self.cursor.__enter__()
        return self

    def __exit__(self, *exc):
        return self.cursor.__exit__(*exc)

    def execute(self, *args):
        raise KeyboardInterrupt()


class InterruptingConnection:
    def __init__(self, connection):
        self.connection = connection

    def cursor(self, *args, **kwargs):
        return InterruptingCursor(self.connection.cursor(*args, **kwargs))

    def close(self):
        self.connection.close()


def interrupting(monkeypatch, connect):
    original = getattr(querydesk, connect)
    monkeypatch.setattr(querydesk, connect, lambda *args: InterruptingConnection(original(*args)))


@pytest.fixture
def both(mysql_db, pg_db):
    for db in (mysql_db, pg_db):
        run_sql(db, "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20))")
    return mysql_db, pg_db


def assert_no_sessions(*dbs):
    for db in dbs:
        assert db.wait_session_count(0) == 0, f"{db.engine}: sessions left open"


def login(db, **changes):
    values = [db.user, db.password, db.host, db.port, db.name]
    for index, name in enumerate(("user", "password", "host", "port", "name")):
        values[index] = changes.get(name, values[index])
    return values


def test_connection_test_leaves_nothing_open(both):
    mysql_db, pg_db = both
    for _ in range(ROUNDS):
        for db in both:
            assert querydesk.get_db_connection(db.engine, *login(db)).startswith("Success")
            assert querydesk.get_db_connection(db.engine, *login(db, password="wrong")).startswith("Failed")
            assert querydesk.get_db_connection(db.engine, *login(db, name="missing_db")).startswith("Failed")
    assert_no_sessions(mysql_db, pg_db)


def test_per_engine_connection_functions_leave_nothing_open_on_failure(both, capsys):
    mysql_db, pg_db = both
    for _ in range(ROUNDS):
        assert querydesk.get_mysql_db_connection(*login(mysql_db, password="wrong")) is None
        assert querydesk.get_pgdb_connection(*login(pg_db, password="wrong")) is None
        for connection in (querydesk.get_mysql_db_connection(*login(mysql_db)),
                           querydesk.get_pgdb_connection(*login(pg_db))):
            connection.close()  # the caller owns a returned connection
    capsys.readouterr()
    assert_no_sessions(mysql_db, pg_db)


@pytest.mark.parametrize("engine", ["MySQL", "PostgreSQL"])
def test_queries_leave_nothing_open(monkeypatch, both, engine, capsys):
    db = both[0] if engine == "MySQL" else both[1]
    execute = querydesk.execute_mysql_query if engine == "MySQL" else querydesk.execute_pgdb_query
    connect = "get_mysql_db_connection" if engine == "MySQL" else "get_pgdb_connection"
    no_rows = [] if engine == "MySQL" else None  # pymysql's fetchall() after an INSERT; PostgreSQL commits
    configure(db)
    for i in range(ROUNDS):
        assert execute(f"INSERT INTO items VALUES ({i}, 'n{i}')") == no_rows
        assert len(execute("SELECT * FROM items")) == i + 1
        assert execute("SELECT * FROM no_such_table") is None
        assert execute("SELEC broken") is None
        assert execute(f"INSERT INTO items VALUES ({i}, 'duplicate')") is None
    with monkeypatch.context() as patch:
        interrupting(patch, connect)
        for _ in range(ROUNDS):
            with pytest.raises(KeyboardInterrupt):
                execute("SELECT 1")
    configure(db, password="wrong")
    for _ in range(ROUNDS):
        assert execute("SELECT 1") is None
    capsys.readouterr()
    assert_no_sessions(db)


@pytest.mark.parametrize("engine", ["MySQL", "PostgreSQL"])
def test_schema_listings_leave_nothing_open(monkeypatch, both, engine, capsys):
    db = both[0] if engine == "MySQL" else both[1]
    schema = querydesk.get_mysql_database_schema if engine == "MySQL" else querydesk.get_pgdb_schema
    connect = "get_mysql_db_connection" if engine == "MySQL" else "get_pgdb_connection"
    configure(db)
    for _ in range(ROUNDS):
        assert list(schema()) == ["items"]
    with monkeypatch.context() as patch:
        interrupting(patch, connect)
        for _ in range(ROUNDS):
            with pytest.raises(KeyboardInterrupt):
                schema()
    with monkeypatch.context() as patch:
        original = getattr(querydesk, connect)

        def broken_cursor(*args):
            connection = original(*args)

            class Connection:
                def cursor(self, *a, **k):
                    raise RuntimeError("no cursor today")

                def close(self):
                    connection.close()
            return Connection()

        patch.setattr(querydesk, connect, broken_cursor)
        for _ in range(ROUNDS):
            assert schema() == {}
    configure(db, password="wrong")
    for _ in range(ROUNDS):
        assert schema() is None
    capsys.readouterr()
    assert_no_sessions(db)
