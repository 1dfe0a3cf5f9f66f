"""What the model reads with the opt-in settings of brisova_ai_sdk.settings, on MariaDB,
PostgreSQL and the SQL Server stand-in: off (exactly as before, on the model request) and on
(row cap and character budget, compact rows, visible outcomes, keys in the schema, quiet
executor)."""

import json
import math
import re
import sys
from contextlib import closing

import pytest

from brisova_ai_sdk import settings
from fixtures.openai_stub import reply_text, reply_tool_calls

TOOLS = {"MySQL": ("GetDatabaseSchema", "ExecuteSQLQuery"),
         "PostgreSQL": ("GetPostgresDatabaseSchema", "ExecutePostgresSQLQuery"),
         "MsSQL": ("GetMsSQLDatabaseSchema", "ExecuteMsSQLQuery")}


@pytest.fixture(autouse=True)
def clean_sdk_settings():
    settings.reset()
    yield
    settings.reset()


class Target:
    def __init__(self, engine, db):
        self.engine, self.db = engine, db

    def run(self, *statements):
        if self.engine == "MsSQL":
            self.db.run_sql(";".join(statements) + ";")
            return
        with closing(self.db.user_connect()) as conn:
            with conn.cursor() as cur:
                for statement in statements:
                    cur.execute(statement)
            conn.commit()

    def count(self, table):
        if self.engine == "MsSQL":
            conn = self.db.sqlite()
            try:
                return conn.execute("SELECT count(*) FROM %s" % table).fetchone()[0]
            finally:
                conn.close()
        with closing(self.db.admin_connect()) as conn, conn.cursor() as cur:
            cur.execute("SELECT count(*) FROM %s" % table)
            return cur.fetchone()[0]


@pytest.fixture(params=["MySQL", "PostgreSQL", "MsSQL"])
def target(request, querydesk):
    engine = request.param
    db = request.getfixturevalue({"MySQL": "mysql_db", "PostgreSQL": "pg_db", "MsSQL": "mssql_db"}[engine])
    querydesk.set_database_config(db.name, db.user, db.password, db.host, db.port)
    return Target(engine, db)


def make_items(target, rows=250, wide=0):
    text = "text" if target.engine != "MySQL" else "mediumtext"
    money = "decimal(8,2)" if target.engine != "MsSQL" else "REAL"
    target.run("CREATE TABLE items (id integer PRIMARY KEY, label %s, price %s, day date)" % (text, money))
    values = ", ".join("(%d, '%s', %d.50, '2024-01-%02d')" % (i, ("item%d" % i) + "x" * wide, i, i % 28 + 1)
                       for i in range(1, rows + 1))
    target.run("INSERT INTO items VALUES " + values)


def ask(agent_module, chat, wire, engine, *calls, configured=None):
    """Runs one question in which the model makes `calls` one after the other; the contents of
    the tool results the model was sent."""
    for call in calls:
        chat.add(reply_tool_calls([call]))
    chat.add(reply_text("done"))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", configured or engine, "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == "done"
    return [wire.last_tool_result(r) for r in chat.requests[1:]]


def test_defaults_leave_tools_results_and_output_as_before(agent_module, chat, vendor, wire, target, capsys):
    make_items(target, rows=3)
    _, sql_tool = TOOLS[target.engine]
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", target.engine, "x")
    funcs = {tool.name: tool.func for tool in executor.tools}
    assert funcs["ExecuteSQLQuery"] is agent_module.execute_mysql_query
    assert funcs["ExecutePostgresSQLQuery"] is agent_module.execute_pgdb_query
    assert funcs["ExecuteMsSQLQuery"] is agent_module.execute_mssql_query
    assert funcs["ExecutePythonCode"] is agent_module.execute_code
    assert all(tool.handle_validation_error is False for tool in executor.tools)
    assert executor.verbose is True
    contents = ask(agent_module, chat, wire, target.engine, (sql_tool, {"sql_query": "SELECT id FROM items ORDER BY id"}),
                   (sql_tool, {"sql_query": "SELECT * FROM no_such_table"}))
    expected = {"MySQL": json.dumps([{"id": 1}, {"id": 2}, {"id": 3}]), "PostgreSQL": "[[1], [2], [3]]",
                "MsSQL": "[(1,), (2,), (3,)]"}
    assert contents[0] == expected[target.engine]
    assert contents[1] == "null"
    assert "Entering new AgentExecutor chain" in capsys.readouterr().out


def test_row_cap_with_compact_rows(agent_module, chat, vendor, wire, target):
    make_items(target)
    settings.model_max_rows, settings.compact_rows = 100, True
    (content,) = ask(agent_module, chat, wire, target.engine,
                     (TOOLS[target.engine][1], {"sql_query": "SELECT id, label, price, day FROM items ORDER BY id"}))
    lines = content.split("\n")
    # Rows are read as a stream (no total) except on PostgreSQL outside read-only sessions.
    count = "250 rows in total" if target.engine == "PostgreSQL" else "more than 100 rows"
    assert lines[0].startswith("[Result cut: %s, the first 100 shown (row limit). Aggregate or filter" % count)
    assert lines[1] == "id | label | price | day"
    assert len(lines) == 102
    assert lines[2].startswith("1 | item1 | ")
    assert lines[-1].startswith("100 | item100 | ")
    if target.engine != "MsSQL":  # the stand-in sends decimals as floats and dates as text
        assert lines[2] == "1 | item1 | 1.50 | 2024-01-02"


@pytest.mark.parametrize("wide, value_cap", [(500, None), (100000, None), (100000, 300)],
                         ids=["wide-rows", "one-huge-value", "huge-value-trimmed"])
def test_character_budget(agent_module, chat, vendor, wire, target, wide, value_cap):
    rows = 50 if wide == 500 else 1
    make_items(target, rows=rows, wide=wide)
    settings.model_max_chars, settings.compact_rows, settings.model_max_value_chars = 4000, True, value_cap
    (content,) = ask(agent_module, chat, wire, target.engine,
                     (TOOLS[target.engine][1], {"sql_query": "SELECT id, label FROM items ORDER BY id"}))
    assert len(content) <= 4000
    lines = content.split("\n")
    if rows > 1:
        assert re.match(r"\[Result cut: (50 rows in total|more than \d+ rows), the first ", lines[0])
        assert "(character limit)" in lines[0]
        assert lines[1] == "id | label"
        assert 1 <= len(lines) - 2 < 50
    elif value_cap:
        assert lines == ["id | label", "1 | item1" + "x" * (300 - 5) + "...[+99705 chars]", "(1 row)"]
    else:
        assert lines[0].startswith("[Result cut: 1 rows in total, the first 1 shown (character limit).")
        assert lines[2].startswith("1 | item1xxx") and lines[2].endswith("...[row cut]")


def test_visible_outcomes(agent_module, chat, vendor, wire, target):
    make_items(target, rows=3)
    settings.visible_outcomes = True
    sql_tool = TOOLS[target.engine][1]
    contents = ask(agent_module, chat, wire, target.engine,
                   (sql_tool, {"sql_query": "UPDATE items SET price = 1 WHERE id < 3"}),
                   (sql_tool, {"sql_query": "SELECT nope FROM no_such_table"}),
                   (sql_tool, {"query": "SELECT 1"}))
    assert contents[0] == "UPDATE: 2 rows"
    assert contents[1].startswith("Error: ") and "no_such_table" in contents[1]
    assert target.db.password not in contents[1]
    assert contents[2].startswith("Error: the tool's arguments are not valid: ") and "sql_query" in contents[2]


def test_read_only_write_reaches_the_model_as_an_error(agent_module, chat, vendor, wire, target):
    make_items(target, rows=3)
    settings.visible_outcomes = settings.read_only = True
    sql_tool = TOOLS[target.engine][1]
    contents = ask(agent_module, chat, wire, target.engine, (sql_tool, {"sql_query": "DELETE FROM items"}),
                   (sql_tool, {"sql_query": "DROP TABLE items"}))
    assert all(c.startswith("Error: ") for c in contents), contents
    assert target.count("items") == 3


def test_wrong_engine_tool_names_the_configured_engine(agent_module, chat, vendor, wire, use_pg):
    settings.use_recommended(connect_timeout=2)
    (content,) = ask(agent_module, chat, wire, "PostgreSQL", ("ExecuteSQLQuery", {"sql_query": "SELECT 1"}))
    assert content.startswith("Error: the MySQL tool could not connect: ")
    assert content.endswith("This agent works with PostgreSQL: use GetPostgresDatabaseSchema and "
                            "ExecutePostgresSQLQuery.")


def test_schema_keys_and_quoting(agent_module, chat, vendor, wire, target):
    if target.engine == "PostgreSQL":
        target.run('CREATE TABLE "Artist" ("ArtistId" integer PRIMARY KEY, name text)',
                   'CREATE TABLE "Album" ("AlbumId" integer PRIMARY KEY, "Title" text NOT NULL, '
                   '"ArtistId" integer NOT NULL REFERENCES "Artist" ("ArtistId"))')
    elif target.engine == "MySQL":
        target.run("CREATE TABLE Artist (ArtistId integer PRIMARY KEY, name text)",
                   "CREATE TABLE Album (AlbumId integer PRIMARY KEY, Title varchar(100) NOT NULL, "
                   "ArtistId integer NOT NULL, `order` integer, FOREIGN KEY (ArtistId) REFERENCES Artist (ArtistId))")
    else:
        target.run("CREATE TABLE Artist (ArtistId integer PRIMARY KEY, name text)",
                   "CREATE TABLE Album (AlbumId integer PRIMARY KEY, Title text NOT NULL, "
                   "ArtistId integer NOT NULL REFERENCES Artist (ArtistId), [order] integer)")
    settings.schema_keys = True
    (content,) = ask(agent_module, chat, wire, target.engine, (TOOLS[target.engine][0], {}))
    preface, _, body = content.rpartition("\n") if content.startswith("Names") else ("", "", content)
    schema = json.loads(body)
    album = schema["Album"]
    assert [c["name"] for c in album["columns"]][:3] == ["AlbumId", "Title", "ArtistId"]
    assert all(list(c) == ["name", "type"] for c in album["columns"])
    assert album["primary_key"] == ["AlbumId"]
    assert album["foreign_keys"] == ["ArtistId -> Artist.ArtistId"]
    assert {"AlbumId", "Title", "ArtistId"} <= set(album["not_null"])
    if target.engine == "PostgreSQL":
        assert album["quote_as"] == ['"Album"', '"AlbumId"', '"Title"', '"ArtistId"']
        assert preface.startswith("Names listed under quote_as must be written exactly so")
    elif target.engine == "MySQL":
        assert album["quote_as"] == ["`order`"]
    else:
        assert album["quote_as"] == ["[order]"]


def test_code_output_within_budget(agent_module, chat, vendor, wire, host_python):
    settings.model_max_chars = 1000
    (content,) = ask(agent_module, chat, wire, "PostgreSQL",
                     ("ExecutePythonCode", {"code": "print('a' * 5000)\nprint('THE END')"}))
    assert len(content) <= 1000 + 200
    assert "characters cut" in content and content.startswith("aaa") and content.endswith("THE END\n")


def test_quiet_executor(agent_module, chat, vendor, wire, capsys):
    settings.quiet_executor = True
    chat.add(reply_text("done"))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert executor.verbose is False
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == "done"
    assert capsys.readouterr().out == "LLM is Ready!\nAgent is Ready!\n"


def test_use_recommended_and_reset():
    settings.use_recommended(model_max_rows=10)
    assert settings.model_max_rows == 10 and settings.read_only is True and settings.compact_rows is True
    with pytest.raises(TypeError):
        settings.use_recommended(no_such_setting=1)
    settings.reset()
    assert all(getattr(settings, name) in (None, False) for name in settings.RECOMMENDED)


def test_sandboxed_code_tool_writes_its_media_folder_only(agent_module, chat, vendor, wire, host_python, tmp_path,
                                                          monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".env").write_text("DB_PASSWORD=hidden\n")
    settings.sandbox_code = True
    saved, secret = ask(agent_module, chat, wire, "PostgreSQL",
                        ("ExecutePythonCode", {"code": "open('media/chart.png', 'w').write('x')\nprint('saved')"}),
                        ("ExecutePythonCode", {"code": "print(open('.env').read())"}))
    assert saved == "saved\n" and (tmp_path / "media" / "chart.png").exists()
    assert secret.startswith("An error occurred--: ") and "PermissionError" in secret and "hidden" not in secret


def test_create_agent_warns_once_and_the_code_tool_refuses_when_code_cannot_be_confined(
        agent_module, chat, vendor, wire, host_python, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("BRISOVA_SANDBOX_PRETEND_MISSING", "landlock")
    settings.sandbox_code = True
    with pytest.warns(RuntimeWarning) as warned:
        (result,) = ask(agent_module, chat, wire, "PostgreSQL", ("ExecutePythonCode", {"code": "print('ran')"}))
    assert len(warned) == 1 and "cannot confine the agent's code (Landlock is not available" in str(warned[0].message)
    assert result.startswith("An error occurred--: the code was not run: ") and "Landlock" in result

LIMITS = ["model_max_rows", "model_max_chars", "model_max_value_chars"]
NO_COUNT = [(10**30, ValueError), (-1, ValueError), (math.nan, TypeError), (math.inf, TypeError), (1e300, TypeError),
            (2.0, TypeError), (True, TypeError), (False, TypeError), ("5", TypeError)]


@pytest.mark.parametrize("value, error", NO_COUNT, ids=repr)
@pytest.mark.parametrize("name", LIMITS)
def test_a_limit_that_is_no_count_is_refused_naming_the_setting(agent_module, vendor, wire, name, value, error):
    setattr(settings, name, value)
    with pytest.raises(error) as excinfo:
        agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert str(excinfo.value) == (
        f"settings.{name} must be None or a whole number from 0 to {sys.maxsize}, not {value!r}")


@pytest.mark.parametrize("name", LIMITS)
def test_the_largest_limit_is_taken(agent_module, vendor, wire, name):
    setattr(settings, name, sys.maxsize)
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    funcs = {tool.name: tool.func for tool in executor.tools}
    assert funcs["ExecutePostgresSQLQuery"] is not agent_module.execute_pgdb_query  # the tool applying limits


@pytest.mark.parametrize("value, error", [(20000.0, TypeError), ("300", TypeError), (10**30, ValueError)], ids=repr)
@pytest.mark.parametrize("name", ["model_max_chars", "model_max_value_chars"])
@pytest.mark.parametrize("catalogue", [False, True], ids=["entries", "catalogue"])
def test_the_schema_tools_check_a_limit_as_the_sql_tools_do(agent_module, vendor, wire, use_pg, name, value, error,
                                                            catalogue):
    settings.schema_keys = True
    settings.schema_catalogue = catalogue
    setattr(settings, name, 1000)
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    (schema_tool,) = [tool for tool in executor.tools if tool.name == "GetPostgresDatabaseSchema"]
    setattr(settings, name, value)  # changed after the agent was made
    with pytest.raises(error) as excinfo:
        schema_tool.func()
    assert str(excinfo.value) == (
        f"settings.{name} must be None or a whole number from 0 to {sys.maxsize}, not {value!r}")
