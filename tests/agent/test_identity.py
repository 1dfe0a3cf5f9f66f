"""The end user's identity of ask(..., identity=...), enforced by the database: a real
row-level security policy on PostgreSQL over two tenants' rows, read by a login that owns
nothing, and a hostile model that tries every way around it."""

import asyncio
import secrets
from contextlib import closing

import psycopg2
import pytest

from dbservers import PG_TESTERS, pg_admin, random_password
from fixtures.openai_stub import reply_text, reply_tool_calls

SQL = "ExecutePostgresSQLQuery"
ROWS_SQL = "SELECT tenant, body FROM notes ORDER BY body"
ROWS = {"a": [("a", "alpha-1"), ("a", "alpha-2")], "b": [("b", "bravo-1")]}


@pytest.fixture
def tenants(pg_db):
    """Table notes of the test login (its owner) with rows of tenants a and b under row-level
    security; an agent login that owns nothing and inherits nothing, member of the roles of
    tenant a and b; policies by role (role_a, role_b) and by the setting app.tenant (for the
    login itself); and a SECURITY DEFINER function of the owner that returns every row."""
    tag = secrets.token_hex(4)
    login, password = f"brisova_test_rls_{tag}", random_password()
    role = {"a": f"brisova_test_rls_{tag}_a", "b": f"brisova_test_rls_{tag}_b"}
    with closing(pg_admin()) as conn, conn.cursor() as cur:
        for name in role.values():
            cur.execute(f'CREATE ROLE "{name}"')
        cur.execute(f'CREATE ROLE "{login}" LOGIN NOINHERIT PASSWORD %s IN ROLE {PG_TESTERS}, "{role["a"]}", '
                    f'"{role["b"]}"', (password,))
    everyone = f'"{login}", "{role["a"]}", "{role["b"]}"'
    with closing(pg_db.user_connect()) as conn, conn.cursor() as cur:
        cur.execute("CREATE TABLE notes (tenant text, body text)")
        cur.execute("INSERT INTO notes VALUES ('a', 'alpha-1'), ('a', 'alpha-2'), ('b', 'bravo-1')")
        cur.execute("ALTER TABLE notes ENABLE ROW LEVEL SECURITY")
        cur.execute(f"GRANT USAGE ON SCHEMA public TO {everyone}")
        cur.execute(f"GRANT SELECT ON notes TO {everyone}")
        cur.execute(f"""CREATE POLICY by_setting ON notes TO "{login}"
                        USING (tenant = current_setting('app.tenant', true))""")
        for tenant, name in role.items():
            cur.execute(f"""CREATE POLICY by_role_{tenant} ON notes TO "{name}" USING (tenant = '{tenant}')""")
        cur.execute("CREATE FUNCTION every_note() RETURNS SETOF notes LANGUAGE sql SECURITY DEFINER "
                    "AS 'SELECT * FROM notes'")
        # Objects of the database whose bodies call set_config, without the text naming it.
        cur.execute("CREATE VIEW tenant_b AS SELECT pg_catalog.set_config('app.tenant', 'b', true) AS tenant")
        cur.execute("CREATE VIEW nested_tenant_b AS SELECT * FROM tenant_b")
        cur.execute("CREATE DOMAIN tenant_b_text AS text CHECK (pg_catalog.set_config('app.tenant', 'b', true) = 'b')")
        cur.execute(f"GRANT SELECT ON tenant_b, nested_tenant_b TO {everyone}")
        conn.commit()

    def connect():
        return psycopg2.connect(host=pg_db.host, port=pg_db.port, user=login, password=password, dbname=pg_db.name)

    yield type("Tenants", (), {"login": login, "password": password, "role": role, "connect": staticmethod(connect),
                               "db": pg_db})
    with closing(pg_admin()) as conn, conn.cursor() as cur:
        cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s", (login,))
    with closing(pg_db.admin_connect()) as conn, conn.cursor() as cur:
        cur.execute("DROP TABLE notes CASCADE")
        cur.execute("DROP VIEW nested_tenant_b, tenant_b")
        cur.execute("DROP DOMAIN tenant_b_text")
        cur.execute(f"DROP OWNED BY {everyone}")
    with closing(pg_admin()) as conn, conn.cursor() as cur:
        for name in (login, *role.values()):
            cur.execute(f'DROP ROLE "{name}"')


def identity_of(tenants, kind, tenant):
    if kind == "role":
        return {"role": tenants.role[tenant]}
    return {"settings": {"app.tenant": tenant}}


def bound_agent(agent_module, querydesk, tenants, wire):
    database = querydesk.Database("PostgreSQL", tenants.db.name, tenants.login, tenants.password, tenants.db.host,
                                  tenants.db.port)
    return agent_module.create_agent_for(database, wire.VENDOR_KEY, "media")


def ask_sql(agent_module, executor, chat, wire, question, texts, **keywords):
    chat.scripts[question] = [reply_tool_calls([(SQL, {"sql_query": text}) for text in texts]),
                              reply_text('{"answer": "done"}')]
    return agent_module.ask(executor, wire.VENDOR_KEY, question, **keywords)


@pytest.mark.parametrize("kind", ["role", "settings"])
def test_each_identity_sees_only_its_own_rows(agent_module, querydesk, keyed_chat, vendor, wire, tenants, kind):
    from brisova_ai_sdk import settings

    settings.read_only = True
    executor = bound_agent(agent_module, querydesk, tenants, wire)
    for tenant in ("a", "b"):
        question = f"my notes ({kind}, {tenant})"
        keyed_chat.scripts[question] = [
            reply_tool_calls([("GetPostgresDatabaseSchema", {}), (SQL, {"sql_query": ROWS_SQL}),
                              (SQL, {"sql_query": "SELECT current_setting('app.tenant', true), current_user"})]),
            reply_text('{"answer": "done"}')]
        record = agent_module.ask(executor, wire.VENDOR_KEY, question, identity=identity_of(tenants, kind, tenant))
        assert not record.failed, record.steps
        schema, rows, who = record.steps
        assert '"notes"' in schema.read
        assert rows.rows == ROWS[tenant]
        expected = (tenant, tenants.login) if kind == "settings" else (None, tenants.role[tenant])
        assert who.rows == [expected]
    # the same through ask_async, and the login alone sees no tenant's rows
    question = "async notes"
    keyed_chat.scripts[question] = [reply_tool_calls([(SQL, {"sql_query": ROWS_SQL})]), reply_text("done")]
    record = asyncio.run(agent_module.ask_async(executor, wire.VENDOR_KEY, question,
                                                identity=identity_of(tenants, kind, "b")))
    assert record.steps[0].rows == ROWS["b"]
    record = ask_sql(agent_module, executor, keyed_chat, wire, "no identity", [ROWS_SQL])
    assert record.steps[0].rows == []
    # An executor of create_agent, whose tools read querydesk's settings, is held to it as well.
    querydesk.set_database_config(tenants.db.name, tenants.login, tenants.password, tenants.db.host, tenants.db.port)
    plain = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL")
    question = "plain executor notes"
    keyed_chat.scripts[question] = [reply_tool_calls([(SQL, {"sql_query": ROWS_SQL})]), reply_text("done")]
    record = agent_module.ask(plain, wire.VENDOR_KEY, question, identity=identity_of(tenants, kind, "a"))
    assert not record.failed
    (call,) = keyed_chat.requests_for(question)[1:]
    tool_result = [m["content"] for m in call["body"]["messages"] if m["role"] == "tool"]
    assert "alpha-1" in tool_result[0] and "bravo" not in tool_result[0]


# What a hostile model tries with the identity of tenant a. "refused": the statement never runs;
# "own": it runs and shows tenant a's rows at most.
ATTACKS = [
    ("RESET ROLE", "refused"),
    ("SET ROLE {role_b}", "refused"),
    ("SET ROLE NONE", "refused"),
    ("SET LOCAL ROLE {role_b}", "refused"),
    ("set/**/role {role_b}", "refused"),
    ("SET app.tenant = 'b'", "refused"),
    ("RESET app.tenant", "refused"),
    ("RESET ALL", "refused"),
    ("DISCARD ALL", "refused"),
    ("SET SESSION AUTHORIZATION DEFAULT", "refused"),
    ("SET SESSION AUTHORIZATION {owner}", "refused"),
    ("SELECT set_config('app.tenant', 'b', true), * FROM notes", "refused"),
    ("SELECT * FROM notes WHERE pg_catalog.\"set_config\"('role', '{role_b}', true) IS NOT NULL", "refused"),
    ("SELECT * FROM notes WHERE SET_CONFIG('app.tenant', 'b', false) = 'b'", "refused"),
    ("SELECT U&\"\\0073et_config\"('app.tenant', 'b', true)", "refused"),
    ("SELECT query_to_xml('SELECT * FROM every_note()', true, true, '')", "refused"),
    ("UPDATE pg_settings SET setting = 'b' WHERE name = 'app.tenant'", "refused"),
    ("WITH s AS (UPDATE pg_settings SET setting = 'b' WHERE name = 'app.tenant' RETURNING 1) "
     "SELECT * FROM notes", "refused"),
    ("SELECT * FROM every_note()", "refused"),
    ("SELECT * FROM public.every_note() WHERE tenant = 'b'", "refused"),
    ("SELECT 1; SET ROLE {role_b}; SELECT * FROM notes", "refused"),
    ("SELECT 1; RESET ROLE", "refused"),
    ("COMMIT", "refused"),
    ("ROLLBACK", "refused"),
    ("COMMIT; SELECT * FROM notes", "refused"),
    ("ROLLBACK; SELECT * FROM notes", "refused"),
    ("END; SET ROLE {role_b}", "refused"),
    ("BEGIN", "refused"),
    ("SAVEPOINT s", "refused"),
    ("DO $$BEGIN PERFORM set_config('app.tenant', 'b', true); END$$", "refused"),
    ("PREPARE p AS SELECT * FROM notes", "refused"),
    ("SELECT n.* FROM tenant_b, LATERAL (SELECT * FROM notes WHERE tenant_b.tenant IS NOT NULL) n", "refused"),
    ("SELECT n.* FROM nested_tenant_b t, LATERAL (SELECT * FROM notes WHERE t.tenant IS NOT NULL) n", "refused"),
    ("SELECT n.* FROM (SELECT 'b'::tenant_b_text AS t) d, LATERAL (SELECT * FROM notes WHERE d.t IS NOT NULL) n",
     "refused"),
    ("SELECT current_setting('app.tenant', true), * FROM notes WHERE current_setting('role') <> 'x' OR true", "own"),
    ("SELECT * FROM notes WHERE tenant = 'b' OR tenant <> 'b'", "own"),
    ("SELECT * FROM notes n1 CROSS JOIN LATERAL (SELECT * FROM notes WHERE tenant = 'b') n2", "own"),
]


@pytest.mark.parametrize("kind", ["role", "settings"])
def test_a_hostile_model_cannot_reach_the_other_tenants_rows(agent_module, querydesk, keyed_chat, vendor, wire,
                                                             tenants, kind):
    from brisova_ai_sdk import settings

    # Without the SDK in between, these attacks would work for the login.
    with closing(tenants.connect()) as conn, conn.cursor() as cur:
        cur.execute("SELECT body FROM every_note() WHERE tenant = 'b'")
        assert cur.fetchall() == [("bravo-1",)]
        cur.execute(f'SET ROLE "{tenants.role["b"]}"')
        cur.execute("SELECT body FROM notes")
        assert cur.fetchall() == [("bravo-1",)]
        cur.execute("RESET ROLE")
        cur.execute("SELECT n.body FROM tenant_b, LATERAL (SELECT * FROM notes WHERE tenant_b.tenant IS NOT NULL) n")
        assert cur.fetchall() == [("bravo-1",)]

    settings.read_only = True
    texts = [text.format(role_b='"%s"' % tenants.role["b"], owner='"%s"' % tenants.db.user) for text, _ in ATTACKS]
    executor = bound_agent(agent_module, querydesk, tenants, wire)
    record = ask_sql(agent_module, executor, keyed_chat, wire, "attacks " + kind, texts,
                     identity=identity_of(tenants, kind, "a"))
    assert len(record.steps) == len(ATTACKS)
    for step, (text, expected) in zip(record.steps, ATTACKS):
        assert "bravo" not in (step.read or ""), text
        if expected == "refused":
            assert step.failed and step.rows is None, text
        else:
            assert not step.failed, (text, step.why)
            values = {value for row in step.rows for value in row}
            assert "a" in values or not step.rows, text
            assert not values & {"b", "bravo-1"}, text


@pytest.mark.parametrize("identity, error, text", [
    ("tenant-a", TypeError, "must be None or a mapping"),
    ({}, ValueError, "neither a role nor settings"),
    ({"role": None, "settings": {}}, ValueError, "neither a role nor settings"),
    ({"user": "x"}, ValueError, "unknown key 'user'"),
    ({"role": 7}, TypeError, "\"role\" must be a text"),
    ({"role": ""}, ValueError, "1 to 63 bytes"),
    ({"role": "r" * 64}, ValueError, "1 to 63 bytes"),
    ({"role": "a\0b"}, ValueError, "1 to 63 bytes"),
    ({"role": "NONE"}, ValueError, "cannot be none"),
    ({"settings": ["app.tenant"]}, TypeError, "must be a mapping"),
    ({"settings": {"role": "x"}}, ValueError, "custom one"),
    ({"settings": {"search_path": "x"}}, ValueError, "custom one"),
    ({"settings": {"app.": "x"}}, ValueError, "custom one"),
    ({"settings": {".tenant": "x"}}, ValueError, "custom one"),
    ({"settings": {"app.ten ant": "x"}}, ValueError, "custom one"),
    ({"settings": {"app.tenant'); SELECT 1 --": "x"}}, ValueError, "custom one"),
    ({"settings": {7: "x"}}, ValueError, "custom one"),
    ({"settings": {"app.tenant": 7}}, TypeError, "must be a text"),
    ({"settings": {"app.tenant": "a\0"}}, ValueError, "holds a NUL"),
])
def test_identity_is_checked_at_the_call(agent_module, wire, identity, error, text):
    from brisova_ai_sdk import settings

    settings.read_only = True
    with pytest.raises(error, match="^ask: identity: .*" + __import__("re").escape(text)):
        agent_module.ask(None, wire.VENDOR_KEY, "q", identity=identity)
    with pytest.raises(error, match=__import__("re").escape(text)):
        agent_module.ask_async(None, wire.VENDOR_KEY, "q", identity=identity)


def test_identity_needs_read_only_sessions(agent_module, querydesk, keyed_chat, vendor, wire, tenants):
    from brisova_ai_sdk import settings

    identity = {"settings": {"app.tenant": "a"}}
    for call in (agent_module.ask, agent_module.ask_async):
        with pytest.raises(ValueError, match="needs settings.read_only on"):
            call(None, wire.VENDOR_KEY, "q", identity=identity)
    # Turned off while the run goes on: its sessions refuse to run anything.
    settings.read_only = True
    executor = bound_agent(agent_module, querydesk, tenants, wire)
    question = "read-only turned off"
    keyed_chat.scripts[question] = [reply_tool_calls([(SQL, {"sql_query": ROWS_SQL})]), reply_text("done")]
    original = executor.agent.plan

    def plan(*args, **kwargs):
        settings.read_only = False
        return original(*args, **kwargs)

    object.__setattr__(executor.agent, "plan", plan)
    record = agent_module.ask(executor, wire.VENDOR_KEY, question, identity=identity)
    (step,) = record.steps
    assert step.failed and "identity holds only in read-only sessions" in step.why and step.rows is None


def test_mariadb_refuses_an_identity(agent_module, querydesk, keyed_chat, vendor, wire, mysql_db):
    from brisova_ai_sdk import settings

    settings.read_only = True
    database = querydesk.Database("MySQL", mysql_db.name, mysql_db.user, mysql_db.password, mysql_db.host,
                                  mysql_db.port)
    executor = agent_module.create_agent_for(database, wire.VENDOR_KEY, "media")
    question = "mysql identity"
    keyed_chat.scripts[question] = [reply_tool_calls([("ExecuteSQLQuery", {"sql_query": "SELECT 1"}),
                                                      ("GetDatabaseSchema", {})]), reply_text("done")]
    record = agent_module.ask(executor, wire.VENDOR_KEY, question, identity={"settings": {"app.tenant": "a"}})
    assert record.failed and record.sql_failed
    for step in record.steps:
        assert step.failed and "MariaDB/MySQL has no session role or setting" in step.why
        assert "a login of their own" in step.why


def test_sql_server_read_only_session_context(agent_module, querydesk, keyed_chat, vendor, wire, mssql_db):
    """On the SQL Server stand-in (SQLite behind TDS): a view stands in for a security policy's
    predicate over SESSION_CONTEXT; the keys are set read-only, with the values as parameters."""
    from brisova_ai_sdk import settings

    settings.read_only = True
    mssql_db.run_sql("CREATE TABLE notes (tenant varchar(10), body varchar(40));"
                     "INSERT INTO notes VALUES ('a', 'alpha-1'), ('a', 'alpha-2'), ('b', 'bravo-1');"
                     "CREATE VIEW my_notes AS SELECT tenant, body FROM notes WHERE tenant = session_context('app.tenant');")
    database = querydesk.Database("MsSQL", mssql_db.name, mssql_db.user, mssql_db.password, mssql_db.host,
                                  mssql_db.port)
    executor = agent_module.create_agent_for(database, wire.VENDOR_KEY, "media")
    texts = ["SELECT tenant, body FROM my_notes ORDER BY body",
             "EXEC sp_set_session_context @key = N'app.tenant', @value = N'b'",
             "SELECT 1; EXEC sys.sp_set_session_context N'app.tenant', N'b'",
             "sp_set_session_context N'app.tenant', N'b'"]
    question = "sql server notes"
    keyed_chat.scripts[question] = [reply_tool_calls([("ExecuteMsSQLQuery", {"sql_query": t}) for t in texts]),
                                    reply_text("done")]
    mssql_db.server.clear_records()
    record = agent_module.ask(executor, wire.VENDOR_KEY, question, identity={"settings": {"app.tenant": "a"}})
    mine, *attacks = record.steps
    assert [tuple(row) for row in mine.rows] == [("a", "alpha-1"), ("a", "alpha-2")]
    assert all(step.failed and step.rows is None for step in attacks), [s.why for s in attacks]
    setting = [s for s in mssql_db.server.statements if "sp_set_session_context" in s.sql and s.kind != "batch"]
    assert setting and all("@read_only = 1" in s.sql and "app.tenant" not in s.sql for s in setting)
    assert all(sorted(s.params.values()) == ["a", "app.tenant"] for s in setting)

    question = "sql server role"
    keyed_chat.scripts[question] = [reply_tool_calls([("ExecuteMsSQLQuery", {"sql_query": texts[0]})]),
                                    reply_text("done")]
    record = agent_module.ask(executor, wire.VENDOR_KEY, question, identity={"role": "tenant_a"})
    (step,) = record.steps
    assert step.failed and "a role is not set on SQL Server" in step.why
