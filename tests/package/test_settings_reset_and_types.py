"""settings.reset() puts every setting back, and typed use of the settings passes mypy --strict."""

import subprocess
import sys

from brisova_ai_sdk import settings

TYPED_USE = """
from brisova_ai_sdk import settings, testing
settings.sandbox_folders = ("/srv", "/data")
settings.sandbox_memory_mib = None
settings.sandbox_cpu_seconds = 30
problem: str | None = settings.sandbox_problem()
settings.reset()
reply = testing.tool_call(testing.SQL_TOOL["PostgreSQL"], sql_query="SELECT 1")
with testing.ChatModel({"q": [reply, testing.final_answer("a", sql_queries=["SELECT 1"])]}) as model:
    url: str = model.base_url
"""


def test_reset_restores_every_setting(monkeypatch):
    names = [n for n, v in vars(settings).items()
             if not n.startswith("_") and not callable(v) and not isinstance(v, (dict, type(settings)))]
    before = {name: getattr(settings, name) for name in names}
    for name in names:
        monkeypatch.setattr(settings, name, getattr(settings, name))  # put back after the test whatever happens
    settings.use_recommended()
    settings.sandbox_folders = ("/srv",)
    settings.sandbox_memory_mib = None
    settings.sandbox_processes = 3
    settings.sandbox_file_mib = 1
    settings.sandbox_cpu_seconds = 2
    settings.reset()
    assert {name: getattr(settings, name) for name in names} == before
    assert (settings.sandbox_folders, settings.sandbox_memory_mib, settings.read_only) == ((), 2048, False)


def test_typed_use_passes_mypy_strict(tmp_path):
    program = tmp_path / "app.py"
    program.write_text(TYPED_USE)
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(program)],
                          capture_output=True, text=True, cwd=str(tmp_path), timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
