"""Where loading `agent` looks for the environment file: python-dotenv's search from the folder
of the importing script, or from the working directory when the script has no file (read from
standard input or given with -c)."""

import os
import subprocess
import sys

import pytest

import brisova_ai_sdk

SCRIPT = "import os, brisova_ai_sdk.agent\nprint(os.environ.get('BRISOVA_ENV_PROBE'))\n"


@pytest.fixture
def folders(tmp_path):
    """A script folder and a working folder, each with its own .env."""
    script_dir, work_dir = tmp_path / "script", tmp_path / "work"
    for folder in (script_dir, work_dir):
        folder.mkdir()
        (folder / ".env").write_text(f"BRISOVA_ENV_PROBE={folder.name}\n")
    (script_dir / "main.py").write_text(SCRIPT)
    return script_dir, work_dir


def run(args, cwd, stdin=None):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(brisova_ai_sdk.__file__)))
    env = {k: v for k, v in os.environ.items() if k not in ("BRISOVA_ENV_PROBE", "PYTHON_DOTENV_DISABLED")}
    env["PYTHONPATH"] = os.pathsep.join([package_root, env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env, input=stdin, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("how, expected", [
    ("script file", "script"),        # the search starts beside the importing script
    ("standard input", "work"),       # no file on the stack: the working directory
    ("-c", "work"),
])
def test_environment_file_is_found(how, expected, folders):
    script_dir, work_dir = folders
    if how == "script file":
        proc = run([str(script_dir / "main.py")], work_dir)
    elif how == "standard input":
        proc = run(["-"], work_dir, stdin=SCRIPT)
    else:
        proc = run(["-c", SCRIPT], work_dir)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == expected
