"""Faults from outside: a server that cannot be reached, a session killed in the middle of a
query, a package index that cannot be reached, a program killed by a signal or printing bytes
that are not text, many threads at once, and an interrupt from the keyboard. Each time the
documented outcome, nothing left behind, and a next call that works."""

import concurrent.futures
import os
import signal
import subprocess
import threading
import time
import venv
import zipfile
from contextlib import closing

import psycopg2
import pymysql
import pyodbc
import pytest

from .conftest import closed_port, configure, open_fds

QUERY_ERROR = "An error occurred while executing the query: "
CODE_ERROR = "An error occurred--: "

ENGINES = {
    "MySQL": dict(conf="mysql_conf", query="execute_mysql_query", schema="get_mysql_database_schema"),
    "PostgreSQL": dict(conf="pg_conf", query="execute_pgdb_query", schema="get_pgdb_schema"),
    "MsSQL": dict(conf="mssql_conf", query="execute_mssql_query", schema="get_mssql_db_schema"),
}


def connect_failure(engine, port):
    """The line the engine's connection function prints when nothing listens at `port`: the
    driver's own error text, found by asking the driver."""
    try:
        if engine == "MySQL":
            pymysql.connect(host="127.0.0.1", user="u", password="p", database="d", port=port)
        elif engine == "PostgreSQL":
            psycopg2.connect(user="u", password="p", host="127.0.0.1", port=port, database="d")
        else:
            pyodbc.connect(f"DRIVER={{SQL Server}};SERVER=127.0.0.1,{port};DATABASE=d;UID=u;PWD=p")
    except Exception as exc:  # the driver's failure, as the module sees it
        text = str(exc)
    else:  # pragma: no cover - something listens there after all
        pytest.fail(f"port {port} accepted a connection")
    return {"MySQL": "Failed to connect to the database: " + text,
            "PostgreSQL": "The error '" + text + "' occurred",
            "MsSQL": "An error occurred: " + text}[engine] + "\n"


# --- a server that cannot be reached --------------------------------------------------------


@pytest.mark.parametrize("engine", sorted(ENGINES))
def test_unreachable_server_then_reachable(engine, querydesk, request, capsys):
    info = ENGINES[engine]
    query, schema = getattr(querydesk, info["query"]), getattr(querydesk, info["schema"])
    db = request.getfixturevalue(info["conf"])  # the real server, configured
    port = closed_port()
    querydesk.db_port = port
    expected = connect_failure(engine, port)
    capsys.readouterr()

    assert query("SELECT 1 AS one") is None
    assert capsys.readouterr().out == expected
    assert schema() is None
    assert capsys.readouterr().out == expected

    configure(db)
    rows = query("SELECT 1 AS one")
    assert [tuple(row.values()) if isinstance(row, dict) else tuple(row) for row in rows] == [(1,)]
    assert schema() == {}
    assert capsys.readouterr().out == ""


# --- a session killed while its query runs --------------------------------------------------


def in_thread(function, *args):
    """Starts `function(*args)` on a thread; returns the thread and a box for its result."""
    box = {}

    def run():
        try:
            box["result"] = function(*args)
        except BaseException as exc:  # reported to the test through the box
            box["raised"] = exc

    thread = threading.Thread(target=run)
    thread.start()
    return thread, box


def wait_for_backend(db, sql, args, timeout=10.0):
    """Polls an admin connection until `sql` finds the session of the running query."""
    deadline = time.monotonic() + timeout
    with closing(db.admin_connect()) as conn, conn.cursor() as cur:
        while time.monotonic() < deadline:
            cur.execute(sql, args)
            row = cur.fetchone()
            if row:
                return row[0]
            time.sleep(0.02)
    pytest.fail("the long query never showed up on the server")


def admin_run(db, sql, args=None):
    with closing(db.admin_connect()) as conn, conn.cursor() as cur:
        cur.execute(sql, args)


def test_pg_session_terminated_during_query(querydesk, pg_conf, capsys):
    thread, box = in_thread(querydesk.execute_pgdb_query, "SELECT pg_sleep(30)")
    pid = wait_for_backend(pg_conf, "SELECT pid FROM pg_stat_activity WHERE usename = %s AND state = 'active' "
                                    "AND query = 'SELECT pg_sleep(30)'", (pg_conf.user,))
    started = time.monotonic()
    admin_run(pg_conf, "SELECT pg_terminate_backend(%s)", (pid,))
    thread.join(10)
    assert not thread.is_alive()
    assert time.monotonic() - started < 20  # ended by the kill, not by the sleep
    assert box == {"result": None}
    out = capsys.readouterr().out
    assert out.startswith(QUERY_ERROR)
    reason = out[len(QUERY_ERROR):]
    assert "terminating connection due to administrator command" in reason or \
        "server closed the connection unexpectedly" in reason
    assert pg_conf.wait_session_count(0) == 0
    assert querydesk.execute_pgdb_query("SELECT 2") == [(2,)]
    assert capsys.readouterr().out == ""


def test_mariadb_connection_killed_during_query(querydesk, mysql_conf, capsys):
    thread, box = in_thread(querydesk.execute_mysql_query, "SELECT SLEEP(30)")
    session = wait_for_backend(mysql_conf, "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = %s "
                                           "AND INFO = 'SELECT SLEEP(30)'", (mysql_conf.user,))
    started = time.monotonic()
    admin_run(mysql_conf, f"KILL {int(session)}")
    thread.join(10)
    assert not thread.is_alive()
    assert time.monotonic() - started < 20
    assert box == {"result": None}
    assert capsys.readouterr().out == QUERY_ERROR + "(2013, 'Lost connection to MySQL server during query')\n"
    assert mysql_conf.wait_session_count(0) == 0
    assert querydesk.execute_mysql_query("SELECT 2 AS two") == [{"two": 2}]
    assert capsys.readouterr().out == ""


def test_mariadb_query_killed(querydesk, mysql_conf, capsys):
    """KILL QUERY ends the statement and keeps the session: the error line, then the session
    is closed by the module all the same."""
    thread, box = in_thread(querydesk.execute_mysql_query, "SELECT SLEEP(30)")
    session = wait_for_backend(mysql_conf, "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = %s "
                                           "AND INFO = 'SELECT SLEEP(30)'", (mysql_conf.user,))
    admin_run(mysql_conf, f"KILL QUERY {int(session)}")
    thread.join(10)
    assert not thread.is_alive()
    assert box == {"result": None}
    assert capsys.readouterr().out == QUERY_ERROR + "(1317, 'Query execution was interrupted')\n"
    assert mysql_conf.wait_session_count(0) == 0
    assert querydesk.execute_mysql_query("SELECT 2 AS two") == [{"two": 2}]


# --- the package index cannot be reached ------------------------------------------------------


PROBE = "brisova-probe"


def make_wheel(directory, version="1.0"):
    """A wheel of a one-module package `brisova_probe`, built by hand (nothing downloaded)."""
    dist = f"brisova_probe-{version}"
    path = os.path.join(directory, f"{dist}-py3-none-any.whl")
    files = {
        "brisova_probe.py": f"VERSION = {version!r}\n",
        f"{dist}.dist-info/METADATA": f"Metadata-Version: 2.1\nName: {PROBE}\nVersion: {version}\n",
        f"{dist}.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = "".join(f"{name},,\n" for name in files) + f"{dist}.dist-info/RECORD,,\n"
    with zipfile.ZipFile(path, "w") as wheel:
        for name, text in files.items():
            wheel.writestr(name, text)
        wheel.writestr(f"{dist}.dist-info/RECORD", record)
    return path


@pytest.fixture(scope="module")
def pip_env(tmp_path_factory):
    """A real virtual environment with pip (made once for this file)."""
    path = tmp_path_factory.mktemp("pipenv") / "env"
    venv.create(str(path), with_pip=True)
    return str(path)


@pytest.fixture
def offline_pip(monkeypatch):
    """pip without this machine's configuration (its index mirrors and wheel folders)."""
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    for name in ("PIP_FIND_LINKS", "PIP_EXTRA_INDEX_URL", "PIP_INDEX_URL", "PIP_NO_INDEX", "PIP_CONSTRAINT"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    monkeypatch.setenv("PIP_NO_CACHE_DIR", "1")
    return monkeypatch


def probe_version(python):
    done = subprocess.run([python, "-c", "import brisova_probe; print(brisova_probe.VERSION)"],
                          capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


@pytest.mark.parametrize("module_name", ["codedesk", "master"])
def test_package_index_unreachable_then_install(module_name, codedesk, pip_env, offline_pip, tmp_path, capfd):
    import brisova_ai_sdk.master as master
    module = codedesk if module_name == "codedesk" else master
    codedesk.initialize_environment(pip_env)
    python = codedesk.python_executable
    capfd.readouterr()

    offline_pip.setenv("PIP_INDEX_URL", f"http://127.0.0.1:{closed_port()}/simple")
    offline_pip.setenv("PIP_RETRIES", "0")
    offline_pip.setenv("PIP_TIMEOUT", "2")
    started = time.monotonic()
    assert module.safe_install_modules([PROBE]) is None
    assert time.monotonic() - started < 60
    out = capfd.readouterr().out.splitlines()
    assert out[-1] == f"An error occurred during installation: pip could not install: {PROBE}"
    assert "Installation successful." not in out
    assert probe_version(python) is None

    wheels = tmp_path / "wheels"
    wheels.mkdir()
    make_wheel(str(wheels))
    offline_pip.delenv("PIP_INDEX_URL")
    offline_pip.setenv("PIP_NO_INDEX", "1")
    offline_pip.setenv("PIP_FIND_LINKS", str(wheels))
    assert module.safe_install_modules([PROBE]) is None
    assert capfd.readouterr().out.splitlines()[-1] == "Installation successful."
    assert probe_version(python) == "1.0"
    done = subprocess.run([python, "-m", "pip", "uninstall", "-y", "-q", PROBE])
    assert done.returncode == 0


# --- the program of a code run --------------------------------------------------------------


def test_program_killed_by_a_signal(code_env, temp_dir):
    assert code_env.execute_code("import os\nos.kill(os.getpid(), 9)\n") == CODE_ERROR
    assert code_env.execute_code("import os, sys\nsys.stderr.write('going')\nsys.stderr.flush()\n"
                                 "os.kill(os.getpid(), 15)\n") == CODE_ERROR + "going"
    assert os.listdir(temp_dir) == []
    assert code_env.execute_code("print('next')") == "next\n"


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_output_that_is_not_text(code_env, temp_dir, stream):
    """Bytes that do not decode make the run raise the host's decoding error, after the
    script was removed and the program was waited for."""
    fds = open_fds()
    code = f"import sys\nsys.{stream}.buffer.write(b'\\xff\\xfe')\nsys.exit({int(stream == 'stderr')})\n"
    with pytest.raises(UnicodeDecodeError) as info:
        code_env.execute_code(code)
    assert info.value.object.startswith(b"\xff\xfe")
    assert os.listdir(temp_dir) == []
    assert open_fds() == fds
    assert code_env.execute_code("print('next')") == "next\n"


# --- many threads at once ---------------------------------------------------------------------


@pytest.fixture
def tables(querydesk, mysql_db, pg_db):
    """The same table in both test databases; the settings point at PostgreSQL."""
    for db in (mysql_db, pg_db):
        with closing(db.user_connect()) as conn:
            with conn.cursor() as cur:
                cur.execute("CREATE TABLE numbers (n integer, word varchar(10))")
                cur.execute("INSERT INTO numbers VALUES (1, 'one'), (2, 'two'), (3, 'three')")
            conn.commit()
    configure(pg_db)
    return mysql_db, pg_db


def driver_error(db, sql):
    """The text of the error that the driver raises for `sql` (asked directly)."""
    with closing(db.user_connect()) as conn, conn.cursor() as cur:
        try:
            cur.execute(sql)
        except Exception as exc:  # the driver's error
            return str(exc)
    pytest.fail(f"{sql!r} did not fail")


def test_eight_threads_at_once(querydesk, tables, code_env, temp_dir, capsys):
    """Queries, schema listings and code runs from eight threads at once. The module settings
    are shared by every thread, so all database work goes to PostgreSQL here; MariaDB is
    reached through get_db_connection, which takes its settings as arguments."""
    mysql_db, pg_db = tables
    schema = {"numbers": [{"name": "n", "type": "integer"}, {"name": "word", "type": "character varying"}]}

    def pg_query(i):
        return querydesk.execute_pgdb_query(f"SELECT n, word, {i} FROM numbers ORDER BY n") == \
            [(1, "one", i), (2, "two", i), (3, "three", i)]

    def pg_schema(i):
        return querydesk.get_pgdb_schema() == schema

    def code_run(i):
        return code_env.execute_code(f"print(sum(range({i})))") == f"{sum(range(i))}\n"

    def mysql_test(i):
        return querydesk.get_db_connection("MySQL", mysql_db.user, mysql_db.password, mysql_db.host,
                                           mysql_db.port, mysql_db.name) == "Success! Connection Established! ."

    def failing_query(i):
        return querydesk.execute_pgdb_query(f"SELECT * FROM missing_{i}") is None

    kinds = [pg_query, pg_schema, code_run, mysql_test, failing_query, pg_query, code_run, pg_schema]
    barrier = threading.Barrier(8)

    def worker(kind, n):
        barrier.wait()
        return [kind(n * 100 + i) for i in range(10)]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        futures = [pool.submit(worker, kind, n) for n, kind in enumerate(kinds)]
        results = [f.result(timeout=120) for f in futures]
    assert results == [[True] * 10] * 8
    # One error line per failing query. Threads may write between a line and its line break,
    # so the texts are found one by one and the line breaks counted.
    out = capsys.readouterr().out
    expected = [QUERY_ERROR + driver_error(pg_db, f"SELECT * FROM missing_{400 + i}") for i in range(10)]
    for text in expected:
        assert out.count(text) == 1
    assert len(out) == sum(len(text) + 1 for text in expected)
    assert pg_db.wait_session_count(0) == 0
    assert mysql_db.wait_session_count(0) == 0
    assert os.listdir(temp_dir) == []


# --- an interrupt from the keyboard -------------------------------------------------------------


@pytest.fixture
def interrupt_after():
    """interrupt_after(seconds): a KeyboardInterrupt is raised in the main thread when the
    time is up (a signal handler, as Ctrl-C would)."""
    def handler(signum, frame):
        raise KeyboardInterrupt("interrupted by the test")

    previous = signal.signal(signal.SIGALRM, handler)

    def arm(seconds):
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def test_interrupt_during_pg_query(querydesk, pg_conf, interrupt_after, capsys):
    """The driver lets the handler run when the statement returns: the interrupt leaves the
    query function, nothing is printed and the connection is closed."""
    interrupt_after(0.2)
    with pytest.raises(KeyboardInterrupt, match="interrupted by the test"):
        querydesk.execute_pgdb_query("SELECT pg_sleep(1)")
    assert capsys.readouterr().out == ""
    assert pg_conf.wait_session_count(0) == 0
    assert querydesk.execute_pgdb_query("SELECT 3") == [(3,)]


def test_interrupt_during_mysql_query(querydesk, mysql_conf, interrupt_after, capsys):
    """The MySQL driver is interrupted while it waits for the reply."""
    started = time.monotonic()
    interrupt_after(0.2)
    with pytest.raises(KeyboardInterrupt, match="interrupted by the test"):
        querydesk.execute_mysql_query("SELECT SLEEP(8)")
    assert time.monotonic() - started < 6
    assert capsys.readouterr().out == ""
    assert mysql_conf.wait_session_count(0, timeout=10) == 0
    assert querydesk.execute_mysql_query("SELECT 3 AS three") == [{"three": 3}]


def test_interrupt_during_schema_listing(querydesk, pg_conf, interrupt_after, monkeypatch, capsys):
    with closing(pg_conf.user_connect()) as conn:
        with conn.cursor() as cur:
            cur.execute("CREATE TABLE t (id integer)")
        conn.commit()
    real_connect = querydesk.get_pgdb_connection

    def slow_connection(*args):
        connection = real_connect(*args)
        with connection.cursor() as cur:
            cur.execute("SELECT pg_sleep(1)")
        return connection

    monkeypatch.setattr(querydesk, "get_pgdb_connection", slow_connection)
    interrupt_after(0.2)
    with pytest.raises(KeyboardInterrupt):
        querydesk.get_pgdb_schema()
    assert capsys.readouterr().out == ""
    assert pg_conf.wait_session_count(0) == 0


class Recorder:
    """A connection whose cursor raises `exception` from `execute`; records what is called."""

    def __init__(self, exception):
        self.exception = exception
        self.calls = []

    def cursor(self, **kwargs):
        self.calls.append("cursor")
        return self

    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, exc_type, exc, tb):
        self.calls.append(("exit", exc_type))
        return False

    def execute(self, *args):
        self.calls.append("execute")
        raise self.exception

    def commit(self):
        self.calls.append("commit")

    def rollback(self):
        self.calls.append("rollback")

    def close(self):
        self.calls.append("close")


CONNECTION_FUNCTIONS = {
    "execute_mysql_query": "get_mysql_db_connection", "execute_pgdb_query": "get_pgdb_connection",
    "execute_mssql_query": "get_mssql_db_connection", "get_mysql_database_schema": "get_mysql_db_connection",
    "get_pgdb_schema": "get_pgdb_connection", "get_mssql_db_schema": "get_mssql_db_connection",
}


@pytest.mark.parametrize("exception", [KeyboardInterrupt("stop"), SystemExit(4)], ids=["interrupt", "exit"])
@pytest.mark.parametrize("function", sorted(CONNECTION_FUNCTIONS))
def test_base_exception_passes_through_and_connection_is_closed(querydesk, monkeypatch, capsys, function,
                                                               exception):
    connection = Recorder(exception)
    monkeypatch.setattr(querydesk, CONNECTION_FUNCTIONS[function], lambda *args: connection)
    args = ("SELECT 1",) if function.startswith("execute") else ()
    with pytest.raises(type(exception)) as info:
        getattr(querydesk, function)(*args)
    assert info.value is exception
    assert connection.calls == ["cursor", "enter", "execute", ("exit", type(exception)), "close"]
    assert capsys.readouterr().out == ""


def test_interrupt_during_code_run(code_env, temp_dir, tmp_path, interrupt_after):
    """The program is stopped, its script removed, and the interrupt reaches the caller."""
    pid_file = tmp_path / "pid"
    code = f"import os, time\nopen({str(pid_file)!r}, 'w').write(str(os.getpid()))\ntime.sleep(30)\n"
    started = time.monotonic()
    interrupt_after(1.0)
    with pytest.raises(KeyboardInterrupt, match="interrupted by the test"):
        code_env.execute_code(code)
    assert time.monotonic() - started < 10
    pid = int(pid_file.read_text())
    # Killed (dying takes the kernel a moment); like the host's own runs, it may wait as a
    # zombie for the next start of a program to collect it.
    deadline = time.monotonic() + 2
    while process_state(pid) not in (None, "Z") and time.monotonic() < deadline:
        time.sleep(0.01)
    assert process_state(pid) in (None, "Z")
    assert os.listdir(temp_dir) == []
    assert code_env.execute_code("print('next')") == "next\n"
    assert process_state(pid) is None


def process_state(pid):
    """The state letter of process `pid` (R, S, Z, ...), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def test_interrupt_during_install(codedesk, interrupt_after, tmp_path):
    """pip is waited for by the host: the interrupt arrives when the call returns to the
    interpreter and passes safe_install_modules, which catches only ordinary errors."""
    fake_pip = tmp_path / "pip_env" / "bin"
    fake_pip.mkdir(parents=True)
    python = fake_pip / "python"
    python.write_text("#!/bin/sh\nsleep 1\n")
    python.chmod(0o755)
    codedesk.python_executable = str(python)
    interrupt_after(0.2)
    with pytest.raises(KeyboardInterrupt):
        codedesk.safe_install_modules(["six"])
