"""The type stubs shipped with the package: installed beside the modules with the py.typed
marker, naming exactly the functions each module holds with the parameters they take at run
time, and good enough for a type checker to pass on the examples."""

import ast
import inspect
import os
import pathlib
import subprocess
import sys
import textwrap
import typing
import warnings

import pytest

import brisova_ai_sdk
from brisova_ai_sdk import cli, codedesk, master, querydesk

with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # the framework's notice about its pydantic_v1 shim
    from brisova_ai_sdk import agent

from framework_line import LINE_1

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The stub names the 1.x line's classes; beside the 0.3 line a type checker sees Any.
AGENT_EXECUTOR = "langchain_classic.agents.agent.AgentExecutor" if LINE_1 else "Any"
PACKAGE = pathlib.Path(brisova_ai_sdk.__file__).parent  # the installed package
MODULES = {"querydesk": querydesk, "codedesk": codedesk, "agent": agent, "master": master}
FUNCTION_TYPE = type(querydesk.set_database_config)
KINDS = {"posonlyargs": inspect.Parameter.POSITIONAL_ONLY, "args": inspect.Parameter.POSITIONAL_OR_KEYWORD,
         "kwonlyargs": inspect.Parameter.KEYWORD_ONLY}


def parse_stub(name):
    return ast.parse((PACKAGE / f"{name}.pyi").read_text())


def stub_parameters(node):
    """(name, kind, default) of a stub's def, in order; default is inspect's `empty` when absent."""
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults)) + \
        [ast.literal_eval(d) for d in args.defaults]
    result = []
    for i, arg in enumerate(positional):
        kind = KINDS["posonlyargs"] if i < len(args.posonlyargs) else KINDS["args"]
        result.append((arg.arg, kind, defaults[i]))
    if args.vararg:
        result.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        result.append((arg.arg, KINDS["kwonlyargs"],
                       inspect.Parameter.empty if default is None else ast.literal_eval(default)))
    if args.kwarg:
        result.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    return result


def runtime_parameters(function):
    return [(p.name, p.kind, p.default) for p in inspect.signature(function).parameters.values()]


def stub_functions(tree):
    """Functions the stub declares at top level (name -> node) and those it re-exports
    (name -> (module, original name))."""
    defined, reexported = {}, {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            defined[node.name] = node
        elif isinstance(node, ast.ImportFrom) and node.module.startswith("brisova_ai_sdk."):
            for alias in node.names:
                assert alias.asname == alias.name, "a re-export is written `import x as x`"
                reexported[alias.name] = (node.module, alias.name)
    return defined, reexported


@pytest.mark.parametrize("name", ["py.typed", "querydesk.pyi", "codedesk.pyi", "agent.pyi", "master.pyi", "cli.pyi"])
def test_stub_files_are_installed_with_the_package(name):
    assert (PACKAGE / name).is_file()
    assert PACKAGE != ROOT / "src" / "brisova_ai_sdk"  # the installed copy, not the checkout's


@pytest.mark.parametrize("name", MODULES)
def test_stub_names_every_function_of_the_module(name):
    module = MODULES[name]
    defined, reexported = stub_functions(parse_stub(name))
    at_run_time = {key for key, value in vars(module).items() if isinstance(value, FUNCTION_TYPE)}
    assert set(defined) | set(reexported) == at_run_time
    for key, (source, original) in reexported.items():
        assert getattr(module, key) is getattr(MODULES[source.rpartition(".")[2]], original)
    for key in defined:
        assert getattr(module, key).__module__ == module.__name__


@pytest.mark.parametrize("name", MODULES)
def test_stub_parameters_match_the_run_time_signatures(name):
    module = MODULES[name]
    defined, _ = stub_functions(parse_stub(name))
    for key, node in defined.items():
        assert stub_parameters(node) == runtime_parameters(getattr(module, key)), key


# The classes each stub declares: the custom agent, and the values of the embedding API.
STUB_CLASSES = {"agent": {"CustomRunnableAgent", "Step", "Record", "SavedFile", "CancelToken", "Deny",
                             "ToolRequest"}, "querydesk": {"Database"}}


@pytest.mark.parametrize("name", STUB_CLASSES)
def test_stub_methods_match_the_run_time_classes(name):
    """Each class declares the methods of ours it has (besides the data-model ones other than
    __init__) with their signatures, its properties, and the bases it names."""
    classes = {node.name: node for node in parse_stub(name).body if isinstance(node, ast.ClassDef)}
    assert set(classes) == STUB_CLASSES[name]
    for class_name, node in classes.items():
        cls = getattr(MODULES[name], class_name)
        defs = [n for n in node.body if isinstance(n, ast.FunctionDef)]
        methods = {n.name: n for n in defs if not n.decorator_list}
        decorated = {n.name: ast.unparse(n.decorator_list[0]) for n in defs if n.decorator_list}
        properties = {key for key, decorator in decorated.items() if decorator == "property"}
        classmethods = {key for key, decorator in decorated.items() if decorator == "classmethod"}
        assert set(decorated) == properties | classmethods, class_name
        ours = {key for key, value in vars(cls).items() if isinstance(value, FUNCTION_TYPE)
                and (key == "__init__" or not key.startswith("__"))}
        assert set(methods) == ours, class_name
        assert properties == {key for key, value in vars(cls).items() if isinstance(value, property)}, class_name
        assert classmethods == {key for key, value in vars(cls).items() if isinstance(value, classmethod)}, class_name
        if node.bases:
            assert [ast.unparse(base) for base in node.bases] == [b.__name__ for b in cls.__bases__]
        for key, method in methods.items():
            assert stub_parameters(method) == runtime_parameters(getattr(cls, key)), key
    if name == "agent":
        assert {n.name for n in classes["CustomRunnableAgent"].body if isinstance(n, ast.FunctionDef)} == {"plan"}


def conforms(value, annotation):
    if typing.get_origin(annotation) is typing.Final:
        annotation = typing.get_args(annotation)[0]
    if typing.get_origin(annotation) is type:
        return isinstance(value, type) and issubclass(value, typing.get_args(annotation)[0])
    return isinstance(value, annotation)


@pytest.mark.parametrize("name", MODULES)
def test_stub_variables_have_the_types_of_their_values(name):
    """Each module variable the stub declares exists with a value of that type, and every public
    variable of the module holding a plain value is declared."""
    module = MODULES[name]
    tree = parse_stub(name)
    namespace = {}
    exec(compile(ast.Module([n for n in tree.body if isinstance(n, (ast.Import, ast.ImportFrom))], []),
                 f"{name}.pyi", "exec"), namespace)
    declared = [n for n in tree.body if isinstance(n, ast.AnnAssign) and ast.unparse(n.annotation) != "TypeAlias"]
    plain = {key for key, value in vars(module).items()
             if not key.startswith("_") and isinstance(value, (type(None), int, float, str))}
    assert {n.target.id for n in declared} >= plain
    for node in declared:
        annotation = eval(ast.unparse(node.annotation), namespace)
        assert conforms(getattr(module, node.target.id), annotation), node.target.id


def mypy(*args, cwd=ROOT, cache=None):
    command = [sys.executable, "-m", "mypy", "--cache-dir", str(cache), *args]
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def test_type_checker_passes_on_the_examples(mypy_cache):
    proc = mypy(cache=mypy_cache)  # files and settings from pyproject.toml
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.startswith("Success: no issues found")


def test_stubs_pass_strict_checking(mypy_cache):
    stubs = [str(ROOT / "src" / "brisova_ai_sdk" / f"{name}.pyi") for name in MODULES]
    proc = mypy("--config-file", os.devnull, "--strict", *stubs, cache=mypy_cache)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_type_checker_sees_the_stubs_of_the_installed_package(tmp_path, mypy_cache):
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        from brisova_ai_sdk import agent, codedesk, master, querydesk
        reveal_type(querydesk.check_db_config_variables())
        reveal_type(agent.create_agent)
        reveal_type(master.execute_code)
        querydesk.set_database_config("db", "user", "secret", "127.0.0.1")
        codedesk.execute_code(42)
    """))
    proc = mypy("--config-file", os.devnull, "use.py", cwd=tmp_path, cache=mypy_cache)
    # mypy writes builtin types with or without their module, depending on its version.
    lines = [line.split(": ", 1)[1].replace("builtins.", "") for line in proc.stdout.splitlines()
             if line.startswith("use.py:")]
    assert lines[:3] == [
        'note: Revealed type is "list[str]"',
        'note: Revealed type is "def (brisova_api_key: str, media_path: str, engine: str, '
        'instructions: str | None =) -> %s | None"' % AGENT_EXECUTOR,
        'note: Revealed type is "def (code: str) -> str"',
    ]
    assert 'error: Missing positional argument "port" in call to "set_database_config"  [call-arg]' in lines
    assert any(line.startswith('error: Argument 1 to "execute_code" has incompatible type "int"') for line in lines)


def test_type_checker_refuses_setting_the_copies_of_codedesks_variables(tmp_path, mypy_cache):
    """master and agent hold copies of codedesk's variables taken at import: setting one
    would change nothing, so a type checker refuses it; codedesk's own are settings."""
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        from brisova_ai_sdk import agent, codedesk, master
        codedesk.execution_timeout = 60
        codedesk.env_path = "env"
        master.execution_timeout = 60
        agent.execution_timeout = None
        master.python_executable = None
        agent.env_path = "env"
        seconds: int | float | None = master.execution_timeout
    """))
    proc = mypy("--config-file", os.devnull, "use.py", cwd=tmp_path, cache=mypy_cache)
    errors = [line.split(":", 2)[1:] for line in proc.stdout.splitlines() if line.startswith("use.py:")]
    assert [int(number) for number, _ in errors] == [5, 6, 7, 8], proc.stdout
    assert all("Cannot assign to final name" in message for _, message in errors), proc.stdout

WITH_CLI = dict(MODULES, cli=cli)


def stub_defs(tree):
    """(qualified name, node) of every function the stub defines, methods of its classes included."""
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    yield f"{node.name}.{item.name}", item


def run_time_object(module, qualname):
    value = module
    for part in qualname.split("."):
        value = getattr(value, part)
    return value


@pytest.mark.parametrize("name", WITH_CLI)
def test_every_stub_function_has_a_docstring_in_step_with_the_native_one(name):
    """A type checker's and an editor's help come from the stub; the native `__doc__` stays as it is,
    and where it has one the stub says the same."""
    module = WITH_CLI[name]
    defs = dict(stub_defs(parse_stub(name)))
    assert defs
    for qualname, node in defs.items():
        doc = ast.get_docstring(node)
        assert doc, f"{name}.{qualname} has no docstring in the stub"
        native = run_time_object(module, qualname).__doc__
        if native is not None:
            assert doc == inspect.cleandoc(native), qualname


@pytest.mark.parametrize("name", WITH_CLI)
def test_public_names_of_a_stub_exist_at_run_time(name):
    """What the stub offers an application can be used at run time: names only a type checker
    knows of begin with an underscore."""
    module = WITH_CLI[name]
    names = set()
    for node in parse_stub(name).body:
        if isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.ImportFrom) and node.module.startswith("brisova_ai_sdk."):
            names.update(alias.asname for alias in node.names if alias.asname)
    public = {key for key in names if not key.startswith("_")}
    assert public and {key for key in public if not hasattr(module, key)} == set()


SETTINGS_USE = """
    from brisova_ai_sdk import settings
    settings.use_recommended()
    settings.use_recommended(model_max_rows=10, read_only=False)
    settings.read_only = False
    settings.model_max_rows = 50
    settings.model_max_chars = None
    settings.connect_timeout = 5
    settings.statement_timeout = 2.5
    settings.reset()
    limit: int | None = settings.model_max_value_chars
"""


def test_settings_as_the_readme_uses_them_pass_strict_checking(tmp_path, mypy_cache):
    (tmp_path / "use.py").write_text(textwrap.dedent(SETTINGS_USE))
    proc = mypy("--config-file", os.devnull, "--strict", "use.py", cwd=tmp_path, cache=mypy_cache)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_settings_of_the_wrong_type_are_found_by_the_type_checker(tmp_path, mypy_cache):
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        from brisova_ai_sdk import settings
        settings.read_only = "yes"
        settings.model_max_rows = 2.5
        settings.statement_timeout = "30"
    """))
    proc = mypy("--config-file", os.devnull, "use.py", cwd=tmp_path, cache=mypy_cache)
    errors = [line for line in proc.stdout.splitlines() if ": error: Incompatible types in assignment" in line]
    assert [line.split(":")[1] for line in errors] == ["3", "4", "5"], proc.stdout
