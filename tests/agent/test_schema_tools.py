"""The schema tools with the catalogue setting on, on MariaDB, PostgreSQL and the SQL Server
stand-in: every table name reaches the model within the character budget (paged when even the
names do not fit), chosen tables' entries come back whole through the arguments, comments and
composite keys, and the tools take no arguments with the setting off."""

import json
from contextlib import closing

import pytest

from brisova_ai_sdk import settings
from fixtures.openai_stub import reply_text, reply_tool_calls

SCHEMA_TOOLS = {"MySQL": "GetDatabaseSchema", "PostgreSQL": "GetPostgresDatabaseSchema",
                "MsSQL": "GetMsSQLDatabaseSchema"}
COLUMNS = ["id"] + ["c%02d" % i for i in range(1, 11)]


class Target:
    def __init__(self, engine, db):
        self.engine, self.db = engine, db
        self.tool = SCHEMA_TOOLS[engine]

    def run(self, *statements):
        if self.engine == "MsSQL":
            self.db.run_sql(";\n".join(statements) + ";")
            return
        with closing(self.db.user_connect()) as conn:
            with conn.cursor() as cur:
                for statement in statements:
                    cur.execute(statement)
            conn.commit()

    def make_tables(self, count, wide=0):
        """Tables t_000... of eleven columns (id primary key), and `wide_table` of `wide` + 1."""
        text = "TEXT" if self.engine == "MsSQL" else "varchar(20)"
        columns = ", ".join("%s %s" % (name, text) for name in COLUMNS[1:])
        statements = ["CREATE TABLE t_%03d (id integer PRIMARY KEY, %s)" % (i, columns) for i in range(count)]
        if wide:
            statements.append("CREATE TABLE wide_table (id integer PRIMARY KEY, %s)"
                              % ", ".join("w%04d integer" % i for i in range(wide)))
        self.run(*statements)


@pytest.fixture(params=["MySQL", "PostgreSQL", "MsSQL"])
def target(request, querydesk):
    engine = request.param
    db = request.getfixturevalue({"MySQL": "mysql_db", "PostgreSQL": "pg_db", "MsSQL": "mssql_db"}[engine])
    querydesk.set_database_config(db.name, db.user, db.password, db.host, db.port)
    return Target(engine, db)


def ask(agent_module, chat, wire, engine, *arguments):
    """The tool results the model reads when it calls the engine's schema tool once per item of
    `arguments`."""
    for args in arguments:
        chat.add(reply_tool_calls([(SCHEMA_TOOLS[engine], args)]))
    chat.add(reply_text("done"))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", engine, "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == "done"
    return [wire.last_tool_result(r) for r in chat.requests[-len(arguments):]]


def sent(text):
    """Characters of a tool result in the JSON request that carries it to the model."""
    return len(json.dumps(text, ensure_ascii=False)) - 2


def entries(content):
    """The JSON of table entries, the last line of a result."""
    return json.loads(content.rsplit("\n", 1)[-1])


def catalogue_names(content):
    """The table names of a catalogue result: one per line after the notice."""
    return [line.split(": ", 1)[0] for line in content.split("\n")[1:]]


def test_every_name_reaches_the_model_and_chosen_entries_come_whole(agent_module, chat, vendor, wire, target):
    target.make_tables(300, wide=900)
    settings.use_recommended()
    catalogue, entry, wide = ask(agent_module, chat, wire, target.engine, {}, {"tables": ["t_123", "T_124"]},
                                 {"tables": ["wide_table"]})
    assert sent(catalogue) <= 20000
    assert catalogue.startswith("[This database has 301 tables, too many to describe whole within the size limit.")
    assert "call %s with tables set to a list of names" % target.tool in catalogue
    names = catalogue_names(catalogue)
    assert names == ["t_%03d" % i for i in range(300)] + ["wide_table"]
    assert "t_000: id, c01, c02, c03" in catalogue  # columns while room remains

    both = entries(entry)
    assert list(both) == ["t_123", "t_124"]
    assert [c["name"] for c in both["t_123"]["columns"]] == COLUMNS
    assert both["t_123"]["primary_key"] == ["id"]

    assert sent(wide) <= 20000
    assert wide.startswith("[Table wide_table has 901 columns, too many for the size limit: columns 1 to ")
    seen, pages = [], [wide]
    while True:
        page = pages[-1]
        assert sent(page) <= 20000
        seen += [c["name"] for c in entries(page)["wide_table"]["columns"]]
        if "These are its last columns." in page.split("\n", 1)[0]:
            break
        offset = int(page.split("offset=", 1)[1].split(".", 1)[0])
        assert offset == len(seen)
        (next_page,) = ask(agent_module, chat, wire, target.engine, {"tables": ["wide_table"], "offset": offset})
        pages.append(next_page)
    assert seen == ["id"] + ["w%04d" % i for i in range(900)]
    assert len(pages) >= 2


def test_names_page_by_offset_when_they_do_not_fit(agent_module, chat, vendor, wire, target):
    target.make_tables(120)
    settings.use_recommended(model_max_chars=700)
    seen, offset = [], 0
    while True:
        (page,) = ask(agent_module, chat, wire, target.engine, {"offset": offset} if offset else {})
        assert sent(page) <= 700
        notice = page.split("\n", 1)[0]
        assert notice.startswith("[This database has 120 tables, too many to name within the size limit: names %d to "
                                 % (offset + 1))
        names = catalogue_names(page)
        seen += names
        if "These are the last names" in notice:
            break
        assert "call %s with offset=%d;" % (target.tool, offset + len(names)) in notice
        offset += len(names)
    assert seen == ["t_%03d" % i for i in range(120)]
    for past in (120, 10**30):
        (page,) = ask(agent_module, chat, wire, target.engine, {"offset": past})
        assert sent(page) <= 700 and catalogue_names(page) == []
        assert page == ("[This database has 120 tables: the offset is past the last name, so none is listed. Call %s "
                        "with an offset from 0 to 119, or without one; to list only some tables call it with pattern, "
                        "an SQL LIKE pattern such as '%%order%%'.]" % target.tool)


def test_pattern_and_names_the_catalogue_does_not_hold(agent_module, chat, vendor, wire, target):
    target.make_tables(300)
    settings.use_recommended()
    matched, inside, none, unknown = ask(agent_module, chat, wire, target.engine, {"pattern": "T_01%"},
                                         {"pattern": "99"}, {"pattern": "nothing"}, {"tables": ["t_005", "no_such"]})
    assert list(entries(matched)) == ["t_%03d" % i for i in range(10, 20)]
    assert list(entries(inside)) == ["t_099", "t_199", "t_299"]  # without % anywhere in a name
    assert none.startswith("[No table name matches the pattern 'nothing'. This database has 300 tables: call %s "
                           "without arguments" % target.tool)
    assert unknown.startswith("[No table named: no_such. Call %s without arguments for the table names.]" % target.tool)
    assert list(entries(unknown)) == ["t_005"]


def test_without_the_catalogue_a_cut_falls_between_entries(agent_module, chat, vendor, wire, target):
    target.make_tables(300)
    settings.use_recommended(schema_catalogue=False)
    (content,) = ask(agent_module, chat, wire, target.engine, {})
    assert sent(content) <= 20000
    notice = content.split("\n", 1)[0]
    shown = entries(content)
    assert notice == ("[Schema cut: %d of 300 tables shown (size limit). Read the columns of the other tables from "
                      "the catalogue in SQL (information_schema.columns).]" % len(shown))
    assert all([c["name"] for c in entry["columns"]] == COLUMNS for entry in shown.values())


def test_escapes_count_toward_the_budget(agent_module, chat, vendor, wire, target):
    quote = '"' if target.engine != "PostgreSQL" else '""'
    odd = "%sa\\b%s" % (quote, quote)  # a column named "a\b" with its quotes
    name = {"MySQL": "`%s`", "PostgreSQL": '"%s"', "MsSQL": "[%s]"}[target.engine] % odd
    target.run(*["CREATE TABLE e_%02d (id integer, %s integer)" % (i, name) for i in range(40)])
    settings.use_recommended(model_max_chars=1500)
    (content,) = ask(agent_module, chat, wire, target.engine, {"tables": ["e_%02d" % i for i in range(40)]})
    assert sent(content) <= 1500 and len(content) < sent(content) - 100  # escapes counted
    shown = entries(content)
    assert 0 < len(shown) < 40
    assert content.startswith("[Full entries of %d of the 40 tables asked for are below; the size limit left out the "
                              "rest, from e_%02d on" % (len(shown), len(shown)))


def test_tools_take_arguments_only_with_the_setting(agent_module, chat, vendor, wire, use_pg):
    def offered():
        chat.add(reply_text("done"))
        executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
        agent_module.run_agent(executor, wire.VENDOR_KEY, "q")
        tools = {t["function"]["name"]: t["function"] for t in chat.requests[-1]["body"]["tools"]}
        return executor, tools

    executor, tools = offered()
    for name in SCHEMA_TOOLS.values():
        assert tools[name]["parameters"].get("properties", {}) == {}
    assert all(t.args == {} for t in executor.tools if t.name in SCHEMA_TOOLS.values())

    settings.use_recommended()
    executor, tools = offered()
    for name in SCHEMA_TOOLS.values():
        parameters = tools[name]["parameters"]
        assert list(parameters["properties"]) == ["tables", "pattern", "offset"]
        assert not parameters.get("required")


def test_comments_of_tables_and_columns(agent_module, chat, vendor, wire, target):
    long = "L" * 1000
    if target.engine == "PostgreSQL":
        target.run("CREATE TABLE orders (id integer PRIMARY KEY, total integer, note text)",
                   "COMMENT ON TABLE orders IS 'One row per order'",
                   "COMMENT ON COLUMN orders.total IS 'In cents'", "COMMENT ON COLUMN orders.note IS '%s'" % long)
    elif target.engine == "MySQL":
        target.run("CREATE TABLE orders (id integer PRIMARY KEY, total integer COMMENT 'In cents', "
                   "note text COMMENT '%s') COMMENT 'One row per order'" % long)
    else:
        target.run("CREATE TABLE orders (id integer PRIMARY KEY, total integer, note text)")
        for column, text in [(None, "One row per order"), ("total", "In cents"), ("note", long)]:
            target.db.server.describe(target.db.name, "orders", column, text)
    settings.use_recommended()
    whole, chosen = ask(agent_module, chat, wire, target.engine, {}, {"tables": ["orders"]})
    assert whole == chosen
    orders = entries(whole)["orders"]
    assert orders["comment"] == "One row per order"
    columns = {c["name"]: c for c in orders["columns"]}
    assert "comment" not in columns["id"]
    assert columns["total"]["comment"] == "In cents"
    assert columns["note"]["comment"] == "L" * 300 + "...[+700 chars]"


def test_composite_foreign_key_is_one_entry(agent_module, chat, vendor, wire, target):
    target.run("CREATE TABLE parent (a integer, b integer, PRIMARY KEY (a, b))",
               "CREATE TABLE other (id integer PRIMARY KEY)",
               "CREATE TABLE child (id integer PRIMARY KEY, x integer, y integer, o integer, "
               "FOREIGN KEY (x, y) REFERENCES parent (a, b), FOREIGN KEY (o) REFERENCES other (id))")
    for catalogue in (False, True):
        settings.use_recommended(schema_catalogue=catalogue)
        (content,) = ask(agent_module, chat, wire, target.engine, {})
        schema = entries(content)
        assert schema["parent"]["primary_key"] == ["a", "b"]
        assert sorted(schema["child"]["foreign_keys"]) == ["(x, y) -> parent(a, b)", "o -> other.id"]


def test_error_texts_stay_within_the_budget(agent_module, chat, vendor, wire, use_pg, querydesk):
    querydesk.db_password = "not-the-password"
    settings.use_recommended(model_max_chars=90)
    (content,) = ask(agent_module, chat, wire, "PostgreSQL", {})
    assert content.startswith("Error: the PostgreSQL tool could not connect: ")
    assert content.endswith(" chars cut]") and sent(content) <= 90
    assert "not-the-password" not in content
