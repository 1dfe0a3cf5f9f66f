"""codedesk: set-ups of one environment folder by several processes, and a set-up beside a
program still running on the folder's own interpreter (a pip left by a host that died)."""

import json
import os
import subprocess
import sys
import venv

import pytest

import brisova_ai_sdk
import brisova_ai_sdk.codedesk as codedesk
from envfixtures import DEFAULT_PACKAGES, interpreter

pytestmark = pytest.mark.usefixtures("codedesk_state")

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(brisova_ai_sdk.__file__)))

# A host that sets up the folder and says what came of it; each pip run is reported as it
# starts.
HOST = """
import json, subprocess, sys
sys.path.insert(0, sys.argv[2])
real_call = subprocess.call

def call(command):
    print("pip " + json.dumps(list(command)[-1]), flush=True)
    return real_call(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

subprocess.call = call
import brisova_ai_sdk.codedesk as codedesk
codedesk.initialize_environment(sys.argv[1])
print("python_executable=" + str(codedesk.python_executable), flush=True)
"""


def host_environment(wheels):
    return {**os.environ, "PIP_FIND_LINKS": wheels, "PYTHONUNBUFFERED": "1"}


@pytest.mark.parametrize("hosts", [2, 3])
def test_hosts_setting_up_one_folder_at_once_all_end_with_the_environment(tmp_path, local_index, hosts):
    _, wheels = local_index
    path = str(tmp_path / "env")
    started = [subprocess.Popen([sys.executable, "-c", HOST, path, PACKAGE_ROOT], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=host_environment(wheels))
               for _ in range(hosts)]
    results = [host.communicate(timeout=600) for host in started]
    for host, (out, err) in zip(started, results):
        assert (host.returncode, out.splitlines()[-1]) == (0, "python_executable=" + interpreter(path)), err
        assert "Error" not in err and "Traceback" not in err, err
    # One of them set it up, once; the others found it ready.
    pip_runs = [json.loads(line[4:]) for out, _ in results for line in out.splitlines() if line.startswith("pip ")]
    assert pip_runs == DEFAULT_PACKAGES
    assert [out.count("Installation successful.") for out, _ in results].count(1) == 1
    done = subprocess.run([interpreter(path), "-c", "import numpy, sklearn, scipy; print(numpy.FAKE)"],
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr


# Runs on the environment's interpreter as a pip left behind would, for a while, and leaves
# a file when it is done.
LEFT_BEHIND = "import sys, time\ntime.sleep(2)\nopen(sys.argv[1], 'w').close()\n"


def test_a_set_up_waits_for_a_program_still_running_on_the_folders_interpreter(
    tmp_path, local_index, monkeypatch, capfd
):
    environ, wheels = local_index
    path = str(tmp_path / "env")
    # A first set-up without any package to install stays unfinished.
    codedesk.initialize_environment(path)
    assert capfd.readouterr().out.splitlines()[-1].startswith("An error occurred during installation: ")
    own = [name for name in os.listdir(os.path.join(path, "bin"))
           if name.startswith("python") and not os.path.islink(os.path.join(path, "bin", name))]
    assert own, "the interpreter is a copy of the folder's own"

    ended = str(tmp_path / "ended")
    left_behind = subprocess.Popen([interpreter(path), "-c", LEFT_BEHIND, ended])
    try:
        environ.setenv("PIP_FIND_LINKS", wheels)
        creates, pip_runs = [], []
        real_create, real_call = venv.create, subprocess.call
        monkeypatch.setattr(venv, "create",
                            lambda *a, **k: creates.append(os.path.exists(ended)) or real_create(*a, **k))
        monkeypatch.setattr(subprocess, "call",
                            lambda command: pip_runs.append(os.path.exists(ended)) or real_call(command))
        codedesk.initialize_environment(path)
    finally:
        left_behind.wait()
    assert creates == [True]
    assert pip_runs == [True] * len(DEFAULT_PACKAGES)
    assert capfd.readouterr().out.splitlines()[-1] == "Installation successful."
    assert codedesk.python_executable == interpreter(path)
