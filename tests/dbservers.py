"""Real database servers for the tests.

`mysql_server` / `pg_server` (session): one fresh database and one password
login per engine, dropped at the end of the run.
`mysql_db` / `pg_db` (function): the same database, emptied before each test,
with no session of the test login left open.

The servers are MariaDB on 127.0.0.1:3306 and PostgreSQL on 127.0.0.1:5432, as
set up by scripts/ensure_services.sh. Admin work goes over the unix sockets:
MariaDB as root, PostgreSQL as postgres.
"""

import secrets
import string
import time
from contextlib import closing
from dataclasses import dataclass

import psycopg2
import pymysql
import pytest

MYSQL_SOCKET = "/run/mysqld/mysqld.sock"
MYSQL_PORT = 3306
MYSQL_HOSTS = ("localhost", "%")  # 'localhost' beats anonymous ''@localhost
PG_SOCKET_DIR = "/var/run/postgresql"
PG_PORT = 5432
PG_TESTERS = "brisova_testers"  # pg_hba.conf makes this group use passwords
PUNCTUATION = "!-_."
HINT = "start the servers with `bash scripts/ensure_services.sh` (as root)"


def random_name(kind):
    return f"brisova_test_{kind}_{secrets.token_hex(5)}"


def random_password(length=24):
    """Letters, digits and punctuation (never quotes or backslashes). It begins with a letter or
    digit: a leading "-" would make a command line read the password as another option."""
    rng = secrets.SystemRandom()
    classes = [string.ascii_lowercase, string.ascii_uppercase, string.digits, PUNCTUATION]
    chars = [rng.choice(c) for c in classes]
    chars += [rng.choice("".join(classes)) for _ in range(length - len(chars))]
    rng.shuffle(chars)
    first = rng.choice([i for i, c in enumerate(chars) if c.isalnum()])
    chars[0], chars[first] = chars[first], chars[0]
    return "".join(chars)


def mysql_admin(database=None):
    try:
        return pymysql.connect(
            unix_socket=MYSQL_SOCKET, user="root", database=database, autocommit=True
        )
    except pymysql.err.MySQLError as exc:
        pytest.fail(f"MariaDB: no admin connection as root over {MYSQL_SOCKET} ({exc}); {HINT}", pytrace=False)


def pg_admin(database="postgres"):
    try:
        conn = psycopg2.connect(host=PG_SOCKET_DIR, port=PG_PORT, user="postgres", dbname=database)
    except psycopg2.Error as exc:
        pytest.fail(f"PostgreSQL: no admin connection as postgres over {PG_SOCKET_DIR} ({exc}); {HINT}", pytrace=False)
    conn.autocommit = True
    return conn


def _scalar(conn, sql, args=None):
    with closing(conn), conn.cursor() as cur:
        cur.execute(sql, args)
        return cur.fetchone()[0]


@dataclass(frozen=True)
class DbInfo:
    engine: str  # "MySQL" or "PostgreSQL", the names get_db_connection accepts
    name: str
    user: str
    password: str
    port: int
    host: str = "127.0.0.1"

    def admin_connect(self):
        """Autocommit admin connection to this database over the unix socket."""
        if self.engine == "MySQL":
            return mysql_admin(self.name)
        return pg_admin(self.name)

    def user_connect(self, **kwargs):
        """Connection as the test login over TCP; kwargs go to the driver."""
        if self.engine == "MySQL":
            return pymysql.connect(host=self.host, port=self.port, user=self.user,
                                   password=self.password, database=self.name, **kwargs)
        return psycopg2.connect(host=self.host, port=self.port, user=self.user,
                                password=self.password, dbname=self.name, **kwargs)

    def session_count(self):
        """Number of server sessions the test login has right now."""
        if self.engine == "MySQL":
            sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = %s"
        else:
            sql = "SELECT COUNT(*) FROM pg_stat_activity WHERE usename = %s"
        return _scalar(self.admin_connect(), sql, (self.user,))

    def wait_session_count(self, expected, timeout=5.0):
        """Poll until session_count() == expected (sessions end asynchronously
        after a client closes); returns the last count seen."""
        deadline = time.monotonic() + timeout
        while True:
            count = self.session_count()
            if count == expected or time.monotonic() > deadline:
                return count
            time.sleep(0.05)

    def end_sessions(self):
        """Kill every session of the test login and wait until they are gone."""
        if self.engine == "MySQL":
            with closing(self.admin_connect()) as conn, conn.cursor() as cur:
                cur.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = %s", (self.user,))
                for (pid,) in cur.fetchall():
                    try:
                        cur.execute(f"KILL {int(pid)}")
                    except pymysql.err.OperationalError:
                        pass  # ended on its own meanwhile
        else:
            _scalar(self.admin_connect(), "SELECT COUNT(pg_terminate_backend(pid)) "
                    "FROM pg_stat_activity WHERE usename = %s", (self.user,))
        left = self.wait_session_count(0, timeout=10.0)
        assert left == 0, f"{left} session(s) of {self.user} survived being killed"


@pytest.fixture(scope="session")
def mysql_server():
    info = DbInfo("MySQL", random_name("db"), random_name("user"), random_password(), MYSQL_PORT)
    try:
        with closing(mysql_admin()) as conn, conn.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{info.name}`")
            for host in MYSQL_HOSTS:
                cur.execute("CREATE USER %s@%s IDENTIFIED BY %s", (info.user, host, info.password))
                cur.execute(f"GRANT ALL PRIVILEGES ON `{info.name}`.* TO %s@%s", (info.user, host))
        yield info
    finally:
        info.end_sessions()
        with closing(mysql_admin()) as conn, conn.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{info.name}`")
            for host in MYSQL_HOSTS:
                cur.execute("DROP USER IF EXISTS %s@%s", (info.user, host))


@pytest.fixture(scope="session")
def pg_server():
    info = DbInfo("PostgreSQL", random_name("db"), random_name("user"), random_password(), PG_PORT)
    with closing(pg_admin()) as conn, conn.cursor() as cur:
        cur.execute("SELECT 1 FROM pg_roles WHERE rolname = %s", (PG_TESTERS,))
        if cur.fetchone() is None:
            pytest.fail(f"PostgreSQL: group role {PG_TESTERS} is missing; {HINT}", pytrace=False)
    try:
        with closing(pg_admin()) as conn, conn.cursor() as cur:
            cur.execute("SET password_encryption = 'scram-sha-256'")
            cur.execute(f'CREATE ROLE "{info.user}" LOGIN PASSWORD %s IN ROLE {PG_TESTERS}', (info.password,))
            cur.execute(f'CREATE DATABASE "{info.name}" OWNER "{info.user}"')
        _pg_reset_schemas(info)
        yield info
    finally:
        with closing(pg_admin()) as conn, conn.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{info.name}" WITH (FORCE)')
            cur.execute(f'DROP ROLE IF EXISTS "{info.user}"')


def _pg_reset_schemas(info):
    """Drop every user schema of the database; recreate public for the login."""
    with closing(info.admin_connect()) as conn, conn.cursor() as cur:
        cur.execute("SET lock_timeout = '10s'")
        cur.execute("SELECT nspname FROM pg_namespace WHERE nspname <> 'information_schema' "
                    "AND nspname NOT LIKE 'pg\\_%'")
        for (schema,) in cur.fetchall():
            cur.execute('DROP SCHEMA "%s" CASCADE' % schema.replace('"', '""'))
        cur.execute(f'CREATE SCHEMA public AUTHORIZATION "{info.user}"')


@pytest.fixture
def mysql_db(mysql_server):
    mysql_server.end_sessions()
    with closing(mysql_admin()) as conn, conn.cursor() as cur:
        cur.execute("SET SESSION lock_wait_timeout = 10")
        cur.execute(f"DROP DATABASE `{mysql_server.name}`")
        cur.execute(f"CREATE DATABASE `{mysql_server.name}`")  # grants survive
    return mysql_server


@pytest.fixture
def pg_db(pg_server):
    pg_server.end_sessions()
    _pg_reset_schemas(pg_server)
    return pg_server
