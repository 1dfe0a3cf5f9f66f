"""The module frame seen through querydesk: loading, the body, function objects, method
binding, traceback entries, the retry after a failed load and the interpreter guard."""

import ast
import builtins
import importlib
import inspect
import sys
import textwrap
import traceback
import typing

import psycopg2
import psycopg2.extras
import pydantic
import pymysql
import pymysql.cursors
import pyodbc
import pytest

import brisova_ai_sdk
import brisova_ai_sdk.querydesk as querydesk

from querydesk.helpers import run_python

FULL_NAME = "brisova_ai_sdk.querydesk"
FUNCTIONS = [
    "get_mysql_db_connection", "get_mysql_database_schema", "set_database_config", "check_db_config_variables",
    "get_db_connection", "execute_mysql_query", "get_pgdb_connection", "execute_pgdb_query", "get_pgdb_schema",
    "get_mssql_db_connection", "execute_mssql_query", "get_mssql_db_schema",
]
QUERY_DOC = ("\n    Executes the given SQL query using the database connection established by get_db_connection.\n"
             "{blank}\n"
             "    :param sql_query: SQL query to be executed\n"
             "    :return: Query results or None if an error occurs\n    ")
SCHEMA_DOC = ("\n    Retrieves the schema (tables and columns with types) of the specified {what}database using a "
              "connection{sep}established by get_db_connection.\n    ")


def traceback_names(exc):
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


# --- loading ---------------------------------------------------------------------------------

def test_second_import_gives_the_same_module_and_keeps_its_state():
    querydesk.db_host = "set before the second import"
    del sys.modules[FULL_NAME]
    again = importlib.import_module(FULL_NAME)
    assert again is querydesk
    assert sys.modules[FULL_NAME] is querydesk
    assert querydesk.db_host == "set before the second import"  # the body did not run again


def test_reload_does_not_run_the_body_again():
    querydesk.db_port = 1234
    assert importlib.reload(querydesk) is querydesk
    assert querydesk.db_port == 1234


def test_module_attributes_from_the_spec():
    assert querydesk.__name__ == FULL_NAME
    assert querydesk.__doc__ is None
    assert querydesk.__file__ == querydesk.__spec__.origin
    assert querydesk.__package__ == "brisova_ai_sdk"
    assert not hasattr(querydesk, "__path__")
    assert querydesk.__builtins__ is builtins
    assert brisova_ai_sdk.querydesk is querydesk


def test_body_binds_its_names_in_order(tmp_path):
    # In a fresh interpreter: tests here delete and restore module attributes, which moves them.
    proc = run_python("import brisova_ai_sdk.querydesk as q; print(list(vars(q)))", tmp_path)
    assert proc.returncode == 0, proc.stderr
    names = ast.literal_eval(proc.stdout)
    assert [name for name in names if not name.startswith("__") or name == "__test__"] == [
        "pymysql", "db_name", "db_user", "db_password", "db_host", "db_port",
        *FUNCTIONS[:6], "psycopg2", "OperationalError", *FUNCTIONS[6:9], "pyodbc", *FUNCTIONS[9:], "Database", "__test__",
    ]  # the specified names in order, then the embedding API's value


def test_body_imports_the_drivers():
    assert querydesk.pymysql is pymysql and querydesk.pymysql.cursors is pymysql.cursors
    assert querydesk.psycopg2 is psycopg2 and querydesk.psycopg2.extras is psycopg2.extras
    assert querydesk.OperationalError is psycopg2.OperationalError
    assert querydesk.pyodbc is pyodbc


def test_test_attribute_is_an_empty_dict():
    assert type(querydesk.__test__) is dict
    assert querydesk.__test__ == {}


# --- function objects ------------------------------------------------------------------------

@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(name):
    function = getattr(querydesk, name)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == FULL_NAME
    assert function.__globals__ is vars(querydesk)
    assert callable(function)


@pytest.mark.parametrize("name, doc", [
    ("execute_pgdb_query", QUERY_DOC.format(blank="    ")),
    ("execute_mysql_query", QUERY_DOC.format(blank="")),
    ("execute_mssql_query", QUERY_DOC.format(blank="")),
    ("get_mysql_database_schema", SCHEMA_DOC.format(what="", sep=" ")),
    ("get_pgdb_schema", SCHEMA_DOC.format(what="PostgreSQL ", sep="\n    ")),
    ("get_mssql_db_schema", SCHEMA_DOC.format(what="MS SQL Server ", sep="\n    ")),
    ("get_pgdb_connection", None),
    ("get_mssql_db_connection", None),
])
def test_docstrings(name, doc):
    assert getattr(querydesk, name).__doc__ == doc


@pytest.mark.parametrize("name", ["set_database_config", "check_db_config_variables", "get_db_connection",
                                  "get_mysql_db_connection"])
def test_documented_functions_have_a_docstring(name):
    doc = getattr(querydesk, name).__doc__
    assert isinstance(doc, str) and doc.startswith("\n    ") and doc.endswith("\n    ")


@pytest.mark.parametrize("name, parameters", [
    ("set_database_config", "(name, user, password, host, port)"),
    ("check_db_config_variables", "()"),
    ("get_db_connection", "(engine, db_user, db_password, db_host, db_port, db_name)"),
    ("get_pgdb_connection", "(db_user, db_password, db_host, db_port, db_name)"),
    ("execute_pgdb_query", "(sql_query)"),
    ("get_mysql_database_schema", "()"),
])
def test_signature_and_type_hints(name, parameters):
    function = getattr(querydesk, name)
    signature = inspect.signature(function)
    assert str(signature) == parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    assert typing.get_type_hints(function) == {}


class Engine:
    """Stands in for the engine argument: shows whether `self` was bound to it."""

    def __eq__(self, other):
        raise LookupError("compared " + other)

    __hash__ = object.__hash__

    def __str__(self):
        return "Engine-instance"


def test_function_as_method_binds_self_as_first_parameter():
    class C(Engine):
        connect = querydesk.get_db_connection

    assert C.connect is querydesk.get_db_connection
    assert C().connect("u", "p", "h", 1, "d") == "Failed to connect to Engine-instance database: compared MySQL"
    with pytest.raises(TypeError) as info:
        C().connect("u", "p", "h", 1)
    assert str(info.value) == "get_db_connection() takes exactly 6 positional arguments (5 given)"


def test_function_attached_to_a_pydantic_model_binds_self():
    class Model(pydantic.BaseModel):
        size: int = 1

        def __eq__(self, other):
            raise LookupError("compared " + other)

        __hash__ = object.__hash__

        def __str__(self):
            return "Model-instance"

    Model.connect = querydesk.get_db_connection
    assert Model(size=2).connect("u", "p", "h", 1, "d") == "Failed to connect to Model-instance database: compared MySQL"
    assert "connect" not in Model.model_fields


def test_pydantic_rejects_our_function_in_a_class_body():
    """Why the frame attaches functions once a model class exists."""
    with pytest.raises(pydantic.PydanticUserError) as info:
        class Model(pydantic.BaseModel):
            connect = querydesk.get_db_connection
    assert str(info.value).startswith("A non-annotated attribute was detected: `connect = <function get_db_connection")


# --- module variables and builtins --------------------------------------------------------------

def test_deleted_module_variable_is_a_name_error(capsys):
    querydesk.set_database_config("n", "u", "p", "127.0.0.1", 1)
    del querydesk.db_user
    with pytest.raises(NameError) as info:
        querydesk.check_db_config_variables()
    assert str(info.value) == "name 'db_user' is not defined"
    assert f"{FULL_NAME}.check_db_config_variables" in traceback_names(info.value)
    # Inside a handler it is reported like any other failure.
    assert querydesk.execute_pgdb_query("SELECT 1") is None
    assert querydesk.execute_mysql_query("SELECT 1") is None
    assert querydesk.get_pgdb_schema() == {}
    assert capsys.readouterr().out == (
        "An error occurred while executing the query: name 'db_user' is not defined\n"
        "An error occurred while executing the query: name 'db_user' is not defined\n"
        "An error occurred: name 'db_user' is not defined\n")


def test_module_variable_falls_back_to_builtins(monkeypatch, capsys):
    querydesk.set_database_config("n", "u", "p", "h", 1)
    del querydesk.db_user
    monkeypatch.setattr(builtins, "db_user", "", raising=False)
    assert querydesk.check_db_config_variables() == ["db_user"]
    monkeypatch.setattr(builtins, "db_user", "from builtins")
    assert querydesk.check_db_config_variables() == []
    assert capsys.readouterr().out == ("The following configuration variables are invalid: db_user\n"
                                       "All configuration variables are set correctly.\n")


def test_builtins_are_resolved_once_at_load(monkeypatch, capsys):
    real_value_error = ValueError
    querydesk.set_database_config("n", "u", "p", "h", 1)
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: calls.append(a))
    monkeypatch.setattr(builtins, "ValueError", KeyError)
    monkeypatch.setattr(querydesk, "print", lambda *a, **k: calls.append(a), raising=False)
    monkeypatch.setattr(querydesk, "ValueError", KeyError, raising=False)
    querydesk.check_db_config_variables()
    with pytest.raises(real_value_error) as info:
        querydesk.set_database_config(None, "u", "p", "h", 1)
    monkeypatch.undo()
    assert info.type is ValueError
    assert calls == []
    assert capsys.readouterr().out == "All configuration variables are set correctly.\n"


# --- traceback entries -----------------------------------------------------------------------

def test_raising_function_adds_its_traceback_entry():
    with pytest.raises(ValueError) as info:
        querydesk.set_database_config(None, "u", "p", "h", 1)
    names = traceback_names(info.value)
    assert names[-1] == f"{FULL_NAME}.set_database_config"
    assert names.count(f"{FULL_NAME}.set_database_config") == 1


def test_every_error_gets_its_own_entry_also_after_frames_were_cleared():
    """The entry's frame is made once per function and serves each later error of it."""
    caught = []
    for _ in range(3):
        for call in (lambda: querydesk.set_database_config(1, 2, 3), lambda: querydesk.check_db_config_variables(1)):
            try:
                call()
            except TypeError as exc:
                caught.append(exc)
                traceback.clear_frames(exc.__traceback__)
    lines = ["".join(traceback.format_exception(exc)).splitlines() for exc in caught]
    assert [traceback_names(exc)[-1] for exc in caught] == [
        f"{FULL_NAME}.set_database_config", f"{FULL_NAME}.check_db_config_variables"] * 3
    assert all(line[-1].startswith("TypeError: ") for line in lines)
    assert len({id(exc.__traceback__) for exc in caught}) == 6


def test_error_passing_through_gets_an_entry_between_caller_and_callee(monkeypatch):
    class Driver:
        @staticmethod
        def connect(**kwargs):
            raise RuntimeError("from the driver")

    monkeypatch.setattr(querydesk, "psycopg2", Driver)
    with pytest.raises(RuntimeError) as info:
        querydesk.get_pgdb_connection("u", "p", "h", 1, "d")
    names = traceback_names(info.value)
    assert names[-2:] == [f"{FULL_NAME}.get_pgdb_connection", "connect"]


# --- in a fresh interpreter ----------------------------------------------------------------------

def test_failed_load_can_be_retried(tmp_path):
    code = textwrap.dedent("""
        import sys
        sys.modules["pyodbc"] = None
        try:
            import brisova_ai_sdk.querydesk
        except ModuleNotFoundError as exc:
            names = []
            tb = exc.__traceback__
            while tb is not None:
                names.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            print(type(exc).__name__, exc.name, "init brisova_ai_sdk.querydesk" in names)
        else:
            print("loaded")
        print("brisova_ai_sdk.querydesk" in sys.modules)
        del sys.modules["pyodbc"]
        import brisova_ai_sdk.querydesk as q
        print(q.db_port, q.pyodbc.__name__, callable(q.get_mssql_db_schema), q.__test__)
        print(q.check_db_config_variables())
    """)
    proc = run_python(code, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "ModuleNotFoundError pyodbc True",
        "False",
        "3306 pyodbc True {}",
        "The following configuration variables are invalid: db_name, db_user, db_password, db_host",
        "['db_name', 'db_user', 'db_password', 'db_host']",
    ]


def test_second_interpreter_is_refused(tmp_path):
    pytest.importorskip("_xxsubinterpreters")  # the host's private sub-interpreter module (3.8 to 3.12)
    code = textwrap.dedent("""
        import brisova_ai_sdk.querydesk as q
        import _xxsubinterpreters as si
        interp = si.create()
        try:
            si.run_string(interp, "import brisova_ai_sdk.querydesk")
        except si.RunFailedError as exc:
            print(exc)
        else:
            print("loaded in the second interpreter")
        si.destroy(interp)
        print(q.check_db_config_variables())
    """)
    proc = run_python(code, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
        "The following configuration variables are invalid: db_name, db_user, db_password, db_host",
        "['db_name', 'db_user', 'db_password', 'db_host']",
    ]


SUBINTERPRETER_MODULES = ["querydesk", "codedesk", "agent", "master", "cli"]


@pytest.mark.parametrize("module", SUBINTERPRETER_MODULES)
def test_subinterpreter_importing_first_is_refused_and_the_main_one_loads_later(module, tmp_path):
    """The subinterpreter is the first to import: it is refused at once (it used to wait for
    ever), and the main interpreter loads the module afterwards."""
    try:
        import _interpreters  # noqa: F401  (3.13 and later)
        run_in = "import _interpreters as si\ninterp = si.create()\nsi.exec(interp, SUB)\nsi.destroy(interp)"
    except ImportError:
        pytest.importorskip("_xxsubinterpreters")
        run_in = "import _xxsubinterpreters as si\ninterp = si.create()\nsi.run_string(interp, SUB)\nsi.destroy(interp)"
    sub = textwrap.dedent(f"""
        try:
            import brisova_ai_sdk.{module}
        except ImportError as exc:
            print(type(exc).__name__, exc, flush=True)
        else:
            print("loaded in the subinterpreter", flush=True)
    """)
    code = f"SUB = {sub!r}\n{run_in}\n" + textwrap.dedent(f"""
        import sys
        print("brisova_ai_sdk.{module}" in sys.modules)
        import brisova_ai_sdk.{module} as m
        print(type(m).__name__, m.__name__)
    """)
    proc = run_python(code, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-3:] == [
        "ImportError Interpreter change detected - this module can only be loaded into one interpreter per process.",
        "False",
        f"module brisova_ai_sdk.{module}",
    ]
