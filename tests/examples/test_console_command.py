"""The console command brisova-ask, installed by pip from the package's wheel into a fresh virtual
environment, and the exit status it gives for the agent's answers."""

import base64
import hashlib
import json
import os
import pathlib
import re
import site
import subprocess
import sys
import sysconfig
import venv
import zipfile
from importlib import metadata

import pytest

from brisova_ai_sdk import cli
from fixtures.openai_stub import ChatStub, reply_text

SETTINGS_KEPT_OUT = ("DB_ENGINE", "DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME", "BRISOVA_API_KEY",
                     "BRISOVA_API_URL", "BRISOVA_ENV_PATH", "BRISOVA_MEDIA_PATH", "BRISOVA_INSTRUCTIONS",
                     "BRISOVA_USAGE_FILE", "OPENAI_API_KEY", "OPENAI_API_BASE", "OPENAI_BASE_URL",
                     "OPENAI_MODEL_NAME", "OPENAI_TEMPERATURE", "PYTHONPATH")
ANSWER = json.dumps({"answer": "Forty orders.", "sql_queries": [], "python-code": "", "image_url": "media/chart.png"})


def repack_installed(out):
    """The test environment's installed distribution packed again as a wheel: the build that the
    test command made, with no second build."""
    dist = metadata.distribution("brisova_ai_sdk")
    info = next(f for f in dist.files if f.name == "WHEEL").parent
    tag = next(line.split(":", 1)[1].strip() for line in (dist.read_text("WHEEL") or "").splitlines()
               if line.startswith("Tag:"))
    wheel = out / ("brisova_ai_sdk-%s-%s.whl" % (dist.version, tag))
    out.mkdir()
    records = []
    with zipfile.ZipFile(wheel, "w") as archive:
        for file in dist.files:
            packaged = file.parts[0] == "brisova_ai_sdk" and "__pycache__" not in file.parts
            described = file.parent == info and file.name not in ("RECORD", "INSTALLER", "REQUESTED",
                                                                   "direct_url.json")
            if not (packaged or described):
                continue
            data = pathlib.Path(file.locate()).read_bytes()
            archive.writestr(str(file), data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            records.append("%s,sha256=%s,%d" % (file, digest, len(data)))
        records.append("%s/RECORD,," % info)
        archive.writestr("%s/RECORD" % info, "\n".join(records) + "\n")
    return wheel


@pytest.fixture(scope="module")
def command(tmp_path_factory):
    """`brisova-ask` of a fresh virtual environment holding only the wheel; the dependencies are
    those of the test environment, seen through a path file placed after the venv's own packages."""
    root = tmp_path_factory.mktemp("console")
    wheel = repack_installed(root / "wheel")
    env = root / "venv"
    venv.create(env, with_pip=False)
    purelib = subprocess.run([str(env / "bin" / "python"), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                             check=True, capture_output=True, text=True).stdout.strip()
    subprocess.run([sys.executable, "-m", "pip", "--python", str(env / "bin" / "python"), "install", "-q",
                    "--no-deps", "--no-index", str(wheel)], check=True, capture_output=True, timeout=300)
    with open(os.path.join(purelib, "test-dependencies.pth"), "w") as pth:
        pth.write("\n".join(site.getsitepackages() + [sysconfig.get_path("purelib")]) + "\n")
    installed = subprocess.run([str(env / "bin" / "python"), "-c", "import brisova_ai_sdk; print(brisova_ai_sdk.__file__)"],
                               check=True, capture_output=True, text=True).stdout
    assert installed.startswith(purelib)  # the wheel's package, not the test environment's
    return str(env / "bin" / "brisova-ask")


def run(command, argv, cwd, **extra):
    environ = {k: v for k, v in os.environ.items() if k not in SETTINGS_KEPT_OUT}
    environ.update(extra)
    return subprocess.run([command, *argv], capture_output=True, text=True, cwd=str(cwd), env=environ, timeout=300)


def test_help_lists_the_options_and_the_exit_status(command, tmp_path):
    done = run(command, ["--help"], tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("usage: brisova-ask ")
    for option in ("--engine", "--host", "--port", "--user", "--password", "--database", "--api-key",
                   "--env-path", "--media", "--instructions", "--env-file", "DB_PASSWORD", "Exit status"):
        assert option in done.stdout
    words = " ".join(done.stdout.split())  # argparse wraps the help anywhere
    for default in ("database server, default 127.0.0.1", "default .brisova-env", "default media",
                    "default 3306, 5432 or 1433 by engine"):
        assert default in words


def test_bad_arguments_exit_2(command, tmp_path):
    done = run(command, ["--engine", "db2", "q"], tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1] == ("brisova-ask: error: argument --engine: invalid engine 'db2' "
                                            "(choose from MySQL, PostgreSQL, MsSQL)")


@pytest.mark.parametrize("reply, status", [
    (ANSWER, 0),
    ("An error occurred, please try again.", 1),  # the instructions' failure answer
    (None, 1),  # the model service fails: the SDK's failure text
])
def test_question_from_a_settings_file(command, pg_db, ready_dir, reply, status):
    (ready_dir / "shop.env").write_text(
        "DB_ENGINE=PostgreSQL\nDB_PORT=%d\nDB_USER=%s\nDB_PASSWORD=%s\nDB_NAME=%s\nBRISOVA_ENV_PATH=code-env\n"
        % (pg_db.port, pg_db.user, pg_db.password, pg_db.name))
    with ChatStub([reply_text(reply)] if reply else []) as chat:
        done = run(command, ["--env-file", "shop.env", "How many orders?"], ready_dir,
                   OPENAI_API_KEY="sk-stub", OPENAI_API_BASE=chat.base_url)
    assert done.returncode == status, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Success! Connection Established! ."
    if status == 0:
        assert lines[-2:] == [ANSWER, "Chart: " + str(ready_dir / "media" / "chart.png")]
    else:
        assert lines[-1].startswith("An error occurred")


@pytest.mark.parametrize("answer, status", [
    ("An error occurred", 1),
    ("An error occurred: the table is missing. Please try again.", 1),
    ("Error: No output generated from the agent.", 1),
    ('{"answer": "An error occurred in 3 of 40 orders.", "image_url": ""}', 0),
    ("There are 40 orders.", 0),
])
def test_exit_status_of_an_answer(capsys, answer, status):
    assert cli.report(answer) == status
    assert capsys.readouterr().out == "\n" + answer + "\n"


def question_args(db, env_path, media):
    return cli.parse_args(["--engine", db.engine, "--port", str(db.port), "--user", db.user, "--database", db.name,
                           "--env-path", str(env_path), "--media", str(media), "How many orders?"],
                          {"OPENAI_API_KEY": "sk-stub", "DB_PASSWORD": db.password})


@pytest.mark.parametrize("creation", ["made", "failed"])
def test_creating_the_code_environment_is_announced(pg_db, tmp_path, monkeypatch, capsys, creation):
    import brisova_ai_sdk.master as master
    env_path = tmp_path / "code-env"
    made = []

    def initialize_env(path):  # stands in for the minutes of pip runs
        print("(pip output)")
        made.append(path)
        if creation == "made":
            (env_path / "bin").mkdir(parents=True)
            (env_path / "bin" / "python").symlink_to(sys.executable)

    monkeypatch.setattr(master, "initialize_env", initialize_env)
    with ChatStub([reply_text(ANSWER)]) as chat:
        monkeypatch.setenv("OPENAI_API_KEY", "sk-stub")
        monkeypatch.setenv("OPENAI_API_BASE", chat.base_url)
        answer = cli.ask(question_args(pg_db, env_path, tmp_path / "media"))
    assert answer == ANSWER and made == [str(env_path)]
    lines = capsys.readouterr().out.splitlines()
    announced = ("Creating the code environment %s: a virtual environment with matplotlib, scikit-learn, numpy, "
                 "statsmodels, pandas and scipy (pip's output follows; this takes a few minutes)." % env_path)
    assert lines[1:3] == [announced, "(pip output)"]
    if creation == "made":
        assert re.fullmatch(r"The code environment %s was created in \d+ s\." % re.escape(str(env_path)), lines[3])
    else:
        assert not any(line.startswith("The code environment") for line in lines)


def test_a_ready_code_environment_is_not_announced(pg_db, ready_dir, monkeypatch, capsys):
    with ChatStub([reply_text(ANSWER)]) as chat:
        monkeypatch.setenv("OPENAI_API_KEY", "sk-stub")
        monkeypatch.setenv("OPENAI_API_BASE", chat.base_url)
        assert cli.ask(question_args(pg_db, ready_dir / "code-env", ready_dir / "media")) == ANSWER
    out = capsys.readouterr().out
    assert out.startswith("Success! Connection Established! .\nLLM is Ready!\n")
    assert "code environment" not in out
