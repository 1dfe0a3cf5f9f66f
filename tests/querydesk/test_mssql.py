"""querydesk's SQL Server functions through pyodbc and the real FreeTDS ODBC driver, against the
stand-in TDS server: the connection test, the connection function and its connection string,
query execution and the schema listing."""

import time

import pyodbc
import pytest

import brisova_ai_sdk.querydesk as querydesk
from brisova_ai_sdk import settings as sdk_settings

from .helpers import driver_error, settings

SUCCESS = "Success! Connection Established! ."
FAILED = "Failed to connect to MsSQL database: "
CONNECT_ERROR = "An error occurred: "
QUERY_ERROR = "An error occurred while executing the query: "
REFUSED = "a connection setting holding '};' cannot be written into an ODBC connection string safely"
NUL_REFUSED = "a connection setting holding a NUL character cannot be written into an ODBC connection string safely"
PORT_REFUSED = (
    "a port that is not an integer or a text of digits cannot be written into an ODBC connection string safely"
)
HOST_REFUSED = "a host holding ',' or ';' cannot be written into an ODBC connection string safely"

TABLE_LISTING = (
    "\n                SELECT TABLE_NAME\n                FROM INFORMATION_SCHEMA.TABLES\n"
    "                WHERE TABLE_TYPE = 'BASE TABLE'\n            "
)
COLUMN_LISTING = (
    "\n                    SELECT COLUMN_NAME, DATA_TYPE\n                    FROM INFORMATION_SCHEMA.COLUMNS\n"
    "                    WHERE TABLE_NAME = ?\n                "
)


def odbc_string(host, port, name, user, password):
    """The connection string for ordinary values (nothing to brace)."""
    return "DRIVER={SQL Server};SERVER=%s,%d;DATABASE=%s;UID=%s;PWD=%s" % (host, port, name, user, password)


def target_args(db, **changes):
    """Arguments of get_mssql_db_connection (user, password, host, port, name) for `db`."""
    values = dict(user=db.user, password=db.password, host=db.host, port=db.port, name=db.name)
    values.update(changes)
    return values["user"], values["password"], values["host"], values["port"], values["name"]


def open_sessions(server, at_most=0, timeout=5.0):
    """Connections the stand-in still serves, once no more than `at_most` are left or the time
    is up (a closed connection ends on the server side shortly after)."""
    deadline = time.monotonic() + timeout
    while len(server._sessions) > at_most and time.monotonic() < deadline:
        time.sleep(0.01)
    return len(server._sessions)


def assert_all_closed(db):
    """No connection opened during the test is still served."""
    assert open_sessions(db.server, at_most=db.sessions_before) <= db.sessions_before


def no_connection(*args):
    """True when get_mssql_db_connection(*args) gives None; a connection it gives is closed."""
    conn = querydesk.get_mssql_db_connection(*args)
    if conn is not None:
        conn.close()
    return conn is None


def query_error(db, sql):
    """str() of the error pyodbc itself raises for `sql` on a fresh connection."""
    conn = db.connect()
    try:
        with pytest.raises(pyodbc.Error) as caught:
            conn.cursor().execute(sql)
        return str(caught.value)
    finally:
        conn.close()


def sqlite_rows(db, sql):
    conn = db.sqlite()
    try:
        return conn.execute(sql).fetchall()
    finally:
        conn.close()


@pytest.fixture
def target(mssql_db):
    """The stand-in; `sessions_before` counts connections of earlier tests still being served."""
    mssql_db.sessions_before = open_sessions(mssql_db.server, timeout=2.0)
    return mssql_db


@pytest.fixture
def conf(target):
    querydesk.set_database_config(target.name, target.user, target.password, target.host, target.port)
    return target


@pytest.fixture
def connect_strings(monkeypatch):
    """Every text handed to pyodbc.connect (the real connect still runs)."""
    seen = []
    real_connect = pyodbc.connect

    def recording_connect(connection_str, *args, **kwargs):
        seen.append(connection_str)
        return real_connect(connection_str, *args, **kwargs)

    monkeypatch.setattr(pyodbc, "connect", recording_connect)
    return seen


class TrackedConnection:
    """A real pyodbc connection that logs what querydesk calls on it."""

    def __init__(self, conn, log, commit_error=None):
        self._conn, self._log, self._commit_error = conn, log, commit_error

    def cursor(self):
        self._log.append("cursor")
        return self._conn.cursor()

    def commit(self):
        self._log.append("commit")
        if self._commit_error is not None:
            raise self._commit_error
        self._conn.commit()

    def close(self):
        self._log.append("close")
        self._conn.close()


@pytest.fixture
def tracked(monkeypatch):
    """Wraps the module's get_mssql_db_connection so that the calls made on the connection it
    returns are logged; `tracked.commit_error` makes commit() raise."""
    original = querydesk.get_mssql_db_connection

    class Tracker:
        log = []
        commit_error = None

    def connect(*args):
        Tracker.log.append(("connect",) + args)
        conn = original(*args)
        return None if conn is None else TrackedConnection(conn, Tracker.log, Tracker.commit_error)

    monkeypatch.setattr(querydesk, "get_mssql_db_connection", connect)
    return Tracker


# ---------------------------------------------------------------- connection test


def test_get_db_connection_success(target, connect_strings):
    before = settings()
    assert querydesk.get_db_connection("MsSQL", *target_args(target)) == SUCCESS
    [login] = target.server.logins
    assert (login.user, login.password, login.database, login.accepted) == (
        target.user,
        target.password,
        target.name,
        True,
    )
    assert connect_strings == [odbc_string(target.host, target.port, target.name, target.user, target.password)]
    assert settings() == before
    assert_all_closed(target)  # the test connection is not kept


@pytest.mark.parametrize("case", ["wrong-password", "unknown-user", "unknown-database", "nothing-listening"])
def test_get_db_connection_failure_text_is_the_drivers(target, free_port, capsys, case):
    user, password, host, port, name = target_args(target)
    if case == "wrong-password":
        password = "not-" + password
    elif case == "unknown-user":
        user = "nobody"
    elif case == "unknown-database":
        name = "no_such_db"
    else:
        port = free_port
    expected = FAILED + driver_error(lambda: pyodbc.connect(odbc_string(host, port, name, user, password)))
    assert querydesk.get_db_connection("MsSQL", user, password, host, port, name) == expected
    assert capsys.readouterr().out == ""


def test_get_db_connection_refuses_a_value_holding_brace_semicolon(target, connect_strings):
    result = querydesk.get_db_connection("MsSQL", *target_args(target, password="x};DATABASE=other"))
    assert result == FAILED + REFUSED
    assert connect_strings == []
    assert target.server.logins == []


# ---------------------------------------------------------------- get_mssql_db_connection


def test_connection_function_returns_a_live_connection(target, capsys):
    conn = querydesk.get_mssql_db_connection(*target_args(target))
    try:
        assert isinstance(conn, pyodbc.Connection)
        assert conn.cursor().execute("SELECT 41 + 1 AS answer").fetchone().answer == 42
    finally:
        conn.close()
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("case", ["wrong-password", "unknown-database", "nothing-listening"])
def test_connection_function_failure_prints_one_line(target, free_port, capsys, case):
    user, password, host, port, name = target_args(target)
    if case == "wrong-password":
        password = "wrong"
    elif case == "unknown-database":
        name = "no_such_db"
    else:
        port = free_port
    expected = driver_error(lambda: pyodbc.connect(odbc_string(host, port, name, user, password)))
    capsys.readouterr()
    assert no_connection(user, password, host, port, name)
    assert capsys.readouterr().out == CONNECT_ERROR + expected + "\n"
    # a second call tries again from scratch
    assert no_connection(user, password, host, port, name)
    assert capsys.readouterr().out == CONNECT_ERROR + expected + "\n"


@pytest.mark.parametrize("bound, tdsver, ending", [
    (None, None, ""),
    (5, None, ";TDS_Version=7.4"),
    (5, "7.4", ""),
], ids=["no-bound", "bound", "bound-and-TDSVER"])
def test_a_connect_bound_names_the_protocol_unless_tdsver_does(conf, connect_strings, monkeypatch, bound, tdsver,
                                                               ending):
    # FreeTDS's "auto" would fall back to Sybase's protocol after a timed-out login, unbounded.
    monkeypatch.setattr(sdk_settings, "connect_timeout", bound)
    if tdsver is None:
        monkeypatch.delenv("TDSVER", raising=False)
    else:
        monkeypatch.setenv("TDSVER", tdsver)
    assert querydesk.execute_mssql_query("SELECT 1 AS one")[0].one == 1
    assert connect_strings == [odbc_string(conf.host, conf.port, conf.name, conf.user, conf.password) + ending]


def test_host_and_port_reach_the_driver_separately(target, connect_strings):
    conn = querydesk.get_mssql_db_connection(*target_args(target))
    conn.close()
    assert connect_strings == [
        "DRIVER={SQL Server};SERVER=127.0.0.1,%d;DATABASE=querydesk_test;UID=qd_user;PWD=Qd-Pa55word" % target.port
    ]
    [login] = target.server.logins
    # FreeTDS sends the server entry as host, NUL, port
    assert login.server_name == "127.0.0.1\x00" + str(target.port)
    assert login.server_name.split("\x00") == [target.host, "%d" % target.port]


@pytest.mark.parametrize(
    "user, password, written",
    [
        ("qd_semi", "x;y", "UID=qd_semi;PWD={x;y};"),
        ("qd_inject", "p;DATABASE=other", "UID=qd_inject;PWD={p;DATABASE=other};"),
        ("qd_lead", " lead", "UID=qd_lead;PWD={ lead};"),
        ("qd_trail", "trail ", "UID=qd_trail;PWD={trail };"),
        ("qd_open", "{x", "UID=qd_open;PWD={{x};"),
        ("qd_open_lead", "{lead", "UID=qd_open_lead;PWD={{lead};"),
        ("qd_both", " both ", "UID=qd_both;PWD={ both };"),
        ("qd_blanks", "  ", "UID=qd_blanks;PWD={  };"),
        ("semi;user", "plain", "UID={semi;user};PWD=plain"),
        ("u;DATABASE=other", "plain", "UID={u;DATABASE=other};PWD=plain"),
    ],
    ids=["semicolon", "database-in-password", "leading-blank", "trailing-blank", "open-brace", "open-brace-lead",
         "blanks-both-ends", "blanks-only",
         "semicolon-user", "database-in-user"],
)
def test_special_values_log_in_unchanged(target, connect_strings, user, password, written):
    target.server.create_database("other")
    target.server.users[user] = password
    conn = querydesk.get_mssql_db_connection(user, password, target.host, target.port, target.name)
    assert conn is not None
    conn.close()
    prefix = "DRIVER={SQL Server};SERVER=127.0.0.1,%d;DATABASE=querydesk_test;" % target.port
    assert connect_strings == [prefix + written]
    [login] = target.server.logins
    # the configured database, not one smuggled in through another value
    assert (login.user, login.password, login.database, login.accepted) == (user, password, target.name, True)


@pytest.mark.parametrize("password", ["cl}ose", "abc}", "a}b}c", "}"])
def test_closing_brace_in_a_plain_value_logs_in_as_written(target, connect_strings, capsys, password):
    target.server.users["qd_brace"] = password
    conn = querydesk.get_mssql_db_connection("qd_brace", password, target.host, target.port, target.name)
    assert conn is not None
    conn.close()
    assert connect_strings == [odbc_string(target.host, target.port, target.name, "qd_brace", password)]
    [login] = target.server.logins
    assert (login.user, login.password, login.accepted) == ("qd_brace", password, True)
    assert capsys.readouterr().out == ""


def test_closing_brace_in_a_braced_value_stays_doubled(target, connect_strings, capsys):
    # unixODBC's driver manager ends a braced value at a single '}': written undoubled, the rest of
    # this password would be read there as a DRIVER attribute naming a library to load. Doubled,
    # the driver manager reads one value and FreeTDS receives the braces doubled.
    password = "x}DRIVER=/nonexistent/querydesk-test-driver.so;"
    target.server.users["qd_brace"] = password
    assert no_connection("qd_brace", password, target.host, target.port, target.name)
    prefix = "DRIVER={SQL Server};SERVER=127.0.0.1,%d;DATABASE=querydesk_test;" % target.port
    assert connect_strings == [prefix + "UID=qd_brace;PWD={x}}DRIVER=/nonexistent/querydesk-test-driver.so;};"]
    [login] = target.server.logins
    assert (login.password, login.accepted) == ("x}}DRIVER=/nonexistent/querydesk-test-driver.so;", False)
    assert "Login failed for user 'qd_brace'" in capsys.readouterr().out


@pytest.mark.parametrize(
    "field, value",
    [("password", "x};DATABASE=other"), ("user", "u};PWD=x"), ("host", "h};DATABASE=other"), ("name", "d};")],
)
def test_value_holding_brace_semicolon_is_refused(target, connect_strings, capsys, field, value):
    assert no_connection(*target_args(target, **{field: value}))
    assert capsys.readouterr().out == CONNECT_ERROR + REFUSED + "\n"
    assert connect_strings == []
    assert target.server.logins == []


@pytest.mark.parametrize(
    "field, value",
    [("password", "pw\x00;UID=admin"), ("password", "\x00"), ("user", "qd_user\x00x"), ("name", "querydesk_test\x00"),
     ("host", "127.0.0.1\x00")],
)
def test_value_holding_nul_is_refused(target, connect_strings, capsys, field, value):
    # a NUL ends the string for the driver: "pw\0;UID=admin" logged in with the password "pw"
    target.server.users[target.user] = "pw"
    args = target_args(target, **{field: value})
    assert no_connection(*args)
    assert capsys.readouterr().out == CONNECT_ERROR + NUL_REFUSED + "\n"
    assert querydesk.get_db_connection("MsSQL", *args) == FAILED + NUL_REFUSED
    assert connect_strings == []
    assert target.server.logins == []


class Port(int):
    def __format__(self, spec):
        return "1;DATABASE=other"


@pytest.mark.parametrize(
    "port, written",
    [(None, "{port}"), ("{port}", "{port}"), (" {port}", "{port}"), ("{port} ", "{port}"), ("\t{port}\n", "{port}"),
     (Port, "{port}")],
    ids=["integer", "digits", "leading-blank", "trailing-blank", "other-blanks", "integer-subclass"],
)
def test_accepted_port_forms_connect(target, connect_strings, capsys, port, written):
    """The port reaches the driver in decimal digits only, after the comma of the server entry."""
    value = target.port if port is None else Port(target.port) if port is Port else port.format(port=target.port)
    conn = querydesk.get_mssql_db_connection(target.user, target.password, target.host, value, target.name)
    assert conn is not None
    conn.close()
    assert connect_strings == [odbc_string(target.host, int(written.format(port=target.port)), target.name,
                                           target.user, target.password)]
    [login] = target.server.logins
    assert (login.server_name, login.accepted) == ("127.0.0.1\x00%d" % target.port, True)
    args = (target.user, target.password, target.host, value, target.name)
    assert querydesk.get_db_connection("MsSQL", *args) == SUCCESS
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "host, port, message",
    [
        ("127.0.0.1", "{port};DATABASE=other", PORT_REFUSED),
        ("127.0.0.1", "{port};DRIVER=/nonexistent/querydesk-test-driver.so;", PORT_REFUSED),
        ("127.0.0.1", "{{{port};DATABASE=other}}", PORT_REFUSED),
        ("127.0.0.1", "{port},1", PORT_REFUSED),
        ("127.0.0.1", "14 33", PORT_REFUSED),
        ("127.0.0.1", "", PORT_REFUSED),
        ("127.0.0.1", "  ", PORT_REFUSED),
        ("127.0.0.1", "-1433", PORT_REFUSED),
        ("127.0.0.1", "\u0661\u0664\u0663\u0663", PORT_REFUSED),  # digits, but not ASCII ones
        ("127.0.0.1", True, PORT_REFUSED),
        ("127.0.0.1", False, PORT_REFUSED),
        ("127.0.0.1", 1433.0, PORT_REFUSED),
        ("127.0.0.1", b"1433", PORT_REFUSED),
        ("127.0.0.1", None, PORT_REFUSED),
        ("127.0.0.1,1", "{port}", HOST_REFUSED),
        ("127.0.0.1;DATABASE=other", "{port}", HOST_REFUSED),
        ("127.0.0.1;DRIVER=/nonexistent/querydesk-test-driver.so", "{port}", HOST_REFUSED),
        (",", "{port}", HOST_REFUSED),
    ],
)
def test_port_and_host_that_could_carry_attributes_are_refused(target, connect_strings, capsys, host, port, message):
    if isinstance(port, str):
        port = port.format(port=target.port)
    target.server.create_database("other")
    assert no_connection(target.user, target.password, host, port, target.name)
    assert capsys.readouterr().out == CONNECT_ERROR + message + "\n"
    assert querydesk.get_db_connection("MsSQL", target.user, target.password, host, port, target.name) == (
        FAILED + message
    )
    assert capsys.readouterr().out == ""
    assert connect_strings == []
    assert target.server.logins == []


@pytest.mark.parametrize(
    "host, server",
    [("{127.0.0.1", "SERVER={{127.0.0.1,%d};"), (" 127.0.0.1", "SERVER={ 127.0.0.1,%d};"),
     ("a}b", "SERVER=a}b,%d;")],
)
def test_server_entry_is_braced_as_one_value(monkeypatch, host, server):
    """A host that needs braces is braced together with its port, so the port stays inside."""
    seen = []

    def recording_connect(connection_str):
        seen.append(connection_str)
        raise pyodbc.OperationalError("recorded")

    monkeypatch.setattr(pyodbc, "connect", recording_connect)
    assert no_connection("u", "p", host, 1433, "d")
    assert seen == ["DRIVER={SQL Server};" + server % 1433 + "DATABASE=d;UID=u;PWD=p"]


# ---------------------------------------------------------------- execute_mssql_query


def sent(db):
    """The statements sent, without transaction requests and without the type look-ups
    (sp_datatype_info...) that pyodbc makes on its first connection in a process."""
    return [s for s in db.server.statements if s.kind != "transaction" and not s.sql.startswith("sp_datatype_info")]


def make_items(db):
    db.run_sql(
        "CREATE TABLE items (id INTEGER, name TEXT, price REAL);"
        "INSERT INTO items VALUES (1, 'pen', 1.5), (2, 'ink', NULL), (3, 'pad', 4.25);"
    )


def test_query_rows_read_by_column_name(conf, capsys):
    make_items(conf)
    sql = "SELECT id, name, price FROM items ORDER BY id"
    rows = querydesk.execute_mssql_query(sql)
    assert all(isinstance(row, pyodbc.Row) for row in rows)
    assert [(row.id, row.name, row.price) for row in rows] == [(1, "pen", 1.5), (2, "ink", None), (3, "pad", 4.25)]
    assert capsys.readouterr().out == ""
    assert [(s.kind, s.sql, s.user, s.database) for s in sent(conf) if s.kind == "batch"] == [
        ("batch", sql, conf.user, conf.name)
    ]
    assert_all_closed(conf)


def test_query_with_no_matching_rows_returns_an_empty_list(conf):
    make_items(conf)
    assert querydesk.execute_mssql_query("SELECT id FROM items WHERE id > 99") == []


def test_settings_are_passed_in_order_and_read_at_each_call(conf, tracked):
    make_items(conf)
    querydesk.set_database_config(conf.name, conf.user, "wrong", conf.host, conf.port)
    assert querydesk.execute_mssql_query("SELECT id FROM items") is None
    querydesk.set_database_config(conf.name, conf.user, conf.password, conf.host, conf.port)
    assert [tuple(r) for r in querydesk.execute_mssql_query("SELECT id FROM items WHERE id = 2")] == [(2,)]
    assert [entry for entry in tracked.log if entry[0] == "connect"] == [
        ("connect", conf.user, "wrong", conf.host, conf.port, conf.name),
        ("connect", conf.user, conf.password, conf.host, conf.port, conf.name),
    ]


@pytest.mark.parametrize(
    "sql, commits",
    [
        ("SELECT id FROM items ORDER BY id", 0),
        ("  \n\t select id from items order by id  ", 0),
        ("-- newest first\nSELECT id FROM items ORDER BY id", 1),
        ("/* listing */ SELECT id FROM items ORDER BY id", 1),
        ("WITH chosen AS (SELECT id FROM items) SELECT id FROM chosen ORDER BY id", 1),
    ],
    ids=["select", "blanks-lower-case", "line-comment", "block-comment", "with"],
)
def test_statement_producing_rows_returns_them(conf, tracked, capsys, sql, commits):
    make_items(conf)
    rows = querydesk.execute_mssql_query(sql)
    assert [tuple(row) for row in rows] == [(1,), (2,), (3,)]
    # a text not opened by SELECT is committed after its rows were fetched
    assert tracked.log[1:] == ["cursor"] + ["commit"] * commits + ["close"]
    assert capsys.readouterr().out == ""
    assert_all_closed(conf)


@pytest.mark.parametrize(
    "sql, check, expected",
    [
        ("INSERT INTO items VALUES (4, 'cap', 0.5)", "SELECT id, name FROM items WHERE id = 4", [(4, "cap")]),
        ("UPDATE items SET name = 'quill' WHERE id = 1", "SELECT id, name FROM items WHERE id = 1",
         [(1, "quill")]),
        ("DELETE FROM items WHERE id > 1", "SELECT id, name FROM items", [(1, "pen")]),
        ("-- restock\nINSERT INTO items VALUES (5, 'nib', 0.25)", "SELECT id, name FROM items WHERE id = 5",
         [(5, "nib")]),
        ("CREATE TABLE extra (x INTEGER)", "SELECT COUNT(*) AS n FROM extra", [(0,)]),
    ],
    ids=["insert", "update", "delete", "commented-insert", "create-table"],
)
def test_write_returns_none_and_persists(conf, tracked, capsys, sql, check, expected):
    make_items(conf)
    assert querydesk.execute_mssql_query(sql) is None
    assert tracked.log[1:] == ["cursor", "commit", "close"]
    assert capsys.readouterr().out == ""
    assert sqlite_rows(conf, check) == expected
    other = conf.connect()  # a second connection through the driver sees it too
    try:
        assert [tuple(row) for row in other.cursor().execute(check).fetchall()] == expected
    finally:
        other.close()
    assert_all_closed(conf)


def test_select_text_without_a_result_set_is_reported_and_not_committed(conf, tracked, capsys):
    # SELECT ... INTO makes a table and gives no result set: the fetch fails like the driver's own
    sql = "SELECT id, name INTO item_copy FROM items"
    make_items(conf)
    conn = conf.connect()
    try:
        cursor = conn.cursor().execute(sql)
        with pytest.raises(pyodbc.Error) as caught:
            cursor.fetchall()
    finally:
        conn.close()  # rolled back
    assert querydesk.execute_mssql_query(sql) is None
    assert capsys.readouterr().out == QUERY_ERROR + str(caught.value) + "\n"
    assert tracked.log[1:] == ["cursor", "close"]
    assert sqlite_rows(conf, "SELECT name FROM sqlite_master WHERE name = 'item_copy'") == []
    assert_all_closed(conf)


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT * FROM missing_table",
        "SELEC id FROM items",
        "INSERT INTO missing_table VALUES (1)",
        "-- note\nSELECT nope FROM items",
    ],
    ids=["missing-table", "syntax-error", "failing-insert", "missing-column"],
)
def test_query_error_prints_the_drivers_text(conf, tracked, capsys, sql):
    make_items(conf)
    expected = QUERY_ERROR + query_error(conf, sql) + "\n"
    assert querydesk.execute_mssql_query(sql) is None
    assert capsys.readouterr().out == expected
    assert tracked.log[1:] == ["cursor", "close"]  # no commit for the failed work
    assert sqlite_rows(conf, "SELECT COUNT(*) FROM items") == [(3,)]
    assert_all_closed(conf)


def test_failing_commit_returns_none_not_the_rows(conf, tracked, capsys):
    make_items(conf)
    tracked.commit_error = pyodbc.Error("commit refused")
    assert querydesk.execute_mssql_query("-- c\nSELECT id FROM items") is None
    assert capsys.readouterr().out == QUERY_ERROR + "commit refused\n"
    assert tracked.log[1:] == ["cursor", "commit", "close"]
    assert_all_closed(conf)


def test_query_after_failed_connection_prints_only_the_connection_line(conf, capsys):
    querydesk.set_database_config(conf.name, conf.user, "wrong", conf.host, conf.port)
    expected = driver_error(
        lambda: pyodbc.connect(odbc_string(conf.host, conf.port, conf.name, conf.user, "wrong"))
    )
    capsys.readouterr()
    conf.server.clear_records()
    assert querydesk.execute_mssql_query("SELECT 1 AS one") is None
    assert capsys.readouterr().out == CONNECT_ERROR + expected + "\n"
    assert conf.server.statements == []
    assert_all_closed(conf)


# ---------------------------------------------------------------- get_mssql_db_schema


def test_schema_lists_base_tables_with_columns_in_order(conf, capsys):
    conf.run_sql(
        "CREATE TABLE orders (id INTEGER, placed DATETIME, total DECIMAL(10,2), note TEXT);"
        "CREATE TABLE customers (name VARCHAR(40), ratio REAL, id INTEGER);"
        "CREATE TABLE reversed_pair (b INTEGER, a INTEGER);"
        "CREATE VIEW big_orders AS SELECT id, total FROM orders WHERE total > 100;"
    )
    schema = querydesk.get_mssql_db_schema()
    assert schema == {
        "orders": [
            {"name": "id", "type": "int"},
            {"name": "placed", "type": "datetime"},
            {"name": "total", "type": "decimal"},
            {"name": "note", "type": "nvarchar"},
        ],
        "customers": [
            {"name": "name", "type": "varchar"},
            {"name": "ratio", "type": "float"},
            {"name": "id", "type": "int"},
        ],
        "reversed_pair": [{"name": "b", "type": "int"}, {"name": "a", "type": "int"}],
    }
    # in the order of the table listing; each entry has exactly the keys name, type
    listing = conf.connect()
    try:
        assert list(schema) == [row.TABLE_NAME for row in listing.cursor().execute(TABLE_LISTING).fetchall()]
    finally:
        listing.close()
    assert all(list(column) == ["name", "type"] for columns in schema.values() for column in columns)
    assert capsys.readouterr().out == ""
    assert_all_closed(conf)


def test_schema_binds_each_table_name_to_the_placeholder(conf):
    conf.run_sql("CREATE TABLE plain (x INTEGER); CREATE TABLE \"it's here\" (y TEXT);")
    assert querydesk.get_mssql_db_schema() == {
        "plain": [{"name": "x", "type": "int"}],
        "it's here": [{"name": "y", "type": "nvarchar"}],
    }
    statements = sent(conf)
    assert [(s.kind, s.sql) for s in statements[:1]] == [("batch", TABLE_LISTING)]
    # the '?' travels as the driver's parameter @P1, holding the table name
    assert [(s.sql, s.params) for s in statements[1:]] == [
        (COLUMN_LISTING.replace("?", "@P1"), {"P1": "plain"}),
        (COLUMN_LISTING.replace("?", "@P1"), {"P1": "it's here"}),
    ]
    assert all(s.kind != "batch" for s in statements[1:])


def test_schema_of_an_empty_database_is_an_empty_mapping(conf, capsys):
    assert querydesk.get_mssql_db_schema() == {}
    assert capsys.readouterr().out == ""
    assert_all_closed(conf)


def test_schema_after_failed_connection_is_none(conf, capsys):
    conf.run_sql("CREATE TABLE t (id INTEGER);")
    querydesk.set_database_config("no_such_db", conf.user, conf.password, conf.host, conf.port)
    expected = driver_error(
        lambda: pyodbc.connect(odbc_string(conf.host, conf.port, "no_such_db", conf.user, conf.password))
    )
    capsys.readouterr()
    assert querydesk.get_mssql_db_schema() is None
    assert capsys.readouterr().out == CONNECT_ERROR + expected + "\n"


def test_same_table_name_in_two_schemas_gives_one_entry(conf):
    conf.server.create_schema(conf.name, "sales")
    conf.run_sql(
        "CREATE TABLE items (id INTEGER, name TEXT);"
        "CREATE TABLE sales.items (region TEXT, total REAL);"
        "CREATE TABLE sales.leads (who TEXT);"
    )
    schema = querydesk.get_mssql_db_schema()
    assert schema == {
        "items": [
            {"name": "id", "type": "int"},
            {"name": "name", "type": "nvarchar"},
            {"name": "region", "type": "nvarchar"},
            {"name": "total", "type": "float"},
        ],
        "leads": [{"name": "who", "type": "nvarchar"}],
    }
    assert list(schema) == ["items", "leads"]
