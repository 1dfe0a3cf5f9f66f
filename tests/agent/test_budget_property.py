"""One budget for every tool result, whatever the budget: generated calls of all seven tools
(rows, statements without rows, SQL errors, refusals, argument errors, another engine's tool,
schema entries, catalogue pages and notices, a wide table's columns, a 40 KB column type, code
output) on MariaDB, PostgreSQL and the SQL Server stand-in, and on an agent bound to a database
whose password is one character, each result counted as the next request to the model carries
it (JSON-escaped) against `model_max_chars` from 0 upward."""

import json
import os
import secrets
from contextlib import closing

import pytest
from hypothesis import HealthCheck, given, settings as hypothesis_settings
from hypothesis import strategies as st

from brisova_ai_sdk import settings
from dbservers import PG_TESTERS, pg_admin
from fixtures.openai_stub import reply_text, reply_tool_calls

SCHEMA_TOOL = {"MySQL": "GetDatabaseSchema", "PostgreSQL": "GetPostgresDatabaseSchema",
               "MsSQL": "GetMsSQLDatabaseSchema"}
SQL_TOOL = {"MySQL": "ExecuteSQLQuery", "PostgreSQL": "ExecutePostgresSQLQuery", "MsSQL": "ExecuteMsSQLQuery"}
TABLES = ["t_%02d" % i for i in range(40)] + ["wide_table", "words", "n" * 60]
WIDE = 250


def sent(text):
    """Characters of a tool result in the JSON request that carries it to the model."""
    return len(json.dumps(text, ensure_ascii=False)) - 2


def schema_statements(engine):
    quote = {"MySQL": "`%s`", "PostgreSQL": '"%s"', "MsSQL": "[%s]"}[engine]
    text = "TEXT" if engine == "MsSQL" else "varchar(40)"
    statements = ["CREATE TABLE t_%02d (id integer PRIMARY KEY, label %s NOT NULL, parent integer%s)"
                  % (i, text, "" if i == 0 or engine == "MsSQL" else ", FOREIGN KEY (parent) REFERENCES t_00 (id)")
                  for i in range(40)]
    statements.append("CREATE TABLE wide_table (id integer PRIMARY KEY, %s)"
                      % ", ".join("w%04d integer" % i for i in range(WIDE)))
    statements.append("CREATE TABLE words (%s integer, %s integer, %s integer)"
                      % (quote % "select", quote % "usage", quote % ('odd ""name\\' if engine == "PostgreSQL" else 'odd "name\\')))
    statements.append("CREATE TABLE %s (id integer)" % ("n" * 60))
    if engine == "MySQL":
        values = ", ".join("'%s'" % ("v%03d" % i * 25) for i in range(400))  # a type of 40 KB
        statements.append("CREATE TABLE enum_table (id integer PRIMARY KEY, e ENUM(%s)) COMMENT '%s'"
                          % (values, "\x01\"" * 400))
    if engine == "PostgreSQL":
        statements += ["COMMENT ON TABLE t_01 IS '%s'" % ("\x01\"\n" * 400),
                       "COMMENT ON COLUMN t_02.label IS '%s'" % ("c" * 5000)]
    return statements


@pytest.fixture
def databases(mysql_db, pg_db, mssql_db):
    for db, engine in ((mysql_db, "MySQL"), (pg_db, "PostgreSQL")):
        with closing(db.user_connect()) as conn:
            with conn.cursor() as cur:
                for statement in schema_statements(engine):
                    cur.execute(statement)
            conn.commit()
    mssql_db.run_sql(";\n".join(schema_statements("MsSQL")) + ";")
    return {"MySQL": mysql_db, "PostgreSQL": pg_db, "MsSQL": mssql_db}


@pytest.fixture
def short_password_login(pg_db):
    """A PostgreSQL login with a one-character password, which masking would make three."""
    user = "brisova_test_short_pw_" + secrets.token_hex(4)
    with closing(pg_admin()) as conn, conn.cursor() as cur:
        cur.execute(f"CREATE ROLE \"{user}\" LOGIN PASSWORD 'e' IN ROLE {PG_TESTERS}")
        cur.execute(f'GRANT CONNECT ON DATABASE "{pg_db.name}" TO "{user}"')
    with closing(pg_db.user_connect()) as conn, conn.cursor() as cur:
        cur.execute(f'GRANT USAGE ON SCHEMA public TO "{user}"')
        conn.commit()
    yield user
    with closing(pg_db.user_connect()) as conn, conn.cursor() as cur:
        cur.execute(f'REVOKE ALL ON ALL TABLES IN SCHEMA public FROM "{user}"')
        cur.execute(f'REVOKE USAGE ON SCHEMA public FROM "{user}"')
        conn.commit()
    with closing(pg_admin()) as conn, conn.cursor() as cur:
        cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s", (user,))
        cur.execute(f'REVOKE CONNECT ON DATABASE "{pg_db.name}" FROM "{user}"')
        cur.execute(f'DROP ROLE "{user}"')


# ---- generated calls --------------------------------------------------------------------------

# Texts with what costs most once escaped: quotes, backslashes, control characters, separators.
pieces = st.text(alphabet=st.sampled_from(list("ab |\"\\'\n\t\x01\x1f;é€") + ["\u2028"]), min_size=1, max_size=12)


def literal(engine, text):
    if engine == "MySQL":
        return "'%s'" % text.replace("\\", "\\\\").replace("'", "''")
    return "'%s'" % text.replace("'", "''")


@st.composite
def rows_call(draw, engine):
    value, times = draw(pieces), draw(st.integers(0, 3000))
    rows, columns = draw(st.integers(1, 300)), draw(st.integers(1, 40))
    lit = literal(engine, value)
    if engine == "PostgreSQL":
        cell = "repeat(%s, %d)" % (lit, times)
        sql = "SELECT %s FROM generate_series(1, %d) AS g" % (", ".join("%s AS c%d" % (cell, j) for j in range(columns)),
                                                             rows)
    elif engine == "MySQL":
        cell = "REPEAT(%s, %d)" % (lit, times)
        sql = ("WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < %d) SELECT %s FROM g"
               % (rows, ", ".join("%s AS c%d" % (cell, j) for j in range(columns))))
    else:
        sql = "SELECT %s" % ", ".join("%s AS c%d" % (literal(engine, value * min(times, 200)), j) for j in range(columns))
    return SQL_TOOL[engine], {"sql_query": sql}


@st.composite
def sql_outcome_call(draw, engine):
    """A statement without rows (or its refusal), an error, a refusal, an argument error."""
    noise = draw(pieces) * draw(st.integers(1, 3000))
    kind = draw(st.sampled_from(["no-rows", "error", "refusal", "bad-arguments", "missing-argument"]))
    comment = "/*%s*/" % noise.replace("*/", "")
    if kind == "no-rows":
        create = {"PostgreSQL": "CREATE TEMP TABLE tmp_%d (i int)", "MySQL": "CREATE TEMPORARY TABLE tmp_%d (i int)",
                  "MsSQL": "CREATE TABLE #tmp_%d (i int)"}[engine] % draw(st.integers(0, 10**6))
        return SQL_TOOL[engine], {"sql_query": comment + create}
    if kind == "error":
        return SQL_TOOL[engine], {"sql_query": "SELECT %s FROM nowhere_%s" % (literal(engine, noise), "x" * len(noise))}
    if kind == "refusal":
        return SQL_TOOL[engine], {"sql_query": "DELETE FROM t_00 WHERE label = %s" % literal(engine, noise)}
    if kind == "bad-arguments":
        return SQL_TOOL[engine], {"sql_query": {noise: [noise] * 3}}
    return SQL_TOOL[engine], {"query": noise}


@st.composite
def schema_call(draw, engine):
    names = st.one_of(st.sampled_from(TABLES + ["enum_table", "WIDE_TABLE", '"words"']), pieces)
    kind = draw(st.sampled_from(["whole", "tables", "pattern", "offset", "wide", "bad-arguments"]))
    if kind == "whole":
        arguments = {}
    elif kind == "tables":
        arguments = {"tables": draw(st.lists(names, min_size=1, max_size=30))}
    elif kind == "pattern":
        arguments = {"pattern": draw(st.one_of(st.sampled_from(["t_%", "%", "T_0_", "w"]), pieces))}
    elif kind == "offset":
        arguments = {"offset": draw(st.one_of(st.integers(-5, 50), st.just(10**30)))}
    elif kind == "wide":
        arguments = {"tables": [draw(st.sampled_from(["wide_table", "enum_table"]))],
                     "offset": draw(st.integers(0, WIDE + 5))}
    else:
        arguments = {"tables": {draw(pieces) * draw(st.integers(1, 500)): 1}, "offset": "x" * draw(st.integers(0, 500))}
    return SCHEMA_TOOL[engine], arguments


@st.composite
def other_engine_call(draw, engine):
    other = draw(st.sampled_from([e for e in SCHEMA_TOOL if e != engine]))
    tool = draw(st.sampled_from([SCHEMA_TOOL[other], SQL_TOOL[other]]))
    return tool, ({} if tool == SCHEMA_TOOL[other] else {"sql_query": "SELECT 1"})


@st.composite
def code_call(draw):
    text, times = draw(pieces), draw(st.integers(0, 20000))
    return "ExecutePythonCode", {"code": "print(%r * %d)\nprint('THE END')" % (text, times)}


def calls_for(engine):
    one = st.one_of(rows_call(engine), sql_outcome_call(engine), schema_call(engine), other_engine_call(engine),
                    code_call())
    return st.lists(one, min_size=1, max_size=4)


budgets = st.one_of(st.integers(0, 1200), st.integers(1200, 25000))
extra_settings = st.fixed_dictionaries({
    "model_max_value_chars": st.sampled_from([None, 0, 7, 300]),
    "compact_rows": st.booleans(),
    "read_only": st.booleans(),
})


@st.composite
def examples(draw):
    engine = draw(st.sampled_from(["MySQL", "PostgreSQL", "MsSQL", "bound", "bound-unknown-database"]))
    calls = draw(calls_for("PostgreSQL" if engine.startswith("bound") else engine))
    return engine, draw(budgets), draw(extra_settings), calls


RECOMMENDED = {"model_max_value_chars": 300, "compact_rows": True, "read_only": True}
# Results that once came back over the budget: argument errors of 4 KB, a statement without rows
# after a comment of 30,000 control characters, a column type of 40 KB, a bound agent's connect
# error masked after the cut, the catalogue, its one name and another engine's connect error at
# budgets of 100 to 1,000.
KNOWN = [("PostgreSQL", b, RECOMMENDED, [("GetPostgresDatabaseSchema", {"tables": {"k" * 4000: ["v" * 4000]}}),
                                         ("ExecutePostgresSQLQuery", {"sql_query": {"k" * 4000: 1}})])
         for b in (100, 250, 1000)]
KNOWN += [("PostgreSQL", b, dict(RECOMMENDED, read_only=False),
           [("ExecutePostgresSQLQuery", {"sql_query": "/*" + "\x01" * 30000 + "*/CREATE TEMP TABLE t (i int)"})])
          for b in (100, 1000)]
KNOWN += [("MySQL", b, dict(RECOMMENDED, model_max_value_chars=v), [("GetDatabaseSchema", {"tables": ["enum_table"]})])
          for b in (100, 1000, 20000) for v in (None, 300)]
KNOWN += [("bound-unknown-database", b, RECOMMENDED, [("GetPostgresDatabaseSchema", {}),
                                                      ("ExecutePostgresSQLQuery", {"sql_query": "SELECT 1"})])
          for b in (100, 1000)]
KNOWN += [(e, b, RECOMMENDED, [(SCHEMA_TOOL[e], {}), (SCHEMA_TOOL[e], {"offset": 42}), (SCHEMA_TOOL[e], {"offset": 43}),
                               (SCHEMA_TOOL[e], {"pattern": "n"}), (SQL_TOOL["MySQL" if e != "MySQL" else "PostgreSQL"],
                                                                    {"sql_query": "SELECT 1"})])
          for e in ("MySQL", "PostgreSQL", "MsSQL") for b in (100, 101, 180, 430, 1000)]


def test_every_result_within_every_budget(agent_module, chat, vendor, wire, querydesk, host_python, databases,
                                          short_password_login):
    pg = databases["PostgreSQL"]
    with closing(pg.user_connect()) as conn, conn.cursor() as cur:
        cur.execute(f'GRANT SELECT ON ALL TABLES IN SCHEMA public TO "{short_password_login}"')
        conn.commit()
    settings.use_recommended(sandbox_code=False, connect_timeout=0.5)
    executors = {}
    for engine, db in databases.items():
        querydesk.set_database_config(db.name, db.user, db.password, db.host, db.port)
        executors[engine] = (agent_module.create_agent(wire.VENDOR_KEY, "media", engine, "x"), db)
    for engine, name in (("bound", pg.name), ("bound-unknown-database", "e" * 60)):
        bound = querydesk.Database("PostgreSQL", name, short_password_login, "e", pg.host, pg.port)
        executors[engine] = (agent_module.create_agent_for(bound, wire.VENDOR_KEY, "media", "x"), pg)

    def check(engine, budget, extra, calls):
        executor, db = executors[engine]
        querydesk.set_database_config(db.name, db.user, db.password, db.host, db.port)
        settings.use_recommended(model_max_chars=budget, sandbox_code=False, connect_timeout=0.5, **extra)
        chat.add(reply_tool_calls(calls))
        chat.add(reply_text("done"))
        assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == "done"
        results = [m["content"] for m in wire.messages(chat.requests[-1]) if m["role"] == "tool"][-len(calls):]
        assert len(results) == len(calls)
        for (tool, arguments), content in zip(calls, results):
            assert sent(content) <= budget, (tool, str(arguments)[:300], budget, content[:500])

    for known in KNOWN:
        check(*known)

    # BRISOVA_BUDGET_EXAMPLES=N explores N random cases instead of the fixed sequence CI runs.
    explore = os.environ.get("BRISOVA_BUDGET_EXAMPLES")
    hypothesis_settings(max_examples=int(explore or 100), deadline=None, derandomize=not explore, database=None,
                        suppress_health_check=list(HealthCheck))(given(examples())(lambda case: check(*case)))()
