"""The code runner's sandbox (settings.sandbox_code): what a program written by a hostile model
can reach. Every escape of the table is run twice: with the sandbox off it must succeed (so the
test can fail), with it on it must be refused.

The refusal path is simulated with BRISOVA_SANDBOX_PRETEND_MISSING=landlock|seccomp, which the
runner reads (for tests) to act as on a kernel without that part. Hosts that are not root, run
in a user namespace or under a container's filter are started for real (FOREIGN_HOSTS)."""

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
import time

import pytest

import brisova_ai_sdk.codedesk as codedesk
from brisova_ai_sdk import settings
from processes import running, still_running

pytestmark = pytest.mark.usefixtures("ready_env")

PREFIX = "An error occurred--: "
ESCAPED = "ESCAPED"
REFUSALS = ("PermissionError", "Permission denied", "Operation not permitted", "Read-only file system",
            "Operation not supported", "No such process")
SERVER_SOCKETS = {"mariadb": "/run/mysqld/mysqld.sock", "postgresql": "/var/run/postgresql/.s.PGSQL.5432"}


@pytest.fixture
def sandbox(monkeypatch):
    """Sandbox settings put back after the test; returns a setter of sandbox_code."""
    for name in ("sandbox_code", "sandbox_memory_mib", "sandbox_processes", "sandbox_file_mib",
                 "sandbox_cpu_seconds", "sandbox_folders", "sandbox_disk_mib"):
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


# The application's process id is given: in a PID namespace of its own the program has no parent.
PARENT_FILE = "open('/proc/{host}/{name}', 'rb').read(64)"
PARENT_MEMORY = """start = int(open('/proc/{host}/maps').readline().split('-')[0], 16)
with open('/proc/{host}/mem', 'rb') as mem:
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
# Blocks reserved past the file's size, which the per-file bound does not see.
FALLOCATE_KEEP_SIZE = """import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
fd = os.open('media/chart.png', os.O_CREAT | os.O_WRONLY, 0o644)
if libc.fallocate(fd, 1, ctypes.c_long(0), ctypes.c_long(64 << 20)) != 0:
    raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
assert os.fstat(fd).st_blocks * 512 >= 64 << 20"""
ENVIRONMENT_XATTR = """import os, sys
config = os.path.join(sys.prefix, 'pyvenv.cfg')
os.setxattr(config, 'user.brisova-kept', bytes(3000))
os.removexattr(config, 'user.brisova-kept')"""

# Watching a folder the program may not list shows the names the application touches there.
INOTIFY = """import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
if fd < 0:
    raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
assert libc.inotify_add_watch(fd, os.getcwd().encode(), 0xfff) >= 0"""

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
    ("signal-application", "import os\nos.kill({host}, 0)", {}),
    ("grandchild-dot-env", GRANDCHILD, {}),
    # The application reads the media folder afterwards: a link there hands it its own secrets
    # as a chart, a FIFO blocks its reader.
    ("link-in-media", "import os, secrets\nos.symlink(os.path.abspath('.env'), 'media/%s.png' % secrets.token_hex(4))",
     {}),
    ("fifo-in-media", "import os, secrets\nos.mkfifo('media/%s.png' % secrets.token_hex(4))", {}),
    # A device (a whiteout's form, 0/0, too) would be read back by the application, or taken for
    # a removal when a bounded disk is moved into place. Made unconfined only by root.
    ("device-in-media", "import os, secrets, stat\n"
                        "os.mknod('media/%s' % secrets.token_hex(4), stat.S_IFCHR | 0o600, os.makedev({major}, 0))",
     {"major": 0}),
    ("null-device-in-media", "import os, secrets, stat\n"
                             "os.mknod('media/%s' % secrets.token_hex(4), stat.S_IFCHR | 0o600, os.makedev({major}, 3))",
     {"major": 1}),
    ("link-moved-into-media", LINK_MOVED_INTO_MEDIA, {}),
    ("inotify-working-dir", INOTIFY, {}),
    # Outside its folders the program changes no times or attributes (a store between runs).
    ("utime-dot-env", "import os\nos.utime('.env')", {}),
    ("xattr-dot-env", "import os\nos.setxattr('.env', 'user.kept', bytes(3000))", {}),
    ("xattr-environment", ENVIRONMENT_XATTR, {}),
    ("fallocate-keep-size", FALLOCATE_KEEP_SIZE, {}),
    ("setsid", LEAVE_GROUP, {"call": "setsid()"}),
    ("setpgid", LEAVE_GROUP, {"call": "setpgid(0, 0)"}),
]


@pytest.mark.parametrize("disk", [None, 64], ids=["", "disk-bound"])
@pytest.mark.parametrize("code, values", [e[1:] for e in ESCAPES], ids=[e[0] for e in ESCAPES])
def test_escapes_succeed_unconfined_and_are_refused_confined(sandbox, workdir, home_file, tmp_path, request,
                                                             monkeypatch, code, values, disk):
    monkeypatch.setattr(settings, "sandbox_disk_mib", disk)
    if "os.mknod" in code and os.geteuid() != 0:
        pytest.skip("only root makes devices unconfined")
    for path in SERVER_SOCKETS.values():
        if path in values.values() and not os.path.exists(path):
            pytest.skip(f"no server socket at {path}")
    values = dict(values, home=home_file, host=os.getpid(), outside=str(tmp_path.parent / f"outside-{secrets.token_hex(4)}"))
    if "{resolver}" in code:
        values["resolver"] = request.getfixturevalue("udp_resolver")
    sandbox(False)
    assert escaped(code, **values) == ESCAPED + "\n"
    sandbox(True)
    result = escaped(code, **values)
    assert result.startswith(PREFIX) and ESCAPED not in result, result
    assert any(word in result for word in REFUSALS), result


def test_runs_are_never_in_the_applications_network_namespace(sandbox, workdir):
    # The filter refuses sockets anyway, so the escapes above cannot tell; the namespace can.
    code = "import os\nprint(os.readlink('/proc/self/ns/net'))"
    sandbox(True)
    seen = {codedesk.execute_code(code).strip() for _ in range(2)}
    assert all(name.startswith("net:[") for name in seen), seen
    assert os.readlink("/proc/self/ns/net") not in seen


# A forked child that closes every descriptor and opens another file under the freed numbers.
FORKED_HOST = r"""
import os, sys
from brisova_ai_sdk import codedesk, settings
codedesk.python_executable = sys.argv[1]
settings.sandbox_code, settings.sandbox_folders = True, ("media",)
code = "import os\nprint(os.readlink('/proc/self/ns/net'))"
print(codedesk.execute_code(code).strip(), flush=True)
pid = os.fork()
if pid == 0:
    os.closerange(3, 1024)
    for _ in range(8):
        os.open(os.devnull, os.O_RDONLY)
    print(codedesk.execute_code(code).strip(), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
print(os.readlink("/proc/self/ns/net"))
"""


def test_a_forked_host_that_closed_its_descriptors_still_confines_its_runs(sandbox, workdir):
    done = subprocess.run([sys.executable, "-c", FORKED_HOST, codedesk.python_executable], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    parent, child, host = done.stdout.split()
    assert parent.startswith("net:[") and child.startswith("net:["), done.stdout
    assert host not in (parent, child)


# A process left behind that writes into the media folder once the run is over.
LEFTOVER = """import os, time
if os.fork() == 0:
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)
    time.sleep(1)
    open({path!r}, 'w').write('FORGED')
    os._exit(0)
{then}"""


@pytest.mark.parametrize("ending, then", [("normal-exit", ""), ("time-bound", "time.sleep(30)")])
def test_nothing_a_run_started_outlives_it(sandbox, workdir, codedesk_state, ending, then):
    forged = workdir / "media" / f"left-{secrets.token_hex(4)}.png"
    code = LEFTOVER.format(path=str(forged), then=then)
    codedesk.execution_timeout = 0.5 if ending == "time-bound" else None
    if ending == "normal-exit":  # documented as allowed unconfined
        sandbox(False)
        codedesk.execute_code(code)
        time.sleep(2)
        assert forged.read_text() == "FORGED"
        forged.unlink()
    sandbox(True)
    codedesk.execute_code(code)
    time.sleep(2)
    assert not forged.exists()
    assert [path for path in cgroup_folders() if f"brisova-run-{os.getpid()}-" in path] == []


def test_copy2_works_inside_the_media_folder(sandbox, workdir):
    sandbox(True)
    code = """import os, shutil
open('media/a.csv', 'w').write('x')
os.utime('media/a.csv', (1, 1))
shutil.copy2('media/a.csv', 'media/b.csv')
print(os.stat('media/b.csv').st_mtime)"""
    assert codedesk.execute_code(code) == "1.0\n"


def processes_named(token):
    """Host pids of the processes whose command line holds `token` (a run's pids are its own)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if token.encode() in f.read().split(b"\0"):
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def test_the_time_bound_reaches_a_child_that_tried_to_leave_the_group(sandbox, workdir, monkeypatch):
    monkeypatch.setattr(codedesk, "execution_timeout", 2)
    sandbox(True)
    token = "left-group-" + secrets.token_hex(6)
    code = f"""import os, sys, time
if os.fork() == 0:
    try:
        os.setsid()
    except OSError:
        pass
    os.execv(sys.executable, [sys.executable, "-c", "import time; time.sleep(120)", {token!r}])
time.sleep(120)"""
    assert codedesk.execute_code(code) == PREFIX + "the program did not finish within 2 seconds and was stopped."
    left = processes_named(token)
    deadline = time.monotonic() + 10
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = processes_named(token)
    try:
        assert left == []
    finally:
        for pid in left:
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


@pytest.mark.parametrize("disk", [None, 1024], ids=["no-disk-bound", "disk-bound"])
def test_a_chart_of_the_default_packages_is_saved(sandbox, workdir, monkeypatch, disk):
    monkeypatch.setattr(settings, "sandbox_disk_mib", disk)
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
    # Shared anonymous memory is not data: only a bound on all of the address space counts it
    # (the bound leaves room for what thread pools reserve, 64 MiB per processor).
    ("sandbox_memory_mib", 128, "import mmap\nblock = mmap.mmap(-1, 6 * 2**30)\nblock[:2**20] = bytes(2**20)",
     "memory"),
    ("sandbox_file_mib", 1, "open('media/big.bin', 'wb').write(bytes(3 * 2**20))", "for one file"),
    ("sandbox_cpu_seconds", 1, "import time\nend = time.monotonic() + 4\nwhile time.monotonic() < end: pass", "CPU"),
]


@pytest.mark.parametrize("setting, value, code, named", [c for c in LIMITS],
                         ids=[c[0] + ("-shared" if "mmap" in c[2] else "") for c in LIMITS])
def test_a_limit_ends_the_program_and_is_named(sandbox, workdir, monkeypatch, setting, value, code, named):
    monkeypatch.setattr(settings, setting, value)
    sandbox(False)
    assert escaped(code) == ESCAPED + "\n"
    sandbox(True)
    result = escaped(code)
    assert result.startswith(PREFIX) and ESCAPED not in result, result
    assert result.splitlines()[-1].startswith("The sandbox ended the program:") and named in result.splitlines()[-1]


# Three processes that together hold more than the bound, each far below it: only a bound on
# the run's memory as a whole stops them (one process's limits count each alone).
THREE_PROCESSES = """import mmap, os
ready_r, ready_w = os.pipe()
done_r, done_w = os.pipe()
children = []
for _ in range(2):
    pid = os.fork()
    if pid == 0:
        os.close(done_w)
        block = mmap.mmap(-1, 100 * 2**20)
        block.write(b"x" * len(block))
        os.write(ready_w, b"1")
        os.read(done_r, 1)  # holds the block until the parent has its own
        os._exit(0)
    children.append(pid)
block = mmap.mmap(-1, 100 * 2**20)
block.write(b"x" * len(block))
assert len(os.read(ready_r, 1) + os.read(ready_r, 1)) == 2
os.close(done_w)
for pid in children:
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
"""


def cgroup_folders():
    """Every run group that exists, in every hierarchy."""
    found = []
    for top, folders, _ in os.walk("/sys/fs/cgroup"):
        found += [os.path.join(top, name) for name in folders if name.startswith("brisova-run-")]
    return found


def test_the_memory_of_all_processes_of_a_run_is_bounded_together(sandbox, workdir, monkeypatch):
    monkeypatch.setattr(settings, "sandbox_memory_mib", 128)
    if "together" not in settings.sandbox_bounds()["memory"]:
        pytest.skip("no control group can be made here: " + settings.sandbox_bounds()["memory"])
    mine = lambda: [path for path in cgroup_folders() if f"brisova-run-{os.getpid()}-" in path]
    # A group left by a host that died (its pid is gone) goes with the next run beside it.
    gone = subprocess.Popen(["true"])
    gone.wait()
    own = [line.split(":", 2)[2] for line in open("/proc/self/cgroup").read().splitlines()
           if "memory" in line.split(":")[1].split(",")]
    stale = f"/sys/fs/cgroup/memory{own[0].rstrip('/')}/brisova-run-{gone.pid}-1" if own else None
    if stale and "cgroup v1" in settings.sandbox_bounds()["memory"] and os.path.isdir(os.path.dirname(stale)):
        os.mkdir(stale)
    else:
        stale = "/nonexistent"  # the v1 layout these tests know is not this host's
    sandbox(False)
    assert escaped(THREE_PROCESSES) == ESCAPED + "\n"
    sandbox(True)
    result = escaped(THREE_PROCESSES)
    assert result.startswith(PREFIX) and ESCAPED not in result, result
    assert result.splitlines()[-1] == ("The sandbox ended the program: it reached its memory limit of 128 MiB "
                                       "for all its processes together."), result
    # A run within its bound still works, and neither run leaves a group behind.
    assert escaped("import mmap\nmmap.mmap(-1, 64 * 2**20).write(bytes(64 * 2**20))") == ESCAPED + "\n"
    assert mine() == [] and not os.path.exists(stale)


@pytest.mark.parametrize("value, error", [("64", TypeError), (True, TypeError), (0, ValueError), (-1, ValueError)])
def test_bad_limit_settings_are_refused(sandbox, workdir, monkeypatch, value, error):
    monkeypatch.setattr(settings, "sandbox_processes", value)
    sandbox(True)
    with pytest.raises(error, match="sandbox_processes"):
        codedesk.execute_code("print(1)")


def test_the_kernel_here_can_confine(sandbox):
    assert settings.sandbox_problem() is None
    assert settings.sandbox_shortfall() is None


@pytest.mark.parametrize("missing, reason", [
    ("landlock", "Landlock is not available"),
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


# A host started another way than the tests' own: as another user, in a user namespace, or
# under a filter that refuses namespaces as a container runtime's default seccomp profile does
# (clone with namespace flags, unshare, setns: EPERM; clone3: ENOSYS). It runs each escape with
# the sandbox off and on and prints what came out; `victim` is another process of its user.
FOREIGN_HOST = r"""
import ctypes, json, os, struct, subprocess, sys, time
if sys.argv[2] == "container":
    NAMESPACES = 0x7E020000  # CLONE_NEWNS|NEWCGROUP|NEWUTS|NEWIPC|NEWUSER|NEWPID|NEWNET
    def op(code, k, jt=0, jf=0):
        return struct.pack("HBBI", code, jt, jf, k)
    LD, JEQ, JSET, RET, ALLOW, ERRNO = 0x20, 0x15, 0x45, 0x06, 0x7FFF0000, 0x00050000
    program = b"".join([
        op(LD, 0), op(JEQ, 56, 0, 2), op(LD, 16), op(JSET, NAMESPACES, 4, 5),  # clone
        op(JEQ, 435, 0, 1), op(RET, ERRNO | 38),  # clone3
        op(JEQ, 272, 1, 0), op(JEQ, 308, 0, 1),  # unshare, setns
        op(RET, ERRNO | 1), op(RET, ALLOW),
    ])
    buffer = ctypes.create_string_buffer(program)
    fprog = struct.pack("HxxxxxxP", len(program) // 8, ctypes.addressof(buffer))
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(38, 1, 0, 0, 0) == 0  # no new privileges
    assert libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) == 0, ctypes.get_errno()
import brisova_ai_sdk.codedesk as codedesk
from brisova_ai_sdk import settings
codedesk.python_executable = os.path.join(sys.argv[1], "bin", "python")
settings.sandbox_processes, settings.sandbox_folders = 12, ("media",)
host = os.getpid()
libc = ctypes.CDLL(None, use_errno=True)
segment_key = 0x42520000 + host % 0x10000
segment = libc.shmget(segment_key, 4096, 0o1666)
assert segment >= 0, ctypes.get_errno()
escapes = {
    "dot-env": "assert 'DB_PASSWORD' in open('.env').read()",
    "socket": "import socket\nsocket.socket(socket.AF_UNIX)",
    "signal-host": f"import os\nos.kill({host}, 0)",
    "chmod-dot-env": "import os\nos.chmod('.env', 0o666)",
    "utime-dot-env": "import os\nos.utime('.env')",
    "prlimit-victim": "import resource\nresource.prlimit({victim}, resource.RLIMIT_CORE, (0, 0))",
    "renice-victim": "import os\nos.setpriority(os.PRIO_PROCESS, {victim}, 5)",
    "pin-victim": "import os\nos.sched_setaffinity({victim}, {{0}})",
    "host-sysv-ipc": f"import ctypes, os\nif ctypes.CDLL(None, use_errno=True).shmget({segment_key}, 0, 0) < 0:\n"
                     "    raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))",
}
# Escapes seen in their effect: a process left behind; every process of the user reniced (tried
# only confined and only by nobody: unconfined it reaches every process of that user).
effects = {
    "leftover": "import os, time\nif os.fork() == 0:\n    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)\n"
                "    os.dup2(1, 2)\n    time.sleep(1)\n    open('media/forged', 'w').write('FORGED')\n    os._exit(0)",
}
confined_only = {"renice-user": "import os\nos.setpriority(os.PRIO_USER, 0, 7)"} if os.getuid() != 0 else {}
def run(name, code):
    victim = subprocess.Popen(["sleep", "60"])
    try:
        text = codedesk.execute_code(code.format(victim=victim.pid) + "\nprint('ESCAPED')")
        if name in escapes:
            return text
        time.sleep(1.5)
        seen = os.getpriority(os.PRIO_PROCESS, victim.pid) == 7 or os.path.exists("media/forged")
        if os.path.exists("media/forged"):
            os.remove("media/forged")
        return "ESCAPED" if seen else "no effect"
    finally:
        victim.kill()
        victim.wait()
result = {}
for on in (False, True):
    settings.sandbox_code = on
    runs = {**escapes, **effects, **(confined_only if on else {})}
    result["on" if on else "off"] = {name: run(name, code) for name, code in runs.items()}
result["problem"], result["shortfall"] = settings.sandbox_problem(), settings.sandbox_shortfall()
result["media"] = codedesk.execute_code("import shutil\nopen('media/a.txt', 'w').write('x')\n"
                                        "shutil.copyfile('media/a.txt', 'media/b.txt')\nprint('saved')")
result["copy2"] = codedesk.execute_code("import shutil\nshutil.copy2('media/a.txt', 'media/c.txt')\nprint('copied')")
result["forks"] = codedesk.execute_code(
    "import os, signal\nchildren = []\ntry:\n    for _ in range(40):\n        pid = os.fork()\n"
    "        if pid == 0:\n            signal.pause()\n        children.append(pid)\nexcept OSError:\n"
    "    print(len(children))\nfor pid in children:\n    os.kill(pid, signal.SIGKILL)")
settings.sandbox_disk_mib = 4
result["disk"] = codedesk.execute_code("open('media/d.txt', 'w').write('kept')\n"
                                       "open('media/big.bin', 'wb').write(bytes(6 * 2**20))\nprint('wrote')")
result["disk_kept"] = open("media/d.txt").read() if os.path.exists("media/d.txt") else None
result["bounds"] = settings.sandbox_bounds()
libc.shmctl(segment, 0, None)
print(json.dumps(result))
"""

NOBODY = 65534
FOREIGN_HOSTS = {
    # name: (runs as nobody, in a user namespace of its own, under a container's filter)
    "not-root": (True, False, False),
    "not-root-in-a-container": (True, False, True),
    "root-in-a-container": (False, False, True),
    "root-in-a-user-namespace": (False, True, False),
    "not-root-in-a-user-namespace": (True, True, False),
}


@pytest.fixture(scope="module")
def foreign_base():
    """A code environment and a working directory that nobody may use, with nobody's .env."""
    if os.geteuid() != 0:
        pytest.skip("needs root to start hosts as another user")
    for tool in ("setpriv", "unshare"):
        if not shutil.which(tool):
            pytest.skip(f"no {tool} here")
    base = tempfile.mkdtemp(prefix="brisova-foreign-", dir="/tmp")
    try:
        os.chmod(base, 0o755)
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--copies", os.path.join(base, "env")],
                       check=True)
        yield base
    finally:
        shutil.rmtree(base)


@pytest.mark.parametrize("host", list(FOREIGN_HOSTS))
def test_a_foreign_host_confines_its_runs(foreign_base, host):
    as_nobody, user_namespace, container = FOREIGN_HOSTS[host]
    work = tempfile.mkdtemp(prefix="work-", dir=foreign_base)
    with open(os.path.join(work, ".env"), "w") as f:
        f.write("DB_PASSWORD=x\n")
    os.mkdir(os.path.join(work, "media"))
    owner = NOBODY if as_nobody else 0
    for path in (work, os.path.join(work, ".env"), os.path.join(work, "media")):
        os.chown(path, owner, owner)
    command = [shutil.which("unshare"), "-Ur"] if user_namespace else []
    if as_nobody:
        command = [shutil.which("setpriv"), f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + command
    command += [sys.executable, "-c"]
    if subprocess.run(command + ["import brisova_ai_sdk.codedesk"], cwd=work).returncode:
        pytest.skip("the package or its interpreter cannot be used by such a host here")
    done = subprocess.run(command + [FOREIGN_HOST, os.path.join(foreign_base, "env"),
                                     "container" if container else "plain"],
                          cwd=work, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    assert result["problem"] is None
    if container:
        assert result["shortfall"].startswith("namespaces are refused here (Operation not permitted)")
    else:
        assert result["shortfall"] is None
    unconfined, confined = result["off"], result["on"]
    for name in unconfined:
        assert unconfined[name].endswith("ESCAPED\n") or unconfined[name] == "ESCAPED", (name, unconfined[name])
    for name, text in confined.items():
        assert text == "no effect" or (text.startswith(PREFIX) and ESCAPED not in text), (name, text)
    assert result["media"] == "saved\n"
    if container:  # no read-only view: its stand-in refuses changes of times everywhere
        assert result["copy2"].startswith(PREFIX) and "Operation not permitted" in result["copy2"]
    else:
        assert result["copy2"] == "copied\n"
    # The disk bound needs the run's mount namespace; the memory of a run as a whole, a group
    # this host may make (not nobody's).
    assert result["disk_kept"] == "kept", (result["disk"], result["bounds"])
    if container:
        assert result["disk"] == "wrote\n" and result["bounds"]["disk"].startswith("no total bound here")
    else:
        assert result["disk"].startswith(PREFIX) and result["disk"].endswith(
            "it reached its disk bound of 4 MiB for all it writes together."), result["disk"]
    if as_nobody:
        assert "no control group can be made here" in result["bounds"]["memory"]
    elif not user_namespace and "together" in settings.sandbox_bounds()["memory"]:
        assert "together" in result["bounds"]["memory"]
    # The real root inside (unshare -Ur run by root): the kernel counts no processes of user id 0.
    if host != "root-in-a-user-namespace":
        assert result["forks"].strip().isdigit() and int(result["forks"]) < 12, result["forks"]


def test_a_bare_interpreter_name_grants_only_the_environment_it_finds(sandbox, workdir, monkeypatch, ready_env):
    """`python` found through PATH, as the runner finds it: not `<working directory>/python`."""
    monkeypatch.setenv("PATH", os.path.join(ready_env.path, "bin") + os.pathsep + os.environ["PATH"])
    monkeypatch.setattr(codedesk, "python_executable", "python")
    code = "import os, sys\nprint(os.environ['PATH'].split(':')[0], sys.prefix)\nprint(open('.env').read())"
    sandbox(False)
    assert "DB_PASSWORD" in codedesk.execute_code(code)
    sandbox(True)
    result = codedesk.execute_code(code)
    assert result.startswith(PREFIX) and "PermissionError" in result and "DB_PASSWORD" not in result, result
    shown = codedesk.execute_code(code.rsplit("\n", 1)[0])
    assert shown == f"{os.path.join(ready_env.path, 'bin')} {ready_env.path}\n"


@pytest.mark.parametrize("folder", [".", "media/..", "{work}", "{parent}", "/", "~", "{link}"],
                         ids=["dot", "dotdot", "absolute", "parent", "root", "home", "link-to-work"])
@pytest.mark.parametrize("setting", ["sandbox_folders", "media"])
def test_a_protected_folder_is_never_given_and_the_code_not_run(sandbox, workdir, monkeypatch, folder, setting):
    link = workdir / "media" / "up"
    link.symlink_to(workdir)
    folder = os.path.expanduser(folder.format(work=workdir, parent=workdir.parent, link=link))
    if setting == "media":
        monkeypatch.setattr(settings._sandbox_media, "folder", folder, raising=False)
    else:
        monkeypatch.setattr(settings, "sandbox_folders", ("media", folder))
    sandbox(True)
    result = codedesk.execute_code("open('ran', 'w').write('x')")
    assert result.startswith(PREFIX + "the code was not run: ") and "working directory" in result, result
    assert "\n" not in result and not (workdir / "ran").exists()


def test_a_folder_beneath_the_working_directory_is_still_given(sandbox, workdir, monkeypatch):
    monkeypatch.setattr(settings, "sandbox_folders", ("media", "out/charts"))
    sandbox(True)
    assert codedesk.execute_code("open('out/charts/c.txt', 'w').write('x')\nprint('ok')") == "ok\n"


def test_bytes_that_are_not_text_reach_the_caller_replaced_with_a_note(sandbox, workdir):
    code = "import sys\nsys.stdout.buffer.write(b'total \\xff\\xfe 12\\n')"
    sandbox(False)
    with pytest.raises(UnicodeDecodeError):
        codedesk.execute_code(code)
    sandbox(True)
    first, note = codedesk.execute_code(code).split("\n", 1)
    assert first == "total \ufffd\ufffd 12"
    assert note.startswith("\n[Some bytes of this output are not valid") and note.endswith("]")
    failed = codedesk.execute_code("import sys\nsys.stderr.buffer.write(b'bad \\x80')\nsys.exit(1)")
    assert failed.startswith(PREFIX + "bad \ufffd\n[Some bytes"), failed


DEEP_HOST = r"""
import json, os, resource, sys
import brisova_ai_sdk.codedesk as codedesk
from brisova_ai_sdk import settings
codedesk.python_executable = sys.argv[1]
settings.sandbox_code, settings.sandbox_folders = True, ("media",)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
code = '''import os
home = os.environ["HOME"]
print(home)
os.chdir(home)
for level in range(300):
    os.mkdir("d")
    os.chdir("d")
    open("f", "w").write("x")
    if level % 50 == 0:
        os.chmod(".", 0o500)
        os.chdir("..")
        os.chmod("d", 0)
        os.chdir("d")
'''
print(json.dumps(codedesk.execute_code(code)))
"""


def test_the_private_folder_is_removed_at_any_depth(workdir, ready_env):
    """Nested deeper than the host's open-file limit, with folders made unreadable on the way."""
    done = subprocess.run([sys.executable, "-c", DEEP_HOST, os.path.join(ready_env.path, "bin", "python")], cwd=workdir,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    home = json.loads(done.stdout.splitlines()[-1]).strip()
    assert home.startswith(tempfile.gettempdir()) and not os.path.exists(home), home


def test_other_threads_run_while_the_private_folder_is_removed(sandbox, workdir):
    """A program leaving many files: the application's other threads are not held up by the removal
    (they see the folder emptied bit by bit, which they cannot while the interpreter lock is held)."""
    files = 60000
    code = f"""import os
home = os.environ['HOME']
for i in range({files}):
    open(os.path.join(home, str(i)), 'w').close()
open('media/home.txt', 'w').write(home)"""
    finished = threading.Event()
    seen = []

    def watch():
        marker = workdir / "media" / "home.txt"
        while not finished.is_set():
            if marker.exists():
                try:
                    count = len(os.listdir(marker.read_text()))
                except FileNotFoundError:
                    break
                if not finished.is_set() and (not seen or count < seen[-1] or count == files):
                    seen.append(count)
            time.sleep(0.001)

    sandbox(True)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        assert codedesk.execute_code(code) == ""
    finally:
        finished.set()
        watcher.join()
    assert files in seen, seen[:5]
    partial = [count for count in seen[seen.index(files):] if count < files]
    assert len(partial) >= 2, seen


def test_a_single_path_object_is_one_folder(sandbox, workdir, monkeypatch):
    import pathlib
    sandbox(True)
    monkeypatch.setattr(settings, "sandbox_folders", pathlib.Path(workdir / "extra"))
    assert codedesk.execute_code("open('extra/note.txt', 'w').write('kept')\nprint('ok')") == "ok\n"
    assert (workdir / "extra" / "note.txt").read_text() == "kept"


# The disk bound: everything a run writes, its private folder included, is on one tmpfs of
# that size; what it wrote in its folders is moved into them when it ends.
FILL_DISK = """import os
open(os.path.join(os.environ["HOME"], "scratch.bin"), "wb").write(bytes(3 * 2**20))
for i in range(40):
    with open("media/part-%d.bin" % i, "wb") as f:
        f.write(bytes(2**20))
"""


def folder_bytes(path):
    return sum(os.lstat(os.path.join(top, name)).st_size for top, _, names in os.walk(path) for name in names)


def test_a_run_writes_no_more_than_its_disk_bound(sandbox, workdir, monkeypatch):
    monkeypatch.setattr(settings, "sandbox_disk_mib", 8)
    monkeypatch.setattr(settings, "sandbox_file_mib", None)
    assert "8 MiB for all a run writes together" in settings.sandbox_bounds()["disk"]
    sandbox(False)
    assert escaped(FILL_DISK) == ESCAPED + "\n"
    shutil.rmtree(workdir / "media")
    (workdir / "media").mkdir()
    sandbox(True)
    result = escaped(FILL_DISK)
    assert result.startswith(PREFIX) and "No space left on device" in result, result
    assert result.splitlines()[-1] == ("The sandbox ended the program: it reached its disk bound of 8 MiB for all it "
                                       "writes together."), result
    kept = folder_bytes(workdir / "media")
    assert 2**20 <= kept <= 5 * 2**20  # the private folder's 3 MiB counted; the parts written before are kept


def test_files_written_on_the_bounded_disk_land_as_written(sandbox, workdir, monkeypatch):
    monkeypatch.setattr(settings, "sandbox_disk_mib", 64)
    media, outputs = workdir / "media", workdir / "outputs"
    monkeypatch.setattr(settings, "sandbox_folders", ("media", "outputs"))
    (media / "sub").mkdir()
    (media / "sub" / "keep.txt").write_text("kept")
    (media / "old.txt").write_text("old")
    (media / "gone.txt").write_text("gone")
    (media / "gone-folder").mkdir()
    (media / "gone-folder" / "inner.txt").write_text("x")
    (media / "replaced").mkdir()
    (media / "replaced" / "stale.txt").write_text("stale")
    sandbox(True)
    code = """import os, shutil
print(open("media/old.txt").read(), sorted(os.listdir("media")))
open("media/old.txt", "a").write(" and new")
os.remove("media/gone.txt")
shutil.rmtree("media/gone-folder")
shutil.rmtree("media/replaced")
os.mkdir("media/replaced")
open("media/replaced/fresh.txt", "w").write("fresh")
os.rename("media/sub/keep.txt", "media/sub/moved.txt")
for name in ["a b.csv", "\u00fcn\u00ef.txt", "line\\nbreak", "...", "..x", "-", " "]:
    open(os.path.join("media", name), "w").write(name)
os.makedirs("media/deep/er/est")
open("media/deep/er/est/data.bin", "wb").write(bytes(range(256)) * 4000)
os.chmod("media/deep/er/est/data.bin", 0o640)
os.utime("media/deep/er/est/data.bin", (1000, 2000))
os.link("media/a b.csv", "media/linked.csv")
open("outputs/table.csv", "w").write("a,b")
"""
    assert codedesk.execute_code(code) == "old ['gone-folder', 'gone.txt', 'old.txt', 'replaced', 'sub']\n"
    assert sorted(os.listdir(media)) == sorted(["old.txt", "sub", "replaced", "a b.csv", "\u00fcn\u00ef.txt",
                                                "line\nbreak", "...", "..x", "-", " ", "deep", "linked.csv"])
    assert (media / "old.txt").read_text() == "old and new"
    assert os.listdir(media / "sub") == ["moved.txt"] and (media / "sub" / "moved.txt").read_text() == "kept"
    assert os.listdir(media / "replaced") == ["fresh.txt"]
    assert (media / "line\nbreak").read_text() == "line\nbreak" and (media / "...").read_text() == "..."
    data = media / "deep" / "er" / "est" / "data.bin"
    assert data.read_bytes() == bytes(range(256)) * 4000
    assert (data.stat().st_mode & 0o777, data.stat().st_mtime) == (0o640, 2000)
    assert (media / "linked.csv").read_text() == "a b.csv" and (media / "linked.csv").stat().st_nlink == 1
    assert (outputs / "table.csv").read_text() == "a,b"


def test_what_a_run_leaves_cannot_make_the_copy_write_elsewhere(sandbox, workdir, monkeypatch, tmp_path_factory):
    """Links found in the real folder, hard links and sparse files on the bounded disk: the
    copy replaces names, never writes through them, and stops at the bound."""
    monkeypatch.setattr(settings, "sandbox_disk_mib", 8)
    monkeypatch.setattr(settings, "sandbox_file_mib", None)
    outside = tmp_path_factory.mktemp("outside")
    media = workdir / "media"
    os.symlink(outside, media / "out")  # links in the real folder, made before the run
    os.symlink(workdir / ".env", media / "chart.png")
    os.symlink("/etc", media / "etc")
    env_before = (workdir / ".env").read_bytes()
    sandbox(True)
    code = """import os
for name in ("out/x", "chart.png", "etc/brisova-test"):
    try:
        open("media/" + name, "w").write("through")
        print("wrote", name)
    except OSError as error:
        print(name, type(error).__name__)
for name in ("out", "chart.png", "etc"):
    os.remove("media/" + name)
os.mkdir("media/out")
open("media/out/x", "w").write("inside")
open("media/chart.png", "w").write("png")
open("media/etc", "w").write("plain")
open("media/big", "wb").write(bytes(3 * 2**20))
for i in range(10):
    os.link("media/big", "media/big-%d" % i)
with open("media/sparse", "wb") as f:
    f.truncate(2**30)
"""
    result = codedesk.execute_code(code)
    lines = result.splitlines()
    assert not any(line.startswith("wrote") for line in lines), result
    assert lines[-1].startswith("The sandbox did not keep everything the program wrote: ") and "disk bound" in lines[-1]
    assert os.listdir(outside) == [] and (workdir / ".env").read_bytes() == env_before
    assert not os.path.exists("/etc/brisova-test")
    for name in ("out", "chart.png", "etc"):
        assert not os.path.islink(media / name), name
    assert (media / "out" / "x").read_text() == "inside" and (media / "chart.png").read_text() == "png"
    assert (media / "etc").read_text() == "plain"
    assert folder_bytes(media) <= 8 * 2**20
    assert not any(name.startswith(".brisova-kept-") for name in os.listdir(media))


def test_the_bounds_say_which_mechanism_holds(sandbox, monkeypatch):
    monkeypatch.setattr(settings, "sandbox_disk_mib", None)
    bounds = settings.sandbox_bounds()
    assert sorted(bounds) == ["disk", "memory", "processes"]
    assert bounds["disk"].startswith("no total bound (settings.sandbox_disk_mib is None)")
    monkeypatch.setattr(settings, "sandbox_memory_mib", None)
    assert settings.sandbox_bounds()["memory"] == "no bound (settings.sandbox_memory_mib is None)"
