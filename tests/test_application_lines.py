"""An application environment that already pins the agent framework (its 1.x line, or its 0.3
line) installs the package beside the pin, and the demo question is answered there (the model's
side replayed). scripts/test.sh makes the environments and installs the package into them with
`pip install .` from this tree, as an application's own set-up would."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
MODEL_SETTINGS = ("BRISOVA_API_URL", "BRISOVA_API_KEY", "BRISOVA_USAGE_FILE", "OPENAI_API_KEY", "OPENAI_API_BASE",
                  "OPENAI_BASE_URL", "OPENAI_MODEL_NAME", "OPENAI_TEMPERATURE")


@pytest.mark.parametrize("pin", ["1.5.0", "0.3.30"])
def test_pinned_application_answers_the_demo_question(pin, pg_db, default_env, tmp_path):
    app = ROOT / (".venv-app-langchain-" + pin)
    if not (app / "bin" / "python").exists():
        pytest.skip("the application environments are made by scripts/test.sh")
    python = str(app / "bin" / "python")
    versions = subprocess.run(
        [python, "-c", "import importlib.metadata as m, json; print(json.dumps([{n: m.version(n) for n in "
                       "('langchain', 'brisova_ai_sdk')}, m.distribution('brisova_ai_sdk').read_text("
                       "'direct_url.json')]))"], capture_output=True, text=True, check=True)
    installed, origin = json.loads(versions.stdout)
    assert installed == {"langchain": pin, "brisova_ai_sdk": "0.1.0"}
    assert json.loads(origin) == {"url": ROOT.as_uri(), "dir_info": {}}  # pip install . of this tree

    assert default_env.returncode == 0, default_env.stderr
    db = pg_db
    loaded = subprocess.run([sys.executable, str(EXAMPLES / "sample_db" / "load.py"), "--engine", "postgresql",
                             "--port", str(db.port), "--user", db.user, "--password", db.password,
                             "--database", db.name], capture_output=True, text=True)
    assert loaded.returncode == 0, loaded.stderr
    environ = {k: v for k, v in os.environ.items() if k not in MODEL_SETTINGS and not k.startswith("DB_")}
    environ.update(DB_ENGINE=db.engine, DB_PORT=str(db.port), DB_USER=db.user, DB_PASSWORD=db.password,
                   DB_NAME=db.name, BRISOVA_ENV_PATH=default_env.path)
    done = subprocess.run([python, str(EXAMPLES / "demo.py"), "--replay"], capture_output=True, text=True,
                          cwd=str(tmp_path), env=environ, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    chart = tmp_path / "media" / "monthly_revenue.png"
    assert done.stdout.splitlines()[-1] == "demo: OK: the chart file exists: %s" % chart
