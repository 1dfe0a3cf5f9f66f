// catalogue.cpp - all columns of the listed tables in one statement, and the comments of tables
// and columns in another, on each of the three engines; and the server's own reserved words.
#include "catalogue.h"

#include "schemas.h"

namespace querydesk {
namespace {

// Rows (table, column, type), the columns of each table in their catalogue order; for a tool
// MariaDB/MySQL read IS_NULLABLE and the comment too, PostgreSQL always reads is_nullable.
const char* const kMysqlColumns =
    "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION";
const char* const kMysqlColumnsNoted =
    "SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_COMMENT FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION";
// The rows of information_schema.columns for schema public (the same relations, privileges,
// data_type and is_nullable), read from pg_catalog without the view's other columns.
const char* const kPgColumns =
    "SELECT c.relname, a.attname, CASE WHEN t.typtype = 'd' THEN "
    "CASE WHEN bt.typelem <> 0 AND bt.typlen = -1 THEN 'ARRAY' "
    "WHEN nbt.nspname = 'pg_catalog' THEN pg_catalog.format_type(t.typbasetype, NULL) ELSE 'USER-DEFINED' END "
    "ELSE CASE WHEN t.typelem <> 0 AND t.typlen = -1 THEN 'ARRAY' "
    "WHEN nt.nspname = 'pg_catalog' THEN pg_catalog.format_type(a.atttypid, NULL) ELSE 'USER-DEFINED' END END, "
    "CASE WHEN a.attnotnull OR (t.typtype = 'd' AND t.typnotnull) THEN 'NO' ELSE 'YES' END "
    "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
    "JOIN pg_catalog.pg_namespace nc ON nc.oid = c.relnamespace "
    "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid JOIN pg_catalog.pg_namespace nt ON nt.oid = t.typnamespace "
    "LEFT JOIN (pg_catalog.pg_type bt JOIN pg_catalog.pg_namespace nbt ON nbt.oid = bt.typnamespace) "
    "ON t.typtype = 'd' AND t.typbasetype = bt.oid "
    "WHERE nc.nspname = 'public' AND a.attnum > 0 AND NOT a.attisdropped AND c.relkind IN ('r', 'v', 'f', 'p') "
    "AND (pg_catalog.pg_has_role(c.relowner, 'USAGE') "
    "OR pg_catalog.has_column_privilege(c.oid, a.attnum, 'SELECT, INSERT, UPDATE, REFERENCES')) "
    "ORDER BY c.relname, a.attnum";
// Tables of the same name in several schemas share one entry, as in the per-table listing.
const char* const kMssqlColumns =
    "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS "
    "ORDER BY TABLE_NAME, TABLE_SCHEMA, ORDINAL_POSITION";
// The same of chosen schemas, the table by its qualified name (PostgreSQL) or by its schema and
// name (SQL Server, which the caller joins).
const char* const kPgQualifiedColumns =
    "SELECT quote_ident(table_schema::text) || '.' || quote_ident(table_name::text), column_name, data_type "
    "FROM information_schema.columns WHERE table_schema = ANY(%s) ORDER BY table_schema, table_name, ordinal_position";
const char* const kMssqlQualifiedColumns =
    "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS "
    "WHERE TABLE_SCHEMA IN (%s) ORDER BY TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION";

// Rows (table, column or NULL for the table's own comment, comment).
const char* const kMysqlTableComments =
    "SELECT TABLE_NAME, NULL, TABLE_COMMENT FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE' AND TABLE_COMMENT <> ''";
const char* const kMysqlComments =
    "SELECT TABLE_NAME, NULL, TABLE_COMMENT FROM information_schema.TABLES "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE TABLE' AND TABLE_COMMENT <> '' "
    "UNION ALL SELECT TABLE_NAME, COLUMN_NAME, COLUMN_COMMENT FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() AND COLUMN_COMMENT <> ''";
const char* const kPgComments =
    "SELECT c.relname, a.attname, d.description FROM pg_catalog.pg_description d "
    "JOIN pg_catalog.pg_class c ON c.oid = d.objoid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = d.objoid AND a.attnum = d.objsubid AND d.objsubid > 0 "
    "WHERE d.classoid = 'pg_catalog.pg_class'::regclass AND n.nspname = 'public'";
const char* const kPgQualifiedComments =
    "SELECT quote_ident(n.nspname) || '.' || quote_ident(c.relname), a.attname, d.description "
    "FROM pg_catalog.pg_description d JOIN pg_catalog.pg_class c ON c.oid = d.objoid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = d.objoid AND a.attnum = d.objsubid AND d.objsubid > 0 "
    "WHERE d.classoid = 'pg_catalog.pg_class'::regclass AND n.nspname = ANY(%s)";
const char* const kMssqlComments =
    "SELECT t.name, c.name, CAST(p.value AS nvarchar(4000)) FROM sys.extended_properties p "
    "JOIN sys.tables t ON t.object_id = p.major_id "
    "LEFT JOIN sys.columns c ON c.object_id = p.major_id AND c.column_id = p.minor_id "
    "WHERE p.class = 1 AND p.name = 'MS_Description'";

const char* pick(Engine engine, const char* mysql, const char* postgres, const char* mssql) {
  switch (engine) {
    case Engine::mysql: return mysql;
    case Engine::postgres: return postgres;
    case Engine::mssql: return mssql;
  }
  return postgres;
}

// A row's values by position, whatever the cursor: dict rows (MySQL) give their values.
py::list values_of(py::handle row) {
  if (PyDict_Check(row.ptr())) return py::list(row.attr("values")());
  return py::list(py::reinterpret_borrow<py::object>(row));
}

// The notes of the running agent tool, or None when none is running.
py::object tool_notes() { return py::getattr(frame::sdk_settings().attr("_tool_call"), "outcome", py::none()); }

py::list rows_of(py::handle cursor, const char* query) {
  cursor.attr("execute")(query);
  return py::list(cursor.attr("fetchall")());
}

// Rows of the column listing of the tables of chosen schemas, each row's first value the
// table's key.
py::list chosen_column_rows(Engine engine, py::handle cursor, const py::object& schemas) {
  if (engine == Engine::postgres) {
    cursor.attr("execute")(kPgQualifiedColumns, py::make_tuple(schema_parameters(schemas)));
    return py::list(cursor.attr("fetchall")());
  }
  py::str query = py::str(kMssqlQualifiedColumns).attr("replace")("%s", mssql_placeholders(schemas));
  cursor.attr("execute")(query, *py::tuple(schemas));
  py::list rows;
  for (py::handle row : py::list(cursor.attr("fetchall")())) {
    py::list v = values_of(row);
    rows.append(py::make_tuple(mssql_qualified(v[0], v[1]), v[2], v[3]));
  }
  return rows;
}

}  // namespace

bool catalogue_reading() { return frame::sdk_setting_on("schema_catalogue"); }

bool tool_running() { return !tool_notes().is_none(); }

void read_all_columns(Engine engine, py::handle cursor, py::handle schema_info, ColumnNotes* notes) {
  py::str name_key("name"), type_key("type"), no("NO");
  py::object schemas = chosen_schemas(engine);
  const bool noted = notes && engine != Engine::mssql && !schemas;
  const char* query = pick(engine, noted ? kMysqlColumnsNoted : kMysqlColumns, kPgColumns, kMssqlColumns);
  for (py::handle row : schemas ? chosen_column_rows(engine, cursor, schemas) : rows_of(cursor, query)) {
    py::list v = values_of(row);
    if (noted) {
      if (frame::text(v[3]).equal(no)) notes->not_null.append(py::make_tuple(v[0], v[1]));
      // A comment of blanks only is none, as the server's `<> ''` reads it.
      if (engine == Engine::mysql && !v[4].is_none() && py::len(frame::text(v[4]).attr("rstrip")(" ")) > 0)
        notes->comments.append(py::make_tuple(v[0], v[1], v[4]));
    }
    PyObject* columns = PyDict_GetItemWithError(schema_info.ptr(), v[0].ptr());  // borrowed
    if (!columns) {
      if (PyErr_Occurred()) throw frame::error{};
      continue;
    }
    py::dict column_info;
    column_info[name_key] = v[1];
    column_info[type_key] = v[2];
    if (PyList_Append(columns, column_info.ptr()) < 0) throw frame::error{};
  }
}

void note_comments(Engine engine, py::handle cursor, const ColumnNotes* columns) {
  py::object notes = tool_notes();
  if (notes.is_none()) return;
  const bool read = columns && engine == Engine::mysql;
  frame::try_except(
      frame::Exception(),
      [&] {
        py::dict comments;
        py::object schemas = chosen_schemas(engine);
        // SQL Server's comments are listed by bare table name only.
        if (schemas && engine == Engine::mssql) return;
        py::list rows;
        if (schemas) {
          cursor.attr("execute")(kPgQualifiedComments, py::make_tuple(schema_parameters(schemas)));
          rows = py::list(cursor.attr("fetchall")());
        } else {
          rows = rows_of(cursor, pick(engine, read ? kMysqlTableComments : kMysqlComments, kPgComments,
                                      kMssqlComments));
          if (read)
            for (py::handle row : columns->comments) rows.append(row);
        }
        for (py::handle row : rows) {
          py::list v = values_of(row);
          if (v[2].is_none()) continue;
          py::str table = frame::text(v[0]);
          if (!comments.contains(table)) {
            py::dict entry;
            entry["columns"] = py::dict();
            comments[table] = entry;
          }
          py::dict entry = comments[table];
          if (v[1].is_none())
            entry["comment"] = frame::text(v[2]);
          else
            entry["columns"][frame::text(v[1])] = frame::text(v[2]);
        }
        notes["comments"] = comments;
      },
      [](py::handle) {});
}

void note_reserved_words(Engine engine, py::handle cursor) {
  py::object notes = tool_notes();
  if (notes.is_none() || engine == Engine::mssql) return;
  frame::try_except(
      frame::Exception(),
      [&] {
        const char* query = "SELECT upper(word) FROM pg_catalog.pg_get_keywords() WHERE catcode <> 'U'";
        if (engine == Engine::mysql) {
          // MariaDB's KEYWORDS view (where it has one) lists every keyword without saying
          // which are reserved: its words are the built-in list's.
          py::str server = frame::text(cursor.attr("connection").attr("get_server_info")());
          if (server.attr("__contains__")("MariaDB").cast<bool>()) return;
          query = "SELECT UPPER(WORD) FROM information_schema.KEYWORDS WHERE RESERVED = 1";
        }
        py::set words;
        for (py::handle row : rows_of(cursor, query)) words.add(frame::text(values_of(row)[0]));
        if (words.size() > 0) notes["reserved_words"] = py::frozenset(words);
      },
      [](py::handle) {});
}

}  // namespace querydesk
