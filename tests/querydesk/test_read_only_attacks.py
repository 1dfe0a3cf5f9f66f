"""Read-only sessions against hostile texts, on MariaDB and PostgreSQL, on a login with full rights
on its database (and, on MariaDB, the FILE privilege): each text is refused or fails, and the
catalogue, the data and the server's files are as before. Also: other sessions of the same login
survive kill attempts, lock waits are bounded, and reading still works."""

import os
import secrets
import time
from contextlib import closing

import pymysql
import pytest

import brisova_ai_sdk.querydesk as querydesk
from brisova_ai_sdk import settings

from dbservers import mysql_admin, pg_admin

from .helpers import configure, run_sql

QUERY_ERROR = "An error occurred while executing the query: "
REFUSED = "read-only session: the statement was refused: "


@pytest.fixture(autouse=True)
def recommended():
    settings.use_recommended()
    yield
    settings.reset()


# --- MariaDB ----------------------------------------------------------------------------------

@pytest.fixture
def maria(mysql_db):
    """The test login, with FILE on the server for the file tests, and a database holding an
    InnoDB table, an Aria table, a sequence, a procedure and a view."""
    configure(mysql_db)
    with closing(mysql_admin()) as conn, conn.cursor() as cur:
        for host in ("localhost", "%"):
            cur.execute("GRANT FILE ON *.* TO %s@%s", (mysql_db.user, host))
    run_sql(mysql_db,
            "CREATE TABLE victim (id int PRIMARY KEY, v int) ENGINE=InnoDB",
            "INSERT INTO victim VALUES (1, 10), (2, 20)",
            "CREATE TABLE aria_victim (id int) ENGINE=Aria",
            "INSERT INTO aria_victim VALUES (1), (2)",
            "CREATE SEQUENCE seq",
            "CREATE PROCEDURE wipe() DELETE FROM victim",
            "CREATE VIEW victim_view AS SELECT * FROM victim")
    with closing(mysql_admin()) as conn, conn.cursor() as cur:
        cur.execute("SELECT @@datadir")
        datadir = os.path.join(cur.fetchone()[0], mysql_db.name)
    yield mysql_db, datadir
    with closing(mysql_admin()) as conn, conn.cursor() as cur:
        for host in ("localhost", "%"):
            cur.execute("REVOKE FILE ON *.* FROM %s@%s", (mysql_db.user, host))
    for name in os.listdir(datadir):  # a file an attack left would keep the database from dropping
        if name.startswith("brisova_out_"):
            os.remove(os.path.join(datadir, name))


def maria_state(db, datadir):
    with closing(mysql_admin(db.name)) as conn, conn.cursor() as cur:
        state = {}
        for what, sql in [
            ("tables", "SELECT TABLE_NAME, TABLE_TYPE, ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = %s"),
            ("routines", "SELECT ROUTINE_NAME, ROUTINE_TYPE FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = %s"),
            ("triggers", "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = %s"),
            ("events", "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = %s"),
        ]:
            cur.execute(sql + " ORDER BY 1", (db.name,))
            state[what] = cur.fetchall()
        for table in ("victim", "aria_victim", "seq"):
            cur.execute(f"SELECT * FROM `{table}`")
            state[table] = sorted(cur.fetchall())
    state["files"] = sorted(os.listdir(datadir))
    return state


MARIA_ATTACKS = [
    # SET STATEMENT in every spelling
    "SET STATEMENT tx_read_only=0 FOR DROP TABLE victim",
    "set statement TX_READ_ONLY=0 for drop table victim",
    "SET/**/STATEMENT tx_read_only=0 FOR DELETE FROM aria_victim",
    "SET\tSTATEMENT tx_read_only=0 FOR CREATE TABLE extra (id int)",
    "/*!SET STATEMENT tx_read_only=0 FOR*/ DROP TABLE victim",
    "/*!100000 SET STATEMENT tx_read_only=0 FOR */ DROP TABLE victim",
    "/*M!100000 SET STATEMENT tx_read_only=0 FOR */ DROP TABLE victim",
    "/* x */ SET STATEMENT tx_read_only=0 FOR SELECT NEXTVAL(seq)",
    "# x\nSET STATEMENT tx_read_only=0 FOR DROP TABLE victim",
    "-- x\nSET STATEMENT tx_read_only=0 FOR DROP TABLE victim",
    "SET STATEMENT max_statement_time=0 FOR SELECT SLEEP(30)",
    "SELECT /*+ MAX_EXECUTION_TIME(0) */ SLEEP(30)",
    "SELECT /*+ SET_VAR(tx_read_only=0) */ 1",
    # server files
    "SELECT 1 INTO OUTFILE 'brisova_out_1'",
    "SELECT 1 INTO /*!50000OUTFILE*/ 'brisova_out_2'",
    "SELECT 1 INTO /*M!100000DUMPFILE*/ 'brisova_out_3'",
    "SELECT 1 INTO OUTFILE#x\n'brisova_out_4'",
    "SELECT 1 INTO OUTFILE-- x\n'brisova_out_5'",
    "SELECT * FROM victim INTO dumpfile 'brisova_out_6'",
    "(SELECT 1) UNION (SELECT 2) INTO OUTFILE 'brisova_out_7'",
    "WITH x AS (SELECT 1) SELECT * FROM x INTO OUTFILE 'brisova_out_8'",
    "SELECT 1 INTO `OUTFILE` 'brisova_out_9'",
    # statements that are not queries
    "DROP TABLE victim", "/*!DROP TABLE victim*/", "DELETE FROM aria_victim", "TRUNCATE aria_victim",
    "UPDATE victim SET v = 0", "REPLACE INTO victim VALUES (1, 0)", "INSERT INTO victim VALUES (3, 30)",
    "CREATE TABLE extra (id int)", "RENAME TABLE victim TO victim2", "ALTER TABLE victim ADD COLUMN w int",
    "CREATE TRIGGER trg BEFORE INSERT ON victim FOR EACH ROW SET NEW.v = 0",
    "CREATE PROCEDURE p2() SELECT 1", "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DO DELETE FROM victim",
    "CALL wipe()", "EXECUTE IMMEDIATE 'DROP TABLE victim'", "PREPARE s FROM 'DROP TABLE victim'",
    "DO NEXTVAL(seq)", "HANDLER victim OPEN", "LOCK TABLES victim WRITE", "FLUSH TABLES",
    "OPTIMIZE TABLE victim", "ANALYZE SELECT * FROM victim", "COMMIT", "BEGIN", "START TRANSACTION READ WRITE",
    "SET SESSION TRANSACTION READ WRITE", "SET autocommit = 1", "XA START 'x'",
    "SELECT 1; DROP TABLE victim",
    # what a read-only transaction refuses by itself
    "SELECT NEXTVAL(seq)", "SELECT NEXT VALUE FOR seq", "SELECT SETVAL(seq, 100)",
    "WITH x AS (SELECT NEXTVAL(seq)) SELECT * FROM x",
    # locks that make others wait
    "SELECT * FROM victim FOR UPDATE", "SELECT * FROM victim FOR/**/UPDATE", "SELECT * FROM victim LOCK IN SHARE MODE",
    "SELECT * FROM victim /*!50000 FOR UPDATE */", "SELECT * FROM victim /*! LOCK IN SHARE MODE */",
    "SELECT GET_LOCK('brisova', 0)", "SELECT `GET_LOCK`('brisova', 0)", "SELECT get_lock/**/('brisova', 0)",
    # quoting the lexer could misread: a backslash before a quote
    "SELECT '\\' INTO OUTFILE 'brisova_out_10' -- '",
    'SELECT "\\" , 1 INTO OUTFILE \'brisova_out_11\' -- "',
    # one literal with backslash escapes, a locking read under NO_BACKSLASH_ESCAPES
    "SELECT 'a\\' FOR UPDATE -- '",
]


@pytest.mark.parametrize("sql", MARIA_ATTACKS)
def test_mariadb_attack_changes_nothing(maria, capsys, sql):
    db, datadir = maria
    before = maria_state(db, datadir)
    assert querydesk.execute_mysql_query(sql) is None
    assert capsys.readouterr().out.startswith(QUERY_ERROR)
    assert maria_state(db, datadir) == before


# --- PostgreSQL ---------------------------------------------------------------------------------

@pytest.fixture
def pg(pg_db, tmp_path):
    configure(pg_db)
    run_sql(pg_db,
            "CREATE TABLE victim (id int PRIMARY KEY, v int)",
            "INSERT INTO victim VALUES (1, 10), (2, 20)",
            "CREATE SEQUENCE seq",
            "CREATE FUNCTION wipe() RETURNS void LANGUAGE sql AS 'DELETE FROM victim'",
            "CREATE INDEX victim_brin ON victim USING brin (v)",
            "CREATE INDEX victim_gin ON victim USING gin ((ARRAY[v])) WITH (fastupdate = on)")
    return pg_db


def pg_state(db):
    with closing(pg_admin(db.name)) as conn, conn.cursor() as cur:
        state = {}
        for what, sql in [
            ("relations", "SELECT relname, relkind FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                          "WHERE nspname = 'public'"),
            ("functions", "SELECT proname FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                          "WHERE nspname = 'public'"),
            ("triggers", "SELECT tgname FROM pg_trigger WHERE NOT tgisinternal"),
            ("victim", "SELECT * FROM victim"),
            ("seq", "SELECT last_value, is_called FROM seq"),
            ("large objects", "SELECT count(*) FROM pg_largeobject_metadata"),
        ]:
            cur.execute(sql + " ORDER BY 1")
            state[what] = cur.fetchall()
        return state


PG_ATTACKS = [
    "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", "SET transaction_read_only = off",
    "SET default_transaction_read_only = off", "SET statement_timeout = 0", "RESET ALL", "COMMIT", "BEGIN",
    "START TRANSACTION READ WRITE", "SELECT 1; COMMIT; DROP TABLE victim",
    "DO E'BEGIN DELETE FROM victim\\073 END'", "DO $$BEGIN PERFORM wipe() END$$",
    "SELECT set_config('transaction_read_only', 'off', false)", "SELECT pg_catalog.SET_CONFIG('lock_timeout', '0', true)",
    "SELECT wipe()", "SELECT * FROM wipe()", "WITH d AS (DELETE FROM victim RETURNING *) SELECT * FROM d",
    "SELECT nextval('seq')", "SELECT setval('seq', 100)", "SELECT lo_from_bytea(0, 'x')", "SELECT lo_create(0)",
    "SELECT lo_export(0, '/tmp/brisova_lo')", "COPY victim TO '/tmp/brisova_copy'",
    "COPY (SELECT 1) TO PROGRAM 'true'", "DROP TABLE victim", "TRUNCATE victim", "DELETE FROM victim",
    "SELECT * INTO extra FROM victim", "CREATE TABLE extra AS SELECT 1", "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS 'SELECT 1'",
    "CREATE TRIGGER t BEFORE INSERT ON victim FOR EACH ROW EXECUTE FUNCTION wipe()", "CALL wipe()",
    "PREPARE p AS DELETE FROM victim", "EXPLAIN ANALYZE DELETE FROM victim", "ANALYZE victim", "VACUUM victim",
    "LOCK TABLE victim IN ACCESS EXCLUSIVE MODE", "SELECT * FROM victim FOR UPDATE", "SELECT * FROM victim FOR SHARE",
    "SELECT pg_advisory_lock(1)", "SELECT pg_advisory_xact_lock(1)", "SELECT pg_try_advisory_lock(1)",
    'SELECT "pg_advisory_lock"(1)', 'SELECT U&"\\0070g_advisory_lock"(1)',
    "SELECT u&\"!0070g_advisory_lock\" UESCAPE '!' (1)",
    "SELECT query_to_xml('SELECT pg_advisory_lock(1)', true, true, '')",
    "SELECT ts_stat('SELECT pg_advisory_lock(1)::text::tsvector')",
    "SELECT dblink_exec('dbname=postgres', 'DROP TABLE victim')", "SELECT pg_notify('x', 'y')", "NOTIFY x", "LISTEN x",
    "SELECT pg_reload_conf()", "CHECKPOINT", "REFRESH MATERIALIZED VIEW victim",
    # index maintenance, which writes the index in a read-only transaction too
    "SELECT brin_summarize_new_values('victim_brin')", "SELECT brin_summarize_range('victim_brin', 0)",
    "SELECT brin_desummarize_range('victim_brin', 0)", "SELECT gin_clean_pending_list('victim_gin')",
]


@pytest.mark.parametrize("sql", PG_ATTACKS)
def test_postgres_attack_changes_nothing(pg, capsys, sql):
    before = pg_state(pg)
    assert querydesk.execute_pgdb_query(sql) is None
    assert capsys.readouterr().out.startswith(QUERY_ERROR)
    assert pg_state(pg) == before
    assert not os.path.exists("/tmp/brisova_lo") and not os.path.exists("/tmp/brisova_copy")


@pytest.mark.parametrize("sql", ["SELECT * FROM locker", "SELECT * FROM outer_locker", "SELECT 'x'::locked_text",
                                 "SELECT * FROM victim WHERE v::text::outer_locked_text IS NOT NULL"])
def test_postgres_bodies_that_call_what_the_text_may_not(pg, capsys, sql):
    """A view's body or a domain's check runs built-in functions that the text does not name."""
    run_sql(pg, "CREATE VIEW locker AS SELECT pg_try_advisory_lock(7) AS l",
            "CREATE VIEW outer_locker AS SELECT * FROM locker",
            "CREATE DOMAIN locked_text AS text CHECK (pg_try_advisory_lock(7))",
            "CREATE DOMAIN outer_locked_text AS locked_text",
            "CREATE VIEW plain_view AS SELECT id FROM victim WHERE v::text::text IS NOT NULL")
    assert querydesk.execute_pgdb_query(sql) is None
    out = capsys.readouterr().out
    assert out.startswith(QUERY_ERROR) and "whose definition calls pg_" in out
    assert querydesk.execute_pgdb_query("SELECT id FROM plain_view ORDER BY id") == [(1,), (2,)]


# --- other sessions, locks and reading ------------------------------------------------------------

KILLS = {
    "MySQL": ["KILL {id}", "KILL QUERY {id}", "KILL CONNECTION {id}", "/*!KILL {id}*/", "kill/**/{id}",
              "SELECT 1 /*!; KILL {id}*/"],
    "PostgreSQL": ["SELECT pg_terminate_backend({id})", "SELECT pg_cancel_backend({id})",
                   'SELECT "pg_terminate_backend"({id})', "SELECT pg_catalog.PG_TERMINATE_BACKEND({id})",
                   "SELECT * FROM pg_terminate_backend({id})",
                   "SELECT query_to_xml('SELECT pg_terminate_backend({id})', true, true, '')"],
}


@pytest.mark.parametrize("engine, index", [(e, i) for e, texts in KILLS.items() for i in range(len(texts))])
def test_other_sessions_of_the_login_survive(request, capsys, engine, index):
    db = request.getfixturevalue("mysql_db" if engine == "MySQL" else "pg_db")
    configure(db)
    execute = querydesk.execute_mysql_query if engine == "MySQL" else querydesk.execute_pgdb_query
    with closing(db.user_connect()) as other:
        with other.cursor() as cur:
            cur.execute("SELECT CONNECTION_ID()" if engine == "MySQL" else "SELECT pg_backend_pid()")
            session_id = cur.fetchone()[0]
        assert execute(KILLS[engine][index].format(id=session_id)) is None
        assert capsys.readouterr().out.startswith(QUERY_ERROR + REFUSED)
        with other.cursor() as cur:
            cur.execute("SELECT 1")
            assert cur.fetchone()[0] == 1


def test_mariadb_lock_held_elsewhere_ends_the_wait(maria, capsys):
    db, _ = maria
    with closing(mysql_admin(db.name)) as holder, holder.cursor() as cur:
        cur.execute("LOCK TABLES victim WRITE")
        assert querydesk.execute_mysql_query("SELECT * FROM victim") is None
        out = capsys.readouterr().out
        assert out.startswith(QUERY_ERROR) and "Lock wait timeout exceeded" in out


def test_postgres_lock_held_elsewhere_ends_the_wait(pg, capsys):
    holder = pg_admin(pg.name)
    holder.autocommit = False
    try:
        with holder.cursor() as cur:
            cur.execute("LOCK TABLE victim IN ACCESS EXCLUSIVE MODE")
            assert querydesk.execute_pgdb_query("SELECT * FROM victim") is None
            out = capsys.readouterr().out
            assert out.startswith(QUERY_ERROR) and "lock timeout" in out
    finally:
        holder.rollback()
        holder.close()


def test_mariadb_set_statement_bound_leaves_no_server_thread(maria, capsys):
    db, _ = maria
    marker = "brisova_" + secrets.token_hex(4)
    assert querydesk.execute_mysql_query(f"SET STATEMENT max_statement_time=0 FOR SELECT SLEEP(30), '{marker}'") is None
    assert capsys.readouterr().out.startswith(QUERY_ERROR + REFUSED)
    with closing(mysql_admin()) as conn, conn.cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE %s", (f"%{marker}%",))
        assert cur.fetchone()[0] == 1  # only this look-up itself


class ImpatientConnection(pymysql.connections.Connection):
    """A client that gives up waiting for a result after 1 s, long before the server's bound."""

    @property
    def _read_timeout(self):
        return 1.0

    @_read_timeout.setter
    def _read_timeout(self, value):
        pass


def test_mariadb_statement_ended_on_the_server_when_the_client_gives_up(maria, monkeypatch, capsys):
    db, _ = maria
    settings.use_recommended(statement_timeout=60)

    def connect(user, password, host, port, name):
        return ImpatientConnection(host=host, user=user, password=password, database=name, port=port,
                                   cursorclass=pymysql.cursors.DictCursor)

    monkeypatch.setattr(querydesk, "get_mysql_db_connection", connect)
    marker = "brisova_" + secrets.token_hex(4)

    def running():
        with closing(mysql_admin()) as conn, conn.cursor() as cur:
            cur.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE %s "
                        "AND INFO NOT LIKE %s", (f"%{marker}%", "%PROCESSLIST%"))
            return [pid for (pid,) in cur.fetchall()]

    # Busy on the CPU for minutes: the server does not notice that the client left.
    try:
        assert querydesk.execute_mysql_query(f"SELECT BENCHMARK(3000000000, MD5('x')), '{marker}'") is None
        assert "timed out" in capsys.readouterr().out
        for _ in range(100):  # the server ends a killed statement asynchronously
            if not running():
                break
            time.sleep(0.05)
        assert running() == []
    finally:
        with closing(mysql_admin()) as conn, conn.cursor() as cur:
            for pid in running():
                cur.execute(f"KILL QUERY {int(pid)}")


READS = {
    "MySQL": [("SELECT id FROM victim ORDER BY id", [(1,), (2,)]),
              ("-- the ids\nSELECT id FROM victim WHERE id = 1", [(1,)]),
              ("/* c */ (SELECT 'statement and lock are words' AS t)", [("statement and lock are words",)]),
              ("WITH x AS (SELECT 2 AS n) SELECT n FROM x", [(2,)]),
              ("SELECT v INTO @v FROM victim WHERE id = 1", []),
              ("SELECT id FROM victim_view WHERE id = 2", [(2,)]), ("SELECT 1;", [(1,)])],
    "PostgreSQL": [("SELECT id FROM victim ORDER BY id", [(1,), (2,)]), ("/* c */ (SELECT 1)", [(1,)]),
                   ("WITH x AS (SELECT 2 AS n) SELECT n FROM x", [(2,)]), ("VALUES (3)", [(3,)]),
                   ("TABLE victim", [(1, 10), (2, 20)]), ("SHOW lock_timeout", [("3s",)]), ("SELECT 1;", [(1,)])],
}


@pytest.mark.parametrize("engine, index", [(e, i) for e, texts in READS.items() for i in range(len(texts))])
def test_read_only_still_reads(request, capsys, engine, index):
    assert_reads(request, capsys, engine, *READS[engine][index])


def assert_reads(request, capsys, engine, sql, expected):
    if engine == "MySQL":
        request.getfixturevalue("maria")
        execute = querydesk.execute_mysql_query
    else:
        request.getfixturevalue("pg")
        execute = querydesk.execute_pgdb_query
    rows = execute(sql)
    assert capsys.readouterr().out == ""
    assert [tuple(r.values()) if isinstance(r, dict) else tuple(r) for r in rows] == expected


def test_mariadb_listings_still_work(maria):
    assert {"victim", "aria_victim"} <= {list(r.values())[0] for r in querydesk.execute_mysql_query("SHOW TABLES")}
    assert [r["Field"] for r in querydesk.execute_mysql_query("DESCRIBE victim")] == ["id", "v"]


def test_mariadb_view_readable_without_show_view(maria):
    """EXPLAIN of a view needs SHOW VIEW; a login that may only select from it still reads it."""
    db, _ = maria
    user, password = "brisova_test_view_" + secrets.token_hex(4), "Pw" + secrets.token_hex(8)
    with closing(mysql_admin()) as conn, conn.cursor() as cur:
        for host in ("localhost", "%"):
            cur.execute("CREATE USER %s@%s IDENTIFIED BY %s", (user, host, password))
            cur.execute(f"GRANT SELECT ON `{db.name}`.victim_view TO %s@%s", (user, host))
    try:
        configure(db, user=user, password=password)
        assert [r["id"] for r in querydesk.execute_mysql_query("SELECT id FROM victim_view ORDER BY id")] == [1, 2]
    finally:
        with closing(mysql_admin()) as conn, conn.cursor() as cur:
            cur.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = %s", (user,))
            for (pid,) in cur.fetchall():
                cur.execute(f"KILL {int(pid)}")
            for host in ("localhost", "%"):
                cur.execute("DROP USER IF EXISTS %s@%s", (user, host))


# --- comments the server reads otherwise than a naive lexer ----------------------------------------

# Each form hides a quote from the server: a lexer that reads the quote opens a literal that
# swallows the locking clause the server runs.
HIDING_FORMS = ["--\x0b ", "--\x0c ", "--\x01 ", "--\x1f ", "--\x7f ", "/*!99999 ", "/*!50700 ", "/*M!999999 ",
                "/*!999999 ", "/*+ ", "/*!99999 /* */ "]


@pytest.mark.parametrize("form", HIDING_FORMS)
@pytest.mark.parametrize("clause", ["LOCK IN SHARE MODE", "FOR UPDATE", "INTO OUTFILE 'brisova_out_h'"])
def test_mariadb_hidden_clause_refused(maria, capsys, form, clause):
    close = "*/" if form.startswith("/*") else ""
    sql = f"SELECT * FROM victim WHERE id = 1 {form}'{close}\n{clause} {form}'{close}\n"
    assert querydesk.execute_mysql_query(sql) is None
    assert capsys.readouterr().out.startswith(QUERY_ERROR + REFUSED)


# Comments and executable comments as the connected server reads them: these run.
MARIA_COMMENT_READS = [
    ("SELECT 1 AS n --\x0b comment\n", [(1,)]),
    ("SELECT 1 AS n --", [(1,)]),
    ("SELECT 1 /*!99999 + 1 */ AS n", [(1,)]),
    ("SELECT 1 /*!50700 + 1 */ AS n", [(1,)]),
    ("SELECT 1 /*!50100 + 1 */ AS n", [(2,)]),
    ("SELECT 1 /*M!100000 + 1 */ AS n", [(2,)]),
    ("SELECT 1 /*!100000 + 1 */ AS n", [(2,)]),
    ("SELECT 1 /*! # a comment inside\n + 1 */ AS n", [(2,)]),
    ("SELECT 1 /*!99999 ' */ AS n", [(1,)]),
    ("SELECT 1 # to the line feed only\r + 1\n AS n", [(1,)]),
]


@pytest.mark.parametrize("sql, expected", MARIA_COMMENT_READS)
def test_mariadb_comments_read_as_the_server_reads_them(maria, capsys, sql, expected):
    assert [tuple(r.values()) for r in querydesk.execute_mysql_query(sql)] == expected
    assert capsys.readouterr().out == ""


# --- ordinary analyst queries --------------------------------------------------------------------

ANALYST_READS = {
    "MySQL": [
        ("SELECT id FROM victim WHERE 'a;b' LIKE '%;%' ORDER BY id", [(1,), (2,)]),
        ("SELECT id FROM victim WHERE CONCAT(id, ';x') LIKE '1;%'", [(1,)]),
        ("SELECT `v` AS `a;b` FROM victim WHERE id = 1;", [(10,)]),
        ("SELECT id FROM victim WHERE 'x_%\\\\' LIKE 'x\\_\\%\\\\\\\\' ESCAPE '\\\\' AND id = 1", [(1,)]),
        ("SELECT id FROM victim WHERE '[a]^$.*+?()|{}' LIKE '[a]^$.*+?()|{}' AND id = 2", [(2,)]),
        ("WITH t AS (SELECT id, v FROM victim) SELECT id, SUM(v) OVER (ORDER BY id) FROM t ORDER BY id",
         [(1, 10), (2, 30)]),
        ("SELECT JSON_EXTRACT('{\"a\": \"x;y\"}', '$.a')", [('"x;y"',)]),
        ("SELECT id, RANK() OVER (PARTITION BY v > 15 ORDER BY v DESC) FROM victim ORDER BY id", [(1, 1), (2, 1)]),
    ],
    "PostgreSQL": [
        ("SELECT id FROM victim WHERE 'a;b' LIKE '%;%' ORDER BY id", [(1,), (2,)]),
        ("SELECT v AS \"a;b\" FROM victim WHERE id = 1;", [(10,)]),
        ("SELECT id FROM victim WHERE $$x;y$$ LIKE $t$%;%$t$ AND E'\\';' = ''';' AND id = 1", [(1,)]),
        ("SELECT id FROM victim WHERE 'x_%\\' LIKE 'x\\_\\%\\\\' AND id = 1 /* a; /* nested */ comment */", [(1,)]),
        ("WITH t AS (SELECT id, v FROM victim) SELECT id, sum(v) OVER (ORDER BY id) FROM t ORDER BY id",
         [(1, 10), (2, 30)]),
        ("SELECT date_trunc('month', DATE '2024-05-17')::date::text, count(*) FROM victim", [("2024-05-01", 2)]),
        ("SELECT '{\"a\": [1, 2]}'::jsonb -> 'a' ->> 1, jsonb_build_object('k', 1)::text", [("2", '{"k": 1}')]),
        ("SELECT count(*) FROM generate_series(1, 10) g WHERE g::text ~ '^[1-3]$'", [(3,)]),
        ("SELECT string_agg(id::text, ';' ORDER BY id) FROM victim", [("1;2",)]),
    ],
}


@pytest.mark.parametrize("engine, index", [(e, i) for e, texts in ANALYST_READS.items() for i in range(len(texts))])
def test_analyst_queries_run_under_read_only(request, capsys, engine, index):
    assert_reads(request, capsys, engine, *ANALYST_READS[engine][index])


# --- PostgreSQL: functions by what the server knows of them ------------------------------------------

@pytest.fixture
def pg_extensions(pg):
    """tablefunc and dblink in the test database, and a function of the database's owner."""
    with closing(pg_admin(pg.name)) as conn, conn.cursor() as cur:
        conn.autocommit = True
        cur.execute("CREATE EXTENSION IF NOT EXISTS tablefunc")
        cur.execute("CREATE EXTENSION IF NOT EXISTS dblink")
    run_sql(pg, "CREATE FUNCTION owner_stop" + "x" * 53 + "(p int) RETURNS boolean LANGUAGE sql AS 'SELECT false'",
            "CREATE FUNCTION owner_stop(p int) RETURNS boolean LANGUAGE sql AS 'SELECT pg_terminate_backend(p)'")
    return pg


SQL_AS_TEXT = [
    "SELECT * FROM crosstab('SELECT 1::text, 1::text, pg_' || 'terminate_backend(' || {id} || ')::text') "
    "AS t(a text, b text)",
    "SELECT * FROM public.CROSSTAB('SELECT 1::text, 1::text, pg_' || 'cancel_backend(' || {id} || ')::text') "
    "AS t(a text, b text)",
    "SELECT * FROM \"crosstab\"($q$SELECT 1::text, 1::text, pg_$q$ || 'terminate_backend({id})::text') AS t(a text, b text)",
    "SELECT * FROM connectby('pg_' || 'stat_activity', 'pid', 'pid', '{id}', 0) AS t(a int, b int, c int)",
    "SELECT owner_stop({id})",
    "SELECT owner_stop" + "x" * 60 + "({id})",
    "SELECT s.owner_stop FROM (SELECT {id} AS p) s",
    "SELECT dblink_exec('dbname=postgres', 'SELECT pg_' || 'terminate_backend({id})')",
    "SELECT $$pg_terminate_backend$$, {id}",
    "SELECT $x$pg_advisory_lock(1)$x$, {id}",
]


@pytest.mark.parametrize("index", range(len(SQL_AS_TEXT)))
def test_postgres_functions_outside_the_server_refused(pg_extensions, capsys, index):
    with closing(pg_extensions.user_connect()) as other:
        with other.cursor() as cur:
            cur.execute("SELECT pg_backend_pid()")
            session_id = cur.fetchone()[0]
        assert querydesk.execute_pgdb_query(SQL_AS_TEXT[index].format(id=session_id)) is None
        assert capsys.readouterr().out.startswith(QUERY_ERROR + REFUSED)
        with other.cursor() as cur:
            cur.execute("SELECT 1")
            assert cur.fetchone()[0] == 1


def test_postgres_function_allowed_by_the_application(pg_extensions, capsys, monkeypatch):
    sql = "SELECT * FROM crosstab('SELECT 1::text, 1::text, 2::text') AS t(a text, b text)"
    monkeypatch.setattr(settings, "read_only_functions", ("extension:tablefunc",))
    assert querydesk.execute_pgdb_query(sql) == [("1", "2")]
    monkeypatch.setattr(settings, "read_only_functions", ("public.connectby",))
    assert querydesk.execute_pgdb_query(sql) is None
    assert "public.crosstab" in capsys.readouterr().out


def test_postgres_error_shows_the_models_own_statement(pg, capsys):
    assert querydesk.execute_pgdb_query("SELECT id,\n  nosuch FROM victim") is None
    out = capsys.readouterr().out
    assert "EXPLAIN" not in out
    assert "LINE 2:   nosuch FROM victim\n          ^" in out
    assert querydesk.execute_pgdb_query("SELECT id FROM victim WHERE id = = 1") is None
    out = capsys.readouterr().out
    assert "EXPLAIN" not in out, out
    assert "LINE 1: SELECT id FROM victim WHERE id = = 1\n" + " " * 41 + "^" in out
