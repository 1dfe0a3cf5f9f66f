"""The bound tools for an application's own agent (tools_for): the very tools of a bound agent,
run by the framework's own tool-calling agent with the model stand-in, from many threads at once;
their steps, their log and their stop request."""

import json
import logging
import random
import threading
from contextlib import closing

import pytest

from db_activity import database_of, eight_threads_while_settings_flip, make_facts, running, wait_until
from fixtures.openai_stub import reply_text, reply_tool_calls
from framework_line import LINE_1

SQL_TOOL = {"PostgreSQL": "ExecutePostgresSQLQuery", "MySQL": "ExecuteSQLQuery"}
MARKER_SQL = "SELECT marker FROM facts"


def foreign_agent(tools, key):
    """LangChain's own tool-calling agent of the installed line; ask(question) returns its answer text."""
    from langchain_openai import ChatOpenAI
    model = ChatOpenAI(model="gpt-4o-mini", api_key=key, temperature=0)
    if LINE_1:
        from langchain.agents import create_agent
        graph = create_agent(model, tools)
        return lambda question: graph.invoke({"messages": [{"role": "user", "content": question}]})[
            "messages"][-1].content
    from langchain.agents import AgentExecutor, create_tool_calling_agent
    from langchain_core.prompts import ChatPromptTemplate
    prompt = ChatPromptTemplate.from_messages([("system", "Answer about the database."), ("human", "{input}"),
                                               ("placeholder", "{agent_scratchpad}")])
    executor = AgentExecutor(agent=create_tool_calling_agent(model, tools, prompt), tools=tools, stream_runnable=False)
    return lambda question: executor.invoke({"input": question})["output"]


@pytest.mark.parametrize("recommended", [False, True], ids=["plain-settings", "recommended-settings"])
def test_the_tools_are_those_of_a_bound_agent(agent_module, querydesk, chat, vendor, wire, pg_db, recommended):
    from brisova_ai_sdk import settings
    if recommended:
        settings.use_recommended()
    database = database_of(querydesk, pg_db)
    bound = agent_module.create_agent_for(database, wire.VENDOR_KEY, "media").tools
    tools = agent_module.tools_for(database, "media")
    assert [(t.name, t.description, t.args) for t in tools] == [(t.name, t.description, t.args) for t in bound]
    assert [t.func.__qualname__ for t in tools] == [t.func.__qualname__ for t in bound]
    if recommended:  # the catalogue's arguments
        schema_tool = next(t for t in tools if t.name == "GetPostgresDatabaseSchema")
        assert {"tables", "pattern", "offset"} <= set(schema_tool.args)


@pytest.mark.parametrize("args, error", [
    (("not a database", "media"), "tools_for: database must be a brisova_ai_sdk.querydesk.Database"),
    ((None, "media", 42), "tools_for: on_step must be None or a callable taking a Step"),
    ((None, "media", None, object()), "tools_for: cancel must be None or a CancelToken"),
])
def test_tools_for_refuses(agent_module, querydesk, pg_db, args, error):
    if args[0] is None:
        args = (database_of(querydesk, pg_db),) + args[1:]
    with pytest.raises(TypeError) as raised:
        agent_module.tools_for(*args)
    assert str(raised.value) == error


def test_a_foreign_agent_from_eight_threads_stays_on_each_database(agent_module, querydesk, keyed_chat, wire, pg_db,
                                                                   mysql_db, db_listener, caplog):
    from brisova_ai_sdk import settings
    settings.use_recommended()
    markers = {"PostgreSQL": "pg-%08x" % random.getrandbits(32), "MySQL": "my-%08x" % random.getrandbits(32)}
    dbs = {"PostgreSQL": pg_db, "MySQL": mysql_db}
    steps = {engine: [] for engine in dbs}
    agents = {}
    for engine, db in dbs.items():
        make_facts(db, markers[engine])
        tools = agent_module.tools_for(database_of(querydesk, db), "media", on_step=steps[engine].append)
        agents[engine] = foreign_agent(tools, wire.OPENAI_KEY)
    questions = []
    for thread in range(8):
        for i in range(3):
            engine = ("PostgreSQL", "MySQL")[(thread + i) % 2]
            question = "t%d-q%d on %s" % (thread, i, engine)
            keyed_chat.scripts[question] = [reply_tool_calls([(SQL_TOOL[engine], {"sql_query": MARKER_SQL})]),
                                            reply_text("answer to " + question)]
            questions.append((thread, engine, question))
    answers = {}

    def work(thread):
        for _, engine, question in [q for q in questions if q[0] == thread]:
            answers[question] = agents[engine](question)

    # The module's settings change all the time; bound tools never follow them.
    with caplog.at_level(logging.INFO, logger="brisova_ai_sdk"):
        errors = eight_threads_while_settings_flip(querydesk, db_listener, work)

    assert errors == []
    assert db_listener.count == 0
    for _, engine, question in questions:
        assert answers[question] == "answer to " + question
        # what the model read for this very question holds its own database's marker
        second = keyed_chat.requests_for(question)[1]
        (read,) = [m["content"] for m in second["body"]["messages"] if m["role"] == "tool"]
        assert markers[engine] in read and markers[{"PostgreSQL": "MySQL", "MySQL": "PostgreSQL"}[engine]] not in read
    for engine in dbs:
        assert len(steps[engine]) == len(questions) // 2
        for step in steps[engine]:
            assert (step.tool, step.input, step.failed, step.files) == (SQL_TOOL[engine], MARKER_SQL, False, [])
            assert markers[engine] in step.read and markers[engine] in json.dumps(step.to_dict())
    logged = [r.getMessage() for r in caplog.records if r.name == "brisova_ai_sdk"]
    assert sum(1 for line in logged if line.startswith(tuple(SQL_TOOL.values()))) == len(questions)


def test_failures_are_masked_in_steps_and_log(agent_module, querydesk, pg_db, caplog):
    password = "Wr0ng-%08x" % random.getrandbits(32)
    steps = []
    tools = agent_module.tools_for(database_of(querydesk, pg_db, password=password), "media", on_step=steps.append)
    sql = next(t for t in tools if t.name == "ExecutePostgresSQLQuery")
    with caplog.at_level(logging.INFO, logger="brisova_ai_sdk"):
        read = sql.invoke({"sql_query": "SELECT 1"})
    (step,) = steps
    assert step.failed and step.connection_failed and step.why
    assert password not in "%s %s %s %s" % (read, step.why, step.read, caplog.text)
    other = next(t for t in tools if t.name == "ExecuteSQLQuery")  # another engine's tool is refused
    assert other.invoke({"sql_query": "SELECT 1"}).startswith("Error: this agent's database is PostgreSQL")


@pytest.mark.parametrize("engine", ["PostgreSQL", "MySQL"])
def test_cancel_stops_the_running_statement(agent_module, querydesk, pg_db, mysql_db, engine):
    db = {"PostgreSQL": pg_db, "MySQL": mysql_db}[engine]
    sleep = {"PostgreSQL": "SELECT pg_sleep(60)", "MySQL": "SELECT SLEEP(60)"}[engine]
    token = agent_module.CancelToken()
    steps = []
    tools = agent_module.tools_for(database_of(querydesk, db), "media", on_step=steps.append, cancel=token)
    sql = next(t for t in tools if t.name == SQL_TOOL[engine])
    outcome = []

    def call():
        try:
            outcome.append(sql.invoke({"sql_query": sleep}))
        except BaseException as e:  # noqa: BLE001 - checked below
            outcome.append(e)

    caller = threading.Thread(target=call)
    caller.start()
    assert wait_until(lambda: running(db, sleep), 20), "the statement never started"
    token.cancel()
    caller.join(30)
    assert not caller.is_alive()
    assert isinstance(outcome[0], TimeoutError) and str(outcome[0]) == "the run was stopped: cancelled"
    assert steps[0].failed and steps[0].why
    assert wait_until(lambda: not running(db, sleep))  # the server's view of the session lags a little
    with pytest.raises(TimeoutError):  # a cancelled token refuses later calls
        sql.invoke({"sql_query": "SELECT 1"})


def test_approval_hooks_judge_the_tools_calls(agent_module, querydesk, pg_db):
    make_facts(pg_db, "hooked")
    seen, steps = [], []

    def on_sql(request):
        seen.append((request.tool, request.text, request.database.password, request.database.schemas))
        if "DELETE" in request.text.upper():
            return agent_module.Deny("no deletes here")
        return request.text + " LIMIT 1"

    database = querydesk.Database(pg_db.engine, pg_db.name, pg_db.user, pg_db.password, pg_db.host, pg_db.port,
                                  schemas=("public",))
    tools = agent_module.tools_for(database, "media", on_step=steps.append, on_sql=on_sql)
    sql = next(t for t in tools if t.name == "ExecutePostgresSQLQuery")
    denied = sql.invoke({"sql_query": "DELETE FROM facts"})
    edited = sql.invoke({"sql_query": MARKER_SQL})
    assert "no deletes here" in denied and "hooked" in edited
    assert seen == [("ExecutePostgresSQLQuery", "DELETE FROM facts", "", ("public",)),
                    ("ExecutePostgresSQLQuery", MARKER_SQL, "", ("public",))]
    assert [(s.approval, s.edited) for s in steps] == [("denied", None), ("edited", MARKER_SQL + " LIMIT 1")]
    with closing(pg_db.user_connect()) as conn, conn.cursor() as cur:
        cur.execute("SELECT count(*) FROM facts")
        assert cur.fetchone()[0] == 1
    with pytest.raises(TypeError, match="tools_for: on_code must be None or a callable"):
        agent_module.tools_for(database_of(querydesk, pg_db), "media", on_code=3)
