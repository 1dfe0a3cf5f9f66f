"""The public test double `brisova_ai_sdk.testing`, used as an application's tests use it: a real
agent on a real database, the model's replies written per question."""

import threading
from contextlib import closing

import pytest

from brisova_ai_sdk import settings, testing


def make_orders(db, count):
    with closing(db.user_connect()) as conn:
        with conn.cursor() as cur:
            cur.execute("CREATE TABLE orders (id integer)")
            cur.executemany("INSERT INTO orders VALUES (%s)", [(i,) for i in range(count)])
        conn.commit()


def database_of(querydesk, db):
    return querydesk.Database(db.engine, db.name, db.user, db.password, db.host, db.port)


def test_questions_answered_from_their_own_scripts_at_once(agent_module, querydesk, pg_db, monkeypatch, tmp_path):
    make_orders(pg_db, 3)
    sql = "SELECT count(*) FROM orders"
    scripts = {
        "How many orders?": [testing.tool_call(testing.SCHEMA_TOOL["PostgreSQL"]),
                             testing.tool_call(testing.SQL_TOOL["PostgreSQL"], sql_query=sql),
                             testing.final_answer("3 orders", sql_queries=[sql])],
        "Say hello": [testing.text_reply("hello")],
    }
    with testing.ChatModel(scripts) as model, testing.VendorService("vk-app", {"model_name": "gpt-4o-mini",
                                                                             "temperature": 0,
                                                                             "api_key": "sk-x"}) as vendor:
        model.patch_env(monkeypatch)
        vendor.patch_env(monkeypatch)
        executor = agent_module.create_agent_for(database_of(querydesk, pg_db), "vk-app", str(tmp_path / "media"))
        records = {}
        threads = [threading.Thread(target=lambda q=q: records.__setitem__(q, agent_module.ask(executor, "vk-app", q)))
                   for q in ["Say hello", "How many orders?"] * 2]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        orders = records["How many orders?"]
        assert orders.answer == {"answer": "3 orders", "sql_queries": [sql], "python-code": "", "image_url": ""}
        assert [(s.tool, s.rows) for s in orders.steps] == [("GetPostgresDatabaseSchema", None),
                                                           ("ExecutePostgresSQLQuery", [(3,)])]
        assert (records["Say hello"].text, records["Say hello"].failed) == ("hello", False)
        # each question was asked three and one times, twice; the model was sent the tools' results
        assert len(model.requests_for("How many orders?")) == 6 and len(model.requests_for("Say hello")) == 2
        last = model.requests_for("How many orders?")[-1]["body"]["messages"]
        assert [m["content"] for m in last if m["role"] == "tool"][-1] == orders.steps[-1].read
        assert all(r["authorization"] == "Bearer sk-x" for r in model.requests)
        assert sorted(r["question"] for r in vendor.usage_reports) == sorted(["Say hello", "How many orders?"] * 2)


def test_unscripted_and_overlong_questions_fail_at_once(agent_module, querydesk, pg_db, monkeypatch, tmp_path):
    with testing.ChatModel({"once": [testing.tool_call("GetPostgresDatabaseSchema")]}) as model:
        model.patch_env(monkeypatch)
        executor = agent_module.create_agent_for(database_of(querydesk, pg_db), "any", str(tmp_path))
        unscripted = agent_module.ask(executor, "any", "never scripted")
        overlong = agent_module.ask(executor, "any", "once")
    assert unscripted.failed and "no script for the question 'never scripted'" in unscripted.error
    assert overlong.failed and "the question 'once' has 1 replies" in overlong.error
    assert len(model.requests) == 3  # no retries


@pytest.mark.parametrize("catalogue", [False, True], ids=["plain", "schema-catalogue"])
def test_tool_table_is_the_agents_own(agent_module, querydesk, pg_db, monkeypatch, catalogue):
    """The documented tool names and arguments are those the model is sent."""
    monkeypatch.setattr(settings, "schema_catalogue", catalogue)
    with testing.ScriptedChatModel() as model:
        model.patch_env(monkeypatch)
        executor = agent_module.create_agent("any", "media", "PostgreSQL")
    from langchain_core.utils.function_calling import convert_to_openai_tool
    sent = [convert_to_openai_tool(tool)["function"] for tool in executor.tools]  # as the model gets them
    tools = {tool["name"]: set(tool["parameters"]["properties"]) for tool in sent}
    documented = {name: set(args) for name, args in testing.TOOLS.items()}
    if not catalogue:
        documented = {name: set() if name in testing.SCHEMA_TOOL.values() else args
                      for name, args in documented.items()}
    assert tools == documented
    required = {tool["name"]: set(tool["parameters"].get("required", [])) for tool in sent}
    assert required == {name: {a for a, (_, needed) in args.items() if needed} for name, args in testing.TOOLS.items()}
    assert set(testing.SQL_TOOL.values()) | set(testing.SCHEMA_TOOL.values()) | {testing.CODE_TOOL} == set(tools)


@pytest.mark.parametrize("name, arguments, message", [
    ("ExecuteQuery", {"sql_query": "SELECT 1"}, "no tool 'ExecuteQuery'"),
    ("ExecutePostgresSQLQuery", {"query": "SELECT 1"}, "takes no argument query (it takes: sql_query)"),
    ("GetPostgresDatabaseSchema", {"table": "x"}, "takes no argument table"),
])
def test_tool_calls_are_checked_by_name(name, arguments, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        testing.tool_call(name, **arguments)
    broken = testing.tool_calls((name, "{not json"), check=False)
    assert broken["calls"] == [(name, "{not json")]


def test_an_ordered_script_and_an_error_reply(agent_module, querydesk, pg_db, monkeypatch, tmp_path):
    with testing.ScriptedChatModel([testing.error_reply(503, "busy")]) as model:
        model.patch_env(monkeypatch)
        executor = agent_module.create_agent_for(database_of(querydesk, pg_db), "any", str(tmp_path))
        record = agent_module.ask(executor, "any", "anything")
        assert record.failed and "busy" in record.error and model.remaining == 0
