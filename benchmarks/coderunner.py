"""Code runner: codedesk.execute_code against starting the environment's interpreter directly,
and the host's peak memory for a run that prints 50 MB."""

import json
import os
import subprocess
import sys
import tempfile

from report import Row, compare
from timing import interleaved, summary, wall

SECTION = "4. code runner"
TARGET_TIME = ("<=", 1.05)
TARGET_MEMORY = ("<=", 2.2)  # about 2x: one buffer of bytes, then the decoded text
OUTPUT_BYTES = 50_000_000
BIG_CODE = f"import sys\nsys.stdout.write(('x' * 99 + '\\n') * {OUTPUT_BYTES // 100})\n"

# Run in a fresh interpreter per sample: the host's resident size before the run, and its
# high-water mark during the run (reset first where the kernel allows it).
PROBE = r"""
import json, os, subprocess, sys
mode, venv, code = sys.argv[1:4]

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

if mode == "ours":
    from brisova_ai_sdk import codedesk
    codedesk.initialize_environment(venv)
    run = lambda: codedesk.execute_code(code)
else:
    import tempfile
    from brisova_ai_sdk import codedesk  # the same modules loaded on both sides
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as script:
        script.write(code)
    exe = os.path.join(venv, "bin", "python")
    run = lambda: subprocess.run([exe, script.name], capture_output=True, text=True, check=True).stdout
before = status("VmRSS")
try:
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    reset = True
except OSError:
    reset = False
out = run()
peak = status("VmHWM")
print(json.dumps({"rss_before": before, "peak": peak, "reset": reset, "output": len(out)}))
"""


def make_venv(path):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", path], check=True)


def probe(mode, venv, workdir):
    out = subprocess.run([sys.executable, "-P", "-c", PROBE, mode, venv, BIG_CODE], cwd=workdir,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def run(quick):
    from brisova_ai_sdk import codedesk

    missing = [n for n in ("initialize_environment", "execute_code") if not hasattr(codedesk, n)]
    if missing:
        return [Row(SECTION, f"skipped: codedesk has no {', '.join(missing)} yet", None)]
    rows = []
    with tempfile.TemporaryDirectory(prefix="brisova-bench-") as tmp:
        venv = os.path.join(tmp, "env")
        make_venv(venv)
        codedesk.initialize_environment(venv)
        exe = codedesk.python_executable
        script = os.path.join(tmp, "print1.py")
        with open(script, "w") as f:
            f.write("print(1)\n")

        def direct():
            return subprocess.run([exe, script], capture_output=True, text=True, check=True).stdout

        def plain():  # what a pure-Python execute_code would do: temp file, run, remove
            with tempfile.NamedTemporaryFile(delete=False, suffix=".py", mode="w") as temp_script:
                temp_script.write("print(1)")
                path = temp_script.name
            try:
                return subprocess.run([exe, path], capture_output=True, text=True, check=True).stdout
            except subprocess.CalledProcessError as e:
                return "An error occurred--: " + str(e.stderr)
            finally:
                os.remove(path)

        if not (codedesk.execute_code("print(1)") == direct() == plain() == "1\n"):
            raise AssertionError("execute_code('print(1)') did not return '1\\n'")
        reps = 7 if quick else 61
        samples = interleaved({"ours": wall(lambda: codedesk.execute_code("print(1)")), "direct": wall(direct),
                               "plain": wall(plain)}, reps, warmup=2)
        rows.append(compare(SECTION, "execute_code('print(1)')", samples["ours"], samples["direct"],
                            "subprocess.run on the file", "ratio", TARGET_TIME))
        rows.append(compare(SECTION, "execute_code('print(1)'), vs plain Python", samples["ours"], samples["plain"],
                            "tempfile+run+remove", "ratio"))

        # A program that runs for half a second: the wait must wake on its exit, not on a timer.
        sleeper = os.path.join(tmp, "sleep.py")
        sleep_code = "import time\ntime.sleep(0.5)\n"
        with open(sleeper, "w") as f:
            f.write(sleep_code)

        def direct_sleep():
            return subprocess.run([exe, sleeper], capture_output=True, text=True, check=True).stdout

        sleep_reps = 3 if quick else 15
        samples = interleaved({"ours": wall(lambda: codedesk.execute_code(sleep_code)), "direct": wall(direct_sleep)},
                              sleep_reps, warmup=1)
        rows.append(compare(SECTION, "execute_code(0.5 s program), time added", samples["ours"], samples["direct"],
                            "subprocess.run on the file", "over", ("<=", 0.005), metric_unit="s"))

        mem_reps = 2 if quick else 5
        results = {"ours": [], "direct": []}
        for _ in range(mem_reps):
            for mode in results:
                r = probe(mode, venv, tmp)
                if r["output"] != OUTPUT_BYTES:
                    raise AssertionError(f"{mode}: the 50 MB run returned {r['output']} characters")
                results[mode].append(r)
        growth = {m: [r["peak"] - r["rss_before"] for r in rs] for m, rs in results.items()}
        o, d = summary(growth["ours"]), summary(growth["direct"])
        row = Row(SECTION, "peak RSS growth, run printing 50 MB", o, d, "subprocess.run", unit="B",
                  metric="peak/out", value=o["median"] / OUTPUT_BYTES,
                  spread=(o["q1"] / OUTPUT_BYTES, o["q3"] / OUTPUT_BYTES),
                  extra={"output_bytes": OUTPUT_BYTES, "samples": results,
                         "direct_peak_over_output": d["median"] / OUTPUT_BYTES})
        row.target = f"{TARGET_MEMORY[0]} {TARGET_MEMORY[1]:g}"
        row.met = row.value <= TARGET_MEMORY[1]
        rows.append(row)
    return rows
