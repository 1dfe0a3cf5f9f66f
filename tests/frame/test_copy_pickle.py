"""Copies, pickles and weak references of our functions behave as for the host's functions:
copies are the function itself, pickles refer to it by module and qualified name, and weak
references work."""

import copy
import gc
import pickle
import warnings
import weakref

import pytest
from langchain_core.language_models.fake_chat_models import FakeListChatModel

import brisova_ai_sdk.codedesk as codedesk
import brisova_ai_sdk.master as master
import brisova_ai_sdk.querydesk as querydesk

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # the framework's notice about its pydantic_v1 shim
    import brisova_ai_sdk.agent as agent

MODULE_FUNCTIONS = [querydesk.set_database_config, querydesk.check_db_config_variables, codedesk.execute_code,
                    master.initialize_env, agent.create_agent, agent.run_agent, agent.CustomRunnableAgent.plan]


class ToolModel(FakeListChatModel):
    """A chat model that copies cleanly (the OpenAI one holds a client lock that cannot)."""

    def bind_tools(self, tools, **kwargs):
        return self.bind(tools=tools)


@pytest.fixture
def make_executor(monkeypatch, capsys):
    monkeypatch.setattr(agent, "create_chat_openai_instance", lambda key: ToolModel(responses=["done"]))

    def make():
        made = agent.create_agent("vk", "media", "MySQL")
        assert capsys.readouterr().out == "Agent is Ready!\n"
        return made
    return make


@pytest.fixture
def executor(make_executor):
    return make_executor()


def pipeline_functions(executor):
    """The functions create_agent made for the pipeline's input mapping."""
    return [step.func for step in executor.agent.runnable.first.steps__.values()]


def host_local_function():
    def local():
        pass
    return local


@pytest.mark.parametrize("function", MODULE_FUNCTIONS, ids=lambda f: f.__qualname__)
def test_module_function_copies_and_pickles_to_itself(function):
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy([function, {"f": function}]) == [function, {"f": function}]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function


def test_pickle_refers_to_the_module_attribute(monkeypatch):
    function = querydesk.execute_mysql_query
    data = pickle.dumps(function)
    assert b"brisova_ai_sdk.querydesk" in data and b"execute_mysql_query" in data
    monkeypatch.setattr(querydesk, "execute_mysql_query", lambda sql_query: None)
    with pytest.raises(pickle.PicklingError) as info:
        pickle.dumps(function)
    assert "not the same object as brisova_ai_sdk.querydesk.execute_mysql_query" in str(info.value)


def test_nested_function_copies_to_itself_and_refuses_pickle_as_a_local_function(executor):
    functions = pipeline_functions(executor)
    assert [f.__qualname__ for f in functions] == ["create_agent.<locals>.<lambda>"] * 3
    for function in functions:
        assert copy.copy(function) is function
        assert copy.deepcopy(function) is function
    with pytest.raises(Exception) as host:
        pickle.dumps(host_local_function())
    with pytest.raises(type(host.value)) as ours:
        pickle.dumps(functions[0])
    assert str(ours.value) == str(host.value).replace("host_local_function.<locals>.local",
                                                      "create_agent.<locals>.<lambda>")


def test_agent_executor_and_its_tools_deep_copy(executor):
    duplicate = copy.deepcopy(executor)
    assert duplicate is not executor
    assert pipeline_functions(duplicate) == pipeline_functions(executor)
    assert [t.name for t in duplicate.tools] == [t.name for t in executor.tools]
    for tool in executor.tools:
        twin = tool.model_copy(deep=True)
        assert twin is not tool and twin.func is tool.func and twin.name == tool.name


def test_weak_references(make_executor):
    function = querydesk.execute_pgdb_query
    assert weakref.ref(function)() is function
    cache = weakref.WeakValueDictionary(f=function)
    assert cache["f"] is function
    # A weak reference to a function made by create_agent dies with the executor.
    executor = make_executor()
    gone = []
    ref = weakref.ref(pipeline_functions(executor)[0], gone.append)
    del executor
    gc.collect()
    assert ref() is None and gone == [ref]
