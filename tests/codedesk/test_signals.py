"""codedesk.execute_code in a host with more than one thread: a signal wakes the wait whichever
thread of the host takes it, the host's signal mask is never left changed, and the program is
killed and waited for without the interpreter lock."""

import os
import signal
import subprocess
import sys
import sysconfig
import time

import pytest

from processes import still_running
from signal_defaults import default_dispositions

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def start_host():
    """Starts a host running `script`; one still running when the test ends is killed (its
    program dies with it)."""
    hosts = []

    def start(script, *args, **kwargs):
        hosts.append(subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, preexec_fn=default_dispositions,
                                      **kwargs))
        return hosts[-1]

    yield start
    for host in hosts:
        if host.poll() is None:
            host.kill()
            host.communicate()


def finish(host, seconds=60):
    """The host's output once it ended; a host still waiting after `seconds` is a failure."""
    try:
        out, err = host.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        host.kill()
        out, err = host.communicate()
        pytest.fail(f"the host was not woken: {out[-500:]!r} {err[-2000:]!r}")
    return host.returncode, out, err


def wait_for_pid(path, host):
    while not (os.path.exists(path) and os.path.getsize(path)):
        assert host.poll() is None, host.communicate()
        time.sleep(0.01)
    return int(open(path).read())


# A program that never ends on its own and writes all the time, in small pieces, so that the
# waiting thread is mostly busy reading rather than waiting.
PRINTER = """
import os
open({pid_file!r}, 'w').write(str(os.getpid()))
while True:
    os.write(1, b'x\\n')
"""

SILENT = "import os, time\nopen({pid_file!r}, 'w').write(str(os.getpid()))\ntime.sleep(600)\n"

# The host: a second thread that sits in the interpreter without its lock (where a signal can
# be given to it), handlers that raise, and one run without a bound.
RAISING_HOST = """
import signal, sys, threading, time
import brisova_ai_sdk.codedesk as codedesk

class Raised(Exception):
    pass

def raise_it(signum, frame):
    raise Raised(signal.Signals(signum).name)

for name in ("SIGTERM", "SIGALRM"):
    signal.signal(getattr(signal, name), raise_it)
codedesk.initialize_environment(sys.argv[1])
codedesk.execution_timeout = None
threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
try:
    result = codedesk.execute_code(sys.argv[2])
except KeyboardInterrupt:
    print("host: KeyboardInterrupt", flush=True)
    sys.exit(130)
except Raised as e:
    print("host: Raised " + str(e), flush=True)
    sys.exit(3)
print("host got " + repr(result[:20]), flush=True)
"""


@pytest.mark.parametrize("program", [PRINTER, SILENT], ids=["printer", "silent"])
@pytest.mark.parametrize(
    "sig, status, line",
    [
        (signal.SIGINT, 130, "host: KeyboardInterrupt"),
        (signal.SIGTERM, 3, "host: Raised SIGTERM"),
        (signal.SIGALRM, 3, "host: Raised SIGALRM"),
    ],
    ids=["SIGINT", "SIGTERM", "SIGALRM"],
)
def test_a_signal_ends_a_run_in_a_host_with_another_thread(start_host, env, tmp_path, program, sig, status, line):
    pid_file = str(tmp_path / "pid")
    host = start_host(RAISING_HOST, env, program.format(pid_file=pid_file))
    child = wait_for_pid(pid_file, host)
    host.send_signal(sig)
    returncode, out, err = finish(host)
    assert (returncode, out) == (status, line + "\n"), err
    assert still_running([child]) == []


# Handlers that return: the run goes on, and each handler runs during the run, as soon as its
# signal came (the test waits for it before it sends the next one). The program writes until
# the test tells it to stop.
COUNTING_HOST = """
import signal, sys, threading, time
import brisova_ai_sdk.codedesk as codedesk
seen = sys.argv[3]

def count(signum, frame):
    with open(seen, "a") as record:
        record.write(signal.Signals(signum).name + "\\n")

for name in ("SIGALRM", "SIGTERM", "SIGUSR1"):
    signal.signal(getattr(signal, name), count)
codedesk.initialize_environment(sys.argv[1])
codedesk.execution_timeout = None
threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
print("host got " + repr(codedesk.execute_code(sys.argv[2])[-8:]), flush=True)
"""

PRINTER_UNTIL_TOLD = """
import os
open({pid_file!r}, 'w').write(str(os.getpid()))
while not os.path.exists({stop!r}):
    os.write(1, b'x\\n')
print('stopped')
"""


def lines_of(path):
    return open(path).read().split() if os.path.exists(path) else []


@pytest.mark.parametrize("sig", [signal.SIGALRM, signal.SIGTERM, signal.SIGUSR1], ids=lambda s: s.name)
def test_handlers_that_return_run_during_the_run_and_the_run_goes_on(start_host, env, tmp_path, sig):
    pid_file, stop, seen = (str(tmp_path / name) for name in ("pid", "stop", "seen"))
    host = start_host(COUNTING_HOST, env, PRINTER_UNTIL_TOLD.format(pid_file=pid_file, stop=stop), seen)
    wait_for_pid(pid_file, host)
    for sent in range(1, 21):
        host.send_signal(sig)
        deadline = time.monotonic() + 30
        while len(lines_of(seen)) < sent:
            assert host.poll() is None, host.communicate()
            assert time.monotonic() < deadline, f"signal {sent} was not handled during the run"
            time.sleep(0.005)
    open(stop, "w").close()
    returncode, out, err = finish(host)
    assert (returncode, out) == (0, "host got 'stopped\\n'\n"), err
    assert lines_of(seen) == [sig.name] * 20


# The alarm comes from the kernel, not from the test; the program waits for what the handler
# leaves behind.
ALARM_HOST = """
import signal, sys, threading, time
import brisova_ai_sdk.codedesk as codedesk
seen = sys.argv[3]
signal.signal(signal.SIGALRM, lambda signum, frame: open(seen, "w").close())
codedesk.initialize_environment(sys.argv[1])
codedesk.execution_timeout = None
threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
signal.alarm(1)
print("host got " + repr(codedesk.execute_code(sys.argv[2])), flush=True)
"""

WAIT_FOR_HANDLER = """
import os
while not os.path.exists({seen!r}):
    os.write(2, b'.')
print('handler ran')
"""


def test_an_alarm_handler_runs_during_the_run(start_host, env, tmp_path):
    seen = str(tmp_path / "seen")
    host = start_host(ALARM_HOST, env, WAIT_FOR_HANDLER.format(seen=seen), seen)
    returncode, out, err = finish(host)
    assert (returncode, out) == (0, "host got 'handler ran\\n'\n"), err


# A host with a wake-up descriptor of its own (as an event loop sets): it is its own again after
# the run, and has been given the signal that came during it.
OWN_WAKEUP_HOST = """
import os, signal, sys
import brisova_ai_sdk.codedesk as codedesk
read_end, write_end = os.pipe()
os.set_blocking(read_end, False)
os.set_blocking(write_end, False)
signal.set_wakeup_fd(write_end)
seen = sys.argv[3]
signal.signal(signal.SIGUSR1, lambda signum, frame: open(seen, "w").close())
codedesk.initialize_environment(sys.argv[1])
codedesk.execution_timeout = None
print("host got " + repr(codedesk.execute_code(sys.argv[2])))
print(signal.set_wakeup_fd(-1) == write_end, list(os.read(read_end, 100)) == [signal.SIGUSR1])
"""

WAIT_FOR_SIGNAL = """
import os
open({pid_file!r}, 'w').write(str(os.getpid()))
while not os.path.exists({seen!r}):
    os.write(2, b'.')
print('handler ran')
"""


def test_the_hosts_own_wake_up_descriptor_is_put_back_and_given_the_signals(start_host, env, tmp_path):
    pid_file, seen = str(tmp_path / "pid"), str(tmp_path / "seen")
    host = start_host(OWN_WAKEUP_HOST, env, WAIT_FOR_SIGNAL.format(pid_file=pid_file, seen=seen), seen)
    wait_for_pid(pid_file, host)
    host.send_signal(signal.SIGUSR1)
    returncode, out, err = finish(host)
    assert (returncode, out) == (0, "host got 'handler ran\\n'\nTrue True\n"), err


# --- the signal mask after a run that failed -------------------------------------------------

# The host's address space is bounded a little above what it uses, so that the output of a
# program that writes without end cannot be held: the run raises MemoryError. Afterwards the
# host's mask, a later program's mask and Ctrl-C in the host are as before.
MEMORY_HOST = """
import os, resource, signal, sys
import brisova_ai_sdk.codedesk as codedesk
codedesk.initialize_environment(sys.argv[1])
codedesk.execution_timeout = None
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + 256 * 2**20, hard))
try:
    codedesk.execute_code("import os\\nwhile True:\\n    os.write(1, b'x' * 65536)\\n")
    print("no MemoryError")
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print("host mask", sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])))
mask_code = "import signal\\nprint('program mask', sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])))"
print(codedesk.execute_code(mask_code), end="")
try:
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(1000):
        pass
    print("no KeyboardInterrupt")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit a bounded address space")
def test_a_memory_error_while_collecting_leaves_the_signal_mask_as_it_was(start_host, env):
    returncode, out, err = finish(start_host(MEMORY_HOST, env))
    assert (returncode, out) == (
        0, "MemoryError\nhost mask []\nprogram mask []\nKeyboardInterrupt\n"
    ), err


# --- the kill and the reap without the interpreter lock --------------------------------------

# Makes the host's blocking waitpid wait until a gate file exists, telling that it is waiting;
# the gate is opened by another thread of the host, which needs the interpreter lock for it.
REAP_GATE_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t waitpid(pid_t pid, int* status, int options) {
  static pid_t (*real)(pid_t, int*, int);
  if (!real) real = (pid_t (*)(pid_t, int*, int))dlsym(RTLD_NEXT, "waitpid");
  const char* gate = getenv("REAP_GATE");
  if (gate && !(options & WNOHANG)) {
    char waiting[4096];
    snprintf(waiting, sizeof waiting, "%s.waiting", gate);
    close(open(waiting, O_WRONLY | O_CREAT, 0600));
    while (access(gate, F_OK) != 0) usleep(1000);
  }
  return real(pid, status, options);
}
"""


@pytest.fixture(scope="module")
def reap_gate(tmp_path_factory):
    compiler = (sysconfig.get_config_var("CC") or "cc").split()[0]
    directory = tmp_path_factory.mktemp("reap-gate")
    source, library = directory / "gate.c", directory / "gate.so"
    source.write_text(REAP_GATE_SOURCE)
    try:
        subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"], check=True,
                       capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"no C compiler to build the waitpid gate: {e}")
    return str(library)


GATED_HOST = """
import os, sys, threading, time
os.environ.pop("LD_PRELOAD")  # the program runs without the gate
import brisova_ai_sdk.codedesk as codedesk
env, code, gate, how = sys.argv[1:5]

def open_gate():
    while not os.path.exists(gate + ".waiting"):
        time.sleep(0.01)
    open(gate, "w").close()

threading.Thread(target=open_gate, daemon=True).start()
codedesk.initialize_environment(env)
codedesk.execution_timeout = 1 if how == "bound" else None
try:
    print("host got " + repr(codedesk.execute_code(code)), flush=True)
except KeyboardInterrupt:
    print("host: KeyboardInterrupt", flush=True)
"""


@pytest.mark.parametrize("how", ["bound", "ctrl-c"])
def test_the_kill_and_reap_let_other_threads_run(start_host, env, tmp_path, reap_gate, how):
    pid_file, gate = str(tmp_path / "pid"), str(tmp_path / "gate")
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), reap_gate]))
    host = start_host(GATED_HOST, env, SILENT.format(pid_file=pid_file), gate, how,
                      env=dict(os.environ, LD_PRELOAD=preload, REAP_GATE=gate))
    child = wait_for_pid(pid_file, host)
    if how == "ctrl-c":
        host.send_signal(signal.SIGINT)
    returncode, out, err = finish(host)
    expected = ("host got 'An error occurred--: the program did not finish within 1 second and was stopped.'\n"
                if how == "bound" else "host: KeyboardInterrupt\n")
    assert (returncode, out) == (0, expected), err
    assert os.path.exists(gate + ".waiting")  # the reap did wait at the gate
    assert still_running([child]) == []


# --- the host's wake-up descriptor flag and the interpreter's main thread -----------------------

# A host whose wake-up pipe is full and was set not to warn about it: after a run, a signal that
# meets the full pipe still prints nothing.
QUIET_FULL_WAKEUP_HOST = """
import os, signal, sys
import brisova_ai_sdk.codedesk as codedesk
read_end, write_end = os.pipe()
os.set_blocking(write_end, False)
signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
try:
    while True:
        os.write(write_end, b"x" * 4096)
except BlockingIOError:
    pass
signal.signal(signal.SIGUSR1, lambda signum, frame: None)
codedesk.initialize_environment(sys.argv[1])
print(codedesk.execute_code("print('ran')"), end="")
os.kill(os.getpid(), signal.SIGUSR1)
for _ in range(1000):
    pass
print("done")
"""

# threading is first imported on a thread the interpreter did not start as its main one, so
# threading.main_thread() names that thread; runs on it work all the same.
C_THREAD_HOST = """
import _thread, sys
done = _thread.allocate_lock()
done.acquire()
outcome = []

def on_c_thread():
    try:
        import threading
        import brisova_ai_sdk.codedesk as codedesk
        codedesk.initialize_environment(sys.argv[1])
        outcome.append(codedesk.execute_code("print('ran')"))
    except BaseException as e:
        outcome.append(repr(e))
    done.release()

_thread.start_new_thread(on_c_thread, ())
done.acquire()
print(outcome[0], end="")
"""


@pytest.mark.parametrize("script, expected", [(QUIET_FULL_WAKEUP_HOST, "ran\ndone\n"), (C_THREAD_HOST, "ran\n")],
                         ids=["quiet-full-wakeup-fd", "threading-imported-on-a-c-thread"])
def test_the_hosts_signal_set_up_is_respected(start_host, env, script, expected):
    host = start_host(script, env)
    returncode, out, err = finish(host)
    assert (returncode, out) == (0, expected), err
    assert "Exception ignored" not in err
