"""scripts/demo.sh refuses bad options before it touches any server or file; a whole run keeps
the login's settings in a file of its own and the login's password is really checked."""

import os
import pathlib
import secrets
import subprocess
import sys
from contextlib import closing

import psycopg2
import pytest

from dbservers import pg_admin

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


def in_repository_venv():
    return os.path.realpath(sys.prefix) == os.path.realpath(os.path.join(ROOT, ".venv"))


@pytest.mark.skipif(not in_repository_venv(), reason="the demo installs into and runs from the repository's .venv")
def test_the_demo_keeps_its_settings_per_name_and_its_password_is_checked(default_env, tmp_path):
    assert default_env.returncode == 0, default_env.stderr
    name = "brisova_t_" + secrets.token_hex(5)
    settings_file = pathlib.Path(ROOT, ".env.demo-postgresql-" + name)
    environ = {k: v for k, v in os.environ.items() if not k.startswith(("DB_", "OPENAI_", "BRISOVA_"))}
    environ.update(BRISOVA_ENV_PATH=default_env.path, BRISOVA_MEDIA_PATH=str(tmp_path / "media"))
    try:
        done = subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo.sh"), "--name", name, "--replay"],
                              capture_output=True, text=True, env=environ, timeout=900)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "demo: OK: the chart file exists: " in done.stdout
        assert "--env-file %s " % settings_file.name in done.stdout
        assert settings_file.stat().st_mode & 0o777 == 0o600
        written = dict(line.split("=", 1) for line in settings_file.read_text().splitlines())
        assert (written["DB_ENGINE"], written["DB_USER"], written["DB_NAME"]) == ("PostgreSQL", name, name)
        login = dict(host="127.0.0.1", port=int(written["DB_PORT"]), user=name, dbname=name)
        with closing(psycopg2.connect(password=written["DB_PASSWORD"], **login)) as conn:
            assert conn.status == psycopg2.extensions.STATUS_READY
        with pytest.raises(psycopg2.OperationalError, match="password authentication failed"):
            psycopg2.connect(password="x" + written["DB_PASSWORD"], **login)
    finally:
        settings_file.unlink(missing_ok=True)
        with closing(pg_admin()) as conn, conn.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
            cur.execute(f'DROP ROLE IF EXISTS "{name}"')
