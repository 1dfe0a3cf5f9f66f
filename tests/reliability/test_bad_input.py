"""Bad input: random argument lists checked against a model of the binding rules, texts that
drivers and interpreters dislike (huge, empty, NUL, unusual Unicode, lone surrogates), and
values of the wrong type. Every outcome is the documented one: a result, an error line, or an
exception raised to the caller; never a crash."""

import contextlib
import os

import psycopg2
import pymysql.cursors
import pyodbc
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import brisova_ai_sdk.querydesk as querydesk_module

from .conftest import closed_port, import_codedesk

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

QUERY_ERROR = "An error occurred while executing the query: "
CODE_ERROR = "An error occurred--: "


# --- a model of the binding rules -----------------------------------------------------------


class Signature:
    def __init__(self, name, params, required=None, varkw=None):
        self.name = name
        self.params = list(params)
        self.required = len(self.params) if required is None else required
        self.varkw = varkw


def binding_error(sig, nargs, keys):
    """The TypeError text for a call with `nargs` positional arguments and keyword names
    `keys` (in call order), or None when the call binds."""
    name, params, total, required = sig.name, sig.params, len(sig.params), sig.required

    def positional(bound, number, given):
        return (f"{name}() takes {bound} {number} positional argument{'' if number == 1 else 's'} "
                f"({given} given)")

    if total == 0 and not sig.varkw:
        if keys:
            return f"{name}() takes no keyword arguments"
        if nargs:
            return f"{name}() takes no arguments ({nargs} given)"
        return None
    fixed = required == total
    if not keys:
        if nargs < required:
            return positional("exactly" if fixed else "at least", required, nargs)
        if nargs > total:
            return positional("exactly" if fixed else "at most", total, nargs)
        return None
    if nargs > total:
        return positional("exactly" if fixed else "at most", total, nargs)
    text_keys = [key for key in keys if isinstance(key, str)]
    for index in range(nargs, required):
        if params[index] not in text_keys:
            return positional("exactly" if fixed else "at least", required, index)
    for key in keys:
        if isinstance(key, str) and key in params[nargs:]:
            continue  # bound by keyword
        if not isinstance(key, str):
            return f"{name}() keywords must be strings"
        if key in params[:nargs]:
            return f"{name}() got multiple values for keyword argument '{key}'"
        if not sig.varkw:
            return f"{name}() got an unexpected keyword argument '{key}'"
    return None


def host_error(sig, nargs, keys):
    """A call through the language's own call syntax: the host turns down keywords that are
    not texts before the function binds anything."""
    if any(not isinstance(key, str) for key in keys):
        return "keywords must be strings"
    return binding_error(sig, nargs, keys)


SIGNATURES = {
    "querydesk": [
        Signature("set_database_config", ["name", "user", "password", "host", "port"]),
        Signature("check_db_config_variables", []),
        Signature("get_db_connection", ["engine", "db_user", "db_password", "db_host", "db_port", "db_name"]),
        *[Signature(f"get_{e}_connection", ["db_user", "db_password", "db_host", "db_port", "db_name"])
          for e in ("mysql_db", "pgdb", "mssql_db")],
        *[Signature(f"execute_{e}_query", ["sql_query"]) for e in ("mysql", "pgdb", "mssql")],
        *[Signature(n, []) for n in ("get_mysql_database_schema", "get_pgdb_schema", "get_mssql_db_schema")],
    ],
    "codedesk": [
        Signature("initialize_environment", ["env_path_param"]),
        Signature("ensure_virtual_environment", []),
        Signature("install_defaults", []),
        Signature("safe_install_modules", ["module_names"]),
        Signature("install_dependencies", ["dependencies"]),
        Signature("execute_code", ["code"]),
    ],
    "master": [
        Signature("initialize_env", ["env_path"]),
        Signature("safe_install_modules", ["module_names"]),
    ],
    "agent": [
        Signature("create_chat_openai_instance", ["brisova_api_key"]),
        Signature("create_agent", ["brisova_api_key", "media_path", "engine", "instructions"], required=3),
        Signature("run_agent", ["agent", "brisova_api_key", "query"]),
        Signature("plan", ["self", "intermediate_steps", "callbacks"], varkw="kwargs"),
    ],
}
OTHER_NAMES = ["x", "kwargs", "self", "sql_query", "code", "query", "engine", "intermediate_steps", "port",
               "db_name", "Name"]
NON_TEXT_KEYS = [1, None, (1,), b"name"]


class BodyReached(Exception):
    """Raised by the stand-ins below: a call that should have failed at binding ran."""


class Stop:
    """Any use of this object raises BodyReached."""

    def __init__(self, name):
        self._name = name

    def __getattr__(self, attribute):
        raise BodyReached(f"{self._name}.{attribute}")

    def __call__(self, *args, **kwargs):
        raise BodyReached(self._name)


@pytest.fixture(scope="module")
def functions(agent_module):
    """(signature, function object) of every module function, by (module, name)."""
    import brisova_ai_sdk.master as master
    modules = {"querydesk": querydesk_module, "codedesk": import_codedesk(), "master": master,
               "agent": agent_module}
    table = {}
    for module_name, signatures in SIGNATURES.items():
        for sig in signatures:
            owner = agent_module.CustomRunnableAgent if sig.name == "plan" else modules[module_name]
            table[(module_name, sig.name)] = (sig, getattr(owner, sig.name))
    return table


@contextlib.contextmanager
def stand_ins(agent_module):
    """Everything the functions reach outside replaced by stand-ins that raise, so that a call
    that binds by mistake cannot touch a database, start a program or create an environment."""
    codedesk = import_codedesk()
    with pytest.MonkeyPatch.context() as patch:
        for name in ("pymysql", "psycopg2", "pyodbc"):
            patch.setattr(querydesk_module, name, Stop(name))
        for name in ("subprocess", "venv", "tempfile"):
            patch.setattr(codedesk, name, Stop(name))
        for name in ("BrisovaAPIHandler", "ChatOpenAI", "send_user_question", "get_openai_callback"):
            patch.setattr(agent_module, name, Stop(name))
        for name in ("db_name", "db_user", "db_password", "db_host", "db_port"):
            patch.setattr(querydesk_module, name, getattr(querydesk_module, name))
        for name in ("env_path", "python_executable"):
            patch.setattr(codedesk, name, getattr(codedesk, name))
        yield


VALUES = st.one_of(st.none(), st.integers(-5, 5), st.text(max_size=3), st.binary(max_size=3),
                   st.lists(st.integers(0, 3), max_size=2))


@st.composite
def calls(draw):
    module_name = draw(st.sampled_from(sorted(SIGNATURES)))
    sig = draw(st.sampled_from(SIGNATURES[module_name]))
    nargs = draw(st.integers(0, len(sig.params) + 2))
    args = draw(st.lists(VALUES, min_size=nargs, max_size=nargs))
    names = st.sampled_from(sig.params + OTHER_NAMES) if sig.params else st.sampled_from(OTHER_NAMES)
    keys = draw(st.lists(st.one_of(names, names, st.sampled_from(NON_TEXT_KEYS)), unique=True,
                         max_size=len(sig.params) + 2))
    kwargs = {key: draw(VALUES) for key in keys}
    through_slot = draw(st.booleans())
    return module_name, sig, tuple(args), kwargs, through_slot


@settings(max_examples=1500, deadline=None, database=None, suppress_health_check=[HealthCheck.filter_too_much,
                                                                    HealthCheck.too_slow])
@given(call=calls())
def test_binding_errors_follow_the_rules(functions, agent_module, call):
    module_name, sig, args, kwargs, through_slot = call
    _, function = functions[(module_name, sig.name)]
    keys = list(kwargs)
    expected = binding_error(sig, len(args), keys) if through_slot else host_error(sig, len(args), keys)
    if expected is None:
        if sig.name != "plan":
            assume(False)  # binds: the body would run, which is tested elsewhere
        # The collector takes every other keyword; the body then reads `self.runnable`.
        with stand_ins(agent_module), pytest.raises(AttributeError, match="runnable"):
            if through_slot:
                type(function).__call__(function, *args, **kwargs)
            else:
                function(*args, **kwargs)
        return
    with stand_ins(agent_module), pytest.raises(TypeError) as info:
        if through_slot:
            type(function).__call__(function, *args, **kwargs)
        else:
            function(*args, **kwargs)
    assert info.type is TypeError
    assert str(info.value) == expected


def test_binding_model_examples():
    """The model gives the texts of a few well-known cases."""
    sdc = SIGNATURES["querydesk"][0]
    assert binding_error(sdc, 3, []) == "set_database_config() takes exactly 5 positional arguments (3 given)"
    assert binding_error(sdc, 0, ["name", "user", "host", "port"]) == \
        "set_database_config() takes exactly 5 positional arguments (2 given)"
    assert binding_error(sdc, 1, ["name", "user", "password", "host", "port"]) == \
        "set_database_config() got multiple values for keyword argument 'name'"
    create = SIGNATURES["agent"][1]
    assert binding_error(create, 2, []) == "create_agent() takes at least 3 positional arguments (2 given)"
    assert binding_error(create, 5, ["x"]) == "create_agent() takes at most 4 positional arguments (5 given)"
    plan = SIGNATURES["agent"][3]
    assert binding_error(plan, 3, ["input", "chat_history"]) is None
    assert binding_error(plan, 2, ["input"]) == "plan() takes exactly 3 positional arguments (2 given)"
    assert binding_error(plan, 3, [1]) == "plan() keywords must be strings"
    assert host_error(plan, 3, [1]) == "keywords must be strings"


# --- texts the drivers dislike ----------------------------------------------------------------


MB = 1024 * 1024
TEXTS = {
    "empty": "",
    "blanks": " \n\t ",
    "huge comment": "SELECT 1 AS one /* " + "x" * (10 * MB) + " */",
    "huge literal": "SELECT '" + "y" * (4 * MB) + "' AS big",
    "nul": "SELECT 'a\x00b' AS t",
    "emoji and rtl": "SELECT '\U0001F600 \u05e9\u05dc\u05d5\u05dd \u202e' AS t",
    "lone surrogate": "SELECT '\ud800' AS t",
    "bytes": b"SELECT 1 AS one",
    "int": 42,
    "none": None,
    "list": ["SELECT 1"],
}

ENGINES = {
    "MySQL": dict(conf="mysql_conf", query="execute_mysql_query"),
    "PostgreSQL": dict(conf="pg_conf", query="execute_pgdb_query"),
    "MsSQL": dict(conf="mssql_conf", query="execute_mssql_query"),
}


def driver_connect(engine, db):
    """A connection like the module's own for this engine."""
    if engine == "MySQL":
        return pymysql.connect(host=db.host, user=db.user, password=db.password, database=db.name,
                               port=db.port, cursorclass=pymysql.cursors.DictCursor)
    if engine == "PostgreSQL":
        return psycopg2.connect(user=db.user, password=db.password, host=db.host, port=db.port, database=db.name)
    return pyodbc.connect(db.connection_string())


def expected_outcome(engine, db, sql):
    """What the query function must give for `sql`, found with the driver itself: the rows, or
    None and the error line with the driver's (or the statement test's) error text. A text
    that is not a query is committed and gives None; none of the texts here has rows then."""
    connection = driver_connect(engine, db)
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql)
            if engine == "MySQL" or sql.strip().upper().startswith("SELECT"):
                return cursor.fetchall(), ""
            assert cursor.description is None
            connection.commit()
        return None, ""
    except Exception as exc:  # the driver's or the test's error, as the module sees it
        return None, QUERY_ERROR + str(exc) + "\n"
    finally:
        connection.close()


@pytest.mark.parametrize("text", sorted(TEXTS))
@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_bad_sql_texts(engine, text, querydesk, request, capsys):
    db = request.getfixturevalue(ENGINES[engine]["conf"])
    sql = TEXTS[text]
    rows, line = expected_outcome(engine, db, sql)
    capsys.readouterr()
    result = getattr(querydesk, ENGINES[engine]["query"])(sql)
    out = capsys.readouterr().out
    if rows is None:
        assert result is None
    else:
        assert result is not None
        assert [tuple(r.values()) if isinstance(r, dict) else tuple(r) for r in result] == \
            [tuple(r.values()) if isinstance(r, dict) else tuple(r) for r in rows]
    assert out == line
    # The next call works.
    assert getattr(querydesk, ENGINES[engine]["query"])("SELECT 7 AS seven") is not None
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("engine", ["MySQL", "PostgreSQL"])
def test_bad_sql_leaves_no_session(engine, querydesk, request, capsys):
    db = request.getfixturevalue(ENGINES[engine]["conf"])
    query = getattr(querydesk, ENGINES[engine]["query"])
    for sql in TEXTS.values():
        query(sql)
    assert db.wait_session_count(0) == 0


# --- code texts -----------------------------------------------------------------------------


CODES = [
    ("empty", "", ""),
    ("huge comment", "# " + "z" * (10 * MB) + "\nprint('ok')\n", "ok\n"),
    ("emoji and rtl", "print('\U0001F600 \u05e9\u05dc\u05d5\u05dd')", "\U0001F600 \u05e9\u05dc\u05d5\u05dd\n"),
    ("only a comment", "# nothing", ""),
    ("crlf", "print('a')\r\nprint('b')\r\n", "a\nb\n"),
]


@pytest.mark.parametrize("name, code, output", CODES, ids=[c[0] for c in CODES])
def test_code_texts(code_env, temp_dir, name, code, output):
    assert code_env.execute_code(code) == output
    assert os.listdir(temp_dir) == []


def test_code_with_nul(code_env, temp_dir):
    """The interpreter refuses the script: its error output comes back after the prefix."""
    result = code_env.execute_code("print(1)\x00\n")
    head, _, tail = result.partition('.py", line 1\n')
    assert head.startswith(CODE_ERROR + '  File "' + str(temp_dir) + os.sep)
    assert tail == "    print(1)\nSyntaxError: source code cannot contain null bytes\n"
    assert os.listdir(temp_dir) == []


@pytest.mark.parametrize("code, error", [
    ("print('\ud800')", UnicodeEncodeError),
    (1, TypeError), (None, TypeError), (b"print(1)", TypeError), (["print(1)"], TypeError),
], ids=["lone surrogate", "int", "none", "bytes", "list"])
def test_code_that_cannot_be_written(code_env, temp_dir, code, error):
    """Writing the script fails: the host's error reaches the caller, nothing is run and the
    script file is removed."""
    with pytest.raises(error):
        code_env.execute_code(code)
    assert os.listdir(temp_dir) == []
    assert code_env.execute_code("print('next')") == "next\n"


# --- values of the wrong type -------------------------------------------------------------------


SETTINGS_ERROR = "All parameters must be provided and 'port' must be an integer."


@pytest.mark.parametrize("args", [
    (None, "u", "p", "h", 1), ("n", "u", None, "h", 1), ("n", "u", "p", "h", "3306"), ("n", "u", "p", "h", 3306.0),
    ("n", "u", "p", "h", None), ("n", "u", "p", "h", b"1"), ("n", "u", "p", "h", [1]),
])
def test_settings_of_the_wrong_type_raise(querydesk, args):
    before = [querydesk.db_name, querydesk.db_user, querydesk.db_password, querydesk.db_host, querydesk.db_port]
    with pytest.raises(ValueError) as info:
        querydesk.set_database_config(*args)
    assert info.value.args == (SETTINGS_ERROR,)
    assert [querydesk.db_name, querydesk.db_user, querydesk.db_password, querydesk.db_host,
            querydesk.db_port] == before


def connect_error(engine, user, password, host, port, name):
    """The text of the error that the engine's driver raises for these values (None when the
    driver connects: its defaults fill in what is None)."""
    try:
        if engine == "MySQL":
            pymysql.connect(host=host, user=user, password=password, database=name, port=port,
                            cursorclass=pymysql.cursors.DictCursor)
        elif engine == "PostgreSQL":
            psycopg2.connect(user=user, password=password, host=host, port=port, database=name)
        else:
            psycopg2.connect(user=user, password=password, host=host, port=port, database=name)
    except Exception as exc:
        return str(exc)
    return None


WRONG_SETTINGS = {
    "host as bytes": (b"127.0.0.1", "closed"),
    "host as int": (127, "closed"),
    "host as list": (["127.0.0.1"], "closed"),
    "port as bool": ("127.0.0.1", True),
    "port negative": ("127.0.0.1", -1),
    "port too big": ("127.0.0.1", 70000),
}


@pytest.mark.parametrize("case", sorted(WRONG_SETTINGS))
@pytest.mark.parametrize("engine", ["MySQL", "PostgreSQL"])
def test_stored_settings_of_the_wrong_type(querydesk, engine, case, capsys):
    """Settings are stored as given; the driver turns them down, and the query and schema
    functions print the connection function's line and return None."""
    host, port = WRONG_SETTINGS[case]
    port = closed_port() if port == "closed" else port
    querydesk.set_database_config(b"db", 7, ["secret"], host, port)
    text = connect_error(engine, 7, ["secret"], host, port, b"db")
    assert text is not None
    line = {"MySQL": "Failed to connect to the database: " + text,
            "PostgreSQL": "The error '" + text + "' occurred"}[engine] + "\n"
    query = querydesk.execute_mysql_query if engine == "MySQL" else querydesk.execute_pgdb_query
    schema = querydesk.get_mysql_database_schema if engine == "MySQL" else querydesk.get_pgdb_schema
    capsys.readouterr()
    assert query("SELECT 1") is None
    assert capsys.readouterr().out == line
    assert schema() is None
    assert capsys.readouterr().out == line


@pytest.mark.parametrize("engine", [1, None, b"MySQL", ["MySQL"], "mysql", " MySQL", "MySQL\x00"])
def test_get_db_connection_with_other_engines(querydesk, engine):
    assert querydesk.get_db_connection(engine, "u", "p", "127.0.0.1", closed_port(), "d") == \
        "Unsupported SQL engine specified."


@pytest.mark.parametrize("engine", ["MySQL", "PostgreSQL"])
@pytest.mark.parametrize("values", [
    (None, None, None, None, None), (1, 2, "127.0.0.1", "port", 5), (b"u", b"p", b"127.0.0.1", 1, b"d"),
    ("u\x00", "p", "127.0.0.1", 1, "d"), ("\ud800", "p", "127.0.0.1", 1, "d"),
], ids=["nones", "ints", "bytes", "nul", "surrogate"])
def test_get_db_connection_with_values_of_the_wrong_type(querydesk, engine, values):
    user, password, host, port, name = values
    if port == 1:
        port = closed_port()
    text = querydesk.get_db_connection(engine, user, password, host, port, name)
    error = connect_error(engine, user, password, host, port, name)
    if error is None:  # the drivers' defaults for None reached a server here
        assert text == "Success! Connection Established! ."
    else:
        assert text == f"Failed to connect to {engine} database: {error}"


@pytest.mark.parametrize("names, line", [
    (1, "An error occurred during installation: 'int' object is not iterable"),
    (None, "An error occurred during installation: 'NoneType' object is not iterable"),
    ([1], "An error occurred during installation: expected str, bytes or os.PathLike object, not int"),
    ([None], "An error occurred during installation: expected str, bytes or os.PathLike object, not NoneType"),
    ([["numpy"]], "An error occurred during installation: expected str, bytes or os.PathLike object, not list"),
    ({}, "Installation successful."),
    ((), "Installation successful."),
], ids=["int", "none", "list of int", "list of none", "nested list", "empty dict", "empty tuple"])
@pytest.mark.parametrize("module_name", ["codedesk", "master"])
def test_install_with_values_of_the_wrong_type(code_env, capfd, module_name, names, line):
    import brisova_ai_sdk.master as master
    module = code_env if module_name == "codedesk" else master
    capfd.readouterr()
    assert module.safe_install_modules(names) is None
    out, err = capfd.readouterr()
    assert out == line + "\n"
    assert err == ""


@pytest.mark.parametrize("path, text", [
    (None, "stat: path should be string, bytes, os.PathLike or integer, not NoneType"),
    ([], "stat: path should be string, bytes, os.PathLike or integer, not list"),
    (1.5, "stat: path should be string, bytes, os.PathLike or integer, not float"),
])
def test_initialize_env_with_values_of_the_wrong_type(codedesk, capsys, path, text):
    import brisova_ai_sdk.master as master
    assert master.initialize_env(path) is None
    assert capsys.readouterr().out == "An error occurred during initilization: " + text + "\n"
    with pytest.raises(TypeError) as info:
        codedesk.initialize_environment(path)
    assert str(info.value) == text


@pytest.mark.parametrize("agent, line", [
    (1, "'int' object has no attribute 'invoke'"),
    ("executor", "'str' object has no attribute 'invoke'"),
    ([], "'list' object has no attribute 'invoke'"),
], ids=["int", "text", "list"])
def test_run_agent_with_something_that_is_no_executor(agent_module, capsys, monkeypatch, agent, line):
    reports = []
    monkeypatch.setattr(agent_module, "send_user_question", lambda *args: reports.append(args))
    assert agent_module.run_agent(agent, "key", "question") == "An error occurred"
    assert capsys.readouterr().out == "An error occurred when running the agent: " + line + "\n"
    assert reports == []


@pytest.mark.parametrize("key", [None, 1, b"key", ["key"], "", "key with \n line break", "\ud800"])
def test_create_agent_with_an_unusable_vendor_key(agent_module, monkeypatch, capsys, key):
    """The vendor client turns the key down before any connection; create_agent does not guard
    that step, so the client's error reaches the caller and nothing is printed."""
    monkeypatch.setenv("BRISOVA_API_URL", f"http://127.0.0.1:{closed_port()}")
    from brisova_ai_sdk.api import BrisovaAPIHandler
    try:
        BrisovaAPIHandler(brisova_api_key=key).get_openai_data()
    except Exception as exc:  # what the client raises for this key
        expected = exc
    else:  # pragma: no cover
        pytest.fail("the client accepted the key")
    with pytest.raises(type(expected)) as info:
        agent_module.create_agent(key, "media", "PostgreSQL")
    assert str(info.value) == str(expected)
    assert capsys.readouterr().out == ""
