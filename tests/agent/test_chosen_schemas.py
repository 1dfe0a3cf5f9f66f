"""Schemas beyond public (PostgreSQL) and dbo (SQL Server), chosen by a Database's `schemas`: the
schema tools list their tables under schema-qualified names as SQL writes them, and PostgreSQL
sessions search them, whatever the schema names hold."""

import json
import pickle
from contextlib import closing

import pytest

from brisova_ai_sdk import settings, testing

# Hostile names: quotes, a semicolon, a comma list that would widen search_path if pasted raw,
# and a literal that would end set_config's argument.
ODD = 'Odd "Sch"; ema'
WIDENING = 'x", pg_catalog, "y'
LITERAL = "'); DROP TABLE orders; --"
ESCAPES = "back\\slash\nnew line"
SCHEMAS = ("hr", "public", ODD, WIDENING, LITERAL, ESCAPES)


def quoted(name):
    return '"%s"' % name.replace('"', '""')


def make_schemas(db):
    with closing(db.user_connect()) as conn:
        with conn.cursor() as cur:
            cur.execute("CREATE TABLE orders (id integer PRIMARY KEY, total numeric NOT NULL)")
            cur.execute("INSERT INTO orders VALUES (1, 10), (2, 20)")
            cur.execute("CREATE SCHEMA hr")
            cur.execute("CREATE TABLE hr.reviews (id integer PRIMARY KEY, order_id integer REFERENCES public.orders,"
                        " rating integer)")
            cur.execute("INSERT INTO hr.reviews VALUES (1, 1, 5), (2, 2, 3)")
            cur.execute("COMMENT ON TABLE hr.reviews IS 'one row per review'")
            for name in (ODD, WIDENING, LITERAL, ESCAPES):
                cur.execute("CREATE SCHEMA %s" % quoted(name))
            cur.execute('CREATE TABLE %s."select" ("Group" integer)' % quoted(ODD))
            cur.execute("CREATE SCHEMA unchosen")
            cur.execute("CREATE TABLE unchosen.secret (x integer)")
        conn.commit()


def ask_with(agent_module, querydesk, db, monkeypatch, tmp_path, schemas, queries):
    question = "schemas %r" % (queries,)
    replies = [testing.tool_call(testing.SCHEMA_TOOL["PostgreSQL"])]
    replies += [testing.tool_call(testing.SQL_TOOL["PostgreSQL"], sql_query=q) for q in queries]
    replies.append(testing.final_answer("done"))
    database = querydesk.Database(db.engine, db.name, db.user, db.password, db.host, db.port, schemas=schemas)
    with testing.ChatModel({question: replies}) as model, testing.VendorService("vk") as vendor:
        model.patch_env(monkeypatch)
        vendor.patch_env(monkeypatch)
        executor = agent_module.create_agent_for(database, "vk", str(tmp_path / "media"))
        return agent_module.ask(executor, "vk", question)


QUERIES = ["SELECT rating FROM reviews ORDER BY id",
           "SELECT current_schemas(false)",
           "SELECT count(*) FROM orders"]


@pytest.mark.parametrize("recommended", [False, True], ids=["plain", "keys-catalogue-read-only"])
def test_chosen_schemas_are_listed_qualified_and_searched(agent_module, querydesk, pg_db, monkeypatch, tmp_path,
                                                          recommended):
    make_schemas(pg_db)
    if recommended:
        for name in ("schema_keys", "schema_catalogue", "read_only"):
            monkeypatch.setattr(settings, name, True)
    record = ask_with(agent_module, querydesk, pg_db, monkeypatch, tmp_path, SCHEMAS, QUERIES)
    assert not record.failed, record.error
    schema, reviews, path, orders = record.steps
    odd_table = quoted(ODD) + '."select"'
    if recommended:
        lines = schema.read.splitlines()
        assert lines[0].startswith("Names listed under quote_as")
        listed = json.loads(lines[-1])
        assert listed["hr.reviews"]["comment"] == "one row per review"
        assert listed["hr.reviews"]["foreign_keys"] == ["order_id -> public.orders.id"]
        assert listed["public.orders"]["primary_key"] == ["id"]
        assert listed[odd_table]["quote_as"] == [odd_table, '"Group"']
        columns = {name: [c["name"] for c in entry["columns"]] for name, entry in listed.items()}
    else:
        listed = json.loads(schema.read)
        columns = {name: [c["name"] for c in entry] for name, entry in listed.items()}
    assert columns == {"hr.reviews": ["id", "order_id", "rating"], "public.orders": ["id", "total"],
                       odd_table: ["Group"]}
    assert "secret" not in schema.read
    # unqualified names resolve in the chosen schemas, each taken as one schema whatever it holds
    assert reviews.rows == [(5,), (3,)]
    assert path.rows == [(list(SCHEMAS),)]
    assert orders.rows == [(2,)]


def test_without_schemas_the_listing_is_public_only(agent_module, querydesk, pg_db, monkeypatch, tmp_path):
    make_schemas(pg_db)
    record = ask_with(agent_module, querydesk, pg_db, monkeypatch, tmp_path, None,
                      ["SELECT current_schemas(false)", "SELECT rating FROM reviews"])
    schema, path, reviews = record.steps
    assert list(json.loads(schema.read)) == ["orders"]
    assert path.rows == [(["public"],)]
    assert reviews.failed and 'relation "reviews" does not exist' in reviews.why


def test_tables_asked_for_by_qualified_name(agent_module, querydesk, pg_db, monkeypatch, tmp_path):
    """With the catalogue, the model asks for tables by the names it read, quoted or not."""
    make_schemas(pg_db)
    monkeypatch.setattr(settings, "schema_catalogue", True)
    question = "entries"
    replies = [testing.tool_call(testing.SCHEMA_TOOL["PostgreSQL"], tables=["hr.reviews", 'Odd "Sch"; ema.select']),
               testing.final_answer("done")]
    database = querydesk.Database("postgresql", pg_db.name, pg_db.user, pg_db.password, pg_db.host, pg_db.port,
                                  schemas=["hr", ODD])
    with testing.ChatModel({question: replies}) as model, testing.VendorService("vk") as vendor:
        model.patch_env(monkeypatch)
        vendor.patch_env(monkeypatch)
        record = agent_module.ask(agent_module.create_agent_for(database, "vk", str(tmp_path)), "vk", question)
    listed = json.loads(record.steps[0].read.splitlines()[-1])
    assert list(listed) == ["hr.reviews", quoted(ODD) + '."select"']


def test_sql_server_schemas_keep_same_named_tables_apart(agent_module, querydesk, mssql_db, monkeypatch, tmp_path):
    mssql_db.server.create_schema(mssql_db.name, "sales")
    mssql_db.run_sql("CREATE TABLE t (id INTEGER PRIMARY KEY); CREATE TABLE sales.t (region TEXT, total REAL);"
                     "CREATE TABLE u (t_id INTEGER NOT NULL REFERENCES t (id));"
                     'CREATE TABLE sales."order" (n INTEGER); INSERT INTO sales.t VALUES (\'north\', 2.5);')
    question = "sales"
    sql = "SELECT region FROM sales.t"
    replies = [testing.tool_call(testing.SCHEMA_TOOL["MsSQL"]), testing.tool_call(testing.SQL_TOOL["MsSQL"], sql_query=sql),
               testing.final_answer("north")]
    for catalogue in (False, True):  # with the catalogue, keys too
        monkeypatch.setattr(settings, "schema_catalogue", catalogue)
        monkeypatch.setattr(settings, "schema_keys", catalogue)
        database = querydesk.Database("mssql", mssql_db.name, mssql_db.user, mssql_db.password, mssql_db.host,
                                      mssql_db.port, schemas=("sales", "dbo"))
        with testing.ChatModel({question: replies}) as model, testing.VendorService("vk") as vendor:
            model.patch_env(monkeypatch)
            vendor.patch_env(monkeypatch)
            record = agent_module.ask(agent_module.create_agent_for(database, "vk", str(tmp_path)), "vk", question)
        schema, query = record.steps
        listed = json.loads(schema.read.splitlines()[-1])
        entries = {name: [c["name"] for c in (entry["columns"] if catalogue else entry)] for name, entry in listed.items()}
        assert entries == {"sales.t": ["region", "total"], "sales.[order]": ["n"], "dbo.t": ["id"], "dbo.u": ["t_id"]}
        if catalogue:  # the stand-in has keys in dbo only
            assert listed["dbo.u"]["foreign_keys"] == ["t_id -> dbo.t.id"] and listed["dbo.u"]["not_null"] == ["t_id"]
            assert listed["dbo.t"]["primary_key"] == ["id"] and listed["sales.[order]"]["quote_as"] == ["sales.[order]"]
        assert [tuple(row) for row in query.rows] == [("north",)]


def test_schemas_value(querydesk):
    db = querydesk.Database("PostgreSQL", "d", "u", "pw", "h", 5432, schemas=["hr", "public", "hr"])
    assert db.schemas == ("hr", "public")
    assert repr(db) == "Database(engine='PostgreSQL', name='d', user='u', host='h', port=5432, schemas=('hr', 'public'))"
    assert pickle.loads(pickle.dumps(db)) == db
    assert db != querydesk.Database("PostgreSQL", "d", "u", "pw", "h", 5432)
    assert querydesk.Database("PostgreSQL", "d", "u", "pw", "h", 5432).schemas is None
    for schemas, error in [("hr", TypeError), ([1], TypeError), ([], ValueError), ([""], ValueError),
                           (["a\0b"], ValueError)]:
        with pytest.raises(error):
            querydesk.Database("PostgreSQL", "d", "u", "pw", "h", 5432, schemas=schemas)
    with pytest.raises(ValueError, match="PostgreSQL and MsSQL only"):
        querydesk.Database("MySQL", "d", "u", "pw", "h", 3306, schemas=("x",))
    assert querydesk.Database.from_url("postgresql://u:pw@h/d", schemas=["hr", "public", "hr"]) == db
    assert querydesk.Database.from_url("postgresql://u:pw@h/d").schemas is None
    with pytest.raises(ValueError, match="PostgreSQL and MsSQL only"):
        querydesk.Database.from_url("mysql://u:pw@h/d", schemas=("x",))
