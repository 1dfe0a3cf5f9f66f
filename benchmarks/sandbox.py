"""The code tool's sandbox (settings.sandbox_code): what confining a run costs.

    .venv/bin/python benchmarks/sandbox.py [--env PATH] [--reps N] [--chart-reps N]

1. `codedesk.execute_code("print(1)")` with the sandbox on, off, and `subprocess.run` of the
   same interpreter on the same script, interleaved (target: on <= 1.15x off).
2. The demo's chart (examples/replay/monthly_revenue.json) as a first run: matplotlib has no
   cache yet. Off, a fresh MPLCONFIGDIR per run; on, every run has a fresh private HOME anyway.
   Also off with a warm cache, which is what later unconfined runs see.

3. The application's peak RSS while a run prints 1 GiB, with the sandbox on (target: under
   64 MiB growth); each measured in a fresh host process (`--print-gib 0` leaves it out).

`--disk-mib` and `--memory-mib` set the disk and memory bounds of the runs with the sandbox on.
`--env` is a code environment with the default packages (for the chart); without it, a bare
virtual environment is made for part 1 and part 2 is left out. Run as the user the SDK runs as.
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved, summary, wall  # noqa: E402

from brisova_ai_sdk import codedesk, settings  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]


def demo_chart_code():
    recording = json.loads((ROOT / "examples" / "replay" / "monthly_revenue.json").read_text())

    def find(node):
        if isinstance(node, dict):
            if "code" in node:
                return node["code"]
            node = list(node.values())
        if isinstance(node, list):
            for item in node:
                found = find(item)
                if found:
                    return found
        return None

    code = "\n".join(find(recording["replies"]))
    months = [f"2025-{m:02d}" for m in range(1, 13)]
    revenue = [1000.0 + 150 * m for m in range(12)]
    return (code.replace("${months}", repr(months)).replace("${revenue}", repr(revenue))
            .replace("${media}", repr("media")))


def run_with(on, code):
    settings.sandbox_code = on
    result = codedesk.execute_code(code)
    assert not result.startswith("An error occurred"), result
    return result


def fmt(stats):
    return f"{stats['median'] * 1000:8.1f} ms  [{stats['q1'] * 1000:.1f} .. {stats['q3'] * 1000:.1f}]  n={stats['n']}"


def ratio(a, b):
    return summary([x / y for x, y in zip(a, b)])


def print_one(python, reps):
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as script:
        script.write("print(1)")
    try:
        samples = interleaved({
            "on": wall(lambda: run_with(True, "print(1)")),
            "off": wall(lambda: run_with(False, "print(1)")),
            "subprocess.run": wall(lambda: subprocess.run([python, script.name], capture_output=True, text=True,
                                                          check=True)),
        }, reps, warmup=3)
    finally:
        os.remove(script.name)
    print('1. execute_code("print(1)")')
    for name, values in samples.items():
        print(f"   {name:15s} {fmt(summary(values))}")
    r = ratio(samples["on"], samples["off"])
    print(f"   on / off: median {r['median']:.3f}x [{r['q1']:.3f} .. {r['q3']:.3f}] (target <= 1.15x)")
    r = ratio(samples["off"], samples["subprocess.run"])
    print(f"   off / subprocess.run: median {r['median']:.3f}x")


def first_chart(reps, workdir):
    code = demo_chart_code()
    old = os.environ.get("MPLCONFIGDIR")

    def off_cold():
        cache = tempfile.mkdtemp(prefix="mpl-bench-")
        os.environ["MPLCONFIGDIR"] = cache
        try:
            run_with(False, code)
        finally:
            shutil.rmtree(cache)

    warm = tempfile.mkdtemp(prefix="mpl-bench-warm-")

    def off_warm():
        os.environ["MPLCONFIGDIR"] = warm
        run_with(False, code)

    try:
        samples = interleaved({"on (first run, always)": wall(lambda: run_with(True, code)),
                               "off, first run": wall(off_cold), "off, warm cache": wall(off_warm)},
                              reps, warmup=1)
    finally:
        shutil.rmtree(warm)
        if old is None:
            os.environ.pop("MPLCONFIGDIR", None)
        else:
            os.environ["MPLCONFIGDIR"] = old
    print("2. the demo's chart")
    for name, values in samples.items():
        print(f"   {name:24s} {fmt(summary(values))}")
    r = ratio(samples["on (first run, always)"], samples["off, first run"])
    print(f"   on / off first run: median {r['median']:.3f}x [{r['q1']:.3f} .. {r['q3']:.3f}]")
    assert (workdir / "media" / "monthly_revenue.png").exists()


PRINTING_HOST = r"""
import json, resource, sys
from brisova_ai_sdk import codedesk, settings
codedesk.python_executable = sys.argv[1]
settings.sandbox_code = sys.argv[2] == "on"
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
text = codedesk.execute_code("import sys\nfor _ in range(%d):\n    sys.stdout.write('x' * 2**20)" % int(sys.argv[3]))
print(json.dumps([(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024, len(text)]))
"""


def printing_memory(python, gib):
    print(f"3. peak RSS growth of the application while a run prints {gib} GiB")
    for mode in ("on",):  # off keeps it all: about twice the printed size
        done = subprocess.run([sys.executable, "-c", PRINTING_HOST, python, mode, str(gib * 1024)],
                              capture_output=True, text=True, check=True)
        growth, length = json.loads(done.stdout.splitlines()[-1])
        print(f"   sandbox {mode:3s}: {growth:8.1f} MiB, {length} characters returned")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--env", help="code environment with the default packages")
    parser.add_argument("--reps", type=int, default=40)
    parser.add_argument("--chart-reps", type=int, default=6)
    parser.add_argument("--print-gib", type=int, default=1)
    parser.add_argument("--disk-mib", type=int, default=None, help="settings.sandbox_disk_mib of the runs (on)")
    parser.add_argument("--memory-mib", type=int, default=2048, help="settings.sandbox_memory_mib of the runs (on)")
    args = parser.parse_args()
    settings.sandbox_disk_mib, settings.sandbox_memory_mib = args.disk_mib, args.memory_mib
    print("bounds:", settings.sandbox_bounds())
    problem = settings.sandbox_problem()
    if problem:
        sys.exit("the sandbox is not available here: " + problem)
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="sandbox-bench-"))
    bare = None
    try:
        os.chdir(workdir)
        (workdir / "media").mkdir()
        settings.sandbox_folders = ("media",)
        if args.env:
            codedesk.initialize_environment(os.path.abspath(args.env))
        else:
            bare = str(workdir / "env")
            subprocess.run([sys.executable, "-m", "venv", "--without-pip", bare], check=True)
            codedesk.initialize_environment(bare)
        print_one(codedesk.python_executable, args.reps)
        if args.env:
            first_chart(args.chart_reps, workdir)
        if args.print_gib:
            printing_memory(codedesk.python_executable, args.print_gib)
    finally:
        os.chdir("/")
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
