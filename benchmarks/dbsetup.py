"""A throw-away database and password login on the local MariaDB and PostgreSQL servers.

Admin work goes over the unix sockets the way tests/dbservers.py does it (MariaDB as root,
PostgreSQL as postgres); the benchmarks themselves connect over TCP to 127.0.0.1 with the
password login, like an application would. Everything is dropped by `drop()`.
"""

import re
import secrets
import string
from contextlib import closing
from dataclasses import dataclass

import psycopg2
import pymysql

MYSQL_SOCKET = "/run/mysqld/mysqld.sock"
MYSQL_PORT = 3306
MYSQL_HOSTS = ("localhost", "%")  # 'localhost' beats anonymous ''@localhost
PG_SOCKET_DIR = "/var/run/postgresql"
PG_PORT = 5432
PG_GROUP = "brisova_testers"  # pg_hba.conf makes this group log in with passwords
HINT = "start the servers with `bash scripts/ensure_services.sh` (as root)"

# Ten columns of the common kinds, the first one the key.
COLUMNS = {
    "MySQL": "id INT PRIMARY KEY, name VARCHAR(64), amount DECIMAL(12,2), quantity INT, total BIGINT, "
             "ratio DOUBLE, note TEXT, day DATE, stamp DATETIME, active BOOLEAN",
    "PostgreSQL": "id INTEGER PRIMARY KEY, name VARCHAR(64), amount NUMERIC(12,2), quantity INTEGER, "
                  "total BIGINT, ratio DOUBLE PRECISION, note TEXT, day DATE, stamp TIMESTAMP, active BOOLEAN",
}
ROWS_TABLE = "bench_rows"
DEFAULT_PREFIX = "brisova_bench"
# The prefix goes into SQL statements, so only a plain identifier is accepted; names are
# prefix + "_user_" + 8 hex digits, within MySQL's 32 characters for a user name.
PREFIX_PATTERN = re.compile(r"[a-z_][a-z0-9_]{0,17}")


def mysql_admin(database=None):
    try:
        return pymysql.connect(unix_socket=MYSQL_SOCKET, user="root", database=database, autocommit=True)
    except pymysql.err.MySQLError as exc:
        raise SystemExit(f"MariaDB: no admin connection as root over {MYSQL_SOCKET} ({exc}); {HINT}")


def pg_admin(database="postgres"):
    try:
        conn = psycopg2.connect(host=PG_SOCKET_DIR, port=PG_PORT, user="postgres", dbname=database)
    except psycopg2.Error as exc:
        raise SystemExit(f"PostgreSQL: no admin connection as postgres over {PG_SOCKET_DIR} ({exc}); {HINT}")
    conn.autocommit = True
    return conn


@dataclass(frozen=True)
class Database:
    engine: str  # "MySQL" or "PostgreSQL"
    name: str
    user: str
    password: str
    port: int
    host: str = "127.0.0.1"

    def settings(self):
        """Arguments of querydesk.set_database_config."""
        return (self.name, self.user, self.password, self.host, self.port)

    def admin(self):
        """Admin connection to this database; on PostgreSQL acting as the login, so that what
        it creates belongs to the login (the catalogue views list only what a user may use)."""
        if self.engine == "MySQL":
            return mysql_admin(self.name)
        conn = pg_admin(self.name)
        with conn.cursor() as cur:
            cur.execute(f'SET ROLE "{self.user}"')
        return conn

    def sqlalchemy_url(self):
        scheme = "mysql+pymysql" if self.engine == "MySQL" else "postgresql+psycopg2"
        return f"{scheme}://{self.user}:{self.password}@{self.host}:{self.port}/{self.name}"

    def tables(self):
        """Names of the benchmark's schema tables now present."""
        with closing(self.admin()) as conn, conn.cursor() as cur:
            if self.engine == "MySQL":
                cur.execute("SHOW TABLES")
            else:
                cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'")
            return sorted(row[0] for row in cur.fetchall() if row[0].startswith("t_"))

    def grow_tables(self, count):
        """Adds schema tables t_0000, t_0001, ... until `count` of them exist."""
        have = len(self.tables())
        with closing(self.admin()) as conn, conn.cursor() as cur:
            if self.engine == "PostgreSQL":
                cur.execute("BEGIN")
            for i in range(have, count):
                cur.execute(f"CREATE TABLE t_{i:04d} ({COLUMNS[self.engine]})")
            if self.engine == "PostgreSQL":
                cur.execute("COMMIT")
        if self.engine == "PostgreSQL":
            # Fresh statistics of the catalogues, so every contender meets the same plans.
            with closing(pg_admin(self.name)) as conn, conn.cursor() as cur:
                cur.execute("ANALYZE")

    def create_rows_table(self, rows):
        """A table of `rows` rows with four columns of mixed types."""
        with closing(self.admin()) as conn, conn.cursor() as cur:
            cur.execute(f"CREATE TABLE {ROWS_TABLE} (id INTEGER PRIMARY KEY, name VARCHAR(40), "
                        "amount DOUBLE PRECISION, day DATE)")
            if self.engine == "MySQL":
                values = [(i, f"name-{i}", i * 1.5, f"2024-01-{1 + i % 28:02d}") for i in range(rows)]
                cur.executemany(f"INSERT INTO {ROWS_TABLE} VALUES (%s, %s, %s, %s)", values)
            else:
                cur.execute(f"INSERT INTO {ROWS_TABLE} SELECT i, 'name-' || i, i * 1.5, "
                            "DATE '2024-01-01' + (i %% 28) FROM generate_series(0, %s) AS i", (rows - 1,))
                cur.execute(f"ANALYZE {ROWS_TABLE}")

    def drop_rows_table(self):
        with closing(self.admin()) as conn, conn.cursor() as cur:
            cur.execute(f"DROP TABLE IF EXISTS {ROWS_TABLE}")


def check_prefix(prefix):
    """The prefix when it is usable for database and login names; ValueError otherwise."""
    if not PREFIX_PATTERN.fullmatch(prefix):
        raise ValueError(f"invalid name prefix {prefix!r}: a lower-case letter or '_' first, then letters, "
                         "digits or '_', at most 18 characters")
    return prefix


def _random_name(prefix, kind):
    return f"{check_prefix(prefix)}_{kind}_{secrets.token_hex(4)}"


def _random_password(length=24):
    # Letters and digits only, so the password can stand in a URL unquoted.
    rng = secrets.SystemRandom()
    alphabet = string.ascii_letters + string.digits
    return "".join(rng.choice(alphabet) for _ in range(length))


def create(engine, prefix=DEFAULT_PREFIX):
    """A new database and login named `prefix`_db_... and `prefix`_user_... on `engine`."""
    if engine == "MySQL":
        db = Database("MySQL", _random_name(prefix, "db"), _random_name(prefix, "user"), _random_password(),
                      MYSQL_PORT)
        with closing(mysql_admin()) as conn, conn.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{db.name}`")
            for host in MYSQL_HOSTS:
                cur.execute("CREATE USER %s@%s IDENTIFIED BY %s", (db.user, host, db.password))
                cur.execute(f"GRANT ALL PRIVILEGES ON `{db.name}`.* TO %s@%s", (db.user, host))
        return db
    db = Database("PostgreSQL", _random_name(prefix, "db"), _random_name(prefix, "user"), _random_password(),
                  PG_PORT)
    with closing(pg_admin()) as conn, conn.cursor() as cur:
        cur.execute("SELECT 1 FROM pg_roles WHERE rolname = %s", (PG_GROUP,))
        if cur.fetchone() is None:
            raise SystemExit(f"PostgreSQL: group role {PG_GROUP} is missing; {HINT}")
        cur.execute("SET password_encryption = 'scram-sha-256'")
        cur.execute(f'CREATE ROLE "{db.user}" LOGIN PASSWORD %s IN ROLE {PG_GROUP}', (db.password,))
        cur.execute(f'CREATE DATABASE "{db.name}" OWNER "{db.user}"')
    with closing(db.admin()) as conn, conn.cursor() as cur:
        cur.execute("DROP SCHEMA IF EXISTS public CASCADE")
        cur.execute(f'CREATE SCHEMA public AUTHORIZATION "{db.user}"')
    return db


def drop(db):
    """Drops the database and the login, ending any session the login still has."""
    if db.engine == "MySQL":
        with closing(mysql_admin()) as conn, conn.cursor() as cur:
            cur.execute("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = %s", (db.user,))
            for (pid,) in cur.fetchall():
                try:
                    cur.execute(f"KILL {int(pid)}")
                except pymysql.err.OperationalError:
                    pass  # ended on its own meanwhile
            cur.execute(f"DROP DATABASE IF EXISTS `{db.name}`")
            for host in MYSQL_HOSTS:
                cur.execute("DROP USER IF EXISTS %s@%s", (db.user, host))
    else:
        with closing(pg_admin()) as conn, conn.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{db.name}" WITH (FORCE)')
            cur.execute(f'DROP ROLE IF EXISTS "{db.user}"')
