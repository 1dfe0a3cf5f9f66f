// schema.cpp - listing the tables of the configured database with their columns and types.
#include "catalogue.h"
#include "functions.h"
#include "names.h"
#include "schemas.h"
#include "session.h"
#include "session_options.h"

namespace querydesk {
namespace {

// Lists a database's tables and columns for three engines with one algorithm. Each exported
// definition leads to a body that hands its own Dialect to list_schema, which opens a session
// through run_session and fills a dict from table name to a list of name and type entries. Inside
// the session, chosen schemas take one path, a catalogue reading a second, and one column query
// per table the third. All of them share a single cursor, so a result must be fetched in full
// before the next statement runs on it.
const frame::Name kPgTables{
    "\n                SELECT table_name\n                FROM information_schema.tables\n"
    "                WHERE table_schema = 'public'\n            "};
// Limited to the schema of the table listing, so that a relation of the same name in another
// schema does not add its columns.
const frame::Name kPgColumns{
    "\n                    SELECT column_name, data_type\n                    FROM information_schema.columns\n"
    "                    WHERE table_name = %s AND table_schema = 'public'\n                "};
// Base tables only, so views are left out here, while information_schema.tables and SHOW TABLES
// give the other two engines their views as well.
const frame::Name kMssqlTables{
    "\n                SELECT TABLE_NAME\n                FROM INFORMATION_SCHEMA.TABLES\n"
    "                WHERE TABLE_TYPE = 'BASE TABLE'\n            "};
const frame::Name kMssqlColumns{
    "\n                    SELECT COLUMN_NAME, DATA_TYPE\n                    FROM INFORMATION_SCHEMA.COLUMNS\n"
    "                    WHERE TABLE_NAME = ?\n                "};
const frame::Name kShowTables{"SHOW TABLES"};
// Ends with the opening backtick; the column listing of kMysql appends the escaped name and the
// closing one.
const frame::Name kShowColumns{"SHOW COLUMNS FROM `"};
const frame::Name kBacktick{"`"};
const frame::Name kTwoBackticks{"``"};

// Attribute names and row keys, made once: the loops below run once per table and per column.
const frame::Name kCursor{"cursor"};
const frame::Name kExecute{"execute"};
const frame::Name kFetchall{"fetchall"};
const frame::Name kAppend{"append"};
const frame::Name kValues{"values"};
const frame::Name kReplace{"replace"};
const frame::Name kExtras{"extras"};
const frame::Name kDictCursor{"DictCursor"};
const frame::Name kName{"name"};
const frame::Name kType{"type"};

// How one engine's rows are read and its cursor and column listing are made.
struct Dialect {
  // Must refer to the object in names itself, not to a copy: engine_of tells the engines apart by
  // comparing this address, and an address it does not know counts as SQL Server.
  const frame::Name& connect;
  // Takes the call as well because the PostgreSQL cursor needs the psycopg2 global of the calling
  // module.
  py::object (*cursor)(const frame::Call& call, py::handle connection);
  py::object (*table_name)(py::handle row);
  // Only executes the listing; its rows stay on the cursor until add_columns fetches them, so
  // nothing else may run on the cursor in between.
  void (*list_columns)(py::handle cursor, py::handle table_name);
  const frame::Name& column_name;  // row item (MySQL, PostgreSQL) or attribute (SQL Server)
  const frame::Name& column_type;
  bool attributes;                 // rows are read by attribute rather than by item
  const frame::Name& tables_query;
};

py::object item(py::handle row, const frame::Name& key) { return frame::check(PyObject_GetItem(row.ptr(), key.get())); }
py::object attribute(py::handle row, const frame::Name& name) {
  return frame::check(PyObject_GetAttr(row.ptr(), name.get()));
}

const frame::Name kTableNameItem{"table_name"};
const frame::Name kColumnNameItem{"column_name"};
const frame::Name kDataTypeItem{"data_type"};
// SHOW COLUMNS has fixed headings of its own, so MySQL rows are read under these keys instead of
// the information_schema names.
const frame::Name kField{"Field"};
const frame::Name kTypeItem{"Type"};
const frame::Name kTableName{"TABLE_NAME"};
const frame::Name kColumnName{"COLUMN_NAME"};
const frame::Name kDataType{"DATA_TYPE"};

const Dialect kMysql{
    names::get_mysql_db_connection,
    [](const frame::Call&, py::handle connection) { return frame::call_method(connection, kCursor); },
    [](py::handle row) {
      // The heading of SHOW TABLES contains the database name, so the value is taken by position:
      // a row {"Tables_in_shop": "orders"} gives "orders".
      py::object values = frame::check(PySequence_List(frame::call_method(row, kValues).ptr()));
      return frame::check(PySequence_GetItem(values.ptr(), 0));
    },
    [](py::handle cursor, py::handle table_name) {
      // An identifier cannot be sent as a bound parameter, so the name is written into the text
      // with its backticks doubled: a`b becomes SHOW COLUMNS FROM `a``b`.
      py::object quoted = frame::call_method(frame::text(table_name), kReplace, kBacktick.get(), kTwoBackticks.get());
      py::object head = frame::check(PyNumber_Add(kShowColumns.get(), quoted.ptr()));
      py::object columns_query = frame::check(PyNumber_Add(head.ptr(), kBacktick.get()));
      frame::call_method(cursor, kExecute, columns_query);
    },
    kField, kTypeItem, false, kShowTables};

const Dialect kPostgres{
    names::get_pgdb_connection,
    [](const frame::Call& call, py::handle connection) {
      // DictCursor rows can be read by column name, which item() relies on; the default cursor
      // returns plain tuples.
      py::object dict_cursor = attribute(attribute(call.global(names::psycopg2), kExtras), kDictCursor);
      return connection.attr(kCursor.get())(py::arg("cursor_factory") = dict_cursor);
    },
    [](py::handle row) { return item(row, kTableNameItem); },
    [](py::handle cursor, py::handle table_name) {
      // The name is compared as a value here, so it is bound as a parameter and needs no
      // identifier quoting.
      frame::call_method(cursor, kExecute, kPgColumns.get(), py::make_tuple(table_name));
    },
    kColumnNameItem, kDataTypeItem, false, kPgTables};

// Rows are read by attribute, so the names below must be spelled exactly as in the SELECT lists.
const Dialect kMssql{
    names::get_mssql_db_connection,
    [](const frame::Call&, py::handle connection) { return frame::call_method(connection, kCursor); },
    [](py::handle row) { return attribute(row, kTableName); },
    [](py::handle cursor, py::handle table_name) {
      frame::call_method(cursor, kExecute, kMssqlColumns.get(), py::make_tuple(table_name));
    },
    kColumnName, kDataType, true, kMssqlTables};

// Appends the rows of the column listing just run to the entry of `table_name`.
void add_columns(const Dialect& dialect, py::handle cursor, py::handle schema_info, py::handle table_name) {
  py::object columns = frame::call_method(cursor, kFetchall);
  for (py::handle column : columns) {
    auto read = dialect.attributes ? attribute : item;
    py::dict column_info;
    frame::check(PyDict_SetItem(column_info.ptr(), kName.get(), read(column, dialect.column_name).ptr()));
    frame::check(PyDict_SetItem(column_info.ptr(), kType.get(), read(column, dialect.column_type).ptr()));
    // The entry must already exist: callers store an empty list under the key first, which also
    // keeps a table without column rows in the result.
    py::object entries = frame::check(PyObject_GetItem(schema_info.ptr(), table_name.ptr()));
    frame::call_method(entries, kAppend, column_info);
  }
}

// The tables of a bound Database's chosen schemas, keyed by their qualified names; the running
// tool is told that the keys are written as SQL writes them.
void list_chosen_schemas(const Dialect& dialect, Engine engine, py::handle cursor, py::handle schemas,
                         py::handle schema_info) {
  // Complete before any column query, since those run on the same cursor. The key and the
  // catalogue names differ: a PostgreSQL table Order in schema sales has the key sales."Order",
  // but its columns are looked up with the plain sales and Order.
  std::vector<QualifiedTable> tables = qualified_tables(engine, cursor, schemas);
  note_qualified_names();
  for (const QualifiedTable& table : tables)
    frame::check(PyObject_SetItem(schema_info.ptr(), table.key.ptr(), py::list().ptr()));
  if (catalogue_reading()) {
    read_all_columns(engine, cursor, schema_info);
  } else {
    for (const QualifiedTable& table : tables) {
      list_qualified_columns(engine, cursor, table);
      add_columns(dialect, cursor, schema_info, table.key);
    }
  }
  if (keys_wanted()) list_keys(engine, cursor);
  if (catalogue_reading()) note_comments(engine, cursor);
  if (keys_wanted() || catalogue_reading()) note_reserved_words(engine, cursor);
}

py::object list_schema(frame::Call& call, const Dialect& dialect) {
  py::dict schema_info;
  Session session = run_session(call, dialect.connect, "An error occurred: ", [&](py::handle connection) {
    frame::with(dialect.cursor(call, connection), [&](py::handle cursor) {
      Engine engine = engine_of(dialect.connect);
      // Tests for a null object, not for an empty one: MySQL always gives null and goes on below,
      // while an empty tuple would still enter this branch and list no tables.
      if (py::object schemas = chosen_schemas(engine)) {
        list_chosen_schemas(dialect, engine, cursor, schemas, schema_info);
        // Leaves only this lambda; run_session still closes the connection afterwards.
        return;
      }
      frame::call_method(cursor, kExecute, dialect.tables_query.get());
      // Fetched whole, because the column queries below replace the result held by this cursor.
      py::object tables = frame::call_method(cursor, kFetchall);
      if (catalogue_reading()) {
        for (py::handle table : tables)
          frame::check(PyObject_SetItem(schema_info.ptr(), dialect.table_name(table).ptr(), py::list().ptr()));
        // For a tool, NOT NULL columns (and MariaDB/MySQL comments) come with the columns.
        ColumnNotes notes;
        const bool noted = tool_running() && engine != Engine::mssql;
        // Has to come before list_keys and note_comments, which are handed the same notes.
        read_all_columns(engine, cursor, schema_info, noted ? &notes : nullptr);
        if (keys_wanted()) list_keys(engine, cursor, noted ? py::handle(notes.not_null) : py::handle());
        note_comments(engine, cursor, noted ? &notes : nullptr);
        note_reserved_words(engine, cursor);
        return;
      }
      // One column query per table, so 40 tables take 41 statements.
      for (py::handle table : tables) {
        py::object table_name = dialect.table_name(table);
        frame::check(PyObject_SetItem(schema_info.ptr(), table_name.ptr(), py::list().ptr()));
        dialect.list_columns(cursor, table_name);
        add_columns(dialect, cursor, schema_info, table_name);
      }
      if (keys_wanted()) {
        list_keys(engine, cursor);
        note_reserved_words(engine, cursor);
      }
    });
  });
  // The connection is null when connecting raised and None when the connect function returned
  // None; only the latter returns None. After a printed error the mapping is returned as far as it
  // got: if the column query of table 3 of 5 fails, tables 1 and 2 are filled, 3 has an empty
  // list, and 4 and 5 are absent.
  if (session.connection && session.connection.is_none()) return py::none();
  return std::move(schema_info);
}

py::object get_mysql_database_schema_body(frame::Call& call) { return list_schema(call, kMysql); }
py::object get_pgdb_schema_body(frame::Call& call) { return list_schema(call, kPostgres); }
py::object get_mssql_db_schema_body(frame::Call& call) { return list_schema(call, kMssql); }

}  // namespace

// The definitions stand outside the unnamed namespace and their bodies inside it, so other sources
// reach a body only through its definition.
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
