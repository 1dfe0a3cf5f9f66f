"""Code runner and signals, run by hand (not part of run.py):

    .venv/bin/python benchmarks/runner_signals.py [--rounds N] [--gigabytes G]

1. Ctrl-C latency: a host with a second thread runs a program that writes without end and
   without a bound; SIGINT is sent once the program runs; the time until the host has ended.
   Ours (codedesk.execute_code) against subprocess.run(capture_output=True) in the same host.
2. The longest stall of another thread of the host while a program holding G GB is killed at
   the bound and waited for. Ours against subprocess.run(timeout=...), which kills and waits
   without the interpreter lock.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HOST = r"""
import os, subprocess, sys, threading, time
import brisova_ai_sdk.codedesk as codedesk
mode, env, code = sys.argv[1:4]
codedesk.initialize_environment(env)
codedesk.execution_timeout = None
threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
try:
    if mode == "ours":
        codedesk.execute_code(code)
    else:
        subprocess.run([codedesk.python_executable, "-c", code], capture_output=True, text=True)
except KeyboardInterrupt:
    sys.exit(130)
"""

PRINTER = "import os\nopen({pid!r}, 'w').write(str(os.getpid()))\nwhile True:\n    os.write(1, b'x\\n')\n"

STALL_HOST = r"""
import json, subprocess, sys, threading, time
import brisova_ai_sdk.codedesk as codedesk
mode, env, code = sys.argv[1:4]
codedesk.initialize_environment(env)
gaps, running = [], True

def ticker():
    last = time.monotonic()
    while running:
        time.sleep(0.001)
        now = time.monotonic()
        gaps.append(now - last)
        last = now

thread = threading.Thread(target=ticker)
thread.start()
codedesk.execution_timeout = 3
if mode == "ours":
    codedesk.execute_code(code)
else:
    try:
        subprocess.run([codedesk.python_executable, "-c", code], capture_output=True, timeout=3)
    except subprocess.TimeoutExpired:
        pass
running = False
thread.join()
print(max(gaps))
"""

HOLDER = "import time\nblock = bytearray({size})\nfor i in range(0, len(block), 4096):\n    block[i] = 1\ntime.sleep(600)\n"


def ctrl_c_latency(mode, env, tmp):
    pid = os.path.join(tmp, f"pid-{mode}")
    if os.path.exists(pid):
        os.remove(pid)
    host = subprocess.Popen([sys.executable, "-c", HOST, mode, env, PRINTER.format(pid=pid)])
    while not (os.path.exists(pid) and os.path.getsize(pid)):
        time.sleep(0.01)
    time.sleep(0.2)
    start = time.monotonic()
    host.send_signal(signal.SIGINT)
    try:
        host.wait(timeout=30)
    except subprocess.TimeoutExpired:
        host.kill()
        host.wait()
        return None  # not woken within 30 s
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--gigabytes", type=float, default=2.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="brisova-bench-") as tmp:
        env = os.path.join(tmp, "env")
        os.makedirs(os.path.join(env, "bin"))
        os.symlink(sys.executable, os.path.join(env, "bin", "python"))

        latencies = {"ours": [], "subprocess.run": []}
        for _ in range(args.rounds):
            for mode in latencies:
                latencies[mode].append(ctrl_c_latency(mode, env, tmp))
        for mode, values in latencies.items():
            woken = [v for v in values if v is not None]
            shown = f"median {statistics.median(woken) * 1000:.0f} ms, max {max(woken) * 1000:.0f} ms" if woken else ""
            print(f"Ctrl-C, 2-thread host, endless printer, {mode}: {len(woken)}/{len(values)} woken within 30 s; {shown}")

        code = HOLDER.format(size=int(args.gigabytes * 2**30))
        for mode in ("ours", "subprocess.run"):
            stalls = []
            for _ in range(max(1, args.rounds // 3)):
                out = subprocess.run([sys.executable, "-c", STALL_HOST, mode, env, code], capture_output=True,
                                     text=True, check=True).stdout
                stalls.append(float(out))
            print(f"longest stall of another thread, {args.gigabytes:g} GB program stopped at the bound, {mode}: "
                  f"median {statistics.median(stalls) * 1000:.0f} ms, max {max(stalls) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
