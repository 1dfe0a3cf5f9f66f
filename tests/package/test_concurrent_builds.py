"""Two builds started at once from one checkout both succeed, and they share one build tree: the
second recompiles nothing that the first compiled (pip's build environment is new each time, and
its path must not reach the compile lines)."""

import os
import pathlib
import subprocess
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULES = {"querydesk", "codedesk", "agent", "master", "cli"}


def test_two_builds_at_once_from_one_checkout(tmp_path):
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "3"))
    builds = []
    for name in ("first", "second"):
        log = open(tmp_path / (name + ".log"), "w+")
        command = [sys.executable, "-m", "pip", "wheel", "-v", "--no-deps", "-w", str(tmp_path / name), str(ROOT)]
        builds.append((subprocess.Popen(command, cwd=ROOT, env=env, stdout=log, stderr=subprocess.STDOUT), log))
    outputs = []
    for process, log in builds:
        status = process.wait(timeout=1800)
        log.seek(0)
        outputs.append(log.read())
        log.close()
        assert status == 0, outputs[-1][-4000:]
    for name in ("first", "second"):
        (wheel,) = (tmp_path / name).glob("brisova_ai_sdk-*.whl")
        built = {pathlib.PurePath(n).name.split(".")[0] for n in zipfile.ZipFile(wheel).namelist() if n.endswith(".so")}
        assert built == MODULES
    # whichever took the build tree second found every object up to date
    compiled = [sum("Building CXX object" in line for line in output.splitlines()) for output in outputs]
    assert min(compiled) == 0, compiled
