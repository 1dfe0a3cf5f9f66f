"""Shared pieces of the reliability tests: settings that are put back, the test databases
configured as the module's settings, a port where nothing listens, and counters of what a
process holds (allocated memory blocks, open file descriptors)."""

import contextlib
import gc
import os
import socket
import sys
import tempfile
import warnings

import pytest

import brisova_ai_sdk.querydesk as querydesk_module

SETTINGS = ("db_name", "db_user", "db_password", "db_host", "db_port")
CODE_SETTINGS = ("env_path", "python_executable")


@pytest.fixture(autouse=True)
def keep_db_settings():
    saved = {name: getattr(querydesk_module, name) for name in SETTINGS}
    yield
    for name, value in saved.items():
        setattr(querydesk_module, name, value)


@pytest.fixture
def querydesk():
    return querydesk_module


def configure(db):
    querydesk_module.set_database_config(db.name, db.user, db.password, db.host, db.port)


@pytest.fixture
def pg_conf(pg_db):
    configure(pg_db)
    return pg_db


@pytest.fixture
def mysql_conf(mysql_db):
    configure(mysql_db)
    return mysql_db


@pytest.fixture
def mssql_conf(mssql_db):
    configure(mssql_db)
    return mssql_db


def closed_port():
    """A TCP port on 127.0.0.1 where nothing listens (bound once, then released)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture
def nowhere():
    """Database settings that point at a port where nothing listens."""
    port = closed_port()
    querydesk_module.set_database_config("nodb", "nouser", "nopassword", "127.0.0.1", port)
    return port


# --- what the process holds -------------------------------------------------------------


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def counting_blocks():
    """True when the interpreter's own allocator counts its live blocks. With PYTHONMALLOC=malloc
    (the sanitizer run, where the sanitizer watches every allocation instead) it counts none."""
    return sys.getallocatedblocks() > 0


def live_blocks():
    """Live blocks once the interpreter's caches that hold on to objects are emptied: the
    garbage (and with it the free lists), and the type attribute cache, which keeps every
    attribute name a C extension looked up by a fresh, not interned, text (up to 4096 of them,
    in slots chosen by the text's address, so it fills over thousands of calls)."""
    sys._clear_type_cache()
    gc.collect()
    gc.collect()
    return sys.getallocatedblocks()


def assert_no_growth(call, iterations, warmup=None, rounds=4):
    """Runs `call` `warmup` times, then rounds of `iterations` calls, and fails when in every
    round the live blocks grew by more than half the iterations. A leak of one object per call
    grows them by at least `iterations` in each round; caches that are still filling (the
    interpreter's free lists, the drivers') grow less from round to round.

    Without a block count (the sanitizer run) a fifth of the calls is made, at least 40, for
    the sanitizer to watch; their growth is measured by the ordinary run."""
    if not counting_blocks():
        for _ in range(max(40, iterations // 5)):
            call()
        return
    warmup = max(3, iterations // 4) if warmup is None else warmup
    limit = iterations // 4 + min(30, iterations // 4)
    growth = []
    for _ in range(warmup):
        call()
    for _ in range(rounds):
        before = live_blocks()
        for _ in range(iterations):
            call()
        growth.append(live_blocks() - before)
        if growth[-1] <= limit:
            return
    raise AssertionError(f"memory blocks grew by {growth} in rounds of {iterations} calls (limit {limit})")


@contextlib.contextmanager
def quiet_stdout():
    """Sends what the module prints to the null device (a sink that keeps nothing)."""
    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        yield


@pytest.fixture
def temp_dir(tmp_path, monkeypatch):
    """The host's temporary directory, moved to an empty directory of this test, so that
    script files left behind can be seen."""
    path = tmp_path / "tmp"
    path.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(path))
    return path


# --- the code environment (codedesk, master) ---------------------------------------------


def import_codedesk():
    try:
        import brisova_ai_sdk.codedesk as codedesk
    except ImportError as exc:  # pragma: no cover - a broken build
        pytest.fail(f"brisova_ai_sdk.codedesk does not load: {exc}")
    if not hasattr(codedesk, "execute_code"):
        pytest.skip("brisova_ai_sdk.codedesk has no code runner in this build")
    return codedesk


@pytest.fixture
def codedesk():
    module = import_codedesk()
    saved = {name: getattr(module, name) for name in CODE_SETTINGS}
    yield module
    for name, value in saved.items():
        setattr(module, name, value)


@pytest.fixture
def code_env(codedesk, tmp_path):
    """codedesk pointed at an existing environment: a directory whose bin/python is this
    interpreter, so code runs without creating a virtual environment."""
    env = tmp_path / "env"
    (env / "bin").mkdir(parents=True)
    os.symlink(sys.executable, env / "bin" / "python")
    with quiet_stdout():
        codedesk.initialize_environment(str(env))
    assert codedesk.python_executable == os.path.join(str(env), "bin", "python")
    return codedesk


@pytest.fixture(scope="session")
def agent_module():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the framework's notice about its pydantic_v1 shim
        import brisova_ai_sdk.agent as agent
    return agent
