"""What create_agent fixes beyond the quoted ends of the instructions: the executor's keywords
and the rules of the instructions that callers depend on."""

import pytest

from fixtures.openai_stub import reply_text
from framework_line import framework_name

AgentExecutor = framework_name("AgentExecutor")

ANSWER = '{"answer": "4"}'


def system_text(agent_module, chat, wire, engine="PostgreSQL"):
    chat.add(reply_text(ANSWER))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", engine, "x")
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "How many?") == ANSWER
    return wire.system_text(chat.requests[-1])


def test_executor_keywords(agent_module, chat, vendor, wire):
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL")
    assert type(executor) is AgentExecutor
    assert executor.verbose is True
    assert executor.handle_parsing_errors is True
    assert executor.max_iterations == AgentExecutor.model_fields["max_iterations"].default == 15


def test_verbose_executor_traces_the_run_on_standard_output(agent_module, chat, vendor, wire, capsys):
    chat.add(reply_text(ANSWER))
    executor = agent_module.create_agent(wire.VENDOR_KEY, "media", "PostgreSQL")
    capsys.readouterr()
    assert agent_module.run_agent(executor, wire.VENDOR_KEY, "How many?") == ANSWER
    out = capsys.readouterr().out
    assert "Entering new AgentExecutor chain" in out
    assert ANSWER in out and "Finished chain" in out


# Rules of the instructions, in the order they are given; each must be present as written.
RULES = [
    ("schema tool", "get_database_schema_tool"),
    ("SQL tool", "execute_sql_query_tool"),
    ("code tool", "execute_python_code_tool"),
    ("stressed: always", "ALWAYS return the SQL query you executed"),
    ("stressed: strictly", "STRICTLY explain your reasoning"),
    ("matplotlib: save, not show", "do not show the graph but save it in "),
    ("directive in capitals", "IF A QUESTION IS VAGUE, LOOK AT THE DATA, DECIDE AND COME UP WITH AN ANSWER"),
    ("JSON answer", "strictly in JSON"),
    ("not a string", "Do not format the answer as a string"),
    ("unfenced JSON", "it is standard JSON and is not enclosed in a json code fence"),
    ("pip install", "module-not-found error, run pip install with the module name in the execute_python_code_tool"),
    ("failure answer", "simply answer that an error occurred and to try again"),
]


@pytest.mark.parametrize("engine", ["PostgreSQL", "MySQL"])
def test_instructions_carry_every_rule_in_order(agent_module, chat, vendor, wire, engine):
    text = " ".join(system_text(agent_module, chat, wire, engine).split())
    places = []
    for rule, words in RULES:
        assert words in text, rule
        places.append(text.index(words))
    assert places == sorted(places)


def test_no_rule_asks_for_a_fence(agent_module, chat, vendor, wire):
    text = " ".join(system_text(agent_module, chat, wire).split())
    assert "```" not in text
    assert text.count("code fence") == 1
    assert "is enclosed in a json code fence" not in text
