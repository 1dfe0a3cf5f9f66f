"""The settings and connection-test functions of querydesk written as plain Python: what a
pure-Python package would be. Same module variables, same global reads at call time, same
texts and results, so the call benchmarks compare only how the calls are made.
"""

import pymysql
import pymysql.cursors

db_name = None
db_user = None
db_password = None
db_host = None
db_port = 3306


def set_database_config(name, user, password, host, port):
    global db_name, db_user, db_password, db_host, db_port
    if None in (name, user, password, host) or not isinstance(port, int):
        raise ValueError("All parameters must be provided and 'port' must be an integer.")
    db_name = name
    db_user = user
    db_password = password
    db_host = host
    db_port = port


def check_db_config_variables():
    variables = {
        "db_name": db_name,
        "db_user": db_user,
        "db_password": db_password,
        "db_host": db_host,
        "db_port": db_port,
    }
    invalid_vars = [var for var, value in variables.items() if value is None or value == ""]
    if invalid_vars:
        print("The following configuration variables are invalid:", ", ".join(invalid_vars))
    else:
        print("All configuration variables are set correctly.")
    return invalid_vars


def _odbc_connection_string(db_user, db_password, db_host, db_port, db_name):
    return f"DRIVER={{SQL Server}};SERVER={db_host},{db_port};DATABASE={db_name};UID={db_user};PWD={db_password}"


def get_db_connection(engine, db_user, db_password, db_host, db_port, db_name):
    try:
        if engine == "MySQL":
            import pymysql
            connection = pymysql.connect(host=db_host, user=db_user, password=db_password, database=db_name,
                                         port=db_port)
        elif engine == "PostgreSQL":
            import psycopg2
            connection = psycopg2.connect(user=db_user, password=db_password, host=db_host, port=db_port,
                                          database=db_name)
        elif engine == "MsSQL":
            import pyodbc
            connection = pyodbc.connect(_odbc_connection_string(db_user, db_password, db_host, db_port, db_name))
        else:
            return "Unsupported SQL engine specified."
        connection.close()
        return "Success! Connection Established! ."
    except Exception as e:
        return f"Failed to connect to {engine} database: {e}"
