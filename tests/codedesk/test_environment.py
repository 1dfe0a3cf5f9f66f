"""codedesk: recording, creating and adopting the virtual environment, and installing packages."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import venv

import pytest

import brisova_ai_sdk.codedesk as codedesk
from envfixtures import DEFAULT_PACKAGES, interpreter

pytestmark = pytest.mark.usefixtures("codedesk_state")

FUNCTIONS = [
    "initialize_environment",
    "ensure_virtual_environment",
    "install_defaults",
    "safe_install_modules",
    "install_dependencies",
    "execute_code",
]


def spy_records(stdout, what):
    prefix = f"spy {what} "
    return [json.loads(line[len(prefix):]) for line in stdout.splitlines() if line.startswith(prefix)]


def env_python_runs(python, code, cwd=None):
    return subprocess.run([python, "-c", code], capture_output=True, text=True, cwd=cwd)


def entry_names(excinfo):
    return [frame.name for frame in traceback.extract_tb(excinfo.tb)]


def type_error_text(call, *args):
    with pytest.raises(TypeError) as excinfo:
        call(*args)
    return str(excinfo.value)


# --- creation on a new path -------------------------------------------------------------


def test_new_path_is_created_with_pip_and_the_six_defaults_in_order(default_env):
    assert default_env.returncode == 0, default_env.stderr
    assert spy_records(default_env.stdout, "venv.create") == [[[default_env.path], {"with_pip": True}]]
    pip_runs = spy_records(default_env.stdout, "subprocess.call")
    assert pip_runs == [[[default_env.python, "-m", "pip", "install", name], 1, [], 0] for name in DEFAULT_PACKAGES]

    lines = default_env.stdout.splitlines()
    assert lines.count("Installation successful.") == 1
    assert [line for line in lines if line.startswith("An error occurred")] == []
    # pip wrote to the host's own output; the success line follows the last run.
    assert "Successfully installed" in default_env.stdout
    last_run = max(i for i, line in enumerate(lines) if line.startswith("spy subprocess.call "))
    assert lines[last_run + 1:] == ["Installation successful.", "python_executable=" + default_env.python]


def test_the_default_packages_import_in_the_new_environment(default_env):
    done = env_python_runs(
        default_env.python,
        "import sys, matplotlib, sklearn, numpy, statsmodels, pandas, scipy; print(sys.prefix)",
    )
    assert (done.returncode, done.stdout) == (0, default_env.path + "\n"), done.stderr


# --- adopting an environment that is ready ------------------------------------------------


def test_ready_environment_is_adopted_without_creating_or_installing(default_env, install_calls, capfd):
    config = os.path.join(default_env.path, "pyvenv.cfg")
    before = os.stat(config).st_mtime_ns
    assert codedesk.initialize_environment(default_env.path) is None
    assert capfd.readouterr() == ("", "")
    assert install_calls == []
    assert os.stat(config).st_mtime_ns == before
    assert (codedesk.env_path, codedesk.python_executable) == (default_env.path, default_env.python)


# --- a path that holds no ready environment --------------------------------------------


def leave_empty_dir(path):
    os.mkdir(path)


def leave_half_made(path):
    # What a creation stopped before the interpreter was linked leaves behind.
    os.makedirs(os.path.join(path, "bin"))
    os.makedirs(os.path.join(path, "include"))
    os.makedirs(os.path.join(path, "lib", "python3", "site-packages"))
    with open(os.path.join(path, "pyvenv.cfg"), "w") as cfg:
        cfg.write("home = /nonexistent\n")


@pytest.mark.parametrize("leave", [leave_empty_dir, leave_half_made], ids=["empty-dir", "half-made"])
def test_directory_without_interpreter_is_made_into_an_environment(tmp_path, install_calls, capfd, leave):
    path = str(tmp_path / "env")
    leave(path)
    codedesk.initialize_environment(path)
    assert install_calls == [DEFAULT_PACKAGES]
    assert codedesk.python_executable == interpreter(path)
    done = env_python_runs(interpreter(path), "import sys, pip; print(sys.prefix)")
    assert (done.returncode, done.stdout) == (0, path + "\n"), done.stderr
    assert capfd.readouterr().out == ""


def test_plain_file_at_the_path_raises_the_creation_error(tmp_path, install_calls):
    path = tmp_path / "not-an-env"
    path.write_text("data")
    reference = tmp_path / "reference"
    reference.write_text("data")
    with pytest.raises(Exception) as expected:
        venv.create(str(reference), with_pip=True)

    codedesk.python_executable = "/earlier/bin/python"
    with pytest.raises(type(expected.value)) as excinfo:
        codedesk.initialize_environment(str(path))
    assert str(excinfo.value) == str(expected.value).replace(str(reference), str(path))
    assert codedesk.python_executable == "/earlier/bin/python"
    assert install_calls == []
    assert path.read_text() == "data"
    assert "brisova_ai_sdk.codedesk.ensure_virtual_environment" in entry_names(excinfo)


def test_none_path_raises_the_existence_test_type_error(tmp_path):
    expected = type_error_text(os.path.exists, None)
    codedesk.python_executable = "/earlier/bin/python"
    with pytest.raises(TypeError) as excinfo:
        codedesk.initialize_environment(None)
    assert str(excinfo.value) == expected
    assert codedesk.env_path is None
    assert codedesk.python_executable == "/earlier/bin/python"
    names = entry_names(excinfo)
    assert names.index("brisova_ai_sdk.codedesk.initialize_environment") < names.index(
        "brisova_ai_sdk.codedesk.ensure_virtual_environment"
    )


def test_relative_path_is_resolved_against_the_cwd_at_each_use(tmp_path, install_calls, script_dir, monkeypatch):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    monkeypatch.chdir(first)
    codedesk.initialize_environment(os.path.join("envs", "rel"))
    assert codedesk.env_path == os.path.join("envs", "rel")
    assert codedesk.python_executable == os.path.join("envs", "rel", "bin", "python")
    assert os.path.exists(first / "envs" / "rel" / "bin" / "python")
    assert codedesk.execute_code("import sys; print(sys.prefix)") == str(first / "envs" / "rel") + "\n"

    monkeypatch.chdir(second)
    with pytest.raises(FileNotFoundError):
        codedesk.execute_code("print(1)")
    assert os.listdir(script_dir) == []

    # The same text now names a path under the new directory, where nothing is yet.
    codedesk.initialize_environment(os.path.join("envs", "rel"))
    assert install_calls == [DEFAULT_PACKAGES, DEFAULT_PACKAGES]
    assert codedesk.execute_code("import sys; print(sys.prefix)") == str(second / "envs" / "rel") + "\n"


def test_switching_to_a_second_environment_leaves_the_first_untouched(ready_env, pip_env, install_calls, capfd):
    config = os.path.join(ready_env.path, "pyvenv.cfg")
    before = os.stat(config).st_mtime_ns
    codedesk.initialize_environment(pip_env)
    assert (codedesk.env_path, codedesk.python_executable) == (pip_env, interpreter(pip_env))
    assert codedesk.execute_code("import sys; print(sys.prefix)") == pip_env + "\n"

    codedesk.initialize_environment(ready_env.path)
    assert codedesk.execute_code("import sys; print(sys.prefix)") == ready_env.path + "\n"
    assert install_calls == []
    assert os.stat(config).st_mtime_ns == before
    assert capfd.readouterr() == ("", "")


def test_install_defaults_hands_the_six_names_to_safe_install_modules(install_calls):
    assert codedesk.install_defaults() is None
    assert codedesk.install_defaults() is None
    assert install_calls == [DEFAULT_PACKAGES, DEFAULT_PACKAGES]


# --- installing packages ----------------------------------------------------------------


def test_install_into_the_environment(pip_env, capfd):
    codedesk.python_executable = interpreter(pip_env)
    assert codedesk.safe_install_modules(["six", "tomli"]) is None
    out = capfd.readouterr().out
    assert out.splitlines()[-1] == "Installation successful."
    assert out.count("Installation successful.") == 1
    done = env_python_runs(interpreter(pip_env), "import six, tomli")
    assert done.returncode == 0, done.stderr


def test_empty_list_starts_no_child_and_reports_success(tmp_path, capfd):
    # A child started from this path would fail to start and be reported.
    codedesk.python_executable = str(tmp_path / "missing" / "bin" / "python")
    codedesk.safe_install_modules([])
    assert capfd.readouterr() == ("Installation successful.\n", "")


def test_unknown_package_is_reported_after_every_package_was_tried(pip_env, capfd):
    codedesk.python_executable = interpreter(pip_env)
    codedesk.safe_install_modules(["nosuchpkg-brisova-xyz", "six", "nosuchpkg-brisova-abc"])
    captured = capfd.readouterr()
    assert captured.out.splitlines()[-1] == (
        "An error occurred during installation: pip could not install: nosuchpkg-brisova-xyz, nosuchpkg-brisova-abc"
    )
    assert "Installation successful." not in captured.out
    assert "nosuchpkg-brisova-xyz" in captured.err and "nosuchpkg-brisova-abc" in captured.err
    assert env_python_runs(interpreter(pip_env), "import six").returncode == 0


def test_install_dependencies_raises_runtime_error_naming_the_failures(pip_env):
    codedesk.python_executable = interpreter(pip_env)
    with pytest.raises(RuntimeError) as excinfo:
        codedesk.install_dependencies(["nosuchpkg-brisova-xyz"])
    assert str(excinfo.value) == "pip could not install: nosuchpkg-brisova-xyz"
    assert "brisova_ai_sdk.codedesk.install_dependencies" in entry_names(excinfo)


def pip_start_error(program, item):
    with pytest.raises(Exception) as excinfo:
        subprocess.call([program, "-m", "pip", "install", item])
    return str(excinfo.value)


@pytest.mark.parametrize(
    "program, items, failing_item",
    [
        (None, ["numpy"], "numpy"),  # before any set-up
        ("missing", ["six"], "six"),  # no interpreter at the recorded path
        (sys.executable, [5], 5),  # an item that cannot be a program argument
    ],
    ids=["not-set-up", "no-interpreter", "non-text-item"],
)
def test_pip_that_cannot_start_is_reported(tmp_path, capfd, program, items, failing_item):
    if program == "missing":
        program = str(tmp_path / "missing" / "bin" / "python")
    expected = pip_start_error(program, failing_item)
    codedesk.python_executable = program
    assert codedesk.safe_install_modules(items) is None
    assert capfd.readouterr().out == "An error occurred during installation: " + expected + "\n"


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_safe_install_modules(codedesk_state, capfd, interrupt):
    def install_dependencies(dependencies):
        raise interrupt()

    codedesk_state.setattr(codedesk, "install_dependencies", install_dependencies)
    with pytest.raises(interrupt):
        codedesk.safe_install_modules(["six"])
    assert capfd.readouterr().out == ""


# --- the module itself --------------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(name):
    function = getattr(codedesk, name)
    assert (function.__name__, function.__qualname__, function.__module__, function.__doc__) == (
        name, name, "brisova_ai_sdk.codedesk", None,
    )
    assert function.__globals__ is vars(codedesk)


def test_public_names_in_body_order():
    public = [name for name in vars(codedesk) if not name.startswith("_")]
    assert public == ["subprocess", "venv", "tempfile", "os", "env_path", "python_executable",
                      "execution_timeout"] + FUNCTIONS
    assert (codedesk.subprocess, codedesk.venv, codedesk.tempfile, codedesk.os) == (subprocess, venv, tempfile, os)


def test_module_variables_after_load():
    # A fresh process: nothing else has touched the variables.
    done = subprocess.run(
        [sys.executable, "-c",
         "import brisova_ai_sdk.codedesk as c; print(c.env_path, c.python_executable, c.execution_timeout)"],
        capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert (done.returncode, done.stdout) == (0, "None None 300\n"), done.stderr


def test_functions_without_parameters_take_no_arguments():
    with pytest.raises(TypeError) as excinfo:
        codedesk.ensure_virtual_environment("extra")
    assert str(excinfo.value) == "ensure_virtual_environment() takes no arguments (1 given)"
    with pytest.raises(TypeError) as excinfo:
        codedesk.initialize_environment()
    assert str(excinfo.value) == "initialize_environment() takes exactly 1 positional argument (0 given)"


# --- set-ups that stopped half-way, folders that are no environment -----------------------

def test_a_first_set_up_without_a_package_index_is_finished_on_the_next_start(tmp_path, local_index, capfd):
    environ, wheels = local_index
    path = str(tmp_path / "env")
    codedesk.initialize_environment(path)
    first = capfd.readouterr().out.splitlines()
    assert first[-1] == "An error occurred during installation: pip could not install: " + ", ".join(DEFAULT_PACKAGES)

    environ.setenv("PIP_FIND_LINKS", wheels)
    codedesk.initialize_environment(path)
    assert capfd.readouterr().out.splitlines()[-1] == "Installation successful."
    assert codedesk.execute_code("import numpy, sklearn, pandas\nprint(numpy.FAKE)") == "True\n"

    # Finished now: taken as ready, nothing installed again.
    codedesk.initialize_environment(path)
    assert capfd.readouterr().out == ""


def test_an_interrupted_default_installation_is_done_again_on_the_next_start(tmp_path, codedesk_state, install_calls):
    def interrupted(module_names):
        raise KeyboardInterrupt()

    path = str(tmp_path / "env")
    codedesk_state.setattr(codedesk, "safe_install_modules", interrupted)
    with pytest.raises(KeyboardInterrupt):
        codedesk.initialize_environment(path)
    assert os.path.exists(interpreter(path))

    codedesk_state.setattr(codedesk, "safe_install_modules", lambda names: install_calls.append(list(names)))
    codedesk.initialize_environment(path)
    assert install_calls == [DEFAULT_PACKAGES]


_CREATE_AND_WAIT = """
import sys
import brisova_ai_sdk.codedesk as codedesk
codedesk.initialize_environment(sys.argv[1])
"""


def test_a_host_killed_while_pip_is_set_up_leaves_an_environment_that_is_finished_later(
    tmp_path, local_index, install_calls
):
    path = str(tmp_path / "env")
    # The host leads its own group, so that the pip it is setting up dies with it.
    host = subprocess.Popen([sys.executable, "-c", _CREATE_AND_WAIT, path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 120
    while not os.path.lexists(interpreter(path)) and host.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    os.killpg(host.pid, signal.SIGKILL)
    host.wait()
    # Its pip too: a killed process holds its files until it is gone.
    while time.monotonic() < deadline + 30:
        try:
            os.killpg(host.pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.01)
    assert os.path.lexists(interpreter(path))

    codedesk.initialize_environment(path)
    assert install_calls == [DEFAULT_PACKAGES]
    done = env_python_runs(interpreter(path), "import pip, sys; print(sys.prefix)")
    assert (done.returncode, done.stdout) == (0, path + "\n"), done.stderr


def make_project_folder(path):
    os.mkdir(path)
    with open(os.path.join(path, "analysis.py"), "w") as source:
        source.write("print('mine')\n")
    os.mkdir(os.path.join(path, "data"))


def snapshot(path):
    return sorted((root, sorted(dirs), sorted(files)) for root, dirs, files in os.walk(path))


@pytest.mark.parametrize("relative", [False, True], ids=["named", "dot"])
def test_a_folder_that_is_no_environment_is_refused_and_left_alone(tmp_path, install_calls, monkeypatch, relative):
    folder = str(tmp_path / "project")
    make_project_folder(folder)
    before = snapshot(folder)
    if relative:
        monkeypatch.chdir(folder)
    given = "." if relative else folder
    codedesk.python_executable = "/earlier/bin/python"
    with pytest.raises(FileExistsError) as excinfo:
        codedesk.initialize_environment(given)
    assert str(excinfo.value) == (
        f"the folder {given!r} exists and is not a virtual environment (it has no bin/python); "
        "choose a new or empty folder for the code environment"
    )
    assert snapshot(folder) == before
    assert install_calls == []
    assert codedesk.python_executable == "/earlier/bin/python"


def test_a_dangling_interpreter_link_is_repaired(pip_env, install_calls):
    bin_dir = os.path.join(pip_env, "bin")
    for name in os.listdir(bin_dir):
        if name.startswith("python"):
            os.remove(os.path.join(bin_dir, name))
            os.symlink("/nonexistent/python3.0", os.path.join(bin_dir, name))
    codedesk.initialize_environment(pip_env)
    assert install_calls == [DEFAULT_PACKAGES]
    done = env_python_runs(interpreter(pip_env), "import pip, sys; print(sys.prefix)")
    assert (done.returncode, done.stdout) == (0, pip_env + "\n"), done.stderr


def test_packages_of_an_older_python_do_not_finish_a_failed_set_up(pip_env, install_calls):
    # Made by an older Python whose interpreter went away, with all six defaults in its own
    # site-packages; the set-up for this one installs nothing.
    bin_dir = os.path.join(pip_env, "bin")
    for name in os.listdir(bin_dir):
        if name.startswith("python"):
            os.remove(os.path.join(bin_dir, name))
            os.symlink("/nonexistent/python3.0", os.path.join(bin_dir, name))
    stale = os.path.join(pip_env, "lib", "python3.0", "site-packages")
    os.makedirs(stale)
    for name in DEFAULT_PACKAGES:
        os.mkdir(os.path.join(stale, f"{name.replace('-', '_')}-1.0.dist-info"))
    codedesk.initialize_environment(pip_env)
    # Still unfinished: the next start tries again.
    codedesk.initialize_environment(pip_env)
    assert install_calls == [DEFAULT_PACKAGES, DEFAULT_PACKAGES]


@pytest.mark.parametrize(
    "name",
    ["-r/etc/passwd", "--index-url=http://127.0.0.1:9/simple", "-e.", b"-e.", pathlib.Path("-e.")],
    ids=["requirements-file", "index-url", "editable", "editable-bytes", "editable-path"],
)
def test_a_name_pip_would_read_as_an_option_is_refused_without_a_pip_run(
    pip_env, tmp_path, monkeypatch, local_index, capfd, name
):
    environ, wheels = local_index
    environ.setenv("PIP_FIND_LINKS", wheels)
    # A project that `-e.` would install, leaving a trace when its set-up runs.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "setup.py").write_text("open('setup-ran', 'w').close()\nfrom setuptools import setup\nsetup()\n")
    runs = []
    real_call = subprocess.call
    monkeypatch.setattr(subprocess, "call", lambda command: runs.append(list(command)) or real_call(command))
    codedesk.python_executable = interpreter(pip_env)
    codedesk.safe_install_modules(["numpy", name, "pandas"])
    assert capfd.readouterr().out.splitlines()[-1] == f"An error occurred during installation: pip could not install: {name}"
    assert [command[-1] for command in runs] == ["numpy", "pandas"]
    assert not (tmp_path / "setup-ran").exists()
    assert env_python_runs(interpreter(pip_env), "import numpy, pandas").returncode == 0
