// schemas.cpp - listing the chosen schemas of a bound Database: each table's key is its schema
// and its name as SQL writes them, so that the model can use it as it reads it.
#include "schemas.h"

#include "database.h"
#include "reserved_words.h"

namespace querydesk {
namespace {

// The server's own quoting: quote_ident quotes names that need it, keywords included.
const char* const kPgTables =
    "SELECT quote_ident(table_schema::text) || '.' || quote_ident(table_name::text), table_schema, table_name "
    "FROM information_schema.tables WHERE table_schema = %s";
const char* const kPgColumns =
    "SELECT column_name, data_type FROM information_schema.columns "
    "WHERE table_schema = %s AND table_name = %s ORDER BY ordinal_position";
const char* const kMssqlTables =
    "SELECT TABLE_SCHEMA, TABLE_NAME FROM INFORMATION_SCHEMA.TABLES "
    "WHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_SCHEMA = ?";
const char* const kMssqlColumns =
    "SELECT COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS "
    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";

// A regular identifier of SQL Server (letters, digits and '_', not starting with a digit) that
// is not a reserved word is written bare; anything else in brackets, ']' doubled.
py::str mssql_written(py::handle name) {
  py::str text = frame::text(name);
  std::string s = text.cast<std::string>(), upper;
  bool bare = !s.empty();
  for (size_t i = 0; i < s.size() && bare; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bare = letter || (c >= '0' && c <= '9' && i > 0);
    upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  if (bare && !frame::reserved_by_default("MsSQL", upper)) return text;
  return frame::concat({py::str("["), text.attr("replace")("]", "]]"), py::str("]")});
}

py::object at(py::handle row, Py_ssize_t i) { return frame::check(PySequence_GetItem(row.ptr(), i)); }

}  // namespace

py::object chosen_schemas(Engine engine) {
  if (engine == Engine::mysql) return py::object();
  return bound_schemas();
}

std::vector<QualifiedTable> qualified_tables(Engine engine, py::handle cursor, py::handle schemas) {
  std::vector<QualifiedTable> tables;
  for (py::handle schema : schemas) {
    cursor.attr("execute")(engine == Engine::postgres ? kPgTables : kMssqlTables, py::make_tuple(schema));
    for (py::handle row : py::list(cursor.attr("fetchall")())) {
      if (engine == Engine::postgres)
        tables.push_back({at(row, 0), at(row, 1), at(row, 2)});
      else
        tables.push_back({mssql_qualified(at(row, 0), at(row, 1)), at(row, 0), at(row, 1)});
    }
  }
  return tables;
}

void list_qualified_columns(Engine engine, py::handle cursor, const QualifiedTable& table) {
  cursor.attr("execute")(engine == Engine::postgres ? kPgColumns : kMssqlColumns,
                         py::make_tuple(table.schema, table.table));
}

py::object mssql_qualified(py::handle schema, py::handle table) {
  return frame::concat({mssql_written(schema), py::str("."), mssql_written(table)});
}

py::list schema_parameters(py::handle schemas) { return py::list(py::reinterpret_borrow<py::object>(schemas)); }

std::string mssql_placeholders(py::handle schemas) {
  std::string marks;
  for (size_t i = 0, n = py::len(schemas); i < n; ++i) marks += i ? ", ?" : "?";
  return marks;
}

py::str postgres_quoted(py::handle name) {
  return frame::concat({py::str("\""), frame::text(name).attr("replace")("\"", "\"\""), py::str("\"")});
}

void set_search_path(py::handle connection) {
  py::object schemas = chosen_schemas(Engine::postgres);
  if (!schemas) return;
  py::list quoted;
  for (py::handle schema : schemas)
    quoted.append(postgres_quoted(schema));
  py::object cursor = connection.attr("cursor")();
  frame::try_finally(
      [&] {
        cursor.attr("execute")("SELECT pg_catalog.set_config('search_path', %s, false)",
                               py::make_tuple(py::str(", ").attr("join")(quoted)));
      },
      [&] { cursor.attr("close")(); });
}

}  // namespace querydesk
