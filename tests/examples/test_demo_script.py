"""scripts/demo.sh refuses bad options before it touches any server or file."""

import os
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


@pytest.mark.parametrize("argv, environ, message", [
    (["--engine", "oracle"], {}, "demo: --engine: choose postgresql or mysql (got 'oracle')"),
    (["--name", "demo'; DROP DATABASE x; --"], {},
     "demo: --name: a lower-case letter or '_' first, then letters, digits or '_', at most 32 "
     "(got 'demo'; DROP DATABASE x; --')"),
    ([], {"BRISOVA_DEMO_NAME": "Shop-Demo"},
     "demo: --name: a lower-case letter or '_' first, then letters, digits or '_', at most 32 (got 'Shop-Demo')"),
    (["--name=" + "a" * 33], {}, "demo: --name: a lower-case letter or '_' first, then letters, digits or '_', "
                                "at most 32 (got '%s')" % ("a" * 33)),
])
def test_bad_options_stop_the_demo_at_once(tmp_path, argv, environ, message):
    done = subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo.sh"), *argv], capture_output=True,
                          text=True, env=dict(os.environ, **environ), timeout=60)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == [message]
