"""master: the guarded set-up entry points and the names it takes over from codedesk."""

import os
import subprocess
import venv

import pytest

import brisova_ai_sdk.codedesk as codedesk
import brisova_ai_sdk.master as master
from envfixtures import DEFAULT_PACKAGES, interpreter

pytestmark = pytest.mark.usefixtures("codedesk_state")

SAFE_INSTALL_DOC = (
    "\n    Calls install_dependencies with a list of module names and handles any errors.\n    \n"
    "    :param module_names: A list of strings representing the names of the modules to install.\n    "
)


@pytest.fixture
def master_state(codedesk_state):
    for name in ("initialize_environment", "install_dependencies", "safe_install_modules"):
        codedesk_state.setattr(master, name, getattr(master, name))
    return codedesk_state


# --- initialize_env ---------------------------------------------------------------------------


def test_new_path_is_created_and_the_defaults_go_through_codedesk(tmp_path, install_calls, master_state, capfd):
    def must_not_run(module_names):
        raise AssertionError("master's safe_install_modules was called")

    master_state.setattr(master, "safe_install_modules", must_not_run)
    path = str(tmp_path / "env")
    assert master.initialize_env(path) is None
    assert install_calls == [DEFAULT_PACKAGES]
    assert (codedesk.env_path, codedesk.python_executable) == (path, interpreter(path))
    assert os.path.exists(interpreter(path))
    assert capfd.readouterr() == ("", "")


def test_existing_environment_is_adopted_silently(pip_env, install_calls, capfd):
    config = os.path.join(pip_env, "pyvenv.cfg")
    before = os.stat(config).st_mtime_ns
    master.initialize_env(pip_env)
    assert capfd.readouterr() == ("", "")
    assert install_calls == []
    assert os.stat(config).st_mtime_ns == before
    assert codedesk.python_executable == interpreter(pip_env)


def test_none_path_is_reported(capfd):
    with pytest.raises(TypeError) as expected:
        os.path.exists(None)
    assert master.initialize_env(None) is None
    assert capfd.readouterr() == ("An error occurred during initilization: " + str(expected.value) + "\n", "")
    assert codedesk.env_path is None


def test_plain_file_at_the_path_is_reported(tmp_path, install_calls, capfd):
    path = tmp_path / "file"
    path.write_text("")
    reference = tmp_path / "reference"
    reference.write_text("")
    with pytest.raises(Exception) as expected:
        venv.create(str(reference), with_pip=True)
    master.initialize_env(str(path))
    text = str(expected.value).replace(str(reference), str(path))
    assert capfd.readouterr().out == "An error occurred during initilization: " + text + "\n"
    assert install_calls == []


def test_initialize_env_calls_the_name_in_masters_namespace(master_state, capfd):
    calls = []
    master_state.setattr(master, "initialize_environment", lambda path: calls.append(path))
    master.initialize_env(env_path="somewhere")
    assert calls == ["somewhere"]
    assert codedesk.env_path != "somewhere"
    assert capfd.readouterr() == ("", "")


# --- safe_install_modules ---------------------------------------------------------------------


def test_install_before_set_up_reports_the_type_error(capfd):
    with pytest.raises(TypeError) as expected:
        subprocess.call([None, "-m", "pip", "install", "numpy"])
    codedesk.python_executable = None
    assert master.safe_install_modules(["numpy"]) is None
    assert capfd.readouterr() == ("An error occurred during installation: " + str(expected.value) + "\n", "")


def test_empty_list_reports_success_without_a_child(tmp_path, capfd):
    codedesk.python_executable = str(tmp_path / "missing" / "bin" / "python")
    master.safe_install_modules(module_names=[])
    assert capfd.readouterr() == ("Installation successful.\n", "")


def test_install_after_set_up(pip_env, capfd):
    master.initialize_env(pip_env)
    master.safe_install_modules(["tomli"])
    assert capfd.readouterr().out.splitlines()[-1] == "Installation successful."
    assert subprocess.run([interpreter(pip_env), "-c", "import tomli"]).returncode == 0


def test_unknown_package_is_reported_not_as_success(pip_env, capfd):
    master.initialize_env(pip_env)
    master.safe_install_modules(["nosuchpkg-brisova-xyz"])
    captured = capfd.readouterr()
    assert captured.out.splitlines()[-1] == (
        "An error occurred during installation: pip could not install: nosuchpkg-brisova-xyz"
    )
    assert "Installation successful." not in captured.out
    assert "nosuchpkg-brisova-xyz" in captured.err


def test_install_dependencies_is_looked_up_in_masters_namespace(master_state, capfd):
    calls = []
    master_state.setattr(master, "install_dependencies", lambda names: calls.append(names))
    master_state.setattr(codedesk, "install_dependencies", lambda names: calls.append(("codedesk", names)))
    master.safe_install_modules(["six"])
    assert calls == [["six"]]
    assert capfd.readouterr().out == "Installation successful.\n"


@pytest.mark.parametrize(
    "name, function, argument",
    [("initialize_environment", master.initialize_env, "env"), ("install_dependencies", master.safe_install_modules, [])],
)
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through(master_state, capfd, name, function, argument, interrupt):
    def raising(_):
        raise interrupt()

    master_state.setattr(master, name, raising)
    with pytest.raises(interrupt):
        function(argument)
    assert capfd.readouterr().out == ""


# --- the module -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, doc", [("initialize_env", None), ("safe_install_modules", SAFE_INSTALL_DOC)]
)
def test_function_attributes(name, doc):
    function = getattr(master, name)
    assert (function.__name__, function.__qualname__, function.__module__, function.__doc__) == (
        name, name, "brisova_ai_sdk.master", doc,
    )
    assert function.__globals__ is vars(master)


def test_star_import_takes_every_public_name_of_codedesk():
    public = lambda module: {name for name in vars(module) if not name.startswith("_")}  # noqa: E731
    assert public(master) == public(codedesk) | {"initialize_env", "prepare_env"}
    for name in public(codedesk) - {"safe_install_modules", "env_path", "python_executable", "execution_timeout"}:
        assert getattr(master, name) is getattr(codedesk, name), name
    assert master.safe_install_modules is not codedesk.safe_install_modules
    assert codedesk.safe_install_modules.__module__ == "brisova_ai_sdk.codedesk"


def test_masters_variables_are_copies_and_codedesks_stay_live(pip_env):
    before = (master.env_path, master.python_executable)
    master.initialize_env(pip_env)
    assert (codedesk.env_path, codedesk.python_executable) == (pip_env, interpreter(pip_env))
    assert (master.env_path, master.python_executable) == before
    assert before != (pip_env, interpreter(pip_env))
    # The code runner that master took over reads codedesk's live variable.
    assert master.execute_code("import sys; print(sys.prefix)") == pip_env + "\n"


def test_a_folder_that_is_no_environment_is_reported_and_left_alone(tmp_path, install_calls, capfd):
    folder = tmp_path / "project"
    folder.mkdir()
    (folder / "notes.txt").write_text("mine")
    assert master.initialize_env(str(folder)) is None
    assert capfd.readouterr() == (
        f"An error occurred during initilization: the folder {str(folder)!r} exists and is not a virtual "
        "environment (it has no bin/python); choose a new or empty folder for the code environment\n",
        "",
    )
    assert sorted(os.listdir(folder)) == ["notes.txt"]
    assert install_calls == []
