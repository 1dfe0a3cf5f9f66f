"""settings.max_estimated_rows: statements the server estimates above the bound are refused before
they run, on MariaDB and PostgreSQL, with read-only sessions on (the same EXPLAIN) and off (the
gate's own EXPLAIN), on two 10,000-row tables with real statistics."""

import pytest

import brisova_ai_sdk.querydesk as querydesk
from brisova_ai_sdk import settings

from .helpers import configure, fetch, run_sql

QUERY_ERROR = "An error occurred while executing the query: "
REFUSED = "the statement was refused before it ran: the server estimates that it handles "
BOUND = 100_000
ADVICE = "above settings.max_estimated_rows = 100000: add a WHERE, a LIMIT or an aggregate"


@pytest.fixture(autouse=True)
def reset_settings():
    yield
    settings.reset()


def make_tables(db):
    if db.engine == "MySQL":
        run_sql(db, "CREATE TABLE a (id int PRIMARY KEY, v int)", "CREATE TABLE b (id int PRIMARY KEY, v int)",
                "CREATE TABLE log (n bigint)",
                "INSERT INTO a SELECT seq, seq % 100 FROM seq_1_to_10000", "INSERT INTO b SELECT * FROM a",
                "ANALYZE TABLE a, b")
    else:
        run_sql(db, "CREATE TABLE a (id int PRIMARY KEY, v int)", "CREATE TABLE b (id int PRIMARY KEY, v int)",
                "CREATE TABLE log (n bigint)",
                "INSERT INTO a SELECT n, n % 100 FROM generate_series(1, 10000) n", "INSERT INTO b SELECT * FROM a",
                "ANALYZE a", "ANALYZE b")
    configure(db)
    return db


@pytest.fixture(params=["MySQL", "PostgreSQL"])
def tables(request):
    db = request.getfixturevalue("mysql_db" if request.param == "MySQL" else "pg_db")
    return make_tables(db)


def execute(db, sql):
    run = querydesk.execute_mysql_query if db.engine == "MySQL" else querydesk.execute_pgdb_query
    return run(sql)


def refusal(capsys):
    out = capsys.readouterr().out
    assert out.startswith(QUERY_ERROR + REFUSED), out
    return out


CROSS = "SELECT * FROM a CROSS JOIN b"

# Texts the gate must refuse, whatever the spelling: the join of 10^8 rows hides behind an
# aggregate, a LIMIT that stops nothing, a comment, a subquery run per row or an OFFSET.
REFUSED_TEXTS = [
    CROSS,
    "SELECT count(*) FROM a CROSS JOIN b",
    "SELECT count(*) FROM a CROSS JOIN b LIMIT 1",
    "SELECT * FROM a CROSS JOIN b ORDER BY a.v + b.v LIMIT 10",
    "SELECT * FROM a CROSS JOIN b -- LIMIT 10",
    "SELECT * FROM a CROSS JOIN b /* LIMIT 10 */",
    "SELECT * FROM a CROSS JOIN b LIMIT 10 OFFSET 99999990",
    "WITH j AS (SELECT a.id FROM a, b) SELECT * FROM j",
    "SELECT (SELECT count(*) FROM b WHERE b.v < a.v) FROM a",
    "SELECT * FROM (SELECT a.v, b.id FROM a JOIN b ON a.v <> b.v) s",
]
POSTGRES_REFUSED = [
    "SELECT * FROM a CROSS JOIN b OFFSET 99999990 LIMIT 10",
    "SELECT * FROM a CROSS JOIN b FETCH FIRST 10 ROWS ONLY OFFSET 99999990 ROWS",
    "WITH j AS MATERIALIZED (SELECT a.id FROM a, b) SELECT count(*) FROM j",
]
MARIADB_REFUSED = ["SELECT * FROM a CROSS JOIN b /*!99999 LIMIT 10 */", "SELECT * FROM a CROSS JOIN b LIMIT 99999990, 10",
                   "SELECT SQL_CALC_FOUND_ROWS * FROM a CROSS JOIN b LIMIT 10"]


@pytest.mark.parametrize("read_only", [True, False])
def test_estimates_above_the_bound_are_refused_with_what_to_do(tables, capsys, read_only):
    settings.read_only = read_only
    settings.max_estimated_rows = BOUND
    texts = REFUSED_TEXTS + (MARIADB_REFUSED if tables.engine == "MySQL" else POSTGRES_REFUSED)
    for sql in texts:
        assert execute(tables, sql) is None, sql
        out = refusal(capsys)
        assert ADVICE in out, (sql, out)
    # The estimate is the server's: the join's 10^8 rows, named.
    execute(tables, CROSS)
    out = refusal(capsys)
    assert "handles 100000000 rows" in out, out


@pytest.mark.parametrize("read_only", [True, False])
def test_selective_limited_and_small_statements_run(tables, capsys, read_only):
    settings.read_only = read_only
    settings.max_estimated_rows = BOUND
    assert len(execute(tables, "SELECT * FROM a CROSS JOIN b WHERE a.id = 5")) == 10000
    assert len(execute(tables, "SELECT * FROM a CROSS JOIN b LIMIT 10")) == 10
    assert len(execute(tables, "SELECT * FROM a CROSS JOIN b LIMIT 10 OFFSET 20")) == 10
    assert len(execute(tables, "SELECT v, count(*) FROM a GROUP BY v")) == 100
    assert len(execute(tables, "SELECT * FROM a JOIN b ON b.id = a.id WHERE a.v = 3")) == 100
    assert len(execute(tables, "WITH j AS (SELECT a.id FROM a, b) SELECT * FROM j LIMIT 5")) == 5
    assert len(execute(tables, "SELECT 1")) == 1
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("read_only", [True, False])
def test_recursive_queries_are_refused(tables, capsys, read_only):
    """The server's rows of a recursive query are a guess: 10^8 steps plan as a few rows."""
    settings.read_only = read_only
    settings.max_estimated_rows = BOUND
    sql = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 100000000) SELECT count(*) FROM r"
    assert execute(tables, sql) is None
    assert "the server cannot estimate how many rows a recursive query" in capsys.readouterr().out


def test_the_bound_is_the_servers_estimate(tables, capsys):
    """A bound just below a full scan of one table refuses it; at the estimate it runs."""
    settings.read_only = True
    settings.max_estimated_rows = 5000
    assert execute(tables, "SELECT * FROM a") is None
    refusal(capsys)
    settings.max_estimated_rows = 20000
    assert len(execute(tables, "SELECT * FROM a")) == 10000


@pytest.mark.parametrize("sql", [
    "SELECT 1; SELECT * FROM a CROSS JOIN b",
    "SELECT * FROM a LIMIT 1; DELETE FROM a",
])
@pytest.mark.parametrize("read_only", [True, False])
def test_a_second_statement_is_refused(tables, capsys, sql, read_only):
    settings.read_only = read_only
    settings.max_estimated_rows = BOUND
    assert execute(tables, sql) is None
    out = capsys.readouterr().out
    assert out.startswith(QUERY_ERROR) and "one statement" in out, out
    assert fetch(tables, "SELECT count(*) FROM a") == [(10000,)]


def test_without_read_only_the_gate_explains_writes_and_refuses_what_it_cannot(tables, capsys):
    settings.max_estimated_rows = BOUND
    assert execute(tables, "INSERT INTO log SELECT a.id FROM a CROSS JOIN b") is None
    refusal(capsys)
    assert fetch(tables, "SELECT count(*) FROM log") == [(0,)]
    execute(tables, "INSERT INTO log SELECT id FROM a WHERE id <= 3")
    assert fetch(tables, "SELECT count(*) FROM log") == [(3,)]
    assert execute(tables, "CREATE TABLE made (x int)") is None
    out = capsys.readouterr().out
    assert "the server cannot estimate this kind of statement" in out, out
    assert fetch(tables, "SELECT count(*) FROM log") == [(3,)]
    # An error of the statement itself is the server's, as without the gate.
    assert execute(tables, "SELECT * FROM missing_table") is None
    assert "missing_table" in capsys.readouterr().out


def test_postgres_errors_keep_the_models_line_numbers(pg_db, capsys):
    make_tables(pg_db)
    settings.max_estimated_rows = BOUND
    for read_only in (True, False):
        settings.read_only = read_only
        assert execute(pg_db, "SELECT id\nFROM a\nWHERE nope = 1") is None
        assert "LINE 3: WHERE nope = 1" in capsys.readouterr().out


def test_gate_off_is_unchanged(tables, capsys):
    assert len(execute(tables, "SELECT * FROM a CROSS JOIN b WHERE a.id < 3")) == 20000
    settings.read_only = True
    assert len(execute(tables, "SELECT * FROM a CROSS JOIN b WHERE a.id < 3")) == 20000
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("value", [-1, "many", 1.5])
def test_a_bad_bound_refuses_every_statement(pg_db, capsys, value):
    make_tables(pg_db)
    settings.read_only = True
    settings.max_estimated_rows = value
    assert execute(pg_db, "SELECT 1") is None
    assert "settings.max_estimated_rows must be None or a whole number" in capsys.readouterr().out


@pytest.mark.parametrize("read_only", [True, False])
def test_sql_server_says_the_gate_is_unsupported(mssql_db, capsys, read_only):
    querydesk.set_database_config(mssql_db.name, mssql_db.user, mssql_db.password, mssql_db.host, mssql_db.port)
    settings.read_only = read_only
    settings.max_estimated_rows = BOUND
    assert querydesk.execute_mssql_query("SELECT 1 AS one") is None
    assert "settings.max_estimated_rows is not supported on SQL Server" in capsys.readouterr().out
    settings.max_estimated_rows = None
    assert querydesk.execute_mssql_query("SELECT 1 AS one")[0].one == 1
