"""The schema functions with `schema_catalogue` on: the same mapping as the per-table listing,
read in a number of statements that does not grow with the tables, on MariaDB, PostgreSQL and
the SQL Server stand-in."""

import pytest

import brisova_ai_sdk.querydesk as querydesk
from brisova_ai_sdk import settings

from .helpers import configure, run_sql

FUNCTIONS = {"MySQL": ("get_mysql_database_schema", "get_mysql_db_connection"),
             "PostgreSQL": ("get_pgdb_schema", "get_pgdb_connection"),
             "MsSQL": ("get_mssql_db_schema", "get_mssql_db_connection")}


class CountingCursor:
    """A cursor that records the statements it runs."""

    def __init__(self, cursor, log):
        self._cursor, self._log = cursor, log

    def __enter__(self):
        self._cursor.__enter__()
        return self

    def __exit__(self, *exc):
        return self._cursor.__exit__(*exc)

    def execute(self, statement, *args):
        self._log.append(statement)
        return self._cursor.execute(statement, *args)

    def __getattr__(self, name):
        return getattr(self._cursor, name)


class CountingConnection:
    def __init__(self, connection, log):
        self._connection, self._log = connection, log

    def cursor(self, *args, **kwargs):
        return CountingCursor(self._connection.cursor(*args, **kwargs), self._log)

    def __getattr__(self, name):
        return getattr(self._connection, name)


@pytest.fixture(params=["MySQL", "PostgreSQL", "MsSQL"])
def engine_db(request, monkeypatch):
    """(engine, a function that creates tables, the schema function, the statements it ran)."""
    engine = request.param
    db = request.getfixturevalue({"MySQL": "mysql_conf", "PostgreSQL": "pg_conf", "MsSQL": "mssql_db"}[engine])
    if engine == "MsSQL":
        querydesk.set_database_config(db.name, db.user, db.password, db.host, db.port)
        make = lambda *statements: db.run_sql(";\n".join(statements) + ";")  # noqa: E731
    else:
        configure(db)
        make = lambda *statements: run_sql(db, *statements)  # noqa: E731
    function, connect_name = FUNCTIONS[engine]
    log = []
    connect = getattr(querydesk, connect_name)
    monkeypatch.setattr(querydesk, connect_name, lambda *a: CountingConnection(connect(*a), log))
    return engine, make, getattr(querydesk, function), log


def test_same_mapping_in_a_fixed_number_of_statements(engine_db):
    engine, make, schema, log = engine_db
    text = "TEXT" if engine == "MsSQL" else "varchar(30)"
    make("CREATE TABLE `odd``name` (id integer)" if engine == "MySQL" else 'CREATE TABLE "Odd Name" (id integer)',
         "CREATE TABLE empty_one (id integer)",
         *["CREATE TABLE t%02d (id integer PRIMARY KEY, label %s, amount decimal(8,2), day date)" % (i, text)
           for i in range(5)],
         "CREATE VIEW v AS SELECT id, label FROM t00")
    counts = {}
    for more in (0, 30):
        make(*["CREATE TABLE m%d_%02d (a integer, b %s)" % (more, i, text) for i in range(more)])
        results = {}
        for on in (False, True):
            settings.schema_catalogue = on
            del log[:]
            results[on] = schema()
            counts[on, more] = len(log)
        assert list(results[True].items()) == list(results[False].items())
        assert len(results[True]) == (8 if engine != "MsSQL" else 7) + more  # the stand-in lists no views
    assert counts[True, 0] == counts[True, 30] == 2
    assert counts[False, 30] == counts[False, 0] + 30


def test_keys_and_comments_add_a_fixed_number_of_statements_for_a_tool(engine_db):
    engine, make, schema, log = engine_db
    settings.use_recommended()  # session statements (read-only, time bounds) are counted too
    counts = []
    for more in (0, 12):
        make(*["CREATE TABLE k%d_%02d (id integer PRIMARY KEY)" % (more, i) for i in range(more)])
        del log[:]
        schema()
        alone = len(log)
        settings._tool_call.outcome = notes = {}  # as while an agent's schema tool runs
        try:
            del log[:]
            schema()
        finally:
            settings._tool_call.outcome = None
        counts.append((alone, len(log)))
        assert "comments" in notes and isinstance(notes["keys"], dict)
    assert counts[0] == counts[1]
    alone, under_tool = counts[0]
    # Keys and comments (MariaDB/MySQL: of the tables; the columns' come with the columns, as do
    # the NOT NULL columns); PostgreSQL its reserved words; SQL Server two key listings and NOT NULL.
    assert under_tool - alone == {"MySQL": 2, "PostgreSQL": 3, "MsSQL": 4}[engine]


# Columns whose catalogue type or NOT NULL the one statement must read as information_schema does.
PG_TYPES = [
    "CREATE TYPE mood AS ENUM ('calm', 'busy')",
    "CREATE TYPE pair AS (a integer, b text)",
    "CREATE DOMAIN positive AS integer NOT NULL CHECK (VALUE > 0)",
    "CREATE DOMAIN tags AS text[]",
    "CREATE DOMAIN small_positive AS positive CHECK (VALUE < 100)",
    "CREATE DOMAIN feeling AS mood",
    "CREATE TABLE kinds (id integer GENERATED ALWAYS AS IDENTITY, s serial, gone integer, n numeric(8, 2) NOT NULL, "
    "v varchar(9), c char(3), ts timestamptz, iv interval day, b bit(4), arr integer[], arr2 text[][], "
    "m mood NOT NULL, ma mood[], p pair, d positive, dt tags, dd small_positive, df feeling, j jsonb, x xml, "
    "g integer GENERATED ALWAYS AS (s * 2) STORED, r int4range, \"Odd Name\" oid, u uuid, bx box)",
    "ALTER TABLE kinds DROP COLUMN gone",
    "CREATE TABLE parted (k integer NOT NULL, w text) PARTITION BY RANGE (k)",
    "CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (10)",
    "CREATE VIEW kinds_view AS SELECT id, m, d FROM kinds",
    "CREATE MATERIALIZED VIEW kinds_mat AS SELECT id FROM kinds",
    "CREATE TABLE secret (a integer NOT NULL, b integer NOT NULL, c integer)",
    "CREATE TABLE triggers_only (t integer NOT NULL)",
]


@pytest.fixture
def other_login(pg_conf):
    """A second login that may read kinds, parted and the view, column a of secret and nothing
    of triggers_only but its triggers, set as the module's settings."""
    import secrets
    from contextlib import closing

    from dbservers import PG_TESTERS, pg_admin
    user, password = "brisova_test_cols_" + secrets.token_hex(4), "Pw-" + secrets.token_hex(8)
    with closing(pg_admin()) as conn, conn.cursor() as cur:
        cur.execute(f'CREATE ROLE "{user}" LOGIN PASSWORD %s IN ROLE {PG_TESTERS}', (password,))
        cur.execute(f'GRANT CONNECT ON DATABASE "{pg_conf.name}" TO "{user}"')
    run_sql(pg_conf, *PG_TYPES, f'GRANT USAGE ON SCHEMA public TO "{user}"',
            f'GRANT SELECT ON kinds, parted, parted_1, kinds_view TO "{user}"',
            f'GRANT SELECT (a) ON secret TO "{user}"', f'GRANT TRIGGER ON triggers_only TO "{user}"')
    yield user, password
    with closing(pg_admin(pg_conf.name)) as conn, conn.cursor() as cur:
        cur.execute(f'DROP OWNED BY "{user}"')  # its grants
    with closing(pg_admin()) as conn, conn.cursor() as cur:
        cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s", (user,))
        cur.execute(f'REVOKE CONNECT ON DATABASE "{pg_conf.name}" FROM "{user}"')
        cur.execute(f'DROP ROLE "{user}"')


def test_postgres_types_and_column_privileges_read_as_the_catalogue_views_say(pg_conf, other_login):
    def reads():
        specified = querydesk.get_pgdb_schema()
        settings.use_recommended()
        settings._tool_call.outcome = notes = {}
        try:
            noted = querydesk.get_pgdb_schema()
        finally:
            settings._tool_call.outcome = None
            settings.reset()
        assert list(noted.items()) == list(specified.items())
        not_null = {}
        for table, column in fetch_as(pg_conf.name, *login, "SELECT table_name, column_name FROM "
                                      "information_schema.columns WHERE table_schema = 'public' "
                                      "AND is_nullable = 'NO' ORDER BY table_name, ordinal_position"):
            not_null.setdefault(table, []).append(column)
        assert {t: k["not_null"] for t, k in notes["keys"].items() if k["not_null"]} == not_null
        return specified

    login = (pg_conf.user, pg_conf.password)
    owner = reads()
    assert "kinds_mat" not in owner and "gone" not in [c["name"] for c in owner["kinds"]]
    login = other_login
    configure(pg_conf, user=login[0], password=login[1])
    other = reads()
    assert [c["name"] for c in other["secret"]] == ["a"] and other["triggers_only"] == []


def fetch_as(database, user, password, statement):
    import psycopg2
    from contextlib import closing

    with closing(psycopg2.connect(host="127.0.0.1", port=5432, user=user, password=password,
                                  dbname=database)) as conn, conn.cursor() as cur:
        cur.execute(statement)
        return cur.fetchall()
