# Type stubs of the native module brisova_ai_sdk.querydesk: database settings, connections,
# queries and schema listings for MySQL, PostgreSQL and SQL Server.
from collections.abc import Sequence
from typing import Any, TypeAlias

# A connection of the engine's driver (pymysql, psycopg2 or pyodbc).
Connection: TypeAlias = Any
# Table name -> its columns, each {"name": ..., "type": ...}.
Schema: TypeAlias = dict[str, list[dict[str, str]]]

OperationalError: type[Exception]  # psycopg2.OperationalError

db_name: str | None
db_user: str | None
db_password: str | None
db_host: str | None
db_port: int

def set_database_config(name: str, user: str, password: str, host: str, port: int) -> None: ...
def check_db_config_variables() -> list[str]: ...
def get_db_connection(
    engine: str, db_user: str, db_password: str, db_host: str, db_port: int, db_name: str
) -> str: ...
def get_mysql_db_connection(
    db_user: str | None, db_password: str | None, db_host: str | None, db_port: int, db_name: str | None
) -> Connection | None: ...
def get_pgdb_connection(
    db_user: str | None, db_password: str | None, db_host: str | None, db_port: int, db_name: str | None
) -> Connection | None: ...
def get_mssql_db_connection(
    db_user: str | None, db_password: str | None, db_host: str | None, db_port: int, db_name: str | None
) -> Connection | None: ...
def execute_mysql_query(sql_query: str) -> Sequence[Any] | None: ...
def execute_pgdb_query(sql_query: str) -> Sequence[Any] | None: ...
def execute_mssql_query(sql_query: str) -> Sequence[Any] | None: ...
def get_mysql_database_schema() -> Schema | None: ...
def get_pgdb_schema() -> Schema | None: ...
def get_mssql_db_schema() -> Schema | None: ...

class Database:
    """One database: engine and login settings, an immutable value whose repr leaves the password out."""

    engine: str  # "MySQL", "PostgreSQL" or "MsSQL"
    name: str
    user: str
    password: str
    host: str
    port: int
    def __init__(self, engine: str, name: str, user: str, password: str, host: str, port: int) -> None: ...
