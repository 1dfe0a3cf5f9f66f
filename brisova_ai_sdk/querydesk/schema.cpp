// schema.cpp - listing the tables of the configured database with their columns and types.
#include "functions.h"
#include "names.h"
#include "session.h"

namespace querydesk {
namespace {

// Reads the tables and columns of a MySQL, PostgreSQL or SQL Server database with one shared
// routine and one Dialect constant per engine. list_schema opens a session through run_session,
// runs the dialect's table query, then runs a column listing for each table on the same cursor.
// The result is a dict from table name to a list of {name, type} dicts. The function bodies at the
// end differ only in the dialect they pass.
const char* const kPgTables =
    "\n                SELECT table_name\n                FROM information_schema.tables\n"
    "                WHERE table_schema = 'public'\n            ";
// Limited to the schema of the table listing, so that a relation of the same name in another
// schema does not add its columns.
const char* const kPgColumns =
    "\n                    SELECT column_name, data_type\n                    FROM information_schema.columns\n"
    "                    WHERE table_name = %s AND table_schema = 'public'\n                ";
// The BASE TABLE condition leaves views out of the listing.
const char* const kMssqlTables =
    "\n                SELECT TABLE_NAME\n                FROM INFORMATION_SCHEMA.TABLES\n"
    "                WHERE TABLE_TYPE = 'BASE TABLE'\n            ";
// The placeholder is ? here and %s in the PostgreSQL query, since each has to match the parameter
// style of its driver. The table name is bound as a value, so it needs no quoting.
const char* const kMssqlColumns =
    "\n                    SELECT COLUMN_NAME, DATA_TYPE\n                    FROM INFORMATION_SCHEMA.COLUMNS\n"
    "                    WHERE TABLE_NAME = ?\n                ";

// How one engine's rows are read and its cursor and column listing are made.
struct Dialect {
  // This is a reference, so the Name has to outlive the Dialect.
  const frame::Name& connect;
  // These are plain function pointers, so the lambdas below cannot capture anything. That is why
  // `call` is passed in, though only the PostgreSQL cursor uses it.
  py::object (*cursor)(const frame::Call& call, py::handle connection);
  py::object (*table_name)(py::handle row);
  void (*list_columns)(py::handle cursor, py::handle table_name);
  py::object (*column_name)(py::handle row);
  py::object (*column_type)(py::handle row);
  const char* tables_query;
};

py::object item(py::handle row, const char* key) { return row[py::str(key)]; }

// SHOW TABLES names its column after the database, so the table name is taken as the first value
// of the row instead of by a fixed key. The rows must be dicts for values() and the Field and Type
// lookups to work.
const Dialect kMysql{
    names::get_mysql_db_connection,
    [](const frame::Call&, py::handle connection) { return connection.attr("cursor")(); },
    [](py::handle row) { return py::list(row.attr("values")())[0].cast<py::object>(); },
    [](py::handle cursor, py::handle table_name) {
      // An identifier cannot be bound as a query parameter, so the name is put between backticks
      // and each backtick inside it is doubled: a`b becomes `a``b`.
      py::object quoted = frame::text(table_name).attr("replace")("`", "``");
      py::object columns_query = py::str("SHOW COLUMNS FROM `") + quoted + py::str("`");
      cursor.attr("execute")(columns_query);
    },
    [](py::handle row) { return item(row, "Field"); },
    [](py::handle row) { return item(row, "Type"); },
    "SHOW TABLES"};

const Dialect kPostgres{
    names::get_pgdb_connection,
    [](const frame::Call& call, py::handle connection) {
      // extras is a submodule of psycopg2, so this attribute is there only once something has
      // imported it.
      py::object dict_cursor = call.global(names::psycopg2).attr("extras").attr("DictCursor");
      // DictCursor rows can be read by column name, which the row readers below need; the driver's
      // default rows are plain tuples.
      return connection.attr("cursor")(py::arg("cursor_factory") = dict_cursor);
    },
    [](py::handle row) { return item(row, "table_name"); },
    [](py::handle cursor, py::handle table_name) { cursor.attr("execute")(kPgColumns, py::make_tuple(table_name)); },
    [](py::handle row) { return item(row, "column_name"); },
    [](py::handle row) { return item(row, "data_type"); },
    kPgTables};

// Rows are read by attribute, and attribute names are case-sensitive, so the upper-case column
// names in the two SQL Server queries and in these readers have to change together.
const Dialect kMssql{
    names::get_mssql_db_connection,
    [](const frame::Call&, py::handle connection) { return connection.attr("cursor")(); },
    [](py::handle row) { return py::getattr(row, "TABLE_NAME"); },
    [](py::handle cursor, py::handle table_name) { cursor.attr("execute")(kMssqlColumns, py::make_tuple(table_name)); },
    [](py::handle row) { return py::getattr(row, "COLUMN_NAME"); },
    [](py::handle row) { return py::getattr(row, "DATA_TYPE"); },
    kMssqlTables};

py::object list_schema(frame::Call& call, const Dialect& dialect) {
  // Declared outside the callbacks, which capture it by reference, so what they gather is still
  // there once the session has ended.
  py::dict schema_info;
  Session session = run_session(call, dialect.connect, "An error occurred: ", [&](py::handle connection) {
    frame::with(dialect.cursor(call, connection), [&](py::handle cursor) {
      cursor.attr("execute")(dialect.tables_query);
      // All table rows are read before the loop, because list_columns executes on the same cursor
      // and that discards the result of the table query.
      py::object tables = cursor.attr("fetchall")();
      for (py::handle table : tables) {
        py::object table_name = dialect.table_name(table);
        // The entry is made before the columns are read, so a table whose listing comes back empty
        // still appears, with an empty list.
        schema_info[table_name] = py::list();
        dialect.list_columns(cursor, table_name);
        py::object columns = cursor.attr("fetchall")();
        for (py::handle column : columns) {
          // A new dict for each column is needed: append stores a reference, so one shared dict
          // would leave every entry showing the last column.
          py::dict column_info;
          column_info["name"] = dialect.column_name(column);
          column_info["type"] = dialect.column_type(column);
          schema_info[table_name].attr("append")(column_info);
        }
      }
    });
  });
  // A connection of None gives None and not an empty dict, so the caller can tell a missing
  // connection from a database without tables.
  if (session.connection && session.connection.is_none()) return py::none();
  return std::move(schema_info);
}

py::object get_mysql_database_schema_body(frame::Call& call) { return list_schema(call, kMysql); }
py::object get_pgdb_schema_body(frame::Call& call) { return list_schema(call, kPostgres); }
py::object get_mssql_db_schema_body(frame::Call& call) { return list_schema(call, kMssql); }

}  // namespace

const frame::FunctionDef get_mysql_database_schema{
    "get_mysql_database_schema", nullptr,
    "\n    Retrieves the schema (tables and columns with types) of the specified database using a connection "
    "established by get_db_connection.\n    ",
    {}, 0, nullptr, get_mysql_database_schema_body};

const frame::FunctionDef get_pgdb_schema{
    "get_pgdb_schema", nullptr,
    "\n    Retrieves the schema (tables and columns with types) of the specified PostgreSQL database using a "
    "connection\n    established by get_db_connection.\n    ",
    {}, 0, nullptr, get_pgdb_schema_body};

const frame::FunctionDef get_mssql_db_schema{
    "get_mssql_db_schema", nullptr,
    "\n    Retrieves the schema (tables and columns with types) of the specified MS SQL Server database using a "
    "connection\n    established by get_db_connection.\n    ",
    {}, 0, nullptr, get_mssql_db_schema_body};

}  // namespace querydesk
