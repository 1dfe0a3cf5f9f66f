"""Fixtures for the querydesk tests.

querydesk keeps one set of database settings for the whole process, so every test here
runs between a save and a restore of the five module variables.
"""

import socket

import pytest

from .helpers import configure, saved_settings


@pytest.fixture(autouse=True)
def keep_settings():
    with saved_settings():
        yield


@pytest.fixture
def free_port():
    """A TCP port on 127.0.0.1 where nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture
def mysql_conf(mysql_db):
    configure(mysql_db)
    return mysql_db


@pytest.fixture
def pg_conf(pg_db):
    configure(pg_db)
    return pg_db
