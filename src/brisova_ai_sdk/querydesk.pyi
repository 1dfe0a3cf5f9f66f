# Type stubs of the native module brisova_ai_sdk.querydesk: database settings, connections,
# queries and schema listings for MySQL, PostgreSQL and SQL Server.
from collections.abc import Sequence
from typing import Any, TypeAlias

# Names of the stub alone (the module holds no such names at run time, hence the underscore).
# A connection of the engine's driver (pymysql, psycopg2 or pyodbc).
_Connection: TypeAlias = Any
# Table name -> its columns, each {"name": ..., "type": ...}.
_Schema: TypeAlias = dict[str, list[dict[str, str]]]

OperationalError: type[Exception]  # psycopg2.OperationalError

db_name: str | None
db_user: str | None
db_password: str | None
db_host: str | None
db_port: int

def set_database_config(name: str, user: str, password: str, host: str, port: int) -> None:
    """Updates the global database configuration variables.

    :param name: The name of the database.
    :param user: The user name for the database connection.
    :param password: The password for the database connection.
    :param host: The host of the database server.
    :param port: The port number for the database connection.
    :raises ValueError: If any argument is None or the port is not an integer.
    """

def check_db_config_variables() -> list[str]:
    """Checks the global database configuration variables for missing or empty values.

    :return: A list of the names of the variables that are missing or empty.
    """

def get_db_connection(
    engine: str, db_user: str, db_password: str, db_host: str, db_port: int, db_name: str
) -> str:
    """Attempts to establish a database connection based on the specified SQL engine and returns
    a message indicating the connection status or the encountered error.

    :param engine: The SQL engine (MySQL, PostgreSQL, or MsSQL).
    :param db_user: The database username.
    :param db_password: The database password.
    :param db_host: The database host.
    :param db_port: The database port.
    :param db_name: The database name.
    :return: A string message indicating the connection status or error encountered.
    """

def get_mysql_db_connection(
    db_user: str | None, db_password: str | None, db_host: str | None, db_port: int, db_name: str | None
) -> _Connection | None:
    """Establishes and returns a connection to the MySQL database.

    :return: A pymysql connection object.
    """

def get_pgdb_connection(
    db_user: str | None, db_password: str | None, db_host: str | None, db_port: int, db_name: str | None
) -> _Connection | None:
    """Opens a PostgreSQL connection with psycopg2 and returns it (the caller closes it).

    An OperationalError is printed and gives None; other errors reach the caller.
    """

def get_mssql_db_connection(
    db_user: str | None, db_password: str | None, db_host: str | None, db_port: int, db_name: str | None
) -> _Connection | None:
    """Opens a SQL Server connection with pyodbc (ODBC driver "SQL Server") and returns it
    (the caller closes it).

    Any error is printed and gives None.
    """

def execute_mysql_query(sql_query: str) -> Sequence[Any] | None:
    """Executes the given SQL query using the database connection established by get_db_connection.

    :param sql_query: SQL query to be executed
    :return: Query results or None if an error occurs
    """

def execute_pgdb_query(sql_query: str) -> Sequence[Any] | None:
    """Executes the given SQL query using the database connection established by get_db_connection.

    :param sql_query: SQL query to be executed
    :return: Query results or None if an error occurs
    """

def execute_mssql_query(sql_query: str) -> Sequence[Any] | None:
    """Executes the given SQL query using the database connection established by get_db_connection.

    :param sql_query: SQL query to be executed
    :return: Query results or None if an error occurs
    """

def get_mysql_database_schema() -> _Schema | None:
    """Retrieves the schema (tables and columns with types) of the specified database using a connection established by get_db_connection."""

def get_pgdb_schema() -> _Schema | None:
    """Retrieves the schema (tables and columns with types) of the specified PostgreSQL database using a connection
    established by get_db_connection.
    """

def get_mssql_db_schema() -> _Schema | None:
    """Retrieves the schema (tables and columns with types) of the specified MS SQL Server database using a connection
    established by get_db_connection.
    """

class Database:
    """One database: engine and login settings, an immutable value whose repr leaves the password out."""

    engine: str  # "MySQL", "PostgreSQL" or "MsSQL"
    name: str
    user: str
    password: str
    host: str
    port: int
    schemas: tuple[str, ...] | None
    def __init__(self, engine: str, name: str, user: str, password: str, host: str, port: int,
                 schemas: Sequence[str] | None = None) -> None:
        """Checks and keeps the settings (the engine by its name in any case, kept in the
        spelling above; the port as a number). ``schemas`` (PostgreSQL, SQL Server; a tuple or
        list, kept as a tuple of distinct names): the schemas the agent's schema tools list, each
        table under its schema-qualified name as SQL writes it, and that PostgreSQL sessions
        search (``search_path``). None: ``public`` (PostgreSQL), every schema by bare name (SQL Server)."""
    @classmethod
    def from_url(cls, url: str, schemas: Sequence[str] | None = None) -> "Database":
        """The Database of a connection URL as SQLAlchemy writes them
        (``postgresql://user:password@host:5432/name``, ``mysql+pymysql://...``,
        ``mssql+pyodbc://...``): user and password percent-decoded, the port by default the
        engine's usual one. ValueError, naming no part of the URL, when it cannot be read.
        ``schemas`` as in the constructor."""
