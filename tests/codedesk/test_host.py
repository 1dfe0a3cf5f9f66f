"""codedesk.execute_code inside a real host process: the program reads the host's standard
input (a pipe or a terminal), Ctrl-C in the host's terminal stops it, and it does not outlive
the host (terminal closed, host killed)."""

import fcntl
import os
import select
import signal
import subprocess
import sys
import termios
import time

import pytest

from processes import still_running
from signal_defaults import default_dispositions



# The host: sets up codedesk on an environment whose interpreter is this one, runs one piece
# of code and says what came of it.
HOST = """
import sys
import brisova_ai_sdk.codedesk as codedesk
codedesk.initialize_environment(sys.argv[1])
try:
    result = codedesk.execute_code(sys.argv[2])
except KeyboardInterrupt:
    print("host: KeyboardInterrupt", flush=True)
    sys.exit(130)
print("host got " + repr(result), flush=True)
"""

WAIT_FOR_KILL = "import os, time\nopen({pid_file!r}, 'w').write(str(os.getpid()))\ntime.sleep(120)\n"


def host_command(env, code):
    return [sys.executable, "-c", HOST, env, code]


def wait_for_file(path, process_alive, seconds=60):
    deadline = time.monotonic() + seconds
    while not (os.path.exists(path) and os.path.getsize(path)):
        assert process_alive(), "the host ended before the program started"
        assert time.monotonic() < deadline, "the program did not start"
        time.sleep(0.05)
    return int(open(path).read())


class TerminalHost:
    """The host as the only process of a new session whose controlling terminal is a pty. The test
    keeps the terminal's other side open too, so that the host's last words are read before the
    terminal reports that its users are gone (under load a pty may drop output at that point)."""

    def __init__(self, command):
        self.master, self.slave = os.openpty()
        self.pid = os.fork()
        if self.pid == 0:  # the child: never returns into the test run
            try:
                os.close(self.master)
                default_dispositions()
                os.setsid()
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(self.slave, fd)
                os.execv(command[0], command)
            finally:
                os._exit(127)
        self.output = b""
        self.status = None

    def alive(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
        return self.status is None

    def type(self, data):
        os.write(self.master, data)

    def read_until(self, expected, seconds=120):
        """The terminal's output once it holds `expected`; fails after `seconds` without it."""
        deadline = time.monotonic() + seconds
        while expected not in self.output.decode(errors="replace"):
            assert time.monotonic() < deadline, "no %r from the host in %d s: %r" % (expected, seconds, self.output)
            ready, _, _ = select.select([self.master], [], [], 0.5)
            if ready:
                self.output += os.read(self.master, 4096)
        return self.output.decode(errors="replace")

    def wait(self, seconds=120):
        deadline = time.monotonic() + seconds
        while self.alive():
            assert time.monotonic() < deadline, "the host did not end in %d s" % seconds
            time.sleep(0.05)
        return self.status

    def hang_up(self):
        """Closes the terminal as a terminal emulator does: its master side goes."""
        try:
            os.close(self.master)
        except OSError:
            pass

    def close(self):
        self.hang_up()
        try:
            os.close(self.slave)
        except OSError:
            pass


def test_the_program_reads_the_hosts_standard_input_from_a_pipe(env):
    code = "import sys\nprint(sys.stdin.read().upper())"
    done = subprocess.run(host_command(env, code), input="from the pipe\n", capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout) == (0, "host got 'FROM THE PIPE\\n\\n'\n"), done.stderr


@pytest.fixture
def terminal_host():
    hosts = []

    def start(command):
        hosts.append(TerminalHost(command))
        return hosts[-1]

    yield start
    for host in hosts:
        host.close()
        if host.alive():
            os.kill(host.pid, signal.SIGKILL)
            os.waitpid(host.pid, 0)


def test_the_program_reads_the_hosts_terminal_line(env, terminal_host):
    code = "import sys\nline = input()\nprint(sys.stdin.isatty(), line.upper())"
    host = terminal_host(host_command(env, code))
    host.type(b"typed line\n")
    host.read_until("host got 'True TYPED LINE\\n'")
    assert os.WEXITSTATUS(host.wait()) == 0


def test_ctrl_c_in_the_hosts_terminal_stops_the_program(env, terminal_host, tmp_path):
    pid_file = str(tmp_path / "pid")
    host = terminal_host(host_command(env, WAIT_FOR_KILL.format(pid_file=pid_file)))
    program = wait_for_file(pid_file, host.alive)
    host.type(b"\x03")
    host.read_until("host: KeyboardInterrupt")
    assert os.WEXITSTATUS(host.wait()) == 130
    assert still_running([program]) == []


def test_closing_the_hosts_terminal_takes_the_program_along(env, terminal_host, tmp_path):
    pid_file = str(tmp_path / "pid")
    host = terminal_host(host_command(env, WAIT_FOR_KILL.format(pid_file=pid_file)))
    program = wait_for_file(pid_file, host.alive)
    host.hang_up()
    status = host.wait()
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGHUP
    assert still_running([program]) == []


def test_killing_the_host_takes_the_program_along(env, tmp_path):
    pid_file = str(tmp_path / "pid")
    host = subprocess.Popen(host_command(env, WAIT_FOR_KILL.format(pid_file=pid_file)),
                            stdout=subprocess.DEVNULL)
    program = wait_for_file(pid_file, lambda: host.poll() is None)
    host.kill()
    host.wait()
    assert still_running([program]) == []
