"""scripts/demo.sh refuses bad options before it touches any server or file; a whole run loads
the sample as the database's owner and keeps the settings of a SELECT-only login, whose password is
really checked, in a file of its own."""

import os
import pathlib
import secrets
import subprocess
import sys
from contextlib import closing

import psycopg2
import pymysql
import pytest

from dbservers import MYSQL_HOSTS, mysql_admin, pg_admin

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


# Per engine: how to connect as a login, who owns the sample's tables, and statements the reader
# must be refused (each on its own connection).
ENGINES = {
    "postgresql": dict(
        connect=lambda login, password: psycopg2.connect(password=password, connect_timeout=10, **login),
        login=lambda port, user, name: dict(host="127.0.0.1", port=port, user=user, dbname=name),
        owner="SELECT DISTINCT tableowner FROM pg_tables WHERE schemaname = 'public'",
        wrong_password=(psycopg2.OperationalError, "password authentication failed"),
        denied=psycopg2.errors.InsufficientPrivilege,
    ),
    "mysql": dict(
        connect=lambda login, password: pymysql.connect(password=password, connect_timeout=10, **login),
        login=lambda port, user, name: dict(host="127.0.0.1", port=port, user=user, database=name),
        owner=None,
        wrong_password=(pymysql.err.OperationalError, "Access denied"),
        denied=pymysql.err.OperationalError,
    ),
}
WRITES = ["DELETE FROM orders", "UPDATE products SET price = 0", "INSERT INTO products VALUES (999999, 'x', 'x', 1)",
          "CREATE TABLE notes (x INTEGER)", "DROP TABLE order_items", "CREATE TEMPORARY TABLE notes (x INTEGER)"]


def drop_demo(engine, name):
    reader = name + "_reader"
    if engine == "postgresql":
        with closing(pg_admin()) as conn, conn.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
            for role in (name, reader):
                cur.execute(f'DROP ROLE IF EXISTS "{role}"')
    else:
        with closing(mysql_admin()) as conn, conn.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
            for user in (name, reader):
                for host in MYSQL_HOSTS:
                    cur.execute("DROP USER IF EXISTS %s@%s", (user, host))


@pytest.mark.skipif(not in_repository_venv(), reason="the demo installs into and runs from the repository's .venv")
@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_the_demo_asks_with_a_select_only_login_whose_settings_it_keeps(default_env, tmp_path, engine):
    """The owner loads the sample; the settings file names the reader, whose password is checked
    and who can read every sample table but change nothing."""
    assert default_env.returncode == 0, default_env.stderr
    kind = ENGINES[engine]
    name = "brisova_t_" + secrets.token_hex(5)
    settings_file = pathlib.Path(ROOT, ".env.demo-%s-%s" % (engine, name))
    environ = {k: v for k, v in os.environ.items() if not k.startswith(("DB_", "OPENAI_", "BRISOVA_"))}
    environ.update(BRISOVA_ENV_PATH=default_env.path, BRISOVA_MEDIA_PATH=str(tmp_path / "media"))
    try:
        done = subprocess.run(["bash", os.path.join(ROOT, "scripts", "demo.sh"), "--engine", engine, "--name", name,
                               "--replay"], capture_output=True, text=True, env=environ, timeout=900)
        assert done.returncode == 0, done.stdout + done.stderr
        assert "demo: OK: the chart file exists: " in done.stdout
        assert "--env-file %s " % settings_file.name in done.stdout
        assert "NOTICE" not in done.stderr
        assert settings_file.stat().st_mode & 0o777 == 0o600
        written = dict(line.split("=", 1) for line in settings_file.read_text().splitlines())
        assert (written["DB_USER"], written["DB_NAME"]) == (name + "_reader", name)
        login = kind["login"](int(written["DB_PORT"]), written["DB_USER"], name)
        with closing(kind["connect"](login, written["DB_PASSWORD"])) as conn, conn.cursor() as cur:
            for table in ("customers", "products", "orders", "order_items"):
                cur.execute("SELECT COUNT(*) FROM " + table)
                assert cur.fetchone()[0] > 0
            if kind["owner"]:
                cur.execute(kind["owner"])
                assert cur.fetchall() == [(name,)]
        for statement in WRITES:
            with closing(kind["connect"](login, written["DB_PASSWORD"])) as conn, conn.cursor() as cur:
                with pytest.raises(kind["denied"], match="(?i)denied|must be owner"):
                    cur.execute(statement)
        error, message = kind["wrong_password"]
        with pytest.raises(error, match=message):
            kind["connect"](login, "x" + written["DB_PASSWORD"])
    finally:
        settings_file.unlink(missing_ok=True)
        drop_demo(engine, name)
