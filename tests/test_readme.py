"""The README runs as written: every Python block of it, and every shell block that can run here,
against the local servers and stand-ins, with only names and logins replaced. A block that cannot
run here says why in a comment `<!-- not run: ... -->` on the line before it."""

import contextlib
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import urllib.parse
from contextlib import closing

import pytest

import brisova_ai_sdk.codedesk as codedesk
from brisova_ai_sdk import querydesk, settings, testing
from framework_line import LINE_1

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
NOT_RUN = re.compile(r"<!-- not run: .+ -->")


def blocks():
    """(kind, first line number, text, reason not run or None) of every code block."""
    lines = README.read_text().split("\n")
    found, i = [], 0

    def reason_before(start):
        j = start - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        match = NOT_RUN.search(lines[j]) if j >= 0 else None
        return match.group(0) if match else None

    while i < len(lines):
        fence = re.match(r"```(\w*)$", lines[i])
        if fence:
            end = lines.index("```", i + 1)
            found.append((fence.group(1) or "text", i + 1, "\n".join(lines[i + 1:end]), reason_before(i)))
            i = end + 1
            continue
        # an indented block: four spaces after a blank line that does not continue a list item
        if lines[i].startswith("    ") and i > 0 and not lines[i - 1].strip():
            j = i - 2
            while j >= 0 and lines[j].strip():
                j -= 1
            paragraph = lines[j + 1] if j + 1 < i - 1 else ""
            if not paragraph.startswith(("- ", "  ", "|")):
                end = i
                while end < len(lines) and (lines[end].startswith("    ") or not lines[end].strip()):
                    end += 1
                text = "\n".join(line[4:] for line in lines[i:end]).strip("\n")
                found.append(("shell", i + 1, text, reason_before(i)))
                i = end
                continue
        i += 1
    return found


PYTHON = [b for b in blocks() if b[0] == "python"]
SHELL = [b for b in blocks() if b[0] == "shell"]


def test_every_block_is_run_or_says_why():
    kinds = {kind for kind, _, _, _ in blocks()}
    assert kinds <= {"python", "shell", "ini", "sql", "json", "text"}, kinds
    assert PYTHON and SHELL
    assert all(reason for kind, _, _, reason in blocks() if kind in ("ini", "sql", "text")), \
        "an ini, sql or plain block not marked"


@pytest.mark.parametrize("line, text", [(line, text) for kind, line, text, _ in blocks() if kind == "json"],
                         ids=["README line %d" % line for kind, line, _, _ in blocks() if kind == "json"])
def test_json_block_is_json(line, text):
    json.loads(text.replace("<token>", "t"))


@pytest.fixture
def ready_env(tmp_path):
    """A code environment found ready (its interpreter is this one): nothing is installed."""
    env = tmp_path / "code-env"
    (env / "bin").mkdir(parents=True)
    (env / "bin" / "python").symlink_to(sys.executable)
    return str(env)


@pytest.fixture
def shop(pg_db):
    """The README's shop: three orders."""
    with closing(pg_db.user_connect()) as conn:
        with conn.cursor() as cur:
            cur.execute("CREATE TABLE orders (id integer)")
            cur.execute("INSERT INTO orders VALUES (1), (2), (3)")
        conn.commit()
    return pg_db


def replaced(text, db, env, media):
    """The block with the README's names and logins replaced by the test's."""
    url = "postgresql://%s:%s@%s:%d/%s" % (db.user, urllib.parse.quote(db.password, safe=""), db.host, db.port,
                                          db.name)
    for old, new in [("postgresql://reader:secret@127.0.0.1:5432/shop", url),
                     ('"shop"', repr(db.name)), ('"reader"', repr(db.user)),
                     ('"127.0.0.1", 5432', "%r, %d" % (db.host, db.port)),
                     ('".brisova-env"', repr(env)), ('"media"', repr(media))]:
        text = text.replace(old, new)
    return text


@pytest.mark.parametrize("line, text", [(line, text) for _, line, text, reason in PYTHON if not reason],
                         ids=["README line %d" % line for _, line, _, reason in PYTHON if not reason])
def test_python_block_runs(line, text, shop, ready_env, tmp_path, monkeypatch, capsys):
    if "from langchain.agents import create_agent " in text and not LINE_1:
        pytest.skip("the block uses the framework's 1.x line")
    for name in ("db_name", "db_user", "db_password", "db_host", "db_port"):
        monkeypatch.setattr(querydesk, name, getattr(querydesk, name))
    for name in ("env_path", "python_executable"):
        monkeypatch.setattr(codedesk, name, getattr(codedesk, name))
    monkeypatch.setenv("DB_PASSWORD", shop.password)
    answer = testing.final_answer("Revenue grew.")
    with testing.ScriptedChatModel([answer] * 10) as model, contextlib.ExitStack() as stack:
        stack.callback(settings.reset)
        model.patch_env(monkeypatch)
        namespace = {"__name__": "readme"}
        code = compile(replaced(text, shop, ready_env, str(tmp_path / "media")), "README.md line %d" % line, "exec")
        exec(code, namespace)
        for name, value in list(namespace.items()):  # a test the block defines runs as pytest would run it
            if name.startswith("test_") and callable(value):
                value(monkeypatch, tmp_path)
    printed = capsys.readouterr().out
    assert "An error occurred" not in printed and "Traceback" not in printed, printed


@pytest.mark.parametrize("line, text", [(line, text) for _, line, text, reason in SHELL if not reason],
                         ids=["README line %d" % line for _, line, text, reason in SHELL if not reason])
def test_shell_block_runs(line, text, shop, ready_env, tmp_path):
    venv_bin = os.path.dirname(sys.executable)
    for old, new in [(".venv/bin/", venv_bin + "/"), (" examples/", " %s/examples/" % README.parent), ("DB_PASSWORD=secret", "DB_PASSWORD=" + shlex.quote(shop.password)),
                     ("--host 127.0.0.1", "--host " + shop.host), ("--port 5432", "--port %d" % shop.port),
                     ("--user shop", "--user " + shop.user), ("--database shop", "--database " + shop.name),
                     ("--engine postgresql|mysql", "--engine postgresql"),
                     ("[--drop] [--seed 7] [--as-of 2025-06-30]", "--drop --seed 7 --as-of 2025-06-30")]:
        text = text.replace(old, new)
    (tmp_path / "shop.env").write_text("DB_ENGINE=PostgreSQL\nDB_HOST=%s\nDB_PORT=%d\nDB_USER=%s\nDB_PASSWORD=%s\n"
                                       "DB_NAME=%s\n" % (shop.host, shop.port, shop.user, shop.password, shop.name))
    answer = testing.final_answer("Books sold best.")
    with testing.ScriptedChatModel([answer] * 10) as model:
        environ = {k: v for k, v in os.environ.items() if not k.startswith(("DB_", "BRISOVA_", "OPENAI_"))}
        environ.update(model.env, BRISOVA_ENV_PATH=ready_env, BRISOVA_SANDBOX_CODE="0")
        environ.pop("BRISOVA_API_URL", None)
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=str(tmp_path), env=environ,
                              capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
