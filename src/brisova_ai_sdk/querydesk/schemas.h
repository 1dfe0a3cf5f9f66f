// schemas.h - the schemas a bound Database chose (PostgreSQL, SQL Server): their tables under
// schema-qualified names as SQL writes them, and the PostgreSQL session's search_path.
#pragma once

#include "session_options.h"

#include <vector>

namespace querydesk {

/// The schemas (a tuple) of the Database the running tool call is bound to, when `engine` lists
/// by schema; a null object otherwise (the listings are then the specified ones).
py::object chosen_schemas(Engine engine);

/// One listed table: its key in the schema mapping (schema and table as SQL writes them, each
/// quoted where needed) and its two names as the catalogue holds them.
struct QualifiedTable {
  py::object key, schema, table;
};

/// The tables of each chosen schema in turn (PostgreSQL every relation of the schema, as the
/// specified listing; SQL Server its base tables), read on `cursor`.
std::vector<QualifiedTable> qualified_tables(Engine engine, py::handle cursor, py::handle schemas);

/// Runs the column listing of one table on `cursor`; its rows are those of the unqualified
/// listing (column name and type under the same keys), in the table's column order.
void list_qualified_columns(Engine engine, py::handle cursor, const QualifiedTable& table);

/// The key of a table of SQL Server's schema `schema` (quoting done here, PostgreSQL's by the
/// server's quote_ident).
py::object mssql_qualified(py::handle schema, py::handle table);

/// The chosen schemas as a PostgreSQL list parameter (for `= ANY(%s)`), or the SQL Server
/// placeholders "?, ?, ..." for them.
py::list schema_parameters(py::handle schemas);
std::string mssql_placeholders(py::handle schemas);

/// Sets the session's search_path to the chosen schemas of a bound Database, each written as a
/// quoted identifier and passed to set_config as a bound parameter. Nothing otherwise.
void set_search_path(py::handle connection);
/// `name` as a PostgreSQL identifier: in double quotes, each quote doubled.
py::str postgres_quoted(py::handle name);

}  // namespace querydesk
