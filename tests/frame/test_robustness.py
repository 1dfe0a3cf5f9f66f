"""What application code can do to our function objects and module namespaces without crashing
the interpreter: make the function type by hand, delete or replace attributes and module
variables, recurse through our functions, hand in values that fail a conversion.

Each case runs in a fresh interpreter, so that a crash is seen as such and pybind11 starts
with no state (as in an application's process)."""

import textwrap

import pytest

import brisova_ai_sdk.codedesk as codedesk
import brisova_ai_sdk.querydesk as querydesk

from querydesk.helpers import run_python


def run(code, tmp_path):
    proc = run_python(textwrap.dedent(code), tmp_path)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


# --- the function type ---------------------------------------------------------------------------

def test_function_type_cannot_be_made_or_subclassed(tmp_path):
    assert run("""
        import brisova_ai_sdk.querydesk as q
        T = type(q.set_database_config)
        for make in (lambda: T(), lambda: repr(T()), lambda: T().__signature__, lambda: T.__new__(T),
                     lambda: type("Sub", (T,), {})):
            try:
                make()
            except TypeError as exc:
                print(exc)
    """, tmp_path) == ["cannot create 'brisova_ai_sdk.function' instances"] * 3 + [
        "object.__new__(brisova_ai_sdk.function) is not safe, use brisova_ai_sdk.function.__new__()",
        "type 'brisova_ai_sdk.function' is not an acceptable base type"]


def test_one_function_type_named_after_the_package():
    import brisova_ai_sdk.master as master

    function_type = type(querydesk.set_database_config)
    assert function_type.__module__ == "brisova_ai_sdk"
    assert function_type.__name__ == "function"
    assert function_type.__qualname__ == "function"
    assert type(codedesk.execute_code) is function_type
    assert type(master.initialize_env) is function_type


# --- attributes of function objects -----------------------------------------------------------

# Deleting leaves None, as for the host's functions.
NONE_AFTER_DELETE = ["__module__", "__doc__"]
# Deletion refused, as the host refuses it for __name__, __qualname__, __code__ and the like.
NOT_DELETABLE = ["__name__", "__qualname__", "__globals__", "__defaults__", "__annotations__",
                 "__signature__", "__kwdefaults__", "__dict__"]


@pytest.mark.parametrize("attribute", NONE_AFTER_DELETE)
def test_deletable_attribute_reads_none_and_the_function_still_works(attribute, capsys, monkeypatch):
    monkeypatch.setattr(querydesk, "db_host", None)  # whatever earlier tests configured
    function = querydesk.check_db_config_variables
    saved = getattr(function, attribute)
    try:
        delattr(function, attribute)
        assert getattr(function, attribute) is None
        assert isinstance(function(), list)
        assert capsys.readouterr().out.startswith("The following configuration variables are invalid")
        setattr(function, attribute, 42)
        assert getattr(function, attribute) == 42
    finally:
        setattr(function, attribute, saved)


@pytest.mark.parametrize("attribute", NOT_DELETABLE)
def test_attribute_that_cannot_be_deleted(attribute):
    function = querydesk.check_db_config_variables
    before = getattr(function, attribute)
    with pytest.raises((AttributeError, TypeError)):
        delattr(function, attribute)
    assert getattr(function, attribute) == before


def test_functions_made_after_the_maker_lost_its_module_name(tmp_path):
    """create_agent makes the pipeline's functions; their __module__ is the module's name."""
    assert run("""
        import warnings
        warnings.simplefilter("ignore")
        import brisova_ai_sdk.agent as a
        a.create_chat_openai_instance = lambda key: a.ChatOpenAI(api_key="sk-none", model="gpt-4o-mini")
        del a.create_agent.__module__
        executor = a.create_agent("k", "media", "MySQL")
        steps = executor.agent.runnable.first.steps__
        print(a.create_agent.__module__, sorted({f.func.__module__ for f in steps.values()}))
    """, tmp_path) == ["Agent is Ready!", "None ['brisova_ai_sdk.agent']"]


# --- recursion -----------------------------------------------------------------------------------

RECURSION_CASES = {
    # No host function between two calls of ours: only our own calls count the depth.
    "through C only": ("""
        q.db_name = q.db_user = q.db_password = q.db_host = "x"
        q.pyodbc = types.SimpleNamespace(connect=q.execute_mssql_query)
        print(q.execute_mssql_query("SELECT 1"))
    """, ["An error occurred: maximum recursion depth exceeded while calling a Python object", "None"]),
    # The query function reached again from the connection function, as in an application.
    "through a lambda": ("""
        q.get_pgdb_connection = lambda *settings: q.execute_pgdb_query("SELECT 1")
        print(q.execute_pgdb_query("SELECT 1"))
    """, ["An error occurred while executing the query: maximum recursion depth exceeded", "None"]),
    # Nothing catches it: the RecursionError reaches the caller.
    "uncaught": ("""
        q.psycopg2 = types.SimpleNamespace(connect=lambda **kw: q.get_pgdb_connection(*kw.values()))
        try:
            q.get_pgdb_connection("u", "p", "h", 1, "d")
        except RecursionError as exc:
            print(type(exc).__name__)
    """, ["RecursionError"]),
}


@pytest.mark.parametrize("case", RECURSION_CASES)
def test_unbounded_recursion_is_a_recursion_error(case, tmp_path):
    code, expected = RECURSION_CASES[case]
    lines = run("import types\nimport brisova_ai_sdk.querydesk as q\n" + textwrap.dedent(code), tmp_path)
    # The call that meets the limit prints the error; the ones above it return normally.
    assert lines[-1] == expected[-1]
    assert all(line.startswith(expected[0]) for line in lines[:-1]) and len(lines) >= len(expected)


# A raised recursion limit lets the depth grow until the stack runs out: the calls are bounded by
# the stack left as well, on a small thread stack as in the main thread.
STACKS = {
    "thread of 512 KiB": """
        import threading
        threading.stack_size(512 * 1024)
        sys.setrecursionlimit(1_000_000)
        worker = threading.Thread(target=case)
        worker.start()
        worker.join()
    """,
    "main thread": """
        sys.setrecursionlimit(1_000_000)
        case()
    """,
    # The main thread's bounds, known first, must not be taken for the small thread's.
    "thread of 512 KiB after a call on the main thread": """
        import threading
        q.set_database_config("d", "u", "p", "h", 1)
        threading.stack_size(512 * 1024)
        sys.setrecursionlimit(1_000_000)
        worker = threading.Thread(target=case)
        worker.start()
        worker.join()
    """,
}


@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("case", RECURSION_CASES)
def test_recursion_past_the_stack_is_a_recursion_error(case, stack, tmp_path):
    code, expected = RECURSION_CASES[case]
    program = ("import sys, types\nimport brisova_ai_sdk.querydesk as q\ndef case():\n"
               + textwrap.indent(textwrap.dedent(code), "    ") + textwrap.dedent(STACKS[stack]))
    lines = run(program, tmp_path)
    assert lines[-1] == expected[-1]
    # Which of the functions meets the bound depends on where the stack runs out.
    assert "maximum recursion depth exceeded" in lines[0] or lines == ["RecursionError"]


# --- values that fail a conversion -------------------------------------------------------------

class Answer:
    """What a text subclass's startswith returns here: neither a bool nor a truth value."""

    def __bool__(self):
        return "yes"


class Sql(str):
    """SQL text whose methods return objects of its own choosing."""

    def __new__(cls, text, starts):
        self = super().__new__(cls, text)
        self.starts = starts
        return self

    def strip(self):
        return self

    def upper(self):
        return self

    def startswith(self, prefix):
        return self.starts


class Cursor:
    description = None

    def __init__(self, log):
        self.log = log

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type and exc_type.__name__))

    def execute(self, sql):
        self.log.append(("execute", str(sql)))


class Connection:
    def __init__(self):
        self.log = []

    def cursor(self):
        return Cursor(self.log)

    def commit(self):
        self.log.append(("commit",))

    def close(self):
        self.log.append(("close",))


@pytest.mark.parametrize("starts", ["yes", Answer(), ["SELECT"]], ids=["text", "bad __bool__", "list"])
def test_failed_conversion_is_a_type_error_and_the_connection_is_closed(starts, monkeypatch, capsys):
    connection = Connection()
    monkeypatch.setattr(querydesk, "get_pgdb_connection", lambda *settings: connection)
    assert querydesk.execute_pgdb_query(Sql("SELECT 1", starts)) is None
    out = capsys.readouterr().out
    prefix = "An error occurred while executing the query: "
    assert out.startswith(prefix) and out.count("\n") == 1
    text = out[len(prefix):-1]
    assert type(starts).__name__ in text
    assert not any(word in text for word in ("C++", "pybind11", "cast", "#define"))
    assert connection.log == [("execute", "SELECT 1"), ("exit", "TypeError"), ("close",)]


# --- context managers --------------------------------------------------------------------------

class Exit:
    """A callable that is no descriptor, stored as a class's __exit__."""

    def __init__(self, log):
        self.log = log

    def __call__(self, exc_type, exc, tb):
        self.log.append(("exit", exc_type))


def test_cursor_methods_are_looked_up_and_bound_as_the_host_does(monkeypatch, capsys):
    log = []

    class StaticCursor:
        description = None
        __enter__ = staticmethod(lambda: StaticCursor)
        __exit__ = Exit(log)

        @staticmethod
        def execute(sql):
            log.append(("execute", sql))

    class Conn:
        def cursor(self):
            return StaticCursor()

        def commit(self):
            log.append(("commit",))

        def close(self):
            log.append(("close",))

    # The host's own `with` accepts this cursor.
    with StaticCursor() as value:
        assert value is StaticCursor
    log.clear()
    monkeypatch.setattr(querydesk, "get_pgdb_connection", lambda *settings: Conn())
    assert querydesk.execute_pgdb_query("DELETE FROM t") is None
    assert capsys.readouterr().out == ""
    assert log == [("execute", "DELETE FROM t"), ("commit",), ("exit", None), ("close",)]


# --- the star import ---------------------------------------------------------------------------

STAR_CASES = {
    "non-text key": ("vars(c)[1] = 2", "Key in brisova_ai_sdk.codedesk.__dict__ must be str, not int"),
    "non-text __all__ item": ("c.__all__ = ['execute_code', 5]",
                              "Item in brisova_ai_sdk.codedesk.__all__ must be str, not int"),
    "__all__ not a sequence": ("c.__all__ = 5", None),
    "missing name in __all__": ("c.__all__ = ['no_such_name']", None),
}


@pytest.mark.parametrize("case", STAR_CASES)
def test_star_import_fails_as_the_hosts_does(case, tmp_path):
    change, text = STAR_CASES[case]
    lines = run(f"""
        import brisova_ai_sdk.codedesk as c
        {change}
        def outcome(load):
            try:
                load()
            except Exception as exc:
                return type(exc).__name__ + ": " + str(exc)
            return "loaded"
        print(outcome(lambda: exec("from brisova_ai_sdk.codedesk import *", {{}})))
        print(outcome(lambda: __import__("brisova_ai_sdk.master")))
    """, tmp_path)
    assert lines[0] == lines[1]
    if text:
        assert lines[0] == "TypeError: " + text


def test_star_import_with_all_takes_exactly_those_names(tmp_path):
    assert run("""
        import brisova_ai_sdk.codedesk as c
        c.__all__ = ["execute_code", "_private"]
        c._private = 1
        import brisova_ai_sdk.master as m
        print(m.execute_code is c.execute_code, m._private, hasattr(m, "env_path"))
    """, tmp_path) == ["True 1 False"]
