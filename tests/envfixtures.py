"""Virtual environments for the code-environment tests.

`default_env` (session): one environment made by `codedesk.initialize_environment` in a
separate process, with the six default packages installed by real pip runs; it records what
that process printed. Made once per test run (it takes minutes), shared by parallel workers.
`pip_env` (function): a bare environment with pip, made by the host's `venv.create`.
`codedesk_state` (function): codedesk's module variables and the temporary directory are put
back after the test; `script_dir` is an empty temporary directory the code runner writes to.
`local_index` (function): pip without an index, and a folder of six tiny wheels under the
default names.
`install_calls` (function): codedesk's `safe_install_modules` replaced by a recorder, so that an
environment can be created for real without installing the default packages.
"""

import fcntl
import json
import os
import subprocess
import sys
import tempfile
import time
import venv
import zipfile
from dataclasses import dataclass

import pytest

import brisova_ai_sdk
import brisova_ai_sdk.codedesk as codedesk

DEFAULT_PACKAGES = ["matplotlib", "scikit-learn", "numpy", "statsmodels", "pandas", "scipy"]

# Makes the environment through codedesk, with spies on the two host calls it makes: each
# prints one line with its arguments (and pip's exit status) once the call has returned.
_CREATE = """
import json, subprocess, sys, venv
sys.path.insert(0, sys.argv[2])
real_call, real_create = subprocess.call, venv.create

def call(*args, **kwargs):
    status = real_call(*args, **kwargs)
    print("spy subprocess.call " + json.dumps([list(args[0]), len(args), sorted(kwargs), status]))
    return status

def create(*args, **kwargs):
    real_create(*args, **kwargs)
    print("spy venv.create " + json.dumps([list(args), kwargs]))

subprocess.call, venv.create = call, create
import brisova_ai_sdk.codedesk as codedesk
codedesk.initialize_environment(sys.argv[1])
print("python_executable=" + codedesk.python_executable)
"""


@dataclass
class CreatedEnv:
    path: str
    returncode: int
    stdout: str
    stderr: str
    seconds: float

    @property
    def python(self):
        return os.path.join(self.path, "bin", "python")


def interpreter(path):
    return os.path.join(path, "bin", "python")


def made_once(tmp_path_factory, name, make):
    """`make(folder)` for a new folder, once per test run: with parallel workers (pytest-xdist) the
    first worker to ask makes it while the others wait, and all get the same (JSON) result."""
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        return make(tmp_path_factory.mktemp(name))
    root = tmp_path_factory.getbasetemp().parent  # shared by the workers of one run
    record = root / (name + ".json")
    with open(root / (name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not record.exists():
            folder = root / name
            folder.mkdir()
            record.write_text(json.dumps(make(folder)))
        return json.loads(record.read_text())


def _create_default_env(parent):
    path = str(parent / "default")
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(brisova_ai_sdk.__file__)))
    # The package is found through sys.path, not PYTHONPATH: pip in the new environment would
    # inherit PYTHONPATH and take the host's packages there as already installed.
    environ = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    environ["PYTHONUNBUFFERED"] = "1"
    start = time.monotonic()
    done = subprocess.run(
        [sys.executable, "-c", _CREATE, path, package_root],
        capture_output=True, text=True, env=environ, cwd=str(parent), timeout=3600,
    )
    return [path, done.returncode, done.stdout, done.stderr, time.monotonic() - start]


@pytest.fixture(scope="session")
def default_env(tmp_path_factory):
    return CreatedEnv(*made_once(tmp_path_factory, "envs", _create_default_env))


@pytest.fixture
def pip_env(tmp_path):
    path = str(tmp_path / "pip-env")
    venv.create(path, with_pip=True)
    return path


@pytest.fixture
def codedesk_state(monkeypatch):
    for name in ("env_path", "python_executable", "execution_timeout"):
        monkeypatch.setattr(codedesk, name, getattr(codedesk, name))
    monkeypatch.setattr(tempfile, "tempdir", tempfile.tempdir)
    return monkeypatch


@pytest.fixture
def script_dir(tmp_path, codedesk_state):
    path = tmp_path / "scripts"
    path.mkdir()
    codedesk_state.setattr(tempfile, "tempdir", str(path))
    return path


@pytest.fixture
def install_calls(codedesk_state):
    calls = []

    def record(module_names):
        calls.append(list(module_names))

    codedesk_state.setattr(codedesk, "safe_install_modules", record)
    return calls


@pytest.fixture
def ready_env(default_env, codedesk_state):
    """codedesk set up on the default environment (found ready: nothing is created)."""
    assert default_env.returncode == 0, default_env.stderr
    codedesk.initialize_environment(default_env.path)
    return default_env


# --- pip with nothing but a local folder of tiny wheels -------------------------------------

MARKED = {"scikit-learn": "sklearn"}


def fake_default_wheels(directory):
    """Tiny wheels under the six default names (built here, nothing downloaded), so that a
    set-up can install its defaults from a local folder in seconds."""
    for name in DEFAULT_PACKAGES:
        module = MARKED.get(name, name)
        dist = f"{name.replace('-', '_')}-0.0.1"
        files = {
            f"{module}/__init__.py": "FAKE = True\n",
            f"{dist}.dist-info/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: 0.0.1\n",
            f"{dist}.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
        }
        record = "".join(f"{path},,\n" for path in files) + f"{dist}.dist-info/RECORD,,\n"
        with zipfile.ZipFile(os.path.join(directory, f"{dist}-py3-none-any.whl"), "w") as wheel:
            for path, text in files.items():
                wheel.writestr(path, text)
            wheel.writestr(f"{dist}.dist-info/RECORD", record)


@pytest.fixture
def local_index(tmp_path, codedesk_state):
    """pip without this machine's configuration and without any package index; returns the
    monkeypatch and a folder of the six tiny wheels (for PIP_FIND_LINKS)."""
    codedesk_state.setenv("PIP_CONFIG_FILE", os.devnull)
    for name in ("PIP_FIND_LINKS", "PIP_EXTRA_INDEX_URL", "PIP_INDEX_URL", "PIP_CONSTRAINT", "PYTHONPATH"):
        codedesk_state.delenv(name, raising=False)
    codedesk_state.setenv("PIP_NO_INDEX", "1")
    codedesk_state.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    fake_default_wheels(str(wheels))
    return codedesk_state, str(wheels)
