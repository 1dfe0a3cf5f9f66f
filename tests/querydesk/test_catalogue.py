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
    # keys, NOT NULL columns, comments; SQL Server one more for keys, PostgreSQL its reserved words
    assert under_tool - alone == (3 if engine == "MySQL" else 4)
