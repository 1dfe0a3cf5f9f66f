"""The work of querydesk's query and schema functions written straight on the drivers: the
floor that our functions are measured against. Same statements, same cursors, same rows.
"""

import psycopg2
import psycopg2.extras
import pymysql
import pymysql.cursors

# The catalogue statements querydesk sends (src/brisova_ai_sdk/querydesk/schema.cpp).
PG_TABLES = (
    "\n                SELECT table_name\n                FROM information_schema.tables\n"
    "                WHERE table_schema = 'public'\n            "
)
PG_COLUMNS = (
    "\n                    SELECT column_name, data_type\n                    FROM information_schema.columns\n"
    "                    WHERE table_name = %s AND table_schema = 'public'\n                "
)


def pg_connect(db):
    return psycopg2.connect(user=db.user, password=db.password, host=db.host, port=db.port, database=db.name)


def mysql_connect(db):
    return pymysql.connect(host=db.host, user=db.user, password=db.password, database=db.name, port=db.port,
                           cursorclass=pymysql.cursors.DictCursor)


def pg_query(db, sql):
    connection = pg_connect(db)
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql)
            return cursor.fetchall()
    finally:
        connection.close()


def mysql_query(db, sql):
    connection = mysql_connect(db)
    try:
        with connection.cursor() as cursor:
            cursor.execute(sql)
            rows = cursor.fetchall()
            connection.commit()
            return rows
    finally:
        connection.close()


def pg_schema(db):
    schema = {}
    connection = pg_connect(db)
    try:
        with connection.cursor(cursor_factory=psycopg2.extras.DictCursor) as cursor:
            cursor.execute(PG_TABLES)
            for table in cursor.fetchall():
                name = table["table_name"]
                columns = schema[name] = []
                cursor.execute(PG_COLUMNS, (name,))
                for column in cursor.fetchall():
                    columns.append({"name": column["column_name"], "type": column["data_type"]})
    finally:
        connection.close()
    return schema


def mysql_schema(db):
    schema = {}
    connection = mysql_connect(db)
    try:
        with connection.cursor() as cursor:
            cursor.execute("SHOW TABLES")
            for table in cursor.fetchall():
                name = list(table.values())[0]
                columns = schema[name] = []
                cursor.execute("SHOW COLUMNS FROM `" + str(name).replace("`", "``") + "`")
                for column in cursor.fetchall():
                    columns.append({"name": column["Field"], "type": column["Type"]})
    finally:
        connection.close()
    return schema


def langchain_table_info(db):
    """LangChain community's schema description: reflect the database, describe every table."""
    from langchain_community.utilities import SQLDatabase

    database = SQLDatabase.from_uri(db.sqlalchemy_url())
    try:
        return database.get_table_info()
    finally:
        database._engine.dispose()


# The same statements with the session work of the recommended settings (read-only sessions,
# connect, statement and lock bounds, the server's EXPLAIN of the text first), on the driver.
GUARDS = {"connect_timeout": 5, "statement_timeout": 30, "lock_timeout": 3}


def pg_query_guarded(db, sql):
    options = ("-c default_transaction_read_only=on -c lock_timeout=%d -c statement_timeout=%d"
               % (GUARDS["lock_timeout"] * 1000, GUARDS["statement_timeout"] * 1000))
    connection = psycopg2.connect(user=db.user, password=db.password, host=db.host, port=db.port, database=db.name,
                                  connect_timeout=GUARDS["connect_timeout"], options=options)
    try:
        with connection.cursor() as cursor:
            cursor.execute("EXPLAIN (COSTS OFF) " + sql)
            cursor.fetchall()
            cursor.execute(sql)
            rows = cursor.fetchall()
            connection.rollback()
            return rows
    finally:
        connection.close()


def mysql_query_guarded(db, sql):
    connection = pymysql.connect(host=db.host, user=db.user, password=db.password, database=db.name, port=db.port,
                                 cursorclass=pymysql.cursors.DictCursor, connect_timeout=GUARDS["connect_timeout"],
                                 read_timeout=GUARDS["connect_timeout"])
    connection._read_timeout = GUARDS["statement_timeout"] + 5
    try:
        with connection.cursor() as cursor:
            cursor.execute("SET SESSION tx_read_only = 1, lock_wait_timeout = %d, innodb_lock_wait_timeout = %d, "
                           "max_statement_time = %d" % (GUARDS["lock_timeout"], GUARDS["lock_timeout"],
                                                        GUARDS["statement_timeout"]))
            cursor.execute("START TRANSACTION READ ONLY")
        with connection.cursor() as cursor:
            cursor.execute("EXPLAIN EXTENDED " + sql)
            cursor.fetchall()
            cursor.execute(sql)
            rows = cursor.fetchall()
            connection.rollback()
            return rows
    finally:
        connection.close()
