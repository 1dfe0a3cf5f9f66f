"""The command brisova-ask (brisova_ai_sdk.cli) as examples/ask.py starts it: its settings, and
one question run through it."""

import json
import os
import subprocess
import sys

import pytest

from fixtures.openai_stub import ChatStub, reply_text, reply_tool_calls

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
ASK = os.path.join(EXAMPLES, "ask.py")

from brisova_ai_sdk import cli


class ask:
    """The command's settings as examples/ask.py reads them (its program name is ask.py)."""

    @staticmethod
    def parse_args(argv, environ):
        return cli.parse_args(argv, environ, "ask.py")

MODEL = {"OPENAI_API_KEY": "sk-test"}
FULL_ENV = dict(MODEL, DB_ENGINE="MySQL", DB_HOST="db.internal", DB_PORT="3307", DB_USER="envuser",
                DB_PASSWORD="envpw", DB_NAME="envdb", BRISOVA_API_KEY="vk-env", BRISOVA_ENV_PATH="/tmp/env",
                BRISOVA_MEDIA_PATH="charts", BRISOVA_INSTRUCTIONS="Answer in French.")
# Read by ask.py, the vendor client or the OpenAI client: kept out of the programs the tests start.
OUTSIDE_SETTINGS = ("DB_ENGINE", "DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME", "BRISOVA_API_KEY",
                    "BRISOVA_API_URL", "BRISOVA_ENV_PATH", "BRISOVA_MEDIA_PATH", "BRISOVA_INSTRUCTIONS",
                    "BRISOVA_USAGE_FILE", "OPENAI_API_KEY", "OPENAI_API_BASE", "OPENAI_BASE_URL",
                    "OPENAI_MODEL_NAME", "OPENAI_TEMPERATURE")


def settings(args):
    return {name: getattr(args, name) for name in ("engine", "host", "port", "user", "password", "database",
                                                   "api_key", "env_path", "media", "instructions", "question")}


def parse_error(capsys, argv, environ):
    with pytest.raises(SystemExit) as stop:
        ask.parse_args(argv, environ)
    assert stop.value.code == 2
    return capsys.readouterr().err.splitlines()[-1]


def test_settings_from_the_environment():
    assert settings(ask.parse_args(["How many orders?"], FULL_ENV)) == {
        "engine": "MySQL", "host": "db.internal", "port": 3307, "user": "envuser", "password": "envpw",
        "database": "envdb", "api_key": "vk-env", "env_path": "/tmp/env", "media": "charts",
        "instructions": "Answer in French.", "question": "How many orders?"}


def test_command_line_wins_over_the_environment():
    argv = ["--engine", "postgresql", "--host", "10.0.0.5", "--port", "6543", "--user", "cliuser",
            "--password", "clipw", "--database", "clidb", "--api-key", "vk-cli", "--env-path", "venv2",
            "--media", "out", "--instructions", "Be brief.", "Top product?"]
    assert settings(ask.parse_args(argv, FULL_ENV)) == {
        "engine": "PostgreSQL", "host": "10.0.0.5", "port": 6543, "user": "cliuser", "password": "clipw",
        "database": "clidb", "api_key": "vk-cli", "env_path": "venv2", "media": "out",
        "instructions": "Be brief.", "question": "Top product?"}


@pytest.mark.parametrize("engine, port", [("MySQL", 3306), ("postgresql", 5432), ("MSSQL", 1433)])
def test_defaults_and_the_port_of_each_engine(engine, port):
    args = ask.parse_args(["--engine", engine, "--user", "u", "--database", "d", "q"], MODEL)
    assert settings(args) == {
        "engine": {"MySQL": "MySQL", "postgresql": "PostgreSQL", "MSSQL": "MsSQL"}[engine], "host": "127.0.0.1",
        "port": port, "user": "u", "password": "", "database": "d", "api_key": "local",
        "env_path": ".brisova-env", "media": "media", "instructions": None, "question": "q"}


@pytest.mark.parametrize("argv, environ", [
    (["--password=-pw-", "q"], FULL_ENV),
    (["q"], dict(FULL_ENV, DB_PASSWORD="-pw-")),
])
def test_password_beginning_with_a_dash(argv, environ):
    assert ask.parse_args(argv, environ).password == "-pw-"


def test_empty_environment_values_count_as_unset():
    environ = dict(FULL_ENV, DB_HOST="", DB_PORT="", BRISOVA_MEDIA_PATH="")
    args = ask.parse_args(["q"], environ)
    assert (args.host, args.port, args.media) == ("127.0.0.1", 3306, "media")


BASE = ["--engine", "MySQL", "--user", "u", "--database", "d"]


@pytest.mark.parametrize("argv, environ, message", [
    (BASE, MODEL, "ask.py: error: the following arguments are required: question"),
    (["--engine", "Oracle", "--user", "u", "--database", "d", "q"], MODEL,
     "ask.py: error: argument --engine: invalid engine 'Oracle' (choose from MySQL, PostgreSQL, MsSQL)"),
    (["q"], dict(FULL_ENV, DB_ENGINE="sqlite"),
     "ask.py: error: DB_ENGINE: invalid engine 'sqlite' (choose from MySQL, PostgreSQL, MsSQL)"),
    (BASE + ["--port", "54x", "q"], MODEL, "ask.py: error: argument --port: invalid port '54x' (a number from 1 to 65535)"),
    (BASE + ["--port", "70000", "q"], MODEL,
     "ask.py: error: argument --port: invalid port '70000' (a number from 1 to 65535)"),
    (["q"], dict(FULL_ENV, DB_PORT="five"), "ask.py: error: DB_PORT: invalid port 'five' (a number from 1 to 65535)"),
    (["q"], MODEL, "ask.py: error: missing settings: --engine (or DB_ENGINE), --user (or DB_USER), "
                   "--database (or DB_NAME)"),
    (["--engine", "MySQL", "q"], dict(MODEL, DB_USER="u"), "ask.py: error: missing settings: --database (or DB_NAME)"),
    (BASE + ["  "], MODEL, "ask.py: error: the question is empty"),
    (BASE + ["q"], {}, "ask.py: error: no model service configured: set OPENAI_API_KEY (and OPENAI_API_BASE for "
                       "another OpenAI-compatible service), or BRISOVA_API_URL and BRISOVA_API_KEY"),
    (BASE + ["q"], {"BRISOVA_API_URL": "https://vendor.example"},
     "ask.py: error: BRISOVA_API_URL is set: give the vendor key with --api-key or BRISOVA_API_KEY"),
])
def test_bad_settings_are_usage_errors(capsys, argv, environ, message):
    assert parse_error(capsys, argv, environ) == message


def test_vendor_service_with_its_key_needs_no_openai_key():
    args = ask.parse_args(BASE + ["q"], {"BRISOVA_API_URL": "https://vendor.example", "BRISOVA_API_KEY": "vk-1"})
    assert args.api_key == "vk-1"


def clean_environ(**extra):
    environ = {k: v for k, v in os.environ.items() if k not in OUTSIDE_SETTINGS}
    environ.update(extra)
    return environ


def run_ask(argv, cwd, **extra):
    return subprocess.run([sys.executable, ASK, *argv], capture_output=True, text=True, cwd=str(cwd),
                          env=clean_environ(**extra), timeout=300)


@pytest.mark.parametrize("argv, extra, message", [
    (["--engine", "MySQL"], {}, "ask.py: error: the following arguments are required: question"),
    (["--engine", "db2", "q"], {}, "ask.py: error: argument --engine: invalid engine 'db2' "
                                   "(choose from MySQL, PostgreSQL, MsSQL)"),
    (["--engine", "MySQL", "--port", "-1", "q"], {}, "ask.py: error: argument --port: invalid port '-1' "
                                                     "(a number from 1 to 65535)"),
    (BASE + ["q"], {}, "ask.py: error: no model service configured: set OPENAI_API_KEY (and OPENAI_API_BASE "
                       "for another OpenAI-compatible service), or BRISOVA_API_URL and BRISOVA_API_KEY"),
])
def test_program_exits_2_on_bad_arguments(tmp_path, argv, extra, message):
    done = run_ask(argv, tmp_path, **extra)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1] == message


def test_program_reads_dot_env_of_the_working_directory(tmp_path):
    (tmp_path / ".env").write_text("OPENAI_API_KEY=sk-file\nDB_ENGINE=informix\n")
    done = run_ask(["q"], tmp_path)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == ("ask.py: error: DB_ENGINE: invalid engine 'informix' "
                                            "(choose from MySQL, PostgreSQL, MsSQL)")


def test_program_reads_the_named_env_file_and_set_values_win(tmp_path):
    (tmp_path / "shop.env").write_text("DB_ENGINE=MySQL\nDB_USER=u\nDB_NAME=d\nDB_PORT=not-a-port\n")
    done = run_ask(["--env-file", "shop.env", "q"], tmp_path, DB_PORT="3306")
    assert done.returncode == 2  # DB_PORT from the environment was taken: the next check is the model
    assert done.stderr.splitlines()[-1].startswith("ask.py: error: no model service configured")
    done = run_ask(["--env-file", "shop.env", "q"], tmp_path)
    assert done.stderr.splitlines()[-1] == ("ask.py: error: DB_PORT: invalid port 'not-a-port' "
                                            "(a number from 1 to 65535)")


def test_program_asks_and_prints_the_answer_and_existing_charts(pg_db, ready_dir):
    answer = json.dumps({"answer": "Two charts.", "sql_queries": [], "python-code": "",
                         "image_url": ["media/chart.png", "media/missing.png"]})
    with ChatStub([reply_text(answer)]) as chat:
        done = run_ask(["--engine", "PostgreSQL", "--port", str(pg_db.port), "--user", pg_db.user,
                        "--password", pg_db.password, "--database", pg_db.name, "--env-path", "code-env",
                        "How many orders?"], ready_dir, OPENAI_API_KEY="sk-stub", OPENAI_API_BASE=chat.base_url)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Success! Connection Established! ."
    assert lines[-2:] == [answer, "Chart: " + str(ready_dir / "media" / "chart.png")]
    assert done.stderr.splitlines()[-1] == ("Chart named in the answer but not found: "
                                            + str(ready_dir / "media" / "missing.png"))
    assert [m["content"] for m in chat.requests[0]["body"]["messages"] if m["role"] == "user"] == [
        "How many orders?"]


def test_program_stops_when_the_database_is_unreachable(pg_db, ready_dir):
    with ChatStub() as chat:
        done = run_ask(["--engine", "PostgreSQL", "--port", str(pg_db.port), "--user", pg_db.user,
                        "--password", pg_db.password, "--database", "brisova_no_such_db", "--env-path",
                        "code-env", "q"], ready_dir, OPENAI_API_KEY="sk-stub", OPENAI_API_BASE=chat.base_url)
    assert done.returncode == 1
    assert done.stdout.startswith("Failed to connect to PostgreSQL database: ")
    assert done.stderr.splitlines()[-1] == "ask.py: no answer: see the messages above"
    assert chat.requests == []


def test_program_exits_1_on_a_failed_run(pg_db, ready_dir):
    with ChatStub() as chat:  # no scripted reply: the model service fails
        done = run_ask(["--engine", "PostgreSQL", "--port", str(pg_db.port), "--user", pg_db.user,
                        "--password", pg_db.password, "--database", pg_db.name, "--env-path", "code-env",
                        "q"], ready_dir, OPENAI_API_KEY="sk-stub", OPENAI_API_BASE=chat.base_url)
    assert done.returncode == 1
    assert done.stdout.splitlines()[-1] == "An error occurred"


def run_sql(db, sql):
    """Runs one statement as the test login, committed; its rows, if any."""
    connection = db.user_connect()
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql)
            rows = cursor.fetchall() if cursor.description else None
        connection.commit()
        return rows
    finally:
        connection.close()


def test_program_runs_with_the_recommended_settings(pg_db, ready_dir):
    """Read-only sessions and errors shown to the model: a DROP the model asks for is refused by
    the server, the model reads why, and the table is still there."""
    run_sql(pg_db, "CREATE TABLE kept (id int)")
    answer = json.dumps({"answer": "Not allowed.", "sql_queries": [], "python-code": "", "image_url": ""})
    with ChatStub([reply_tool_calls([("ExecutePostgresSQLQuery", {"sql_query": "DROP TABLE kept"})]),
                   reply_text(answer)]) as chat:
        done = run_ask(["--engine", "PostgreSQL", "--port", str(pg_db.port), "--user", pg_db.user,
                        "--database", pg_db.name, "--env-path", "code-env", "Drop it."], ready_dir,
                       DB_PASSWORD=pg_db.password, OPENAI_API_KEY="sk-stub", OPENAI_API_BASE=chat.base_url)
    assert done.returncode == 0, done.stderr
    tool_results = [m["content"] for m in chat.requests[1]["body"]["messages"] if m["role"] == "tool"]
    assert len(tool_results) == 1 and tool_results[0].startswith("Error: "), tool_results
    assert "read-only" in tool_results[0]
    assert "> Entering new AgentExecutor chain" not in done.stdout  # the quiet executor
    assert run_sql(pg_db, "SELECT count(*) FROM kept") == [(0,)]


@pytest.mark.parametrize("extra, said", [
    ({"BRISOVA_SANDBOX_PRETEND_MISSING": "seccomp"}, True),
    ({"BRISOVA_SANDBOX_PRETEND_MISSING": "seccomp", "BRISOVA_SANDBOX_CODE": "0"}, False),
    ({}, False),
])
def test_program_says_at_start_when_code_cannot_be_confined(pg_db, ready_dir, extra, said):
    with ChatStub() as chat:
        done = run_ask(["--engine", "PostgreSQL", "--port", str(pg_db.port), "--user", pg_db.user,
                        "--password", pg_db.password, "--database", "brisova_no_such_db", "--env-path",
                        "code-env", "q"], ready_dir, OPENAI_API_KEY="sk-stub", OPENAI_API_BASE=chat.base_url,
                       **extra)
    first = done.stdout.splitlines()[0]
    if said:
        assert first.startswith("The code tool's sandbox is not available on this system (the seccomp filter")
        assert first.endswith("To run it unconfined, set BRISOVA_SANDBOX_CODE=0.")
    else:
        assert first.startswith("Failed to connect to PostgreSQL database: ")


def test_unconfinable_code_is_told_once_without_a_python_warning(pg_db, ready_dir):
    """The command's own line says how to run unconfined; the agent's warning, which names a
    setting of the Python API that a command-line user cannot set, is not shown as well."""
    with ChatStub([reply_text(json.dumps({"answer": "fine", "sql_queries": [], "python-code": "",
                                          "image_url": ""}))]) as chat:
        done = run_ask(["--engine", "PostgreSQL", "--port", str(pg_db.port), "--user", pg_db.user,
                        "--database", pg_db.name, "--env-path", "code-env", "q"], ready_dir,
                       DB_PASSWORD=pg_db.password, OPENAI_API_KEY="sk-stub", OPENAI_API_BASE=chat.base_url,
                       BRISOVA_SANDBOX_PRETEND_MISSING="seccomp")
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("sandbox is not available") == 1
    assert "RuntimeWarning" not in done.stdout + done.stderr and "sandbox_code" not in done.stdout + done.stderr
