"""Rows read as a stream under the model-facing limits: the SQL tool reads only what the row cap and
the character budget can show, says "more than N" when it left rows unread, and ends the statement
instead of reading the rest (a row that fails later on the server is never reached)."""

import ast

import pytest

from brisova_ai_sdk import settings
from test_tool_result_texts import escaped, sql

# Rows 1 to 100,000; from row 1,001 on, producing a row is an error on the server.
FAILS_LATE = {
    "PostgreSQL": "SELECT i, CASE WHEN i > 1000 THEN 1 / (i - i) ELSE i END AS v FROM generate_series(1, 100000) AS i",
    "MySQL": ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
              "SELECT i, (SELECT 1 FROM DUAL WHERE i > 1000 UNION ALL SELECT 2 FROM DUAL WHERE i > 1000) AS v "
              "FROM n"),
}


@pytest.fixture(params=["MySQL", "PostgreSQL"])
def engine(request, querydesk):
    db = request.getfixturevalue("mysql_db" if request.param == "MySQL" else "pg_db")
    querydesk.set_database_config(db.name, db.user, db.password, db.host, db.port)
    return request.param


@pytest.mark.parametrize("compact", [True, False], ids=["compact", "plain"])
def test_row_cap_reads_no_further(agent_module, chat, vendor, wire, engine, compact):
    settings.use_recommended(model_max_rows=5, compact_rows=compact)
    (content,) = sql(agent_module, chat, wire, engine, FAILS_LATE[engine])
    note, rest = content.split("\n", 1)
    assert note.startswith("[Result cut: more than 5 rows, the first 5 shown (row limit).")
    if compact:
        assert rest.split("\n")[1:] == ["%d | %s" % (i, "NULL" if engine == "MySQL" else i) for i in range(1, 6)]
    else:
        rows = ast.literal_eval(rest)  # the driver's own form of the rows
        assert [r["i"] if engine == "MySQL" else r[0] for r in rows] == [1, 2, 3, 4, 5]


def test_character_budget_reads_no_further(agent_module, chat, vendor, wire, engine):
    settings.use_recommended(model_max_rows=None, model_max_chars=600)
    (content,) = sql(agent_module, chat, wire, engine, FAILS_LATE[engine])
    assert escaped(content) <= 600
    assert content.startswith("[Result cut: more than ") and "shown (character limit)" in content.split("\n")[0]


@pytest.mark.parametrize("rows, cap, ending", [
    (5, 5, "(5 rows)"),
    (1, 5, "(1 row)"),
    (0, 5, "(0 rows)"),
])
def test_a_result_read_to_its_end_keeps_its_count(agent_module, chat, vendor, wire, use_pg, rows, cap, ending):
    settings.use_recommended(model_max_rows=cap)
    (content,) = sql(agent_module, chat, wire, "PostgreSQL", "SELECT i FROM generate_series(1, %d) AS i" % rows)
    assert content.split("\n") == ["i"] + [str(i) for i in range(1, rows + 1)] + [ending]


def test_texts_a_cursor_cannot_run_still_run(agent_module, chat, vendor, wire, use_pg):
    settings.use_recommended(model_max_rows=5)
    (show, error) = sql(agent_module, chat, wire, "PostgreSQL", "SHOW standard_conforming_strings",
                        "SELECT nope FROM generate_series(1, 3)")
    assert show.split("\n") == ["standard_conforming_strings", "on", "(1 row)"]
    assert error.startswith('Error: column "nope" does not exist')


def test_without_the_limits_the_query_function_returns_every_row(querydesk, use_pg):
    rows = querydesk.execute_pgdb_query("SELECT i FROM generate_series(1, 3000) AS i")
    assert rows == [(i,) for i in range(1, 3001)]
