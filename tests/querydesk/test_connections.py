"""Opening connections: the connection test get_db_connection and the per-engine
connection functions, against the real servers and with recording stand-ins for the drivers."""

import psycopg2
import psycopg2.extensions
import pymysql
import pymysql.cursors
import pyodbc
import pytest

import brisova_ai_sdk.querydesk as querydesk

from .helpers import driver_error, settings

SUCCESS = "Success! Connection Established! ."
UNSUPPORTED = "Unsupported SQL engine specified."
DRIVERS = {"MySQL": pymysql.connect, "PostgreSQL": psycopg2.connect}


def login(db, **changes):
    """The fixture login as keyword arguments of the connection functions."""
    values = dict(db_user=db.user, db_password=db.password, db_host=db.host, db_port=db.port, db_name=db.name)
    values.update(changes)
    return values


def driver_kwargs(values):
    return dict(user=values["db_user"], password=values["db_password"], host=values["db_host"],
                port=values["db_port"], database=values["db_name"])


@pytest.fixture(params=["mysql_db", "pg_db"], ids=["MySQL", "PostgreSQL"])
def db(request):
    return request.getfixturevalue(request.param)


class Recorder:
    """Stands in for a driver's connect: records each call and returns a connection that
    records whether it was closed."""

    def __init__(self, error=None):
        self.calls = []
        self.connections = []
        self.error = error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        if self.error is not None:
            raise self.error
        connection = FakeConnection()
        self.connections.append(connection)
        return connection


class FakeConnection:
    def __init__(self):
        self.closed = 0

    def close(self):
        self.closed += 1


class Namespace:
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


# --- get_db_connection -----------------------------------------------------------------------

def test_success_on_the_real_server(db, capsys):
    before = settings()
    assert querydesk.get_db_connection(db.engine, **login(db)) == SUCCESS
    assert db.wait_session_count(0) == 0
    assert settings() == before
    assert capsys.readouterr().out == ""


def test_success_with_positional_arguments(db):
    values = login(db)
    assert querydesk.get_db_connection(db.engine, values["db_user"], values["db_password"], values["db_host"],
                                       values["db_port"], values["db_name"]) == SUCCESS


@pytest.mark.parametrize("engine, driver", [("MySQL", pymysql), ("PostgreSQL", psycopg2)])
def test_the_test_connection_is_closed(monkeypatch, engine, driver):
    recorder = Recorder()
    monkeypatch.setattr(driver, "connect", recorder)
    assert querydesk.get_db_connection(engine, "u", "p", "h", 5, "d") == SUCCESS
    assert [c.closed for c in recorder.connections] == [1]


class FailingClose(FakeConnection):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def close(self):
        super().close()
        raise self.error


@pytest.mark.parametrize("engine, driver", [("MySQL", pymysql), ("PostgreSQL", psycopg2), ("MsSQL", pyodbc)])
def test_a_failing_close_after_a_successful_connect_is_still_success(monkeypatch, engine, driver, capsys):
    connection = FailingClose(RuntimeError("close failed"))
    monkeypatch.setattr(driver, "connect", lambda *args, **kwargs: connection)
    assert querydesk.get_db_connection(engine, "u", "p", "h", 5, "d") == SUCCESS
    assert connection.closed == 1
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("engine, driver", [("MySQL", pymysql), ("PostgreSQL", psycopg2), ("MsSQL", pyodbc)])
def test_keyboard_interrupt_in_the_close_passes_through(monkeypatch, engine, driver):
    connection = FailingClose(KeyboardInterrupt())
    monkeypatch.setattr(driver, "connect", lambda *args, **kwargs: connection)
    with pytest.raises(KeyboardInterrupt):
        querydesk.get_db_connection(engine, "u", "p", "h", 5, "d")
    assert connection.closed == 1


@pytest.mark.parametrize("engine, driver, keywords", [
    ("MySQL", pymysql, [("host", "h"), ("user", "u"), ("password", "p"), ("database", "d"), ("port", 5)]),
    ("PostgreSQL", psycopg2, [("user", "u"), ("password", "p"), ("host", "h"), ("port", 5), ("database", "d")]),
])
def test_driver_call_of_the_connection_test(monkeypatch, engine, driver, keywords):
    recorder = Recorder()
    monkeypatch.setattr(driver, "connect", recorder)
    querydesk.get_db_connection(engine, "u", "p", "h", 5, "d")
    assert recorder.calls == [((), keywords)]


@pytest.mark.parametrize("engine", [
    "mysql", "MYSQL", "postgresql", "POSTGRESQL", "Postgres", "PgSQL", "mssql", "MSSQL", "SQLServer",
    " MySQL", "MySQL ", "PostgreSQL\n", "", None, 1, b"MySQL", ["MySQL"],
], ids=repr)
def test_unsupported_engine_touches_no_driver(monkeypatch, mysql_db, engine, capsys):
    recorders = {}
    for driver in (pymysql, psycopg2, pyodbc):
        recorders[driver] = Recorder()
        monkeypatch.setattr(driver, "connect", recorders[driver])
    assert querydesk.get_db_connection(engine, **login(mysql_db)) == UNSUPPORTED
    assert all(r.calls == [] for r in recorders.values())
    assert capsys.readouterr().out == ""


def test_unsupported_engine_opens_no_session(mysql_db, pg_db):
    for engine in ("mysql", "postgresql"):
        assert querydesk.get_db_connection(engine, **login(mysql_db)) == UNSUPPORTED
        assert querydesk.get_db_connection(engine, **login(pg_db)) == UNSUPPORTED
    assert mysql_db.session_count() == 0
    assert pg_db.session_count() == 0


def failure_cases(db, free_port):
    return {
        "nothing listening": login(db, db_port=free_port),
        "wrong password": login(db, db_password=db.password + "x"),
        "unknown user": login(db, db_user=db.user + "_nobody"),
        "unknown database": login(db, db_name=db.name + "_missing"),
    }


@pytest.mark.parametrize("case", ["nothing listening", "wrong password", "unknown user", "unknown database"])
def test_failure_text_carries_the_driver_error(db, free_port, case, capsys):
    values = failure_cases(db, free_port)[case]
    expected = f"Failed to connect to {db.engine} database: " + driver_error(DRIVERS[db.engine], **driver_kwargs(values))
    querydesk.set_database_config("n", "u", "p", "h", 1)
    before = settings()
    assert querydesk.get_db_connection(db.engine, **values) == expected
    assert settings() == before
    assert capsys.readouterr().out == ""
    assert db.wait_session_count(0) == 0


def test_mysql_port_given_as_text_is_the_drivers_decision(mysql_db):
    values = login(mysql_db, db_port=str(mysql_db.port))
    expected = "Failed to connect to MySQL database: " + driver_error(pymysql.connect, **driver_kwargs(values))
    assert querydesk.get_db_connection("MySQL", **values) == expected


def test_postgres_port_given_as_text_connects(pg_db):
    assert querydesk.get_db_connection("PostgreSQL", **login(pg_db, db_port=str(pg_db.port))) == SUCCESS


class Unprintable(Exception):
    def __str__(self):
        return "custom text"


class NamedEngine:
    def __eq__(self, other):
        raise Unprintable()

    __hash__ = object.__hash__

    def __format__(self, spec):
        return "formatted[" + spec + "]"


def test_failure_text_formats_engine_and_error():
    """A failing engine comparison is a failure like a failed connect; both values are
    formatted with an empty format specifier."""
    assert querydesk.get_db_connection(NamedEngine(), "u", "p", "h", 1, "d") == \
        "Failed to connect to formatted[] database: custom text"


@pytest.mark.parametrize("engine, driver", [("MySQL", pymysql), ("PostgreSQL", psycopg2), ("MsSQL", pyodbc)])
def test_failure_from_any_driver_is_returned_as_text(monkeypatch, engine, driver):
    monkeypatch.setattr(driver, "connect", Recorder(error=RuntimeError("driver says no")))
    assert querydesk.get_db_connection(engine, "u", "p", "h", 1, "d") == \
        f"Failed to connect to {engine} database: driver says no"


@pytest.mark.parametrize("engine, driver", [("MySQL", pymysql), ("PostgreSQL", psycopg2), ("MsSQL", pyodbc)])
def test_keyboard_interrupt_passes_through_the_connection_test(monkeypatch, engine, driver):
    monkeypatch.setattr(driver, "connect", Recorder(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        querydesk.get_db_connection(engine, "u", "p", "h", 1, "d")


# --- get_mysql_db_connection -----------------------------------------------------------------

def test_mysql_connection_gives_dict_rows(mysql_db, capsys):
    connection = querydesk.get_mysql_db_connection(**login(mysql_db))
    try:
        assert isinstance(connection, pymysql.connections.Connection)
        assert connection.cursorclass is pymysql.cursors.DictCursor
        with connection.cursor() as cursor:
            cursor.execute("SELECT DATABASE() AS db, 1 AS one")
            assert cursor.fetchall() == [{"db": mysql_db.name, "one": 1}]
    finally:
        connection.close()
    assert capsys.readouterr().out == ""
    assert mysql_db.wait_session_count(0) == 0


def test_mysql_connection_failure_prints_one_line_each_time(mysql_db, free_port, capsys):
    for values in failure_cases(mysql_db, free_port).values():
        expected = "Failed to connect to the database: " + driver_error(pymysql.connect, **driver_kwargs(values))
        assert querydesk.get_mysql_db_connection(**values) is None
        assert querydesk.get_mysql_db_connection(**values) is None  # tried again from scratch
        assert capsys.readouterr().out == expected + "\n" + expected + "\n"


def test_mysql_connection_reads_the_driver_through_the_module_variable(monkeypatch):
    recorder = Recorder()
    cursor_class = object()
    monkeypatch.setattr(querydesk, "pymysql", Namespace(connect=recorder, cursors=Namespace(DictCursor=cursor_class)))
    connection = querydesk.get_mysql_db_connection("u", "p", "h", 5, "d")
    assert connection is recorder.connections[0]
    assert connection.closed == 0  # handed over open
    assert recorder.calls == [((), [("host", "h"), ("user", "u"), ("password", "p"), ("database", "d"),
                                    ("port", 5), ("cursorclass", cursor_class)])]


def test_mysql_cursor_class_lookup_is_outside_the_handler(monkeypatch, capsys):
    recorder = Recorder()
    monkeypatch.setattr(querydesk, "pymysql", Namespace(connect=recorder, cursors=Namespace()))
    with pytest.raises(AttributeError):
        querydesk.get_mysql_db_connection("u", "p", "h", 5, "d")
    assert recorder.calls == []
    assert capsys.readouterr().out == ""


def test_mysql_connection_lets_keyboard_interrupt_through(monkeypatch, capsys):
    monkeypatch.setattr(pymysql, "connect", Recorder(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        querydesk.get_mysql_db_connection("u", "p", "h", 5, "d")
    assert capsys.readouterr().out == ""


def test_mysql_connection_failure_with_empty_text(monkeypatch, capsys):
    monkeypatch.setattr(pymysql, "connect", Recorder(error=Exception()))
    assert querydesk.get_mysql_db_connection("u", "p", "h", 5, "d") is None
    assert capsys.readouterr().out == "Failed to connect to the database: \n"


# --- get_pgdb_connection ---------------------------------------------------------------------

def test_postgres_connection_is_a_plain_live_connection(pg_db, capsys):
    connection = querydesk.get_pgdb_connection(**login(pg_db))
    try:
        assert isinstance(connection, psycopg2.extensions.connection)
        assert connection.closed == 0
        with connection.cursor() as cursor:
            cursor.execute("SELECT current_database(), current_user")
            assert cursor.fetchall() == [(pg_db.name, pg_db.user)]
    finally:
        connection.close()
    assert capsys.readouterr().out == ""


def test_postgres_operational_error_is_printed(pg_db, free_port, capsys):
    for values in failure_cases(pg_db, free_port).values():
        expected = "The error '" + driver_error(psycopg2.connect, **driver_kwargs(values)) + "' occurred"
        assert querydesk.get_pgdb_connection(**values) is None
        assert capsys.readouterr().out == expected + "\n"


def test_postgres_invalid_port_text_is_an_operational_error(pg_db, capsys):
    values = login(pg_db, db_port="abc")
    expected = "The error '" + driver_error(psycopg2.connect, **driver_kwargs(values)) + "' occurred\n"
    assert querydesk.get_pgdb_connection(**values) is None
    assert capsys.readouterr().out == expected


def test_postgres_other_driver_errors_reach_the_caller(pg_db, capsys):
    """psycopg2 rejects a NUL in a connection value with ValueError, not OperationalError."""
    with pytest.raises(ValueError) as info:
        querydesk.get_pgdb_connection(**login(pg_db, db_name="bad\0name"))
    assert str(info.value) == driver_error(psycopg2.connect, **driver_kwargs(login(pg_db, db_name="bad\0name")))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("error", [RuntimeError("boom"), psycopg2.ProgrammingError("not operational"),
                                   psycopg2.DatabaseError("base class"), KeyboardInterrupt()], ids=repr)
def test_postgres_errors_other_than_operational_pass_unchanged(monkeypatch, error, capsys):
    monkeypatch.setattr(querydesk, "psycopg2", Namespace(connect=Recorder(error=error)))
    with pytest.raises(type(error)) as info:
        querydesk.get_pgdb_connection("u", "p", "h", 5, "d")
    assert info.value is error
    assert capsys.readouterr().out == ""


def test_postgres_subclass_of_operational_error_is_caught(monkeypatch, capsys):
    error = psycopg2.errors.AdminShutdown("server going down")
    assert isinstance(error, psycopg2.OperationalError)
    monkeypatch.setattr(querydesk, "psycopg2", Namespace(connect=Recorder(error=error)))
    assert querydesk.get_pgdb_connection("u", "p", "h", 5, "d") is None
    assert capsys.readouterr().out == "The error 'server going down' occurred\n"


def test_postgres_handler_reads_operational_error_when_matching(monkeypatch, capsys):
    monkeypatch.setattr(querydesk, "psycopg2", Namespace(connect=Recorder(error=LookupError("x"))))
    monkeypatch.setattr(querydesk, "OperationalError", LookupError)
    assert querydesk.get_pgdb_connection("u", "p", "h", 5, "d") is None
    assert capsys.readouterr().out == "The error 'x' occurred\n"
    monkeypatch.setattr(querydesk, "OperationalError", psycopg2.OperationalError)
    with pytest.raises(LookupError):
        querydesk.get_pgdb_connection("u", "p", "h", 5, "d")


def test_postgres_driver_lookup_is_inside_the_handler(monkeypatch, capsys):
    """A failing lookup of the driver module is an error like the driver's own."""
    monkeypatch.delattr(querydesk, "psycopg2")
    monkeypatch.setattr(querydesk, "OperationalError", NameError)
    assert querydesk.get_pgdb_connection("u", "p", "h", 5, "d") is None
    assert capsys.readouterr().out == "The error 'name 'psycopg2' is not defined' occurred\n"


def test_postgres_driver_call(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(querydesk, "psycopg2", Namespace(connect=recorder))
    connection = querydesk.get_pgdb_connection("u", "p", "h", 5, "d")
    assert connection is recorder.connections[0] and connection.closed == 0
    assert recorder.calls == [((), [("user", "u"), ("password", "p"), ("host", "h"), ("port", 5),
                                    ("database", "d")])]
