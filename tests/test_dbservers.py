"""The database fixtures give real servers with password logins and clean databases."""

import dataclasses
import string

import psycopg2
import pymysql
import pytest

from dbservers import PUNCTUATION, random_password

DB_FIXTURES = ["mysql_db", "pg_db"]


@pytest.fixture(params=DB_FIXTURES)
def db(request):
    return request.getfixturevalue(request.param)


def whoami(db, conn):
    with conn.cursor() as cur:
        if db.engine == "MySQL":
            cur.execute("SELECT SUBSTRING_INDEX(CURRENT_USER(), '@', 1), DATABASE()")
        else:
            cur.execute("SELECT current_user, current_database()")
        return tuple(cur.fetchone())


def test_login_over_tcp_with_password(db):
    conn = db.user_connect()
    try:
        assert whoami(db, conn) == (db.user, db.name)
    finally:
        conn.close()


def test_names_and_password_shape(db):
    assert db.host == "127.0.0.1"
    assert db.port == {"MySQL": 3306, "PostgreSQL": 5432}[db.engine]
    assert db.name.startswith("brisova_test_") and db.user.startswith("brisova_test_")
    assert db.name != db.user
    pw = db.password
    assert any(c in string.ascii_letters for c in pw)
    assert any(c in string.digits for c in pw)
    assert any(c in PUNCTUATION for c in pw)
    assert set(pw) <= set(string.ascii_letters + string.digits + PUNCTUATION)
    with pytest.raises(dataclasses.FrozenInstanceError):
        db.password = "x"


def test_passwords_never_begin_like_an_option():
    # One in about 45 passwords of the full alphabet begins with "-"; 3000 draws find it.
    firsts = {random_password()[0] for _ in range(3000)}
    assert firsts <= set(string.ascii_letters + string.digits)
    assert len(firsts) > 40  # the first character is still drawn from letters and digits


@pytest.mark.parametrize("kind", ["wrong", "empty"])
def test_mysql_refuses_bad_password(mysql_db, kind):
    password = {"wrong": mysql_db.password + "x", "empty": ""}[kind]
    used = {"wrong": "YES", "empty": "NO"}[kind]
    with pytest.raises(pymysql.err.OperationalError) as err:
        pymysql.connect(host=mysql_db.host, port=mysql_db.port, user=mysql_db.user,
                        password=password, database=mysql_db.name)
    # The client host shows as 127.0.0.1 or localhost, depending on name resolution.
    assert err.value.args in {
        (1045, f"Access denied for user '{mysql_db.user}'@'{host}' (using password: {used})")
        for host in ("127.0.0.1", "localhost")
    }


@pytest.mark.parametrize(
    "kind, reason",
    [
        ("wrong", 'FATAL:  password authentication failed for user "{user}"'),
        ("empty", "fe_sendauth: no password supplied"),
    ],
    ids=["wrong", "empty"],
)
def test_pg_refuses_bad_password(pg_db, kind, reason):
    password = {"wrong": pg_db.password + "x", "empty": ""}[kind]
    with pytest.raises(psycopg2.OperationalError) as err:
        psycopg2.connect(host=pg_db.host, port=pg_db.port, user=pg_db.user,
                         password=password, dbname=pg_db.name)
    assert str(err.value) == (
        f'connection to server at "127.0.0.1", port 5432 failed: {reason.format(user=pg_db.user)}\n'
    )


def test_session_count_follows_connections(db):
    assert db.session_count() == 0
    first = db.user_connect()
    assert db.session_count() == 1
    second = db.user_connect()
    assert db.session_count() == 2
    first.close()
    assert db.wait_session_count(1) == 1
    second.close()
    assert db.wait_session_count(0) == 0


def test_admin_connection_is_autocommit_on_the_test_database(db):
    conn = db.admin_connect()
    try:
        assert conn.autocommit if db.engine == "PostgreSQL" else conn.get_autocommit()
        with conn.cursor() as cur:
            cur.execute("SELECT DATABASE()" if db.engine == "MySQL" else "SELECT current_database()")
            assert cur.fetchone()[0] == db.name
    finally:
        conn.close()


@pytest.mark.parametrize("round_", ["first", "second"])
def test_each_test_gets_an_empty_database(db, round_):
    # Whichever round runs second proves the first one's objects were removed.
    conn = db.user_connect()
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                        + ("DATABASE()" if db.engine == "MySQL" else "'public'"))
            assert cur.fetchone()[0] == 0
            cur.execute("CREATE TABLE leftover (id INT PRIMARY KEY)")
            cur.execute("INSERT INTO leftover VALUES (1)")
            cur.execute("CREATE VIEW leftover_view AS SELECT id FROM leftover")
            if db.engine == "PostgreSQL":
                cur.execute("CREATE SCHEMA extra")
                cur.execute("CREATE TABLE extra.t (id INT)")
        conn.commit()
    finally:
        conn.close()
