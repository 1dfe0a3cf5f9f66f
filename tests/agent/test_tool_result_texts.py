"""What the model reads from the SQL and code tools with the opt-in settings on: values that read
unambiguously (NULL, bytes, separators, escapes, JSON, duplicate names), one budget for rows,
headers, notes, errors and code output counted as the model receives it (JSON-escaped), and the
configured password masked in every form."""

import json
import secrets
import urllib.parse
from contextlib import closing

import pytest

from brisova_ai_sdk import settings
from dbservers import PG_TESTERS, pg_admin
from fixtures.openai_stub import reply_text, reply_tool_calls

SQL_TOOL = {"MySQL": "ExecuteSQLQuery", "PostgreSQL": "ExecutePostgresSQLQuery"}


def ask(agent_module, chat, wire, engine, *calls):
    for call in calls:
        chat.add(reply_tool_calls([call]))
    chat.add(reply_text("done"))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", engine, "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == "done"
    return [wire.last_tool_result(r) for r in chat.requests[1:]]


def sql(agent_module, chat, wire, engine, *texts):
    return ask(agent_module, chat, wire, engine, *[(SQL_TOOL[engine], {"sql_query": t}) for t in texts])


def escaped(text):
    """The length of `text` as the request to the model carries it."""
    return len(json.dumps(text, ensure_ascii=False)) - 2


@pytest.fixture(params=["MySQL", "PostgreSQL"])
def engine(request, querydesk):
    db = request.getfixturevalue("mysql_db" if request.param == "MySQL" else "pg_db")
    querydesk.set_database_config(db.name, db.user, db.password, db.host, db.port)
    return request.param


# --- values ---------------------------------------------------------------------------------------

# (PostgreSQL expression, MySQL expression, what the model reads)
VALUES = [
    ("NULL", "NULL", "NULL"),
    ("'NULL'", "'NULL'", '"NULL"'),
    ("'null'", "'null'", '"null"'),
    ("''", "''", '""'),
    ("'a | b'", "'a | b'", '"a | b"'),
    ("'a|b'", "'a|b'", '"a|b"'),
    ("E'two\\nlines'", "'two\\nlines'", '"two\\nlines"'),
    ("'back\\n'", "'back\\\\n'", "back\\n"),
    ("'say \"hi\"'", "'say \"hi\"'", 'say "hi"'),
    ("'\"quoted'", "'\"quoted'", '"\\"quoted"'),
    ("' pad '", "' pad '", '" pad "'),
    ("'tab\tin'", "'tab\tin'", '"tab\\tin"'),
    ("'\\x00ff'::bytea", "x'00ff'", "0x00ff"),
    ("true", None, "true"),
    ("'true'", "'true'", '"true"'),
    ("'{\"a\": null, \"b\": true}'::jsonb", None, '{"a":null,"b":true}'),
    ("'{\"a\": \"x | y\"}'::jsonb", None, '"{\\"a\\":\\"x | y\\"}"'),
    ("ARRAY[1, 2]", None, "[1,2]"),
    ("ARRAY['a', NULL]", None, '["a",null]'),
    ("12.50::numeric", "12.50", "12.50"),
]


VALUE_CASES = [(engine, expr, expected) for pg_expr, mysql_expr, expected in VALUES
               for engine, expr in (("PostgreSQL", pg_expr), ("MySQL", mysql_expr)) if expr is not None]


@pytest.mark.parametrize("engine_name, expr, expected", VALUE_CASES,
                         ids=["%s:%s" % (e, x) for e, _, x in VALUE_CASES])
def test_values_read_unambiguously(agent_module, chat, vendor, wire, request, querydesk, engine_name, expr, expected):
    db = request.getfixturevalue("mysql_db" if engine_name == "MySQL" else "pg_db")
    querydesk.set_database_config(db.name, db.user, db.password, db.host, db.port)
    settings.compact_rows = True
    (content,) = sql(agent_module, chat, wire, engine_name, f"SELECT {expr} AS v")
    assert content.split("\n") == ["v", expected, "(1 row)"]


def test_names_with_separators_and_duplicate_names(agent_module, chat, vendor, wire, engine):
    settings.compact_rows = True
    quote = '"' if engine == "PostgreSQL" else "`"
    (content, duplicates) = sql(agent_module, chat, wire, engine, f"SELECT 1 AS {quote}a | b{quote}, 2 AS c",
                                "SELECT 1 AS a, 2 AS a, 3 AS a")
    assert content.split("\n") == ['"a | b" | c', "1 | 2", "(1 row)"]
    assert duplicates.split("\n") == ["a | a | a", "1 | 2 | 3", "(1 row)"]


def test_bytea_row_does_not_end_the_run(agent_module, chat, vendor, wire, use_pg):
    settings.use_recommended()
    (content,) = sql(agent_module, chat, wire, "PostgreSQL", "SELECT '\\xdeadbeef'::bytea AS b, 'x' AS t")
    assert content.split("\n") == ["b | t", "0xdeadbeef | x", "(1 row)"]


# --- one budget ----------------------------------------------------------------------------------

BUDGET = 2000


@pytest.mark.parametrize("text", [
    "SELECT repeat('A', 200000)::int",
    "SELECT string_agg(repeat('B', 100), ',')::int FROM generate_series(1, 2000)",
    "SELECT nope_{}".format("n" * 5000),
], ids=["quoted-value", "whole-table", "long-name"])
def test_error_texts_within_budget(agent_module, chat, vendor, wire, use_pg, text):
    settings.use_recommended(model_max_chars=BUDGET)
    (content,) = sql(agent_module, chat, wire, "PostgreSQL", text)
    assert content.startswith("Error: ")
    assert escaped(content) <= BUDGET
    assert all(len(line) <= len("Error: ") + 300 + len("...[+0000000 chars]") for line in content.split("\n"))


@pytest.mark.parametrize("columns", [1600, 20])
def test_wide_header_within_budget_cut_between_names(agent_module, chat, vendor, wire, engine, columns):
    settings.use_recommended(model_max_chars=BUDGET)
    names = ["column_with_a_long_name_%04d" % i for i in range(columns)]
    count = columns if engine == "PostgreSQL" else min(columns, 1000)
    select = "SELECT " + ", ".join("%d AS %s" % (i, n) for i, n in enumerate(names[:count]))
    (content,) = sql(agent_module, chat, wire, engine, select)
    assert escaped(content) <= BUDGET
    lines = content.split("\n")
    if count > 40:
        assert lines[0].startswith("[Result cut: 1 rows in total, the first 1 shown (character limit), with the first ")
        header, row = lines[1].split(" | "), lines[2].split(" | ")
        assert header == names[:len(header)] and len(header) < count
        assert row == [str(i) for i in range(len(header))]
    else:
        assert lines[0].split(" | ") == names[:count] and lines[-1] == "(1 row)"


def test_escapes_count_toward_the_budget(agent_module, chat, vendor, wire, engine):
    settings.use_recommended(model_max_chars=BUDGET, model_max_value_chars=None)
    if engine == "PostgreSQL":
        text = "SELECT repeat(chr(1), 50) || repeat('\"', 50) AS v FROM generate_series(1, 300)"
    else:
        text = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "SELECT CONCAT(REPEAT(CHAR(1 USING utf8mb4), 50), REPEAT('\"', 50)) AS v FROM n")
    (content,) = sql(agent_module, chat, wire, engine, text)
    assert escaped(content) <= BUDGET
    lines = content.split("\n")
    assert "(character limit)" in lines[0]
    assert all(json.loads(line) == "\x01" * 50 + '"' * 50 for line in lines[2:])  # whole values only


def test_plain_rows_cut_between_rows(agent_module, chat, vendor, wire, use_pg):
    settings.model_max_chars = 500
    (content,) = sql(agent_module, chat, wire, "PostgreSQL",
                     "SELECT i, repeat(chr(10), 20) FROM generate_series(1, 100) AS i")
    assert escaped(content) <= 500
    note, rows = content.split("\n", 1)
    assert note.startswith("[Result cut: 100 rows in total, the first ")
    assert rows.startswith("[(1, '") and rows.endswith("')]")


def test_code_output_within_budget_note_included(agent_module, chat, vendor, wire, host_python):
    settings.model_max_chars = 1000
    (content,) = ask(agent_module, chat, wire, "PostgreSQL",
                     ("ExecutePythonCode", {"code": "print('\\x01' * 5000)\nprint('THE END')"}))
    assert escaped(content) <= 1000
    assert "characters cut" in content and content.endswith("THE END\n")


# --- the password ---------------------------------------------------------------------------------

@pytest.fixture
def odd_login(pg_db, querydesk):
    """A PostgreSQL login whose password changes under URL encoding and case."""
    user = "brisova_test_odd_" + secrets.token_hex(4)
    password = "Pw/" + secrets.token_hex(6) + " x%!"
    with closing(pg_admin()) as conn, conn.cursor() as cur:
        cur.execute(f'CREATE ROLE "{user}" LOGIN PASSWORD %s IN ROLE {PG_TESTERS}', (password,))
        cur.execute(f'GRANT CONNECT ON DATABASE "{pg_db.name}" TO "{user}"')
    querydesk.set_database_config(pg_db.name, user, password, pg_db.host, pg_db.port)
    yield password
    with closing(pg_admin()) as conn, conn.cursor() as cur:
        cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s", (user,))
        cur.execute(f'REVOKE CONNECT ON DATABASE "{pg_db.name}" FROM "{user}"')
        cur.execute(f'DROP ROLE "{user}"')


@pytest.mark.parametrize("form", [
    lambda p: p, lambda p: p.upper(), lambda p: p.lower(), lambda p: urllib.parse.quote(p, safe=""),
    lambda p: urllib.parse.quote_plus(p), lambda p: urllib.parse.quote(p, safe="").lower(),
], ids=["as-is", "upper", "lower", "url", "url-plus", "url-lower-hex"])
def test_password_masked_in_what_the_driver_wrote(agent_module, chat, vendor, wire, odd_login, querydesk, form):
    settings.visible_outcomes = True
    querydesk.db_name = form(odd_login) + "_gone"  # the connect error names the database
    (content,) = sql(agent_module, chat, wire, "PostgreSQL", "SELECT 1")
    assert content.startswith("Error: the PostgreSQL tool could not connect: ") and "***_gone" in content
    assert odd_login.lower() not in content.lower()


@pytest.mark.parametrize("template", ["SELECT '{}'::int", "SELECT {} FROM nowhere", "SELECT 1 +"])
def test_a_guess_in_the_model_s_text_reads_the_same_right_or_wrong(agent_module, chat, vendor, wire, odd_login,
                                                                    template):
    settings.use_recommended()
    hex_part = odd_login[3:15]
    # Each digit another digit and each letter another letter: the lexer reads the wrong guess
    # in the same shape (a digit after an operator starts a number).
    other_hex = "".join(str((int(c) + 1) % 10) if c.isdigit() else "abcdef"[("abcdef".index(c) + 1) % 6]
                        for c in hex_part)
    wrong = odd_login.replace(hex_part, other_hex)
    guesses = (odd_login, wrong, odd_login.upper(), wrong.upper())
    texts = [template.format(g.replace("'", "''")) if "{}" in template else g + " " + template for g in guesses]
    right, other, right_upper, other_upper = sql(agent_module, chat, wire, "PostgreSQL", *texts)
    assert right.startswith("Error: ") and "***" not in right + right_upper
    # The servers echo the guess or a part of it.
    assert right.replace(hex_part, other_hex) == other
    assert right_upper.replace(hex_part.upper(), other_hex.upper()) == other_upper


def test_selected_password_is_data_not_masked(agent_module, chat, vendor, wire, odd_login):
    settings.compact_rows = True
    (content,) = sql(agent_module, chat, wire, "PostgreSQL", "SELECT '%s' AS p" % odd_login)
    assert content.split("\n")[1] == odd_login


# Outcomes other than rows, each of which once came back over a small budget: (tool, its
# arguments, the agent's engine, settings beyond the recommended ones, how the result begins).
OUTCOMES = [
    ("ExecutePostgresSQLQuery", {"sql_query": {"k" * 4000: ["v" * 4000]}}, "PostgreSQL", {},
     "Error: the tool's arguments are not valid: "),
    ("ExecutePostgresSQLQuery", {"sql_query": "/*" + "\x01" * 3000 + "*/CREATE TEMP TABLE t (i int)"}, "PostgreSQL",
     {"read_only": False}, '"/*'),
    ("ExecuteSQLQuery", {"sql_query": "SELECT 1"}, "PostgreSQL", {"connect_timeout": 2},
     "Error: the MySQL tool could not connect: "),
]


@pytest.mark.parametrize("budget", [60, 120, 250])
@pytest.mark.parametrize("tool, arguments, engine_name, extra, start", OUTCOMES,
                         ids=["argument-error", "no-rows", "other-engine-hint"])
def test_other_outcomes_within_small_budgets(agent_module, chat, vendor, wire, use_pg, budget, tool, arguments,
                                             engine_name, extra, start):
    settings.use_recommended(model_max_chars=budget, **extra)
    (content,) = ask(agent_module, chat, wire, engine_name, (tool, arguments))
    assert escaped(content) <= budget
    if budget >= 250:  # below that the note of the cut takes most of the room
        assert content.startswith(start)
