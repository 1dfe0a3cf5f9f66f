"""The sample shop database loader, run as a program against the test servers."""

import dataclasses
import datetime
import os
import subprocess
import sys
from contextlib import closing

import pytest

from dbservers import MYSQL_HOSTS

LOAD = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "sample_db", "load.py")
AS_OF = datetime.date(2025, 6, 30)
TABLES = {"customers": "customer_id", "products": "product_id", "orders": "order_id",
          "order_items": "order_item_id"}


@pytest.fixture(params=["pg_db", "mysql_db"])
def db(request):
    return request.getfixturevalue(request.param)


def load(db, *extra, as_of=AS_OF):
    argv = [sys.executable, LOAD, "--engine", db.engine.lower(), "--host", db.host, "--port", str(db.port),
            "--user", db.user, "--password", db.password, "--database", db.name, *extra]
    if as_of is not None:
        argv += ["--as-of", as_of.isoformat()]
    return subprocess.run(argv, capture_output=True, text=True, timeout=120)


@pytest.fixture
def dash_password_db(db):
    """The test login with a password that begins with "-", put back afterwards."""
    def set_password(password):
        with closing(db.admin_connect()) as conn, conn.cursor() as cur:
            if db.engine == "MySQL":
                for host in MYSQL_HOSTS:
                    cur.execute("ALTER USER %s@%s IDENTIFIED BY %s", (db.user, host, password))
            else:
                cur.execute("SET password_encryption = 'scram-sha-256'")
                cur.execute('ALTER ROLE "%s" PASSWORD %%s' % db.user, (password,))
    dashed = dataclasses.replace(db, password="--" + db.password)
    set_password(dashed.password)
    yield dashed
    set_password(db.password)


def query(db, sql):
    with closing(db.user_connect()) as conn, conn.cursor() as cur:
        cur.execute(sql)
        return [tuple(row) for row in cur.fetchall()]


def scalar(db, sql):
    return query(db, sql)[0][0]


def dump(db):
    """Every row of every sample table, in key order."""
    return {table: query(db, "SELECT * FROM %s ORDER BY %s" % (table, key)) for table, key in TABLES.items()}


ITEMS_TOTAL = "SELECT SUM(quantity * unit_price) FROM order_items"


def test_load_creates_the_tables_and_reports_them(db):
    done = load(db)
    assert (done.returncode, done.stderr) == (0, "")
    counts = {table: scalar(db, "SELECT COUNT(*) FROM " + table) for table in TABLES}
    assert {t: counts[t] for t in ("customers", "products", "orders")} == {
        "customers": 300, "products": 60, "orders": 3000}
    first, last = query(db, "SELECT MIN(order_date), MAX(order_date) FROM orders")[0]
    assert done.stdout == (
        "Loaded into %s database %s at %s:%d: %d customers, %d products, %d orders, %d order_items; "
        "orders from %s to %s; items total %s EUR\n"
        % (db.engine, db.name, db.host, db.port, counts["customers"], counts["products"], counts["orders"],
           counts["order_items"], first, last, scalar(db, ITEMS_TOTAL)))


def test_orders_span_two_years_of_months_up_to_the_reference_day(db):
    assert load(db).returncode == 0
    first, last = query(db, "SELECT MIN(order_date), MAX(order_date) FROM orders")[0]
    assert AS_OF - datetime.timedelta(days=729) <= first <= AS_OF - datetime.timedelta(days=700)
    assert AS_OF - datetime.timedelta(days=7) <= last <= AS_OF
    dates = [row[0] for row in query(db, "SELECT order_date FROM orders")]
    assert len({(d.year, d.month) for d in dates}) == 24
    # Every order has items, and no customer orders before signing up.
    assert scalar(db, "SELECT COUNT(*) FROM orders o WHERE NOT EXISTS "
                      "(SELECT 1 FROM order_items i WHERE i.order_id = o.order_id)") == 0
    assert scalar(db, "SELECT COUNT(*) FROM orders o JOIN customers c ON c.customer_id = o.customer_id "
                      "WHERE o.order_date < c.signup_date") == 0
    assert scalar(db, "SELECT MIN(quantity) FROM order_items") >= 1


def test_default_reference_day_is_today(pg_db):
    assert load(pg_db, as_of=None).returncode == 0
    today = datetime.date.today()
    first, last = query(pg_db, "SELECT MIN(order_date), MAX(order_date) FROM orders")[0]
    assert today - datetime.timedelta(days=729) <= first and last <= today
    assert last >= today - datetime.timedelta(days=7)


def test_same_seed_gives_the_same_rows_on_both_engines(pg_db, mysql_db):
    assert load(pg_db).returncode == 0
    assert load(mysql_db).returncode == 0
    pg_rows, mysql_rows = dump(pg_db), dump(mysql_db)
    assert pg_rows == mysql_rows
    assert scalar(pg_db, ITEMS_TOTAL) == scalar(mysql_db, ITEMS_TOTAL) > 0


def test_other_seed_gives_other_rows(pg_db):
    assert load(pg_db).returncode == 0
    first = dump(pg_db)
    assert load(pg_db, "--drop", "--seed", "8").returncode == 0
    second = dump(pg_db)
    assert len(second["orders"]) == len(first["orders"])
    assert second["orders"] != first["orders"]


def test_reload_with_drop_gives_the_same_data(db):
    assert load(db).returncode == 0
    before = dump(db)
    again = load(db, "--drop")
    assert (again.returncode, again.stderr) == (0, "")
    assert dump(db) == before


def test_reload_without_drop_is_refused_and_keeps_the_data(db):
    assert load(db).returncode == 0
    before = dump(db)
    again = load(db, "--seed", "8")
    assert (again.returncode, again.stdout) == (1, "")
    assert again.stderr == ("load.py: table(s) customers, products, orders, order_items already exist in "
                            "database %s; use --drop to replace them\n" % db.name)
    assert dump(db) == before


@pytest.mark.parametrize("form", ["equals", "environment"])
def test_password_beginning_with_a_dash(dash_password_db, form):
    db = dash_password_db
    argv = [sys.executable, LOAD, "--engine", db.engine.lower(), "--port", str(db.port), "--user", db.user,
            "--database", db.name, "--as-of", AS_OF.isoformat()]
    environ = {k: v for k, v in os.environ.items() if k != "DB_PASSWORD"}
    if form == "equals":
        argv.append("--password=" + db.password)
    else:
        environ["DB_PASSWORD"] = db.password
    done = subprocess.run(argv, capture_output=True, text=True, timeout=120, env=environ)
    assert (done.returncode, done.stderr) == (0, "")
    assert scalar(db, "SELECT COUNT(*) FROM customers") == 300


def test_help_names_the_password_forms():
    done = subprocess.run([sys.executable, LOAD, "--help"], capture_output=True, text=True)
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    assert "$DB_PASSWORD" in text and "--password=VALUE" in text


@pytest.mark.parametrize("argv, message", [
    (["--engine", "oracle", "--user", "u", "--database", "d"],
     "argument --engine: invalid choice: 'oracle' (choose from 'mysql', 'postgresql')"),
    (["--engine", "mysql", "--port", "x", "--user", "u", "--database", "d"],
     "argument --port: invalid int value: 'x'"),
    (["--engine", "mysql", "--user", "u"], "the following arguments are required: --database"),
])
def test_bad_arguments_are_usage_errors(argv, message):
    done = subprocess.run([sys.executable, LOAD, *argv], capture_output=True, text=True)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == "load.py: error: " + message


def test_connection_failure_is_one_line(pg_db):
    done = subprocess.run([sys.executable, LOAD, "--engine", "postgresql", "--port", str(pg_db.port),
                           "--user", pg_db.user, "--password", pg_db.password, "--database",
                           "brisova_no_such_db"], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith("load.py: OperationalError: ")
    assert "brisova_no_such_db" in done.stderr and len(done.stderr.splitlines()) == 1
