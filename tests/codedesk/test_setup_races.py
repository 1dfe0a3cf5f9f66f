"""codedesk: set-ups of one environment folder by several processes, and a set-up beside a
program still running on the folder's own interpreter (a pip left by a host that died)."""

import json
import os
import signal
import subprocess
import sys
import threading
import time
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
# Runs on it until killed, saying its pid first.
RUNS_ON = "import os, sys, time\nopen(sys.argv[1], 'w').write(str(os.getpid()))\ntime.sleep(600)\n"


def unfinished_environment(path, capfd):
    """An environment whose first set-up had no package to install, so that it stays unfinished
    and every later initialize_environment sets it up again."""
    codedesk.initialize_environment(path)
    assert capfd.readouterr().out.splitlines()[-1].startswith("An error occurred during installation: ")
    own = [name for name in os.listdir(os.path.join(path, "bin"))
           if name.startswith("python") and not os.path.islink(os.path.join(path, "bin", name))]
    assert own, "the interpreter is a copy of the folder's own"


def not_ours(argv):
    """Starts `argv` as another application's process: not a descendant of this one (the shell
    that starts it ends at once); its pid."""
    shell = subprocess.run(["sh", "-c", '"$@" >/dev/null 2>&1 </dev/null & echo $!', "sh", *argv],
                           capture_output=True, text=True, check=True)
    return int(shell.stdout)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def wait_for(path):
    for _ in range(1000):
        if os.path.exists(path) and os.path.getsize(path):
            return open(path).read()
        time.sleep(0.02)
    raise AssertionError("the program never started")


def record_set_up_calls(monkeypatch, ended):
    creates, pip_runs = [], []
    real_create, real_call = venv.create, subprocess.call
    monkeypatch.setattr(venv, "create", lambda *a, **k: creates.append(os.path.exists(ended)) or real_create(*a, **k))
    monkeypatch.setattr(subprocess, "call",
                        lambda command: pip_runs.append(os.path.exists(ended)) or real_call(command))
    return creates, pip_runs


def test_a_set_up_waits_for_a_program_still_running_on_the_folders_interpreter(
    tmp_path, local_index, monkeypatch, capfd
):
    environ, wheels = local_index
    path = str(tmp_path / "env")
    unfinished_environment(path, capfd)
    ended = str(tmp_path / "ended")
    left_behind = not_ours([interpreter(path), "-c", LEFT_BEHIND, ended])
    environ.setenv("PIP_FIND_LINKS", wheels)
    creates, pip_runs = record_set_up_calls(monkeypatch, ended)
    codedesk.initialize_environment(path)
    assert creates == [True]
    assert pip_runs == [True] * len(DEFAULT_PACKAGES)
    out = capfd.readouterr().out.splitlines()
    assert out[0] == ("Waiting for the programs running on the interpreter of %s to end before setting it up "
                      "(pid %d; at most 30 s)." % (path, left_behind))
    assert out[-1] == "Installation successful."
    assert codedesk.python_executable == interpreter(path)


PUT_OFF = "The code environment %s is used as it is and set up again at a later start: "


def test_a_set_up_never_waits_for_the_applications_own_code_run(tmp_path, local_index, capfd):
    path = str(tmp_path / "env")
    unfinished_environment(path, capfd)
    pid_file = str(tmp_path / "pid")
    codedesk.execution_timeout = 120
    run = threading.Thread(target=codedesk.execute_code, args=(RUNS_ON.replace("sys.argv[1]", repr(pid_file)),))
    run.start()
    try:
        pid = int(wait_for(pid_file))
        codedesk.initialize_environment(path)  # a set-up again, beside the long run
        assert alive(pid), "initialize_environment returned while the run went on"
    finally:
        os.kill(int(wait_for(pid_file)), signal.SIGKILL)
        run.join()
    out = capfd.readouterr().out.splitlines()
    assert PUT_OFF % path + "this application's own programs run on its interpreter (pid %d)." % pid in out
    assert not any(line.startswith("Waiting") for line in out)
    assert codedesk.python_executable == interpreter(path)
    assert os.path.exists(os.path.join(path, ".brisova-setup-unfinished"))  # set up at a later start


def test_a_set_up_waits_a_bounded_time_for_another_applications_program(tmp_path, local_index, monkeypatch, capfd):
    path = str(tmp_path / "env")
    unfinished_environment(path, capfd)
    pid_file = str(tmp_path / "pid")
    other = not_ours([interpreter(path), "-c", RUNS_ON, pid_file])
    try:
        wait_for(pid_file)
        creates, pip_runs = record_set_up_calls(monkeypatch, pid_file)
        codedesk.initialize_environment(path)
        assert alive(other)
    finally:
        os.kill(other, signal.SIGKILL)
    assert (creates, pip_runs) == ([], [])
    out = capfd.readouterr().out.splitlines()
    assert out[-1] == PUT_OFF % path + "other programs still run on its interpreter (pid %d) after 30 s." % other
    assert out[0].startswith("Waiting for the programs running on the interpreter of ")
    assert codedesk.python_executable == interpreter(path)
