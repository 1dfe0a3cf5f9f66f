"""Argument binding of module functions: every rule with its exact TypeError text.

No call in this file may reach a function body: the connection functions are replaced by
recorders that fail the test when they are called, and the settings are checked untouched.
"""

import ctypes

import pytest

import brisova_ai_sdk.querydesk as querydesk

from querydesk.helpers import SETTINGS, settings

ALL5 = dict(name="n", user="u", password="p", host="h", port=1)
ALL6 = dict(engine="Nope", db_user="u", db_password="p", db_host="h", db_port=1, db_name="d")

CASES = [
    # A function without parameters.
    ("check_db_config_variables", (1,), {}, "check_db_config_variables() takes no arguments (1 given)"),
    ("check_db_config_variables", (1, 2, 3), {}, "check_db_config_variables() takes no arguments (3 given)"),
    ("check_db_config_variables", (), {"x": 1}, "check_db_config_variables() takes no keyword arguments"),
    ("check_db_config_variables", (1,), {"x": 1}, "check_db_config_variables() takes no keyword arguments"),
    ("get_pgdb_schema", (None,), {}, "get_pgdb_schema() takes no arguments (1 given)"),
    ("get_pgdb_schema", (), {"engine": "PostgreSQL"}, "get_pgdb_schema() takes no keyword arguments"),
    # Positional arguments only: too few and too many, "exactly", plural and singular.
    ("set_database_config", (), {}, "set_database_config() takes exactly 5 positional arguments (0 given)"),
    ("set_database_config", ("n", "u", "p"), {}, "set_database_config() takes exactly 5 positional arguments (3 given)"),
    ("set_database_config", ("n", "u", "p", "h", 1, 2), {},
     "set_database_config() takes exactly 5 positional arguments (6 given)"),
    ("execute_mysql_query", (), {}, "execute_mysql_query() takes exactly 1 positional argument (0 given)"),
    ("execute_mysql_query", ("a", "b"), {}, "execute_mysql_query() takes exactly 1 positional argument (2 given)"),
    ("get_db_connection", ("MySQL",) * 7, {}, "get_db_connection() takes exactly 6 positional arguments (7 given)"),
    # With keywords: too many positional arguments are reported first.
    ("execute_mysql_query", ("a", "b"), {"sql_query": "c"},
     "execute_mysql_query() takes exactly 1 positional argument (2 given)"),
    ("set_database_config", ("n", "u", "p", "h", 1, 2), {"zzz": 1},
     "set_database_config() takes exactly 5 positional arguments (6 given)"),
    # A missing parameter counts the parameters bound before it.
    ("set_database_config", (), dict(name="n", user="u", host="h", port=1),
     "set_database_config() takes exactly 5 positional arguments (2 given)"),
    ("set_database_config", (), dict(user="u", password="p", host="h", port=1),
     "set_database_config() takes exactly 5 positional arguments (0 given)"),
    ("set_database_config", ("n", "u"), dict(password="p", port=1),
     "set_database_config() takes exactly 5 positional arguments (3 given)"),
    ("execute_mysql_query", (), {"query": "SELECT 1"},
     "execute_mysql_query() takes exactly 1 positional argument (0 given)"),
    # ... and comes before a keyword that repeats a positional one.
    ("get_db_connection", ("MySQL", "u", "p", "h", 1), {"engine": "x"},
     "get_db_connection() takes exactly 6 positional arguments (5 given)"),
    # Multiple values.
    ("set_database_config", ("n",), ALL5, "set_database_config() got multiple values for keyword argument 'name'"),
    ("set_database_config", ("n", "u", "p"), dict(ALL5, port=1),
     "set_database_config() got multiple values for keyword argument 'name'"),
    ("execute_mysql_query", ("a",), {"sql_query": "b"},
     "execute_mysql_query() got multiple values for keyword argument 'sql_query'"),
    ("get_db_connection", ("MySQL", "u"), dict(db_password="p", db_host="h", db_port=1, db_name="d", db_user="u"),
     "get_db_connection() got multiple values for keyword argument 'db_user'"),
    # Unexpected keywords.
    ("set_database_config", (), dict(ALL5, extra=1), "set_database_config() got an unexpected keyword argument 'extra'"),
    ("execute_mysql_query", ("a",), {"query": "b"}, "execute_mysql_query() got an unexpected keyword argument 'query'"),
    ("get_db_connection", (), dict(ALL6, database="d"),
     "get_db_connection() got an unexpected keyword argument 'database'"),
    ("get_mysql_db_connection", ("u", "p", "h", 1, "d"), {"cursorclass": None},
     "get_mysql_db_connection() got an unexpected keyword argument 'cursorclass'"),
]


@pytest.fixture(autouse=True)
def no_connection(monkeypatch):
    """Every connection function fails the test if a body calls it."""
    def forbidden(*args, **kwargs):
        raise AssertionError("a connection was attempted")

    for name in ("get_mysql_db_connection", "get_pgdb_connection", "get_mssql_db_connection"):
        monkeypatch.setattr(querydesk, name, forbidden)


# The module's own functions, taken before the fixture replaces the connection functions.
FUNCTIONS = {name: getattr(querydesk, name) for name in (
    "set_database_config", "check_db_config_variables", "execute_mysql_query", "get_pgdb_schema",
    "get_db_connection", "get_mysql_db_connection")}


@pytest.mark.parametrize("name, args, kwargs, message", CASES)
def test_binding_error(name, args, kwargs, message, capsys):
    before = settings()
    with pytest.raises(TypeError) as info:
        FUNCTIONS[name](*args, **kwargs)
    assert info.type is TypeError
    assert str(info.value) == message
    assert settings() == before
    assert capsys.readouterr().out == ""
    # Raised by the function: its traceback entry is the last one.
    assert info.traceback[-1].frame.code.name == f"brisova_ai_sdk.querydesk.{name}"


# Python's own call syntax and PyObject_Call reject a keyword that is not a text before the
# callee sees it ("keywords must be strings", without a name). The type's call slot receives
# the keyword dict as it is, so the function's own rule is reached through it.
PyObject_Call = ctypes.pythonapi.PyObject_Call
PyObject_Call.restype = ctypes.py_object
PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

NON_TEXT_CASES = [
    ("execute_mysql_query", ("x",), {1: 2}, "execute_mysql_query() keywords must be strings"),
    ("execute_mysql_query", (), {"sql_query": "x", 1: 2}, "execute_mysql_query() keywords must be strings"),
    ("set_database_config", (), {**ALL5, None: 0}, "set_database_config() keywords must be strings"),
    ("get_db_connection", ("MySQL", "u", "p", "h", 1, "d"), {(1,): 2},
     "get_db_connection() keywords must be strings"),
    # A function without parameters reports its keyword rule first.
    ("check_db_config_variables", (), {1: 2}, "check_db_config_variables() takes no keyword arguments"),
    ("get_pgdb_schema", (), {1: 2}, "get_pgdb_schema() takes no keyword arguments"),
    # A missing parameter still comes first.
    ("execute_mysql_query", (), {1: 2}, "execute_mysql_query() takes exactly 1 positional argument (0 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, message", NON_TEXT_CASES)
def test_non_text_keyword(name, args, kwargs, message, capsys):
    function = FUNCTIONS[name]
    call_slot = type(function).__call__
    before = settings()
    with pytest.raises(TypeError) as info:
        PyObject_Call(call_slot, (function,) + args, kwargs)
    assert str(info.value) == message
    assert info.traceback[-1].frame.code.name == f"brisova_ai_sdk.querydesk.{name}"
    assert settings() == before
    assert capsys.readouterr().out == ""


def test_call_slot_binds_like_a_normal_call():
    """The same path with text keywords stores the values: the rules above are the binding's."""
    function = querydesk.set_database_config
    PyObject_Call(type(function).__call__, (function, "n"), dict(user="u", password="p", host="h", port=7))
    assert settings() == {"db_name": "n", "db_user": "u", "db_password": "p", "db_host": "h", "db_port": 7}


class Key(str):
    """A text subclass used as a keyword name."""


def test_text_subclass_keyword_binds_by_its_value():
    querydesk.set_database_config(**{Key("name"): "n", Key("user"): "u", "password": "p", "host": "h",
                                     Key("port"): 2})
    assert settings() == {"db_name": "n", "db_user": "u", "db_password": "p", "db_host": "h", "db_port": 2}


def test_keyword_dict_and_positional_mix_bind_in_parameter_order():
    querydesk.set_database_config("n", "u", **{"port": 3, "host": "h", "password": "p"})
    assert [getattr(querydesk, s) for s in SETTINGS] == ["n", "u", "p", "h", 3]


def test_values_reach_the_body_unconverted():
    """The frame neither converts nor validates: the ValueError is the body's own."""
    with pytest.raises(ValueError):
        querydesk.set_database_config("n", "u", "p", "h", port="3306")
    marker = object()
    querydesk.set_database_config(marker, marker, marker, marker, 0)
    assert all(getattr(querydesk, s) is marker for s in SETTINGS[:4])
