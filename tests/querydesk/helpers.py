"""Helpers shared by the querydesk tests: settings, admin SQL and driver oracles."""

import contextlib
import os
import subprocess
import sys

import brisova_ai_sdk
import brisova_ai_sdk.querydesk as querydesk

SETTINGS = ("db_name", "db_user", "db_password", "db_host", "db_port")
_ABSENT = object()


@contextlib.contextmanager
def saved_settings():
    """Puts the five module variables back as they were (also when a test deleted one)."""
    saved = {name: vars(querydesk).get(name, _ABSENT) for name in SETTINGS}
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is _ABSENT:
                vars(querydesk).pop(name, None)
            else:
                setattr(querydesk, name, value)


def run_python(code, cwd):
    """Runs `code` in a fresh interpreter that imports the same brisova_ai_sdk as this one."""
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(brisova_ai_sdk.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=120)


def settings():
    """The five module variables as they stand now."""
    return {name: getattr(querydesk, name) for name in SETTINGS}


def configure(db, **changes):
    """Stores the login of a DbInfo through set_database_config, with overrides."""
    values = dict(name=db.name, user=db.user, password=db.password, host=db.host, port=db.port)
    values.update(changes)
    querydesk.set_database_config(**values)


def run_sql(db, *statements):
    """Runs statements as the test login, each committed at once, on the database of `db`
    (so the login owns what they create)."""
    conn = db.user_connect()
    if db.engine == "MySQL":
        conn.autocommit(True)
    else:
        conn.autocommit = True
    try:
        with conn.cursor() as cur:
            for statement in statements:
                cur.execute(statement)
    finally:
        conn.close()


def fetch(db, statement):
    """All rows of `statement` as tuples, read by the admin in a session of its own."""
    conn = db.admin_connect()
    try:
        with conn.cursor() as cur:
            cur.execute(statement)
            return [tuple(row) for row in cur.fetchall()]
    finally:
        conn.close()


def driver_error(connect, **kwargs):
    """str() of the exception the driver's own connect raises for these arguments."""
    try:
        conn = connect(**kwargs)
    except Exception as exc:  # noqa: BLE001 - the text is what matters
        return str(exc)
    conn.close()
    raise AssertionError(f"the driver connected with {kwargs}")
