"""Create the sample shop tables in PostgreSQL or MySQL/MariaDB and fill them.

    DB_PASSWORD=secret .venv/bin/python examples/sample_db/load.py --engine postgresql \\
        --host 127.0.0.1 --port 5432 --user shop --database shop [--drop] [--seed 7] [--as-of 2025-06-30]

The password comes from DB_PASSWORD (kept out of the process list), or from
--password=VALUE (the form with "=" also takes a password that begins with "-").

The rows come from generate.py: the same seed and reference day give the same
data on every engine. Existing tables of the same names are kept (and the load
refused) unless --drop is given, which replaces them.
"""

import argparse
import datetime
import os
import sys
from contextlib import closing

from generate import COLUMNS, DEFAULT_SEED, generate, summary

ENGINES = {"postgresql": ("PostgreSQL", 5432), "mysql": ("MySQL", 3306)}
BATCH = 500

TABLES = {
    "customers": """CREATE TABLE customers (
        customer_id INTEGER PRIMARY KEY,
        first_name VARCHAR(50) NOT NULL,
        last_name VARCHAR(50) NOT NULL,
        email VARCHAR(120) NOT NULL UNIQUE,
        city VARCHAR(60) NOT NULL,
        country VARCHAR(60) NOT NULL,
        signup_date DATE NOT NULL)""",
    "products": """CREATE TABLE products (
        product_id INTEGER PRIMARY KEY,
        name VARCHAR(100) NOT NULL,
        category VARCHAR(50) NOT NULL,
        price NUMERIC(10, 2) NOT NULL)""",
    "orders": """CREATE TABLE orders (
        order_id INTEGER PRIMARY KEY,
        customer_id INTEGER NOT NULL,
        order_date DATE NOT NULL,
        status VARCHAR(20) NOT NULL,
        FOREIGN KEY (customer_id) REFERENCES customers (customer_id))""",
    "order_items": """CREATE TABLE order_items (
        order_item_id INTEGER PRIMARY KEY,
        order_id INTEGER NOT NULL,
        product_id INTEGER NOT NULL,
        quantity INTEGER NOT NULL,
        unit_price NUMERIC(10, 2) NOT NULL,
        FOREIGN KEY (order_id) REFERENCES orders (order_id),
        FOREIGN KEY (product_id) REFERENCES products (product_id))""",
}


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Load the sample shop database.")
    parser.add_argument("--engine", required=True, type=str.lower, choices=sorted(ENGINES))
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, help="a number; default: 5432 for postgresql, 3306 for mysql")
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", default=os.environ.get("DB_PASSWORD", ""),
                        help="default: $DB_PASSWORD (preferred: the command line is visible to other users); "
                             "write --password=VALUE for a password that begins with '-'")
    parser.add_argument("--database", required=True)
    parser.add_argument("--drop", action="store_true", help="drop the sample tables first if they exist")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--as-of", type=datetime.date.fromisoformat, help="last day of orders (default: today)")
    args = parser.parse_args(argv)
    if args.port is None:
        args.port = ENGINES[args.engine][1]
    return args


def connect(args):
    if args.engine == "postgresql":
        import psycopg2
        return psycopg2.connect(host=args.host, port=args.port, user=args.user, password=args.password,
                                dbname=args.database, connect_timeout=10)
    import pymysql
    return pymysql.connect(host=args.host, port=args.port, user=args.user, password=args.password,
                           database=args.database, charset="utf8mb4", connect_timeout=10)


def existing_tables(cur, engine):
    schema = "current_schema()" if engine == "postgresql" else "DATABASE()"
    cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = %s" % schema)
    found = {row[0].lower() for row in cur.fetchall()}
    return [name for name in TABLES if name in found]


def insert(cur, engine, table, rows):
    columns = COLUMNS[table]
    sql = "INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(columns), ", ".join(["%s"] * len(columns)))
    if engine == "postgresql":
        from psycopg2.extras import execute_batch  # one round trip per batch, not per row
        execute_batch(cur, sql, rows, page_size=BATCH)
    else:
        for start in range(0, len(rows), BATCH):
            cur.executemany(sql, rows[start:start + BATCH])  # sent as one multi-row INSERT


def load(args):
    tables = generate(args.seed, args.as_of)
    with closing(connect(args)) as conn:
        with conn.cursor() as cur:
            present = existing_tables(cur, args.engine)
            if present and not args.drop:
                raise SystemExit("load.py: table(s) %s already exist in database %s; use --drop to replace them"
                                 % (", ".join(present), args.database))
            if present:
                cur.execute("DROP TABLE IF EXISTS %s" % ", ".join(reversed(list(TABLES))))
            for table, ddl in TABLES.items():
                cur.execute(ddl)
            for table, rows in tables.items():
                insert(cur, args.engine, table, rows)
        conn.commit()
    return tables


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        tables = load(args)
    except Exception as exc:  # the drivers' errors: connection refused, no privilege, ...
        raise SystemExit("load.py: %s: %s" % (type(exc).__name__, str(exc).strip()))
    name = ENGINES[args.engine][0]
    print("Loaded into %s database %s at %s:%d: %s" % (name, args.database, args.host, args.port, summary(tables)))


if __name__ == "__main__":
    main()
