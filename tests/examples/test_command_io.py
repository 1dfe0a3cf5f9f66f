"""The command's settings file that cannot be read, and its output when the reader goes away, on
Ctrl-C and when the output's encoding cannot show the answer: one line each, no traceback."""

import codecs
import json
import os
import signal
import socket
import subprocess
import sys

import pytest

from fixtures.openai_stub import ChatStub, reply_text
from signal_defaults import default_dispositions
from test_ask_cli import ASK, BASE, clean_environ, run_ask

CANNOT_READ = "ask.py: error: cannot read the settings file "


def one_line_error(done):
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    return lines[0]


def make_folder(path):
    path.mkdir()


def make_fifo(path):
    os.mkfifo(path)


def make_unreadable(path):
    path.write_text("DB_ENGINE=MySQL\n")
    path.chmod(0)


def make_latin1(path):
    path.write_bytes(b"DB_ENGINE=MySQL\nDB_NAME=caf\xe9\n")


def make_nul(path):
    path.write_bytes(b"DB_ENGINE=MySQL\nDB_NAME=sh\x00op\n")


def make_big(path):
    path.write_text("# padding\n" * 110_000)


as_root = pytest.mark.skipif(os.geteuid() == 0, reason="root reads a file of mode 0")


@pytest.mark.parametrize("make, name, reason", [
    (None, "missing.env", "No such file or directory"),
    (None, "", "No such file or directory"),
    (make_folder, "settings", "a folder, not a file"),
    (make_fifo, "pipe.env", "not a regular file"),
    (None, "/dev/null", "not a regular file"),
    pytest.param(make_unreadable, "secret.env", "Permission denied", marks=as_root),
    (None, "/proc/self/mem", "Input/output error"),  # a file that even root cannot read from its start
    (make_latin1, "latin1.env", "not UTF-8 text"),
    (make_big, "big.env", "larger than 1 MiB"),
    (make_nul, "nul.env", "it holds a NUL byte"),
])
def test_a_named_settings_file_that_cannot_be_read_is_a_bad_argument(tmp_path, make, name, reason):
    if make:
        make(tmp_path / name)
    done = run_ask(["--env-file", name] + BASE + ["q"], tmp_path, OPENAI_API_KEY="sk-test")
    assert one_line_error(done) == CANNOT_READ + "%r: %s" % (name, reason)


def test_the_default_settings_file_may_be_missing_or_a_folder(tmp_path):
    for step in ("missing", "folder"):  # a virtual environment is often named .env
        done = run_ask(["q"], tmp_path, OPENAI_API_KEY="sk-test")
        assert done.returncode == 2 and "Traceback" not in done.stderr, step
        assert done.stderr.splitlines()[-1].startswith("ask.py: error: missing settings: "), step
        (tmp_path / ".env").mkdir(exist_ok=True)


def test_the_default_settings_file_that_is_not_text_is_a_bad_argument(tmp_path):
    (tmp_path / ".env").write_bytes(b"\xff\xfeD\x00B\x00")
    done = run_ask(["q"], tmp_path, OPENAI_API_KEY="sk-test")
    assert one_line_error(done) == CANNOT_READ + "'.env': not UTF-8 text"


def test_a_settings_file_still_loads(tmp_path):
    (tmp_path / "shop.env").write_text("DB_ENGINE=informix\n")
    done = run_ask(["--env-file=shop.env", "q"], tmp_path, OPENAI_API_KEY="sk-test")
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == ("ask.py: error: DB_ENGINE: invalid engine 'informix' "
                                    "(choose from MySQL, PostgreSQL, MsSQL)")


def pg_argv(pg_db, question="How many orders?"):
    return ["--engine", "PostgreSQL", "--port", str(pg_db.port), "--user", pg_db.user, "--password",
            pg_db.password, "--database", pg_db.name, "--env-path", "code-env", question]


def run_into_closed_pipe(argv, cwd, **extra):
    """The command with its output into a pipe whose reader has gone (`| head -c1` once head has
    read its byte)."""
    reader, writer = os.pipe()
    os.close(reader)
    try:
        done = subprocess.run([sys.executable, ASK, *argv], stdout=writer, stderr=subprocess.PIPE, text=True,
                              cwd=str(cwd), env=clean_environ(**extra), timeout=300)
    finally:
        os.close(writer)
    return done


CLOSED = "ask.py: the output was closed before all of it was written"


def test_output_into_a_closed_pipe_is_one_line(pg_db, ready_dir):
    answer = json.dumps({"answer": "Forty.", "sql_queries": [], "python-code": "", "image_url": ""})
    with ChatStub([reply_text(answer)]) as chat:
        done = run_into_closed_pipe(pg_argv(pg_db), ready_dir, OPENAI_API_KEY="sk-stub",
                                    OPENAI_API_BASE=chat.base_url)
    assert (done.returncode, done.stderr) == (1, CLOSED + "\n")


def test_help_into_a_closed_pipe_ends_quietly(tmp_path):
    done = run_into_closed_pipe(["--help"], tmp_path)  # argparse drops the help it cannot write
    assert (done.returncode, done.stderr) == (0, "")


@pytest.mark.parametrize("signum, status, line", [
    (signal.SIGINT, 130, "ask.py: interrupted"),
    (signal.SIGTERM, 143, "ask.py: terminated"),
], ids=["ctrl-c", "sigterm"])
def test_a_signal_while_the_model_is_asked_is_one_line(pg_db, ready_dir, signum, status, line):
    with socket.create_server(("127.0.0.1", 0)) as silent:  # takes the request, never answers
        silent.settimeout(120)
        process = subprocess.Popen(
            [sys.executable, ASK, *pg_argv(pg_db)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=default_dispositions, cwd=str(ready_dir), env=clean_environ(OPENAI_API_KEY="sk-stub",
                                                  OPENAI_API_BASE="http://127.0.0.1:%d/v1" % silent.getsockname()[1]))
        try:
            connection, _ = silent.accept()
            with connection:
                process.send_signal(signum)
                out, err = process.communicate(timeout=120)
        finally:
            process.kill()
            process.wait()
    assert process.returncode == status, err
    assert "Traceback" not in err, err
    assert err.splitlines()[-1] == line
    assert out.splitlines()[0] == "Success! Connection Established! ."


@pytest.mark.parametrize("encoding, shown", [
    ("ascii", "Caf? ? ??"),
    ("latin-1", "Caf\xe9 ? ??"),
])
def test_an_answer_the_output_cannot_encode_is_written_with_replacements(pg_db, ready_dir, encoding, shown):
    answer = json.dumps({"answer": "Caf\xe9 \u2615 \u6771\u4eac", "sql_queries": [], "python-code": "",
                         "image_url": ""}, ensure_ascii=False)
    with ChatStub([reply_text(answer)]) as chat:
        done = subprocess.run([sys.executable, ASK, *pg_argv(pg_db)], capture_output=True, cwd=str(ready_dir),
                              env=clean_environ(OPENAI_API_KEY="sk-stub", OPENAI_API_BASE=chat.base_url,
                                                PYTHONIOENCODING=encoding), timeout=300)
    err = done.stderr.decode(encoding)
    assert done.returncode == 0, err
    assert "Traceback" not in err
    assert done.stdout.decode(encoding).splitlines()[-1] == answer.replace("Caf\xe9 \u2615 \u6771\u4eac", shown)
    assert err.splitlines()[-1] == ("ask.py: the output's encoding (%s) cannot show every character of the "
                                    "answer; those are written as '?'" % codecs.lookup(encoding).name)


def test_no_standard_output_at_all_is_no_error(tmp_path):
    done = subprocess.run([sys.executable, ASK, "q"], stderr=subprocess.PIPE, text=True, cwd=str(tmp_path),
                          env=clean_environ(OPENAI_API_KEY="sk-test"), preexec_fn=lambda: os.close(1), timeout=300)
    assert done.returncode == 2
    assert "Traceback" not in done.stderr
    assert done.stderr.splitlines()[-1].startswith("ask.py: error: missing settings: ")


def run_with_output(argv, cwd, open_output, **extra):
    """The command with its standard output set up by `open_output` in the child (None: closed)."""
    def set_up():
        if open_output is None:
            os.close(1)
        else:
            os.dup2(open_output(), 1)
    return subprocess.run([sys.executable, ASK, *argv], stderr=subprocess.PIPE, text=True, cwd=str(cwd),
                          env=clean_environ(**extra), preexec_fn=set_up, timeout=300)


@pytest.mark.parametrize("open_output, line", [
    (lambda: os.open("/dev/full", os.O_WRONLY), "ask.py: cannot write the output: [Errno 28] No space left on device"),
    (None, "ask.py: the standard output is closed: no answer can be shown"),
])
def test_an_output_that_cannot_be_written_is_one_line_and_status_1(pg_db, ready_dir, open_output, line):
    answer = json.dumps({"answer": "Forty.", "sql_queries": [], "python-code": "", "image_url": ""})
    with ChatStub([reply_text(answer)]) as chat:
        done = run_with_output(pg_argv(pg_db), ready_dir, open_output, OPENAI_API_KEY="sk-stub",
                               OPENAI_API_BASE=chat.base_url)
    assert (done.returncode, done.stderr) == (1, line + "\n")
    if open_output is None:
        assert chat.requests == []  # nothing is asked that could not be shown

