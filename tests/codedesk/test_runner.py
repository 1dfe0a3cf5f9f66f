"""codedesk.execute_code: one piece of source run as its own program in the environment."""

import gc
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time

import pytest

import brisova_ai_sdk.codedesk as codedesk
from processes import still_running

pytestmark = pytest.mark.usefixtures("ready_env")

PREFIX = "An error occurred--: "


def run(code):
    return codedesk.execute_code(code)


# --- what comes back ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "code, expected",
    [
        ("print('hello')\nprint(6 * 7)", "hello\n42\n"),
        ("x = 1", ""),
        ("import sys\nprint('out')\nprint('noise', file=sys.stderr)", "out\n"),
        ("import sys\nsys.stdout.write('a\\r\\nb\\rc\\r\\n\\r')", "a\nb\nc\n\n"),
        ("print('caf\\u00e9 \\u2713')", "caf\u00e9 \u2713\n"),
    ],
    ids=["stdout", "silent", "stderr-dropped", "newlines", "non-ascii"],
)
def test_success_returns_the_whole_standard_output(code, expected):
    assert run(code) == expected


@pytest.mark.parametrize(
    "code, expected",
    [
        ("import sys\nsys.exit(3)", PREFIX),
        ("import os\nos._exit(1)", PREFIX),
        ("import sys\nprint('dropped')\nsys.stderr.write('x\\r\\ny\\rz')\nsys.exit(2)", PREFIX + "x\ny\nz"),
        ("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)", PREFIX),
        ("import os, signal, sys\nsys.stderr.write('going')\nsys.stderr.flush()\nos.kill(os.getpid(), signal.SIGTERM)",
         PREFIX + "going"),
    ],
    ids=["exit-status", "os-exit", "stderr-newlines", "sigkill", "sigterm-after-stderr"],
)
def test_non_zero_status_returns_the_prefix_and_standard_error(code, expected):
    assert run(code) == expected


def test_uncaught_exception_returns_the_prefix_and_the_traceback():
    result = run("print('before')\nraise ValueError('boom')\n")
    match = re.fullmatch(
        re.escape(PREFIX + "Traceback (most recent call last):\n")
        + r'  File "(?P<path>[^"]+)", line 2, in <module>\n'
        + re.escape("    raise ValueError('boom')\nValueError: boom\n"),
        result,
    )
    assert match, result
    assert match["path"].endswith(".py") and not os.path.exists(match["path"])


@pytest.mark.parametrize("stream, status", [("stdout", 0), ("stderr", 1)])
def test_large_output_is_returned_whole(stream, status):
    size = 40 * 2**20
    result = run(f"import sys\nsys.{stream}.write('0123456789abcdef' * {size // 16})\nsys.exit({status})")
    expected = "0123456789abcdef" * (size // 16)
    assert result == (expected if status == 0 else PREFIX + expected)


def test_default_packages_are_usable_and_files_land_in_the_callers_cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "media").mkdir()
    code = (
        "import os, numpy, pandas, matplotlib\n"
        "matplotlib.use('Agg')\n"
        "import matplotlib.pyplot as plt\n"
        "frame = pandas.DataFrame({'x': numpy.arange(4)})\n"
        "plt.plot(frame['x'], frame['x'] ** 2)\n"
        "plt.savefig('media/chart.png')\n"
        "print(os.getcwd(), int(frame['x'].sum()))\n"
    )
    assert run(code) == f"{os.getcwd()} 6\n"
    assert (tmp_path / "media" / "chart.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


LEFT_OUT = re.compile(r"\n\[\.\.\. (\d+) bytes of the output left out \.\.\.\]\n")


@pytest.mark.parametrize("setting, value", [("sandbox_code", True), ("model_max_chars", 20000)])
@pytest.mark.parametrize("stream, status", [("stdout", 0), ("stderr", 1)])
def test_with_a_bound_only_both_ends_of_a_large_output_are_kept(monkeypatch, tmp_path, setting, value, stream,
                                                                 status):
    """With the sandbox or a character budget on, the host keeps the beginning and the end, and
    says how many bytes it left out; the characters are cut whole."""
    from brisova_ai_sdk import settings
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(settings, setting, value)
    line = "%07d caf\u00e9 \u2713 \U0001d11e\n"
    count = 400000
    code = f"import sys\nfor i in range({count}):\n    sys.{stream}.write({line!r} % i)\nsys.exit({status})"
    result = run(code)
    whole = "".join(line % i for i in range(count))
    if status:
        assert result.startswith(PREFIX)
        result = result[len(PREFIX):]
    found = LEFT_OUT.search(result)
    assert found and "\ufffd" not in result, result[:200]
    beginning, end = result[:found.start()], result[found.end():]
    assert whole.startswith(beginning) and whole.endswith(end)
    assert len(beginning.encode()) + int(found[1]) + len(end.encode()) == len(whole.encode())
    assert len(beginning.encode()) >= 4 * 20000 and len(result) < len(whole) // 3


@pytest.mark.parametrize("setting, value", [("sandbox_code", True), ("model_max_chars", 20000)])
def test_with_a_bound_an_output_that_fits_is_returned_whole(monkeypatch, tmp_path, setting, value):
    from brisova_ai_sdk import settings
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(settings, setting, value)
    expected = "".join(f"{i} \u00e9\n" for i in range(15000))
    assert run(f"print(''.join(f'{{i}} \\u00e9\\n' for i in range(15000)), end='')") == expected


PRINTING_HOST = r"""
import json, resource, sys
import brisova_ai_sdk.codedesk as codedesk
from brisova_ai_sdk import settings
codedesk.python_executable = sys.argv[1]
settings.sandbox_code = sys.argv[2] == "on"
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
text = codedesk.execute_code("import sys\nfor _ in range(256):\n    sys.stdout.write('x' * 2**20)")
print(json.dumps([(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024, len(text)]))
"""


def test_a_confined_run_printing_much_keeps_the_applications_memory_small(tmp_path, ready_env):
    done = subprocess.run([sys.executable, "-c", PRINTING_HOST, os.path.join(ready_env.path, "bin", "python"), "on"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    growth_mib, length = json.loads(done.stdout.splitlines()[-1])
    assert length < 4 * 2**20 and growth_mib < 64, (growth_mib, length)


def reference_run(code):
    """What the plain pipe-based run gives for `code`: the same interpreter, a temporary
    script, both streams captured by the host's subprocess.run in text mode."""
    with tempfile.NamedTemporaryFile(delete=False, suffix=".py", mode="w") as temp_script:
        temp_script.write(code)
        path = temp_script.name
    try:
        return subprocess.run([codedesk.python_executable, path], capture_output=True, text=True, check=True).stdout
    except subprocess.CalledProcessError as e:
        return PREFIX + str(e.stderr)
    finally:
        os.remove(path)


# Programs that reopen their own streams by name, or leave output to processes that outlive
# them: what comes back must be exactly what pipes hold.
CAPTURE_CASES = {
    "to-csv-on-dev-stdout": (
        "import pandas as pd\n"
        "df = pd.DataFrame({'month': [1, 2], 'revenue': [10.5, 12]})\n"
        "print('Monthly revenue summary:', flush=True)\n"
        "df.to_csv('/dev/stdout', index=False)\n"
        "print('Total:', df.revenue.sum())\n",
        "Monthly revenue summary:\nmonth,revenue\n1,10.5\n2,12.0\nTotal: 22.5\n",
    ),
    "shell-writes-dev-stdout": (
        "import subprocess\nprint('first', flush=True)\n"
        "subprocess.run('echo second >/dev/stdout', shell=True)\nprint('third')\n",
        "first\nsecond\nthird\n",
    ),
    "reopened-dev-stderr-on-failure": (
        "import sys\nsys.stderr.write('one\\n')\nsys.stderr.flush()\n"
        "open('/dev/stderr', 'w').write('two\\n')\nsys.stderr.write('three\\n')\nsys.exit(1)\n",
        PREFIX + "one\ntwo\nthree\n",
    ),
    "late-output-of-a-child": (
        "import subprocess\nsubprocess.Popen(['sh', '-c', 'sleep 1; echo late'])\nprint('main done')\n",
        "main done\nlate\n",
    ),
    "late-error-output-on-failure": (
        "import subprocess, sys\nsubprocess.Popen(['sh', '-c', 'sleep 1; echo late >&2'])\nsys.exit(4)\n",
        PREFIX + "late\n",
    ),
    "streams-closed-before-the-end": (
        "import os, time\nprint('early', flush=True)\nos.close(1)\nos.close(2)\ntime.sleep(1)\n",
        "early\n",
    ),
}


@pytest.mark.parametrize("code, expected", list(CAPTURE_CASES.values()), ids=list(CAPTURE_CASES))
def test_output_is_what_pipes_would_hold(code, expected):
    assert reference_run(code) == expected
    assert run(code) == expected


@pytest.mark.parametrize(
    "code",
    [
        "import sys\nprint('fine')\nsys.stderr.buffer.write(b'\\xff\\xfe')\n",
        "import sys\nsys.stdout.buffer.write(b'\\xff\\xfe')\nsys.stderr.write('failed')\nsys.exit(1)\n",
    ],
    ids=["stderr-on-success", "stdout-on-failure"],
)
def test_both_streams_are_decoded_whichever_is_returned(script_dir, code):
    with pytest.raises(UnicodeDecodeError) as expected:
        reference_run(code)
    with pytest.raises(UnicodeDecodeError) as excinfo:
        run(code)
    assert str(excinfo.value) == str(expected.value)
    assert os.listdir(script_dir) == []


SECRETS = ["OPENAI_API_KEY", "BRISOVA_API_KEY", "DB_PASSWORD"]
SHOW_ENVIRONMENT = "import json, os\nprint(json.dumps(dict(os.environ)))"


def test_the_sdks_secrets_are_not_in_the_programs_environment(monkeypatch):
    for name in SECRETS:
        monkeypatch.setenv(name, f"secret-value-of-{name}")
    monkeypatch.setenv("BRISOVA_TEST_SETTING", "kept")
    monkeypatch.setenv("OPENAI_MODEL_NAME", "kept-too")
    seen = json.loads(run(SHOW_ENVIRONMENT))
    assert [name for name in SECRETS if name in seen] == []
    # Everything else is what a program started by the host's subprocess.run sees.
    inherited = json.loads(reference_run(SHOW_ENVIRONMENT))
    assert seen == {name: value for name, value in inherited.items() if name not in SECRETS}
    assert seen["BRISOVA_TEST_SETTING"] == "kept"
    # The host keeps them.
    assert all(os.environ[name] == f"secret-value-of-{name}" for name in SECRETS)


# --- the script file ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "code, ok",
    [
        ("import os\nprint(os.path.dirname(__file__))", True),
        ("import os, sys\nsys.exit(os.path.dirname(__file__))", False),
        ("import os\nos.remove(__file__)\nprint(os.path.dirname(__file__))", True),
    ],
    ids=["success", "failure", "script-deletes-itself"],
)
def test_no_script_is_left_behind(script_dir, code, ok):
    result = run(code)
    assert result == (f"{script_dir}\n" if ok else f"{PREFIX}{script_dir}\n")
    assert os.listdir(script_dir) == []


def test_script_is_readable_by_its_owner_only(script_dir):
    assert run("import os\nprint(oct(os.stat(__file__).st_mode & 0o777), __file__.endswith('.py'))") == "0o600 True\n"


def expected_write_error(value):
    with tempfile.TemporaryFile("w") as scratch, pytest.raises(TypeError) as excinfo:
        scratch.write(value)
    return str(excinfo.value)


@pytest.mark.parametrize("code", [b"print(1)", 5, None])
def test_code_that_is_not_text_raises_before_any_run(script_dir, tmp_path, code):
    expected = expected_write_error(code)
    # Any run would fail to start from this path with a different error.
    codedesk.python_executable = str(tmp_path / "missing" / "bin" / "python")
    with pytest.raises(TypeError) as excinfo:
        run(code)
    assert str(excinfo.value) == expected
    assert os.listdir(script_dir) == []


def test_before_set_up_the_run_raises_the_hosts_type_error(script_dir):
    with pytest.raises(TypeError) as expected:
        subprocess.run([None, "script.py"], capture_output=True)
    codedesk.python_executable = None
    with pytest.raises(TypeError) as excinfo:
        run("print(1)")
    assert str(excinfo.value) == str(expected.value)
    assert os.listdir(script_dir) == []


# --- the time bound -------------------------------------------------------------------------

SPAWNER = """
import os, subprocess, sys, time
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
with open("pids", "w") as pids:
    pids.write(f"{os.getpid()} {child.pid}")
print("started", flush=True)
time.sleep(120)
"""


@pytest.mark.parametrize("bound, shown", [(1, "1 second"), (1.5, "1.5 seconds")])
def test_a_run_past_the_bound_is_stopped_with_everything_it_started(
    script_dir, tmp_path, monkeypatch, bound, shown
):
    monkeypatch.chdir(tmp_path)
    codedesk.execution_timeout = bound
    start = time.monotonic()
    result = run(SPAWNER)
    elapsed = time.monotonic() - start
    assert result == PREFIX + f"the program did not finish within {shown} and was stopped."
    assert bound <= elapsed < bound + 10
    program, child = map(int, (tmp_path / "pids").read_text().split())
    assert still_running([program, child]) == []
    assert os.listdir(script_dir) == []


@pytest.mark.parametrize(
    "bound, error",
    [
        (math.nan, ValueError), (math.inf, ValueError), (-math.inf, ValueError), (0, ValueError), (-1, ValueError),
        (-0.5, ValueError), (10**400, ValueError), (True, TypeError), (False, TypeError), ("5", TypeError),
        ([5], TypeError),
    ],
    ids=repr,
)
def test_a_bound_that_is_no_time_is_refused_before_any_script(script_dir, tmp_path, monkeypatch, bound, error):
    monkeypatch.chdir(tmp_path)
    codedesk.execution_timeout = bound
    with pytest.raises(error) as excinfo:
        run("open('ran', 'w').close()")
    assert str(excinfo.value) == (
        "execution_timeout must be None or a finite number of seconds above zero, not " + repr(bound)
    )
    assert os.listdir(script_dir) == []
    assert not (tmp_path / "ran").exists()


def test_a_program_ignoring_sigterm_is_stopped_at_the_bound(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    codedesk.execution_timeout = 1
    code = ("import os, signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
            "open('pid', 'w').write(str(os.getpid()))\ntime.sleep(120)\n")
    assert run(code) == PREFIX + "the program did not finish within 1 second and was stopped."
    assert still_running([int((tmp_path / "pid").read_text())]) == []


def test_a_child_holding_the_output_open_is_stopped_at_the_bound(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    codedesk.execution_timeout = 1
    code = ("import subprocess\nchild = subprocess.Popen(['sleep', '120'])\n"
            "open('pid', 'w').write(str(child.pid))\nprint('main done')\n")
    assert run(code) == PREFIX + "the program did not finish within 1 second and was stopped."
    assert still_running([int((tmp_path / "pid").read_text())]) == []


def test_the_bound_is_read_at_each_run():
    code = "import time\ntime.sleep(1.5)\nprint('done')"
    codedesk.execution_timeout = 0.5
    assert run(code) == PREFIX + "the program did not finish within 0.5 seconds and was stopped."
    codedesk.execution_timeout = None
    assert run(code) == "done\n"
    codedesk.execution_timeout = 30
    assert run(code) == "done\n"


def test_the_bound_defaults_to_five_minutes():
    done = subprocess.run(
        [sys.executable, "-c", "import brisova_ai_sdk.codedesk as c; print(repr(c.execution_timeout))"],
        capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert (done.returncode, done.stdout) == (0, "300\n"), done.stderr


# --- memory -----------------------------------------------------------------------------------


def test_repeated_runs_do_not_grow_memory(script_dir):
    def some_runs():
        for code in ("print(1)", "import sys; sys.exit(1)"):
            run(code)
        saved = codedesk.python_executable
        codedesk.python_executable = None
        with pytest.raises(TypeError):
            run("print(1)")
        codedesk.python_executable = saved

    def live_blocks():
        sys._clear_type_cache()  # it keeps attribute names looked up by fresh texts
        gc.collect()
        return sys.getallocatedblocks()

    # The host's free lists fill up during the first batches; a leak of even one block per
    # run would show in every batch.
    rounds, growths = 30, []
    for _ in range(16):
        before = live_blocks()
        for _ in range(rounds):
            some_runs()
        growths.append(live_blocks() - before)
        if growths[-1] < rounds // 2:
            break
    assert min(growths) < rounds // 2, growths


def test_a_numpy_integer_is_a_bound(tmp_path, monkeypatch):
    numpy = pytest.importorskip("numpy")
    monkeypatch.chdir(tmp_path)
    codedesk.execution_timeout = numpy.int64(5)
    assert run("print('ran')") == "ran\n"
