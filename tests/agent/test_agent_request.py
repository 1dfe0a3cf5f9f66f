"""What an agent made by create_agent sends to the model service: the system
message, the tools, the conversation and the model settings from the vendor."""

import pathlib

import pytest

from fixtures.openai_stub import reply_text
from framework_line import LINE_1, framework_name

OPENING = ("You are a very powerful and honest assistant with specific tools.You work with SQL databases\n"
           "             . You are currently working with this engine ")
TOOLS_START = ". You have"
TOOLS_END = "save it in "
RULES_START = " - matplotlib code should"
HEADER = ("Below are the instructions you MUST follow! The below instructions can overide the ones provided above :\n"
          "             ")
CLOSING = ("\n            It is very important you follow all those instructions. I insist, It is very important "
           "you follow all those instructions")

SQL_PARAMETERS = {"type": "object",
                  "properties": {"sql_query": {"description": "SQL query string to be executed", "type": "string"}},
                  "required": ["sql_query"]}
CODE_PARAMETERS = {"type": "object",
                   "properties": {"code": {"description": "Python code to be executed", "type": "string"}},
                   "required": ["code"]}
NO_PARAMETERS = {"properties": {}, "type": "object"}

# As the framework sends them: it drops the trailing blank of the three schema descriptions.
TOOLS = [
    ("GetDatabaseSchema", "Used to get mySQL database schema. Use this tool to get MySQL db schema", NO_PARAMETERS),
    ("GetPostgresDatabaseSchema",
     "Used to get postgres database schema. Use this tool when you want to know/get postgres database schema",
     NO_PARAMETERS),
    ("GetMsSQLDatabaseSchema", "Used to get MsSQL database schema. Use this tool to get MsSQL db schema",
     NO_PARAMETERS),
    ("ExecuteSQLQuery", "Takes in a correct mySQL query and executes it to give results.", SQL_PARAMETERS),
    ("ExecutePythonCode", "Takes in  correct python code and executes it to give results.", CODE_PARAMETERS),
    ("ExecuteMsSQLQuery", "Takes in a correct MS SQL Server query and executes it to give results.", SQL_PARAMETERS),
    ("ExecutePostgresSQLQuery", "Takes in a correct PostgreSQL query and executes it to give results.",
     SQL_PARAMETERS),
]


def ask(agent_module, chat, wire, *create_args, question="How many sales are there?", **create_kwargs):
    """Create an agent, put one question that the model answers at once; the model's request."""
    chat.add(reply_text('{"answer": "4"}'))
    executor = agent_module.create_agent(*create_args, **create_kwargs)
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, question) == '{"answer": "4"}'
    assert len(chat.requests) == 1
    return chat.requests[0]


def test_system_message_holds_engine_media_path_and_instructions(agent_module, chat, vendor, wire):
    sent = ask(agent_module, chat, wire, wire.VENDOR_KEY, "/srv/brisova/media", "PostgreSQL",
               "Answer in French.\nRound money to cents.")
    text = wire.system_text(sent)
    assert text.startswith(OPENING + "PostgreSQL" + TOOLS_START)
    assert (TOOLS_END + "/srv/brisova/media" + RULES_START) in text
    assert text.endswith(HEADER + "Answer in French.\nRound money to cents." + CLOSING)
    assert text.count(HEADER) == 1
    for package in ("matplotlib", "scikit-learn", "numpy", "statsmodels", "pandas", "scipy"):
        assert '"%s"' % package in text
    for key in ("answer", "sql_queries", "python-code", "image_url"):
        assert '"%s"' % key in text


def test_system_message_pieces_are_joined_in_order(agent_module, chat, vendor, wire):
    text = wire.system_text(ask(agent_module, chat, wire, wire.VENDOR_KEY, "media/out", "MySQL", "Be brief."))
    tools_at = text.index(TOOLS_START)
    media_at = text.index(TOOLS_END + "media/out" + RULES_START)
    header_at = text.index(HEADER)
    assert text[:tools_at] == OPENING + "MySQL"
    assert tools_at < media_at < header_at
    assert text[header_at:] == HEADER + "Be brief." + CLOSING


@pytest.mark.parametrize("args, kwargs, tail", [
    (("media", "PostgreSQL"), {}, HEADER + "None" + CLOSING),
    (("media", "PostgreSQL", None), {}, HEADER + "None" + CLOSING),
    (("media", "PostgreSQL", ""), {}, HEADER + CLOSING),
    (("media",), {"engine": "PostgreSQL", "instructions": "Use SI units."}, HEADER + "Use SI units." + CLOSING),
], ids=["three-arguments", "none", "empty", "keywords"])
def test_caller_instructions_after_the_header(agent_module, chat, vendor, wire, args, kwargs, tail):
    text = wire.system_text(ask(agent_module, chat, wire, wire.VENDOR_KEY, *args, **kwargs))
    assert text.endswith(tail)
    assert text.startswith(OPENING + "PostgreSQL" + TOOLS_START)


@pytest.mark.parametrize("engine, media_path, instructions, engine_text, media_text, instructions_text", [
    ("Oracle 19c", "charts", "x", "Oracle 19c", "charts", "x"),
    (3, pathlib.PurePosixPath("/data/media"), 2.5, "3", "/data/media", "2.5"),
    ("", "", "  padded  ", "", "", "  padded  "),
], ids=["unknown-engine", "non-text-values", "empty-and-blank"])
def test_values_are_put_in_as_their_text_form(agent_module, chat, vendor, wire, engine, media_path, instructions,
                                               engine_text, media_text, instructions_text):
    text = wire.system_text(ask(agent_module, chat, wire, wire.VENDOR_KEY, media_path, engine, instructions))
    assert text.startswith(OPENING + engine_text + TOOLS_START)
    assert (TOOLS_END + media_text + RULES_START) in text
    assert text.endswith(HEADER + instructions_text + CLOSING)


def test_question_follows_the_system_message(agent_module, chat, vendor, wire):
    sent = ask(agent_module, chat, wire, wire.VENDOR_KEY, "media", "PostgreSQL", "x",
               question="Which region sold most?")
    assert [m["role"] for m in wire.messages(sent)] == ["system", "user"]
    assert wire.messages(sent)[1]["content"] == "Which region sold most?"


@pytest.mark.parametrize("engine", ["PostgreSQL", "MySQL", "MsSQL", "SQLite"])
def test_seven_tools_in_order_whatever_the_engine(agent_module, chat, vendor, wire, engine):
    sent = ask(agent_module, chat, wire, wire.VENDOR_KEY, "media", engine, "x")
    tools = sent["body"]["tools"]
    assert [t["type"] for t in tools] == ["function"] * 7
    assert [(t["function"]["name"], t["function"]["description"], t["function"]["parameters"])
            for t in tools] == TOOLS


def test_executor_holds_the_tools_it_offers(agent_module, chat, vendor, wire):
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL")
    assert [(t.name, t.description) for t in executor.tools] == [(name, text) for name, text, _ in TOOLS]
    sql_schema, code_schema = executor.tools[3].args_schema, executor.tools[4].args_schema
    assert [t.args_schema for t in executor.tools[3:]] == [sql_schema, code_schema, sql_schema, sql_schema]
    for schema, name, field, description in [
            (sql_schema, "SQLQueryInput", "sql_query", "SQL query string to be executed"),
            (code_schema, "PythonCodeInput", "code", "Python code to be executed")]:
        assert issubclass(schema, framework_name("BaseModel"))
        assert (schema.__name__, schema.__qualname__, schema.__module__, schema.__doc__) == (
            name, "create_agent.<locals>." + name, "brisova_ai_sdk.agent", None)
        if LINE_1:  # pydantic 2
            fields = {key: (f.is_required(), f.description, f.annotation) for key, f in schema.model_fields.items()}
        else:
            fields = {key: (f.required, f.field_info.description, f.outer_type_) for key, f in schema.__fields__.items()}
        assert fields == {field: (True, description, str)}


def test_two_agents_share_no_tools_or_schemas(agent_module, chat, vendor, wire):
    first = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL")
    second = agent_module.create_agent(wire.VENDOR_KEY, "media", "MySQL")
    assert first.tools is not second.tools
    assert all(a is not b for a, b in zip(first.tools, second.tools))
    assert first.tools[3].args_schema is not second.tools[3].args_schema
    assert first.tools[4].args_schema is not second.tools[4].args_schema


def test_every_question_starts_without_history(agent_module, chat, vendor, wire):
    chat.add(reply_text('{"answer": "first"}'), reply_text('{"answer": "second"}'))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "First question?") == '{"answer": "first"}'
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "Second question?") == '{"answer": "second"}'
    first, second = chat.requests
    assert [(m["role"], m["content"]) for m in wire.messages(second)] == [
        ("system", wire.system_text(first)), ("user", "Second question?")]
    assert [(m["role"], m["content"]) for m in wire.messages(first)] == [
        ("system", wire.system_text(first)), ("user", "First question?")]
    assert [r["question"] for r in vendor.usage_reports] == ["First question?", "Second question?"]


def test_model_key_name_and_temperature_come_from_the_vendor(agent_module, chat, vendor, wire, capsys):
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert capsys.readouterr().out == "LLM is Ready!\nAgent is Ready!\n"
    settings_calls = [(r["method"], r["path"], r["authorization"]) for r in vendor.requests]
    assert settings_calls == [("GET", "/v1/model-settings", "Bearer " + wire.VENDOR_KEY)]
    chat.add(reply_text("done"))
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "q") == "done"
    (sent,) = chat.requests
    assert sent["authorization"] == "Bearer " + wire.OPENAI_KEY
    assert sent["body"]["model"] == wire.MODEL
    assert sent["body"]["temperature"] == wire.TEMPERATURE
    assert sent["body"]["stream"] is False


@pytest.mark.parametrize("settings, model, temperature", [
    ({"model_name": "gpt-4o", "temperature": 0, "api_key": "sk-other-1"}, "gpt-4o", 0),
    ({"model_name": "gpt-4o-mini", "temperature": 1.5, "api_key": "sk-other-2"}, "gpt-4o-mini", 1.5),
    ({"model_name": "gpt-4o-mini", "api_key": "sk-other-3"}, "gpt-4o-mini", 1),
], ids=["zero", "given", "absent-defaults-to-1"])
def test_temperature_from_settings(agent_module, chat, vendor, wire, settings, model, temperature):
    vendor.settings = settings
    sent = ask(agent_module, chat, wire, wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert sent["body"]["model"] == model
    assert sent["body"]["temperature"] == temperature
    assert sent["authorization"] == "Bearer " + settings["api_key"]


def test_settings_are_fetched_for_every_agent(agent_module, chat, vendor, wire):
    first = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    vendor.settings = {"model_name": "gpt-4o", "temperature": 0.5, "api_key": "sk-second"}
    second = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL", "x")
    assert [r["path"] for r in vendor.requests] == ["/v1/model-settings"] * 2
    chat.add(reply_text("one"), reply_text("two"))
    assert agent_module.run_agent(first, wire.VENDOR_KEY, "q1") == "one"
    assert agent_module.run_agent(second, wire.VENDOR_KEY, "q2") == "two"
    assert [(r["authorization"], r["body"]["model"], r["body"]["temperature"]) for r in chat.requests] == [
        ("Bearer " + wire.OPENAI_KEY, wire.MODEL, wire.TEMPERATURE), ("Bearer sk-second", "gpt-4o", 0.5)]
