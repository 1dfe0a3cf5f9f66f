"""The stand-in SQL Server, driven through pyodbc and the real FreeTDS ODBC driver."""

import datetime
import decimal
import socket
import struct
import threading
import time

import pytest



pyodbc = pytest.importorskip("pyodbc")

TABLE_LISTING = "\n                SELECT TABLE_NAME\n                FROM INFORMATION_SCHEMA.TABLES\n                WHERE TABLE_TYPE = 'BASE TABLE'\n            "
COLUMN_LISTING = "\n                    SELECT COLUMN_NAME, DATA_TYPE\n                    FROM INFORMATION_SCHEMA.COLUMNS\n                    WHERE TABLE_NAME = ?\n                "


def login_failed(user):
    return "[42000] [FreeTDS][SQL Server]Login failed for user '%s'. (18456) (SQLDriverConnect)" % user


@pytest.fixture
def connect(mssql_db):  # noqa: F811
    """Opens pyodbc connections with the product's connection string; closes them afterwards."""
    opened = []

    def _connect(**kwargs):
        conn = mssql_db.connect(**kwargs)
        conn.timeout = 30  # a stuck reply fails the test instead of hanging it
        opened.append(conn)
        return conn

    yield _connect
    for conn in opened:
        try:
            conn.close()
        except pyodbc.Error:
            pass


def count_rows(conn, table):
    cursor = conn.cursor()
    cursor.execute("SELECT COUNT(*) AS n FROM %s" % table)
    return cursor.fetchone().n


# ---------------------------------------------------------------- login


def test_login_succeeds_and_is_recorded(mssql_db, connect):  # noqa: F811
    conn = connect()
    cursor = conn.cursor()
    cursor.execute("SELECT 1 AS one")
    assert cursor.fetchone().one == 1

    [login] = mssql_db.server.logins
    assert (login.user, login.password, login.database, login.accepted) == (
        mssql_db.user,
        mssql_db.password,
        mssql_db.name,
        True,
    )
    assert login.tds_version == 0x74000004  # TDSVER=7.4 reached the driver
    assert login.server_name.split("\x00")[0] == "127.0.0.1"


@pytest.mark.parametrize(
    "user, password",
    [("qd_user", "wrong"), ("qd_user", ""), ("nobody", "Qd-Pa55word")],
    ids=["wrong-password", "empty-password", "unknown-user"],
)
def test_bad_credentials_fail_the_login(mssql_db, user, password):  # noqa: F811
    with pytest.raises(pyodbc.Error) as caught:
        mssql_db.connect(user=user, password=password)
    assert caught.value.args[1] == login_failed(user)
    [login] = mssql_db.server.logins
    assert (login.user, login.password, login.accepted) == (user, password, False)


def test_unknown_database_fails_the_login(mssql_db):  # noqa: F811
    with pytest.raises(pyodbc.Error) as caught:
        mssql_db.connect(database="no_such_db")
    assert caught.value.args[1] == login_failed(mssql_db.user)
    [login] = mssql_db.server.logins
    assert (login.database, login.accepted) == ("no_such_db", False)


@pytest.mark.parametrize(
    "pwd_text, password",
    [
        ("pässwörd€", "pässwörd€"),
        ("", ""),
        ("{x;y}z};", "x;y}z"),
    ],
    ids=["non-ascii", "empty", "braced-with-semicolon"],
)
def test_passwords_reach_the_server_unchanged(mssql_db, connect, pwd_text, password):  # noqa: F811
    mssql_db.server.users["special"] = password
    conn = connect(user="special", password=pwd_text)
    assert conn.cursor().execute("SELECT 2 AS two").fetchone().two == 2
    assert mssql_db.server.logins[-1].password == password


@pytest.mark.xfail(
    strict=True,
    reason="FreeTDS 1.3 does not undo the '}}' escape and keeps the closing brace of a braced value "
    "at the end of the connection string (the server receives 'x;y}}z}')",
)
def test_odbc_escaped_password_at_end_of_string(mssql_db, connect):  # noqa: F811
    mssql_db.server.users["special"] = "x;y}z"
    connect(user="special", password="{x;y}}z}")
    assert mssql_db.server.logins[-1].password == "x;y}z"


def test_prelogin_reply_on_the_wire(mssql_db):  # noqa: F811
    # PRELOGIN with VERSION and ENCRYPTION=off, as a client sends it
    options = struct.pack(">BHHBHHB", 0x00, 11, 6, 0x01, 17, 1, 0xFF) + bytes(6) + b"\x00"
    packet = struct.pack(">BBHHBB", 0x12, 0x01, 8 + len(options), 0, 1, 0) + options
    with socket.create_connection((mssql_db.host, mssql_db.port), timeout=10) as sock:
        sock.sendall(packet)
        header = sock.recv(8, socket.MSG_WAITALL)
        ptype, status, length, spid = struct.unpack(">BBHH", header[:6])
        body = sock.recv(length - 8, socket.MSG_WAITALL)
    found = {}
    pos = 0
    while body[pos] != 0xFF:
        token, offset, size = struct.unpack(">BHH", body[pos : pos + 5])
        found[token] = body[offset : offset + size]
        pos += 5
    assert (ptype, status & 0x01) == (0x04, 0x01)
    assert spid != 0
    assert found[0x01] == b"\x02"  # encryption not supported
    assert found[0x04] == b"\x00"  # MARS off


# ---------------------------------------------------------------- results


def test_select_text_int_float_null(mssql_db, connect):  # noqa: F811
    mssql_db.run_sql(
        "CREATE TABLE items (id INTEGER, name TEXT, price REAL, note TEXT);"
        "INSERT INTO items VALUES (1, 'apple', 1.25, NULL), (2, 'pear', NULL, 'ripe');"
    )
    cursor = connect().cursor()
    cursor.execute("SELECT id, name, price, note FROM items ORDER BY id")
    assert [d[0] for d in cursor.description] == ["id", "name", "price", "note"]
    rows = cursor.fetchall()
    assert [tuple(row) for row in rows] == [(1, "apple", 1.25, None), (2, "pear", None, "ripe")]
    assert (rows[0].id, rows[0].name, rows[0].price, rows[0].note) == (1, "apple", 1.25, None)
    assert [type(v) for v in rows[0]][:3] == [int, str, float]


def test_bigint_values(connect):
    cursor = connect().cursor()
    cursor.execute("SELECT 9007199254740993 AS big, -2147483649 AS low, 2147483647 AS top")
    row = cursor.fetchone()
    assert (row.big, row.low, row.top) == (9007199254740993, -2147483649, 2147483647)


@pytest.mark.parametrize("length", [4000, 4001, 5000, 70000])
def test_long_text_returns_whole(mssql_db, connect, length):  # noqa: F811
    text = "".join(chr(ord("a") + i % 26) for i in range(length - 1)) + "é"
    mssql_db.run_sql("CREATE TABLE docs (id INTEGER, body TEXT)")
    conn = connect()
    cursor = conn.cursor()
    cursor.execute("INSERT INTO docs VALUES (?, ?)", (1, text))
    conn.commit()
    cursor.execute("SELECT LENGTH(body) AS n, body FROM docs WHERE id = ?", (1,))
    row = cursor.fetchone()
    assert row.n == length
    assert row.body == text


@pytest.mark.parametrize(
    "value, expected",
    [
        (42, 42),
        (2**40, 2**40),
        (2.5, 2.5),
        ("text ; with 'quote'", "text ; with 'quote'"),
        ("", ""),
        (None, None),
        (True, 1),
        (decimal.Decimal("1.25"), 1.25),
        (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"),
        (datetime.date(2024, 1, 2), "2024-01-02"),
        (b"\x00\x01\xff", b"\x00\x01\xff"),
    ],
    ids=lambda v: type(v).__name__,
)
def test_parameter_values(connect, value, expected):
    cursor = connect().cursor()
    cursor.execute("SELECT ? AS v", (value,))
    assert cursor.fetchone().v == expected


def test_multiple_result_sets_in_one_batch(connect):
    cursor = connect().cursor()
    cursor.execute("SELECT 1 AS a; SELECT 'x' AS b")
    assert [tuple(r) for r in cursor.fetchall()] == [(1,)]
    assert cursor.nextset() is True
    assert [tuple(r) for r in cursor.fetchall()] == [("x",)]
    assert not cursor.nextset()


def test_row_counts(mssql_db, connect):  # noqa: F811
    mssql_db.run_sql("CREATE TABLE n (v INTEGER)")
    cursor = connect().cursor()
    cursor.execute("INSERT INTO n VALUES (1), (2), (3)")
    assert cursor.rowcount == 3
    cursor.execute("UPDATE n SET v = v + 10 WHERE v >= ?", (2,))
    assert cursor.rowcount == 2
    cursor.execute("DELETE FROM n WHERE v = 1")
    assert cursor.rowcount == 1
    cursor.executemany("INSERT INTO n VALUES (?)", [(7,), (8,)])
    cursor.execute("SELECT v FROM n ORDER BY v")
    assert [r.v for r in cursor.fetchall()] == [7, 8, 12, 13]


def test_statements_are_recorded(mssql_db, connect):  # noqa: F811
    cursor = connect().cursor()
    cursor.execute("SELECT ? AS v", ("t",))
    cursor.execute("SELECT 5 AS five")
    executed = [(s.kind, s.sql, s.params) for s in mssql_db.server.statements if s.kind != "transaction"]
    assert ("sp_prepexec", "SELECT @P1 AS v", {"P1": "t"}) in executed
    assert executed[-1] == ("batch", "SELECT 5 AS five", {})
    assert {s.user for s in mssql_db.server.statements} == {mssql_db.user}


def test_cancel_with_pending_rows(mssql_db, connect):  # noqa: F811
    mssql_db.run_sql(
        "CREATE TABLE big (i INTEGER, s TEXT);"
        "WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i < 19999) "
        "INSERT INTO big SELECT i, printf('row %05d', i) FROM r;"
    )
    cursor = connect().cursor()
    cursor.execute("SELECT i, s FROM big ORDER BY i")
    assert tuple(cursor.fetchone()) == (0, "row 00000")
    cursor.cancel()
    cursor.execute("SELECT COUNT(*) AS n FROM big")
    assert cursor.fetchone().n == 20000
    assert mssql_db.server.attentions >= 1


@pytest.mark.parametrize("sql", [
    "WAITFOR DELAY '00:01:00'",
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) SELECT count(*) FROM c",
], ids=["waitfor", "long-query"])
def test_cancel_from_another_thread_ends_a_running_statement(mssql_db, connect, sql):  # noqa: F811
    cursor = connect().cursor()
    started = time.monotonic()
    timer = threading.Timer(0.3, cursor.cancel)
    timer.start()
    with pytest.raises(pyodbc.Error, match="HY008"):
        cursor.execute(sql)
    timer.join()
    assert time.monotonic() - started < 20
    cursor.execute("SELECT 7")  # the connection goes on
    assert cursor.fetchone()[0] == 7


# ---------------------------------------------------------------- errors


@pytest.mark.parametrize(
    "sql, params, message",
    [
        (
            "SELECT * FROM missing_table",
            (),
            "[42S02] [FreeTDS][SQL Server]no such table: missing_table (208) (SQLExecDirectW)",
        ),
        ("SELEC 1", (), '[42000] [FreeTDS][SQL Server]near "SELEC": syntax error (102) (SQLExecDirectW)'),
        (
            "SELECT nope FROM t WHERE a = ?",
            (1,),
            "[42S22] [FreeTDS][SQL Server]no such column: nope (207) (SQLExecDirectW)",
        ),
        (
            "INSERT INTO t VALUES (1)",
            (),
            "[23000] [FreeTDS][SQL Server]UNIQUE constraint failed: t.a (2627) (SQLExecDirectW)",
        ),
    ],
    ids=["missing-table", "syntax", "missing-column-with-parameter", "constraint"],
)
def test_sql_error_raises_with_message(mssql_db, connect, sql, params, message):  # noqa: F811
    mssql_db.run_sql("CREATE TABLE t (a INTEGER PRIMARY KEY); INSERT INTO t VALUES (1);")
    cursor = connect().cursor()
    with pytest.raises(pyodbc.Error) as caught:
        cursor.execute(sql, *params)
    assert caught.value.args[1] == message
    cursor.execute("SELECT COUNT(*) AS n FROM t")  # the connection is still usable
    assert cursor.fetchone().n == 1


# ---------------------------------------------------------------- transactions


def test_commit_is_visible_from_another_connection(mssql_db, connect):  # noqa: F811
    mssql_db.run_sql("CREATE TABLE orders (id INTEGER)")
    writer, reader = connect(), connect()
    assert count_rows(reader, "orders") == 0
    writer.cursor().execute("INSERT INTO orders VALUES (1)")
    assert count_rows(reader, "orders") == 0
    assert count_rows(writer, "orders") == 1
    writer.commit()
    assert count_rows(reader, "orders") == 1


@pytest.mark.parametrize("ending", ["close", "rollback"])
def test_uncommitted_insert_is_discarded(mssql_db, connect, ending):  # noqa: F811
    mssql_db.run_sql("CREATE TABLE orders (id INTEGER); INSERT INTO orders VALUES (1);")
    writer = connect()
    writer.cursor().execute("INSERT INTO orders VALUES (2)")
    getattr(writer, ending)()
    assert count_rows(connect(), "orders") == 1


@pytest.mark.parametrize("ending, rows", [("commit", 2), ("rollback", None)])
def test_select_into_makes_a_table_without_a_result_set(mssql_db, connect, ending, rows):  # noqa: F811
    mssql_db.run_sql("CREATE TABLE orders (id INTEGER); INSERT INTO orders VALUES (1), (2);")
    conn = connect()
    cursor = conn.cursor().execute("SELECT id INTO dbo.order_copy FROM orders")
    assert cursor.description is None
    getattr(conn, ending)()
    db = mssql_db.sqlite()
    try:
        found = db.execute("SELECT name FROM sqlite_master WHERE name = 'order_copy'").fetchall()
    finally:
        db.close()
    if rows is None:
        assert found == []
    else:
        assert count_rows(connect(), "order_copy") == rows


def test_transaction_statements_in_sql_text(mssql_db, connect):  # noqa: F811
    mssql_db.run_sql("CREATE TABLE orders (id INTEGER)")
    conn = connect()
    conn.autocommit = True
    cursor = conn.cursor()
    cursor.execute("BEGIN TRANSACTION; INSERT INTO orders VALUES (1); ROLLBACK TRANSACTION;")
    cursor.execute("INSERT INTO orders VALUES (2)")  # autocommit: visible at once
    assert count_rows(connect(), "orders") == 1


def test_cursor_as_context_manager_commits(mssql_db, connect):  # noqa: F811
    mssql_db.run_sql("CREATE TABLE orders (id INTEGER)")
    conn = connect()
    with conn.cursor() as cursor:
        cursor.execute("INSERT INTO orders VALUES (?)", (5,))
    assert count_rows(connect(), "orders") == 1


# ---------------------------------------------------------------- catalogue


def test_information_schema_tables_lists_base_tables_and_views(mssql_db, connect):  # noqa: F811
    mssql_db.run_sql(
        "CREATE TABLE customers (id INTEGER);"
        "CREATE TABLE orders (id INTEGER, customer_id INTEGER);"
        "CREATE VIEW big_orders AS SELECT * FROM orders;"
    )
    cursor = connect().cursor()
    cursor.execute(TABLE_LISTING)
    assert [row.TABLE_NAME for row in cursor.fetchall()] == ["customers", "orders"]
    cursor.execute(
        "SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_NAME"
    )
    assert [tuple(r) for r in cursor.fetchall()] == [
        (mssql_db.name, "dbo", "big_orders", "VIEW"),
        (mssql_db.name, "dbo", "customers", "BASE TABLE"),
        (mssql_db.name, "dbo", "orders", "BASE TABLE"),
    ]


def test_information_schema_columns_with_parameter(mssql_db, connect):  # noqa: F811
    mssql_db.run_sql(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, created DATETIME,"
        " code VARCHAR(12), amount DECIMAL(10, 2), flag BIT, raw BLOB);"
        "CREATE TABLE other (x INTEGER);"
    )
    cursor = connect().cursor()
    cursor.execute(COLUMN_LISTING, ("t",))
    assert [tuple(r) for r in cursor.fetchall()] == [
        ("id", "int"),
        ("name", "nvarchar"),
        ("price", "float"),
        ("created", "datetime"),
        ("code", "varchar"),
        ("amount", "decimal"),
        ("flag", "bit"),
        ("raw", "varbinary"),
    ]
    cursor.execute(
        "SELECT ORDINAL_POSITION, IS_NULLABLE, CHARACTER_MAXIMUM_LENGTH FROM INFORMATION_SCHEMA.COLUMNS "
        "WHERE TABLE_SCHEMA = 'dbo' AND TABLE_NAME = ? AND COLUMN_NAME IN ('id', 'name', 'code') "
        "ORDER BY ORDINAL_POSITION",
        "t",
    )
    assert [tuple(r) for r in cursor.fetchall()] == [(1, "NO", None), (2, "NO", -1), (5, "YES", 12)]


def test_same_table_name_in_two_schemas(mssql_db, connect):  # noqa: F811
    mssql_db.server.create_schema(mssql_db.name, "sales")
    mssql_db.run_sql(
        "CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1);"
        "CREATE TABLE sales.t (region TEXT, total REAL); INSERT INTO sales.t VALUES ('north', 2.5);"
    )
    cursor = connect().cursor()
    cursor.execute(
        "SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE'"
    )
    assert [tuple(r) for r in cursor.fetchall()] == [("dbo", "t"), ("sales", "t")]
    cursor.execute(COLUMN_LISTING, ("t",))
    assert [tuple(r) for r in cursor.fetchall()] == [
        ("id", "int"),
        ("region", "nvarchar"),
        ("total", "float"),
    ]
    cursor.execute("SELECT * FROM dbo.t")
    assert [tuple(r) for r in cursor.fetchall()] == [(1,)]
    cursor.execute("SELECT * FROM [sales].[t]")
    assert [tuple(r) for r in cursor.fetchall()] == [("north", 2.5)]


def test_reset_empties_the_database(mssql_db, connect):  # noqa: F811
    mssql_db.run_sql("CREATE TABLE gone (id INTEGER); CREATE VIEW gone_too AS SELECT * FROM gone;")
    mssql_db.server.reset_database(mssql_db.name)
    cursor = connect().cursor()
    cursor.execute("SELECT COUNT(*) AS n FROM INFORMATION_SCHEMA.TABLES")
    assert cursor.fetchone().n == 0


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT TOP 2 v FROM n ORDER BY v DESC", [(3,), (2,)]),
        ("SELECT TOP (1) v FROM [dbo].[n] WHERE v > 1", [(2,)]),
        ("SELECT v FROM n WHERE v = 1 AND 'a' = N'a'", [(1,)]),
        ("SELECT ISNULL(NULL, 'x') AS v, LEN('ab  ') AS l", [("x", 2)]),
    ],
    ids=["top", "top-parenthesised-dbo", "n-literal", "isnull-len"],
)
def test_tsql_spellings(mssql_db, connect, sql, expected):  # noqa: F811
    mssql_db.run_sql("CREATE TABLE n (v INTEGER); INSERT INTO n VALUES (1), (2), (3);")
    cursor = connect().cursor()
    cursor.execute(sql)
    assert [tuple(r) for r in cursor.fetchall()] == expected
