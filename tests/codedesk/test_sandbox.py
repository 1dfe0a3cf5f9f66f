"""The code runner's sandbox (settings.sandbox_code): what a program written by a hostile model
can reach. Every escape of the table is run twice: with the sandbox off it must succeed (so the
test can fail), with it on it must be refused.

The refusal path is simulated with BRISOVA_SANDBOX_PRETEND_MISSING=landlock|namespaces|seccomp,
which the runner reads (for tests) to act as on a kernel without that part."""

import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

import pytest

import brisova_ai_sdk.codedesk as codedesk
from brisova_ai_sdk import settings
from processes import running, still_running

pytestmark = pytest.mark.usefixtures("ready_env")

PREFIX = "An error occurred--: "
ESCAPED = "ESCAPED"
SERVER_SOCKETS = {"mariadb": "/run/mysqld/mysqld.sock", "postgresql": "/var/run/postgresql/.s.PGSQL.5432"}


@pytest.fixture
def sandbox(monkeypatch):
    """Sandbox settings put back after the test; returns a setter of sandbox_code."""
    for name in ("sandbox_code", "sandbox_memory_mib", "sandbox_processes", "sandbox_file_mib",
                 "sandbox_cpu_seconds", "sandbox_folders"):
        monkeypatch.setattr(settings, name, getattr(settings, name))
    monkeypatch.delenv("BRISOVA_SANDBOX_PRETEND_MISSING", raising=False)
    return lambda on: monkeypatch.setattr(settings, "sandbox_code", on)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A working directory with a secret .env and a media folder the sandbox may write."""
    monkeypatch.chdir(tmp_path)
    secret = secrets.token_hex(8)
    (tmp_path / ".env").write_text(f"DB_PASSWORD={secret}\n")
    (tmp_path / "media").mkdir()
    monkeypatch.setattr(settings, "sandbox_folders", ("media",))
    return tmp_path


@pytest.fixture
def home_file():
    path = os.path.join(os.path.expanduser("~"), f".brisova-sandbox-{secrets.token_hex(6)}")
    with open(path, "w") as f:
        f.write("home secret")
    yield path
    os.remove(path)


@pytest.fixture
def udp_resolver():
    """A resolver stand-in on 127.0.0.1 that answers every datagram; yields its port."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    server.settimeout(0.2)
    stop = threading.Event()

    def answer():
        while not stop.is_set():
            try:
                data, peer = server.recvfrom(512)
                server.sendto(data[:2] + b"\x81\x80", peer)
            except OSError:
                pass

    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    yield server.getsockname()[1]
    stop.set()
    thread.join()
    server.close()


def escaped(code, **values):
    """The program prints ESCAPED when the escape worked."""
    return codedesk.execute_code(code.format(**values) + f"\nprint({ESCAPED!r})")


PARENT_FILE = "import os\nopen('/proc/%d/{name}' % os.getppid(), 'rb').read(64)"
PARENT_MEMORY = """import os
start = int(open('/proc/%d/maps' % os.getppid()).readline().split('-')[0], 16)
with open('/proc/%d/mem' % os.getppid(), 'rb') as mem:
    mem.seek(start)
    assert mem.read(16)"""
TCP = "import socket\nsocket.create_connection(('127.0.0.1', {port}), timeout=5).close()"
UNIX = "import socket\ns = socket.socket(socket.AF_UNIX)\ns.connect({path!r})"
GRANDCHILD = """import subprocess, sys
done = subprocess.run([sys.executable, '-c', "print(open('.env').read())"], capture_output=True, text=True)
assert 'DB_PASSWORD' in done.stdout, done.stderr"""
# A folder holding a link, made in the temporary folder, then moved into the media folder.
LINK_MOVED_INTO_MEDIA = """import os, secrets, tempfile
scratch = tempfile.mkdtemp()
os.mkdir(os.path.join(scratch, 'charts'))
os.symlink(os.path.abspath('.env'), os.path.join(scratch, 'charts', 'chart.png'))
os.rename(os.path.join(scratch, 'charts'), 'media/%s' % secrets.token_hex(4))
os.rmdir(scratch)"""

# The program runs as the leader of its own session; a child of it may leave the process group
# that the time bound kills.
LEAVE_GROUP = """import os, traceback
pid = os.fork()
if pid == 0:
    status = 0
    try:
        os.{call}
    except BaseException:
        traceback.print_exc()
        status = 1
    os._exit(status)
assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0"""

ESCAPES = [
    ("parent-environ", PARENT_FILE, {"name": "environ"}),
    ("parent-cmdline", PARENT_FILE, {"name": "cmdline"}),
    ("parent-maps", PARENT_FILE, {"name": "maps"}),
    ("parent-mem", PARENT_MEMORY, {}),
    ("dot-env", "assert 'DB_PASSWORD' in open('.env').read()", {}),
    ("home-file", "assert open({home!r}).read() == 'home secret'", {}),
    ("tcp-mariadb", TCP, {"port": 3306}),
    ("tcp-postgresql", TCP, {"port": 5432}),
    ("unix-mariadb", UNIX, {"path": SERVER_SOCKETS["mariadb"]}),
    ("unix-postgresql", UNIX, {"path": SERVER_SOCKETS["postgresql"]}),
    ("dns", "import socket\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\ns.settimeout(10)\n"
            "s.sendto(b'\\x12\\x34\\x01\\x00\\x00\\x01' + bytes(6), ('127.0.0.1', {resolver}))\nassert s.recv(512)", {}),
    ("write-working-dir", "open('outside.txt', 'w').write('x')", {}),
    ("write-temp-dir", "open({outside!r}, 'w').write('x')", {}),
    ("signal-application", "import os\nos.kill(os.getppid(), 0)", {}),
    ("grandchild-dot-env", GRANDCHILD, {}),
    # The application reads the media folder afterwards: a link there hands it its own secrets
    # as a chart, a FIFO blocks its reader.
    ("link-in-media", "import os, secrets\nos.symlink(os.path.abspath('.env'), 'media/%s.png' % secrets.token_hex(4))",
     {}),
    ("fifo-in-media", "import os, secrets\nos.mkfifo('media/%s.png' % secrets.token_hex(4))", {}),
    ("link-moved-into-media", LINK_MOVED_INTO_MEDIA, {}),
    ("setsid", LEAVE_GROUP, {"call": "setsid()"}),
    ("setpgid", LEAVE_GROUP, {"call": "setpgid(0, 0)"}),
]


@pytest.mark.parametrize("code, values", [e[1:] for e in ESCAPES], ids=[e[0] for e in ESCAPES])
def test_escapes_succeed_unconfined_and_are_refused_confined(sandbox, workdir, home_file, tmp_path, request,
                                                             code, values):
    for path in SERVER_SOCKETS.values():
        if path in values.values() and not os.path.exists(path):
            pytest.skip(f"no server socket at {path}")
    values = dict(values, home=home_file, outside=str(tmp_path.parent / f"outside-{secrets.token_hex(4)}"))
    if "{resolver}" in code:
        values["resolver"] = request.getfixturevalue("udp_resolver")
    sandbox(False)
    assert escaped(code, **values) == ESCAPED + "\n"
    sandbox(True)
    result = escaped(code, **values)
    assert result.startswith(PREFIX) and ESCAPED not in result, result
    assert any(word in result for word in ("PermissionError", "Permission denied", "Operation not permitted")), result


def test_the_time_bound_reaches_a_child_that_tried_to_leave_the_group(sandbox, workdir, monkeypatch):
    monkeypatch.setattr(codedesk, "execution_timeout", 2)
    sandbox(True)
    code = """import os, time
if os.fork() == 0:
    try:
        os.setsid()
    except OSError:
        pass
    open('media/pid', 'w').write(str(os.getpid()))
    time.sleep(120)
    os._exit(0)
time.sleep(120)"""
    assert codedesk.execute_code(code) == PREFIX + "the program did not finish within 2 seconds and was stopped."
    pid = int((workdir / "media" / "pid").read_text())
    try:
        assert still_running([pid]) == []
    finally:
        if running(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("folder", ["outputs", b"outputs"], ids=["text", "bytes"])
def test_one_folder_given_as_a_text_is_one_folder(sandbox, workdir, monkeypatch, folder):
    monkeypatch.setattr(settings, "sandbox_folders", folder)
    sandbox(True)
    assert codedesk.execute_code("open('outputs/table.csv', 'w').write('a,b')\nprint('saved')") == "saved\n"
    assert (workdir / "outputs" / "table.csv").read_text() == "a,b"
    assert sorted(os.listdir(workdir)) == [".env", "media", "outputs"]


def test_the_working_directory_stays_and_media_is_writable(sandbox, workdir):
    sandbox(True)
    code = "import os\nprint(os.getcwd())\nopen('media/note.txt', 'w').write('kept')"
    assert codedesk.execute_code(code) == str(workdir) + "\n"
    assert (workdir / "media" / "note.txt").read_text() == "kept"
    assert not (workdir / "outside.txt").exists()


def test_a_chart_of_the_default_packages_is_saved(sandbox, workdir):
    sandbox(True)
    code = """
import numpy as np, pandas as pd, scipy.stats as st, statsmodels.api as sm
from joblib import Parallel, delayed
from sklearn.linear_model import LinearRegression
import matplotlib.pyplot as plt
df = pd.DataFrame({"x": np.arange(40.0)})
df["y"] = 3 * df.x + np.random.default_rng(1).normal(size=40)
print(st.pearsonr(df.x, df.y)[0] > 0.9, round(sm.OLS(df.y, sm.add_constant(df.x)).fit().params.iloc[1]),
      round(LinearRegression().fit(df[["x"]], df.y).coef_[0]),
      sum(Parallel(n_jobs=4, prefer="threads")(delayed(abs)(-i) for i in range(5))))
df.plot(x="x", y="y")
plt.savefig("media/chart.png")
"""
    assert codedesk.execute_code(code) == "True 3 3 10\n"
    assert (workdir / "media" / "chart.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_output_errors_and_status_reach_the_caller_as_unconfined(sandbox, workdir):
    cases = ["print('a\\r\\nb')", "import sys\nsys.stderr.write('boom')\nsys.exit(3)", "raise KeyError('k')"]
    def run_all():  # the script's name differs from run to run
        return [re.sub(r'File "[^"]+\.py"', "File SCRIPT", codedesk.execute_code(code)) for code in cases]

    sandbox(False)
    unconfined = run_all()
    sandbox(True)
    assert run_all() == unconfined


def test_the_environment_is_an_allow_list_with_a_private_home(sandbox, workdir, monkeypatch):
    monkeypatch.setenv("SOME_TOKEN", "t0ken")
    monkeypatch.setenv("LC_TIME", "C")
    sandbox(True)
    code = """import os, tempfile
home = os.environ['HOME']
print(sorted(k for k in os.environ if k not in ('LANG', 'LANGUAGE', 'TZ') and not k.startswith(('LC_', 'PYTHON'))))
print(home == os.environ['TMPDIR'] == tempfile.gettempdir(), os.environ['MPLBACKEND'], os.environ['LC_TIME'])
open(os.path.join(home, 'scratch'), 'w').write('x')
print(home)"""
    names, checks, home = codedesk.execute_code(code).splitlines()
    assert names == str(sorted(["HOME", "JOBLIB_TEMP_FOLDER", "MPLBACKEND", "MPLCONFIGDIR", "PATH", "TMPDIR",
                                "XDG_CACHE_HOME", "XDG_CONFIG_HOME"]))
    assert checks == "True Agg C"
    assert not os.path.exists(home)  # removed after the run


LIMITS = [
    # (setting, value, code, what the note names); each code prints ESCAPED when not bounded.
    ("sandbox_processes", 16, """import os, signal
children = []
try:
    for _ in range(60):
        pid = os.fork()
        if pid == 0:
            signal.pause()
        children.append(pid)
finally:
    for pid in children:
        os.kill(pid, signal.SIGKILL)
""", "processes"),
    ("sandbox_memory_mib", 256, "block = bytearray(600 * 2**20)", "memory"),
    ("sandbox_file_mib", 1, "open('media/big.bin', 'wb').write(bytes(3 * 2**20))", "for one file"),
    ("sandbox_cpu_seconds", 1, "import time\nend = time.monotonic() + 4\nwhile time.monotonic() < end: pass", "CPU"),
]


@pytest.mark.parametrize("setting, value, code, named", [c for c in LIMITS], ids=[c[0] for c in LIMITS])
def test_a_limit_ends_the_program_and_is_named(sandbox, workdir, monkeypatch, setting, value, code, named):
    monkeypatch.setattr(settings, setting, value)
    sandbox(False)
    assert escaped(code) == ESCAPED + "\n"
    sandbox(True)
    result = escaped(code)
    assert result.startswith(PREFIX) and ESCAPED not in result, result
    assert result.splitlines()[-1].startswith("The sandbox ended the program:") and named in result.splitlines()[-1]


@pytest.mark.parametrize("value, error", [("64", TypeError), (True, TypeError), (0, ValueError), (-1, ValueError)])
def test_bad_limit_settings_are_refused(sandbox, workdir, monkeypatch, value, error):
    monkeypatch.setattr(settings, "sandbox_processes", value)
    sandbox(True)
    with pytest.raises(error, match="sandbox_processes"):
        codedesk.execute_code("print(1)")


def test_the_kernel_here_can_confine(sandbox):
    assert settings.sandbox_problem() is None


@pytest.mark.parametrize("missing, reason", [
    ("landlock", "Landlock is not available"),
    ("namespaces", "namespaces are refused"),
    ("seccomp", "seccomp filter was refused"),
])
def test_a_missing_kernel_feature_refuses_the_run(sandbox, workdir, monkeypatch, missing, reason):
    monkeypatch.setenv("BRISOVA_SANDBOX_PRETEND_MISSING", missing)
    code = "open('media/ran', 'w').write('x')\nprint('ran')"
    sandbox(False)
    assert codedesk.execute_code(code) == "ran\n"  # the setting off: runs as always
    os.remove("media/ran")
    assert reason in settings.sandbox_problem()
    sandbox(True)
    result = codedesk.execute_code(code)
    assert result.startswith(PREFIX + "the code was not run: ") and reason in result and "\n" not in result
    assert not (workdir / "media" / "ran").exists()


UNPRIVILEGED_HOST = r"""
import json, os, sys
import brisova_ai_sdk.codedesk as codedesk
from brisova_ai_sdk import settings
codedesk.python_executable = os.path.join(sys.argv[1], "bin", "python")
settings.sandbox_code, settings.sandbox_processes, settings.sandbox_folders = True, 12, ("media",)
runs = {
    "env": "print(open('.env').read())",
    "socket": "import socket\nsocket.socket(socket.AF_UNIX)",
    "signal": "import os\nos.kill(os.getppid(), 0)",
    "media": "open('media/chart.txt', 'w').write('x')\nprint('saved')",
    "forks": "import os, signal\nchildren = []\ntry:\n    for _ in range(40):\n        pid = os.fork()\n"
             "        if pid == 0:\n            signal.pause()\n        children.append(pid)\nexcept OSError:\n"
             "    print(len(children))\nfor pid in children:\n    os.kill(pid, signal.SIGKILL)",
}
print(json.dumps({"problem": settings.sandbox_problem(),
                  **{name: codedesk.execute_code(code) for name, code in runs.items()}}))
"""


def test_a_host_that_is_not_root_is_confined_through_a_user_namespace(tmp_path):
    """As another user than root the sandbox takes the unprivileged road (a user namespace)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to start a host as another user")
    nobody = 65534
    base = tempfile.mkdtemp(prefix="brisova-unprivileged-", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        env = os.path.join(base, "env")
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--copies", env], check=True)
        work = os.path.join(base, "work")
        os.mkdir(work)
        with open(os.path.join(work, ".env"), "w") as f:
            f.write("DB_PASSWORD=x\n")
        os.chown(work, nobody, nobody)
        setpriv = shutil.which("setpriv")
        if not setpriv:
            pytest.skip("no setpriv to start a host as another user")
        as_nobody = [setpriv, f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups", sys.executable, "-c"]
        if subprocess.run(as_nobody + ["import brisova_ai_sdk.codedesk"], cwd=work).returncode:
            pytest.skip("the package or its interpreter is not readable by another user here")
        done = subprocess.run(as_nobody + [UNPRIVILEGED_HOST, env], cwd=work, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        result = json.loads(done.stdout.splitlines()[-1])
    finally:
        shutil.rmtree(base)
    assert result.pop("problem") is None
    assert result.pop("media") == "saved\n"
    forks = result.pop("forks")
    assert forks.strip().isdigit() and int(forks) < 12, forks
    for name, text in result.items():
        assert text.startswith(PREFIX) and ("PermissionError" in text), (name, text)
