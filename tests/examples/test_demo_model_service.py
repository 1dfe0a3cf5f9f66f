"""The demo with a configured model service that cannot be reached, or that fails: it says which,
and points at the recorded replies (--replay)."""

import os
import socket
import subprocess
import sys

import pytest

from fixtures.openai_stub import ChatStub

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
HINT = "`bash scripts/demo.sh --replay` runs the demo on the recorded model replies instead."
KEPT_OUT = ("BRISOVA_API_URL", "BRISOVA_API_KEY", "BRISOVA_USAGE_FILE", "OPENAI_API_KEY", "OPENAI_API_BASE",
            "OPENAI_BASE_URL", "OPENAI_MODEL_NAME", "OPENAI_TEMPERATURE", "BRISOVA_ENV_PATH", "BRISOVA_MEDIA_PATH")


def run_demo(cwd, **extra):
    environ = {k: v for k, v in os.environ.items()
               if k not in KEPT_OUT and not k.startswith("DB_") and not k.lower().endswith("_proxy")}
    environ.update(extra)
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, "demo.py")], capture_output=True, text=True,
                          cwd=str(cwd), env=environ, timeout=300)


@pytest.fixture
def closed_port():
    """A local port that refuses connections: bound, never listening."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


@pytest.mark.parametrize("service, command", [("openai", None), ("vendor", None),
                                              ("openai", "bash scripts/demo.sh --engine mysql --name shop_two")])
def test_an_unreachable_model_service_is_named_and_replay_suggested(tmp_path, closed_port, service, command):
    """The hint reruns the demo the user ran: scripts/demo.sh names itself with --engine and --name."""
    url = "http://127.0.0.1:%d%s" % (closed_port, "/v1" if service == "openai" else "")
    settings = ({"OPENAI_API_KEY": "sk-test", "OPENAI_API_BASE": url} if service == "openai" else
                {"BRISOVA_API_URL": url, "BRISOVA_API_KEY": "vk-test"})
    settings["BRISOVA_DEMO_COMMAND"] = command or ""
    done = run_demo(tmp_path, **settings)
    assert done.returncode == 1
    assert "Traceback" not in done.stderr
    hint = HINT.replace("bash scripts/demo.sh", command) if command else HINT
    assert done.stderr.splitlines() == ["demo: the model service at %s could not be reached ([Errno 111] "
                                        "Connection refused). %s" % (url, hint)]


def test_a_model_service_that_fails_is_no_missing_chart(pg_db, ready_dir):
    with ChatStub() as chat:  # no scripted reply: every request fails
        done = run_demo(ready_dir, OPENAI_API_KEY="sk-test", OPENAI_API_BASE=chat.base_url, DB_ENGINE="PostgreSQL",
                        DB_PORT=str(pg_db.port), DB_USER=pg_db.user, DB_PASSWORD=pg_db.password, DB_NAME=pg_db.name,
                        BRISOVA_ENV_PATH="code-env")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "demo: FAILED: the agent gave no answer: see the messages above. " + HINT
