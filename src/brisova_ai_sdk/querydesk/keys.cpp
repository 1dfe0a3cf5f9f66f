// keys.cpp - primary keys, foreign keys and NOT NULL columns of the configured database, listed
// for the schema tools of the agent when it asks for them.
#include "schemas.h"
#include "session_options.h"

#include <vector>

namespace querydesk {
namespace {

// Each keys listing returns rows (table, column, kind 'p' or 'f', referenced table, referenced
// column, constraint name), the columns of one key together in key order; each NOT NULL listing
// returns (table, column).
const char* const kMysqlKeys =
    "SELECT TABLE_NAME, COLUMN_NAME, CASE WHEN CONSTRAINT_NAME = 'PRIMARY' THEN 'p' ELSE 'f' END, "
    "REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME, CONSTRAINT_NAME FROM information_schema.KEY_COLUMN_USAGE "
    "WHERE TABLE_SCHEMA = DATABASE() AND (CONSTRAINT_NAME = 'PRIMARY' OR REFERENCED_TABLE_NAME IS NOT NULL) "
    "ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION";
// DATABASE() is NULL while no database is selected, and a comparison with NULL matches nothing, so
// the listing is then empty rather than an error.
const char* const kMysqlNotNull =
    "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() AND IS_NULLABLE = 'NO' ORDER BY TABLE_NAME, ORDINAL_POSITION";

// conkey and confkey are parallel arrays of column numbers, and the ordinality pairs them: with
// conkey {2,3} and confkey {1,4}, column 2 refers to column 1 and column 3 to column 4. The LEFT
// JOINs keep primary keys, which have no referenced table. Descending contype puts 'p' before 'f'
// for each table.
const char* const kPgKeys =
    "SELECT cl.relname, a.attname, c.contype::text, rcl.relname, ra.attname, c.conname FROM pg_constraint c "
    "JOIN pg_class cl ON cl.oid = c.conrelid JOIN pg_namespace n ON n.oid = cl.relnamespace "
    "CROSS JOIN LATERAL unnest(c.conkey) WITH ORDINALITY AS k(attnum, ord) "
    "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum "
    "LEFT JOIN pg_class rcl ON rcl.oid = c.confrelid "
    "LEFT JOIN pg_attribute ra ON ra.attrelid = c.confrelid AND ra.attnum = c.confkey[k.ord] "
    "WHERE n.nspname = 'public' AND c.contype IN ('p', 'f') ORDER BY cl.relname, c.contype DESC, c.conname, k.ord";
const char* const kPgNotNull =
    "SELECT table_name, column_name FROM information_schema.columns "
    "WHERE table_schema = 'public' AND is_nullable = 'NO' ORDER BY table_name, ordinal_position";
// The same of chosen schemas, tables by their qualified names.
const char* const kPgQualifiedKeys =
    "SELECT quote_ident(n.nspname) || '.' || quote_ident(cl.relname), a.attname, c.contype::text, "
    "quote_ident(rn.nspname) || '.' || quote_ident(rcl.relname), ra.attname, c.conname FROM pg_constraint c "
    "JOIN pg_class cl ON cl.oid = c.conrelid JOIN pg_namespace n ON n.oid = cl.relnamespace "
    "CROSS JOIN LATERAL unnest(c.conkey) WITH ORDINALITY AS k(attnum, ord) "
    "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum "
    "LEFT JOIN pg_class rcl ON rcl.oid = c.confrelid LEFT JOIN pg_namespace rn ON rn.oid = rcl.relnamespace "
    "LEFT JOIN pg_attribute ra ON ra.attrelid = c.confrelid AND ra.attnum = c.confkey[k.ord] "
    "WHERE n.nspname = ANY(%(schemas)s) AND c.contype IN ('p', 'f') "
    "ORDER BY n.nspname, cl.relname, c.contype DESC, c.conname, k.ord";
// quote_ident takes text, hence the casts from the information schema's own name type. The table
// names must be spelled as in the qualified keys listing, or one table would get two entries.
const char* const kPgQualifiedNotNull =
    "SELECT quote_ident(table_schema::text) || '.' || quote_ident(table_name::text), column_name "
    "FROM information_schema.columns WHERE table_schema = ANY(%(schemas)s) AND is_nullable = 'NO' "
    "ORDER BY table_schema, table_name, ordinal_position";

// The two NULLs hold the places of the referenced table and column, so that a primary key row has
// the same six positions as a foreign key row.
const char* const kMssqlPrimaryKeys =
    "SELECT k.TABLE_NAME, k.COLUMN_NAME, 'p', NULL, NULL, k.CONSTRAINT_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS t "
    "JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE k ON k.CONSTRAINT_NAME = t.CONSTRAINT_NAME "
    "AND k.TABLE_SCHEMA = t.TABLE_SCHEMA AND k.TABLE_NAME = t.TABLE_NAME "
    "WHERE t.CONSTRAINT_TYPE = 'PRIMARY KEY' ORDER BY k.TABLE_NAME, k.ORDINAL_POSITION";
// Equal ordinal positions pair each column with its counterpart; without that condition a key of
// two columns would give four rows instead of two.
const char* const kMssqlForeignKeys =
    "SELECT f.TABLE_NAME, f.COLUMN_NAME, 'f', p.TABLE_NAME, p.COLUMN_NAME, f.CONSTRAINT_NAME "
    "FROM INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS r "
    "JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE f ON f.CONSTRAINT_NAME = r.CONSTRAINT_NAME "
    "AND f.CONSTRAINT_SCHEMA = r.CONSTRAINT_SCHEMA "
    "JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE p ON p.CONSTRAINT_NAME = r.UNIQUE_CONSTRAINT_NAME "
    "AND p.CONSTRAINT_SCHEMA = r.UNIQUE_CONSTRAINT_SCHEMA AND p.ORDINAL_POSITION = f.ORDINAL_POSITION "
    "ORDER BY f.TABLE_NAME, f.CONSTRAINT_NAME, f.ORDINAL_POSITION";
const char* const kMssqlNotNull =
    "SELECT TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS WHERE IS_NULLABLE = 'NO' "
    "ORDER BY TABLE_NAME, ORDINAL_POSITION";

// The same of chosen schemas on SQL Server: each table as schema and name (joined into its key
// here), the schemas as the parameters of the placeholder list %s.
const char* const kMssqlQualifiedPrimaryKeys =
    "SELECT k.TABLE_SCHEMA, k.TABLE_NAME, k.COLUMN_NAME, 'p', NULL, NULL, NULL, k.CONSTRAINT_NAME "
    "FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS t JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE k "
    "ON k.CONSTRAINT_NAME = t.CONSTRAINT_NAME AND k.TABLE_SCHEMA = t.TABLE_SCHEMA AND k.TABLE_NAME = t.TABLE_NAME "
    "WHERE t.CONSTRAINT_TYPE = 'PRIMARY KEY' AND k.TABLE_SCHEMA IN (%s) "
    "ORDER BY k.TABLE_SCHEMA, k.TABLE_NAME, k.ORDINAL_POSITION";
// Eight values a row, because both tables come as schema and name; rows_of folds them into the
// usual six.
const char* const kMssqlQualifiedForeignKeys =
    "SELECT f.TABLE_SCHEMA, f.TABLE_NAME, f.COLUMN_NAME, 'f', p.TABLE_SCHEMA, p.TABLE_NAME, p.COLUMN_NAME, "
    "f.CONSTRAINT_NAME FROM INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS r "
    "JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE f ON f.CONSTRAINT_NAME = r.CONSTRAINT_NAME "
    "AND f.CONSTRAINT_SCHEMA = r.CONSTRAINT_SCHEMA "
    "JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE p ON p.CONSTRAINT_NAME = r.UNIQUE_CONSTRAINT_NAME "
    "AND p.CONSTRAINT_SCHEMA = r.UNIQUE_CONSTRAINT_SCHEMA AND p.ORDINAL_POSITION = f.ORDINAL_POSITION "
    "WHERE f.TABLE_SCHEMA IN (%s) ORDER BY f.TABLE_SCHEMA, f.TABLE_NAME, f.CONSTRAINT_NAME, f.ORDINAL_POSITION";
const char* const kMssqlQualifiedNotNull =
    "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME FROM INFORMATION_SCHEMA.COLUMNS "
    "WHERE IS_NULLABLE = 'NO' AND TABLE_SCHEMA IN (%s) ORDER BY TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION";

// A row's values by position, whatever the cursor: dict rows (MySQL) give their values.
py::list values_of(py::handle row) {
  // A dict keeps insertion order, so its values come in the order of the SELECT list and the
  // callers can go by position without knowing the column names.
  if (PyDict_Check(row.ptr())) return py::list(row.attr("values")());
  return py::list(py::reinterpret_borrow<py::object>(row));
}

// Finds the table's entry or makes one with all three lists empty, so a table known only by a NOT
// NULL column still has every field. The dict returned is the one held in `keys`: appending to its
// lists changes `keys` itself.
py::dict entry_of(py::dict& keys, py::handle table) {
  py::str name = frame::text(table);
  if (!keys.contains(name)) {
    py::dict entry;
    entry["primary_key"] = py::list();
    entry["foreign_keys"] = py::list();
    entry["not_null"] = py::list();
    keys[name] = entry;
  }
  return keys[name];
}

// One foreign key, gathered over its rows: "a -> t.b" for one column, "(a, b) -> t(c, d)" for
// several, so that a key of several columns reads as one key.
struct ForeignKey {
  // Default values stand for "no key gathered yet"; list_keys tells that state by `columns` being
  // empty.
  py::str table, constraint, referenced;
  // Both grow by one per row, so equal indexes are a column and the column it refers to.
  std::vector<py::str> columns, referenced_columns;

  static py::str joined(const std::vector<py::str>& names) {
    py::list items;
    for (const py::str& name : names) items.append(name);
    return py::str(", ").attr("join")(items);
  }
  // Needs at least one column, which list_keys checks before each call. The text goes under the
  // referencing table, not the referenced one.
  void add_to(py::dict& keys) const {
    // One column gives "customer_id -> customers.id"; two give "(order_id, line_no) ->
    // order_lines(order_id, line_no)".
    py::str text = columns.size() == 1
        ? frame::concat({columns[0], py::str(" -> "), referenced, py::str("."), referenced_columns[0]})
        : frame::concat({py::str("("), joined(columns), py::str(") -> "), referenced, py::str("("),
                         joined(referenced_columns), py::str(")")});
    entry_of(keys, table)["foreign_keys"].cast<py::list>().append(text);
  }
};

// The rows of `query`, given the chosen schemas as its parameters when there are any. On SQL
// Server each table's schema and name, the first two values (and for a foreign key the two after
// its kind), become the table's key: the rows are then those of the unqualified listings.
py::list rows_of(Engine engine, py::handle cursor, const char* query, py::handle schemas = py::handle()) {
  // Tests for a null handle, not for None. The query must then be an unqualified one, since no
  // value is passed for a placeholder.
  if (!schemas) {
    cursor.attr("execute")(query);
    return py::list(cursor.attr("fetchall")());
  }
  if (engine == Engine::postgres) {
    py::dict parameters;
    // The name matches %(schemas)s in the queries. ANY needs an array there, which psycopg2 makes
    // from a Python list but not from a tuple.
    parameters["schemas"] = schema_parameters(schemas);
    cursor.attr("execute")(query, parameters);
    return py::list(cursor.attr("fetchall")());
  }
  // IN takes separate values, so the single %s in the query is replaced by a placeholder list and
  // the schemas are unpacked into one argument each. The number of placeholders must equal the
  // number of schemas, or pyodbc refuses the call.
  cursor.attr("execute")(py::str(query).attr("replace")("%s", mssql_placeholders(schemas)),
                         *py::tuple(py::reinterpret_borrow<py::object>(schemas)));
  py::list rows;
  for (py::handle row : py::list(cursor.attr("fetchall")())) {
    // A foreign key row (sales, orders, customer_id, f, sales, customers, id, fk_c) becomes (key
    // of sales and orders, customer_id, f, key of sales and customers, id, fk_c). A NOT NULL row
    // goes from three values to two.
    py::list v = values_of(row), joined;
    joined.append(mssql_qualified(v[0], v[1]));
    joined.append(v[2]);
    // NOT NULL rows have exactly three values and end here; key rows have eight.
    if (py::len(v) > 3) {
      joined.append(v[3]);
      // A primary key row has NULL for the referenced schema and name, so there is nothing to join
      // and None is kept.
      joined.append(v[4].is_none() ? py::object(py::none()) : mssql_qualified(v[4], v[5]));
      joined.append(v[6]);
      joined.append(v[7]);
    }
    rows.append(joined);
  }
  return rows;
}

}  // namespace

// Gathers keys and NOT NULL columns by table and hands them to note_keys. A non-null `not_null`
// must be a list of (table, column) rows already read, with tables spelled as in the key listings;
// it saves the second query. A null handle has the rows read here.
void list_keys(Engine engine, py::handle cursor, py::handle not_null) {
  py::object schemas = chosen_schemas(engine);
  std::vector<const char*> key_queries;
  const char* not_null_query = nullptr;
  switch (engine) {
    case Engine::mysql:
      key_queries = {kMysqlKeys};
      not_null_query = kMysqlNotNull;
      break;
    case Engine::postgres:
      // Whether `schemas` is null picks the query here and the way of passing parameters in
      // rows_of; the two must agree, or a placeholder would reach the server unfilled.
      key_queries = {schemas ? kPgQualifiedKeys : kPgKeys};
      not_null_query = schemas ? kPgQualifiedNotNull : kPgNotNull;
      break;
    case Engine::mssql:
      key_queries = {schemas ? kMssqlQualifiedPrimaryKeys : kMssqlPrimaryKeys,
                     schemas ? kMssqlQualifiedForeignKeys : kMssqlForeignKeys};
      not_null_query = schemas ? kMssqlQualifiedNotNull : kMssqlNotNull;
      break;
  }
  // A Python exception while listing does not leave this function: its text is noted in place of
  // the keys.
  frame::try_except(
      frame::Exception(),
      [&] {
        py::dict keys;
        ForeignKey pending;
        for (const char* query : key_queries)
          for (py::handle row : rows_of(engine, cursor, query, schemas)) {
            py::list v = values_of(row);
            py::dict entry = entry_of(keys, v[0]);
            // Primary key rows need no gathering, since each column is appended to its table's
            // list as it comes, in key order.
            if (frame::text(v[2]).equal(py::str("p"))) {
              entry["primary_key"].cast<py::list>().append(frame::text(v[1]));
              continue;
            }
            py::str table = frame::text(v[0]), constraint = frame::text(v[5]);
            // A change of table or constraint ends the pending key. For rows (items, fk1, a),
            // (items, fk1, b), (items, fk2, c), the third writes fk1 with columns a and b and
            // starts fk2. This relies on the ORDER BY of the queries: a key whose rows were not
            // adjacent would be split into several.
            if (!pending.columns.empty() && !(pending.table.equal(table) && pending.constraint.equal(constraint))) {
              pending.add_to(keys);
              // A fresh value empties both column lists; otherwise the next key would also carry
              // the columns of this one.
              pending = ForeignKey();
            }
            pending.table = table;
            pending.constraint = constraint;
            pending.referenced = frame::text(v[3]);
            pending.columns.push_back(frame::text(v[1]));
            pending.referenced_columns.push_back(frame::text(v[4]));
          }
        // No later row follows the last key to end it, so it is written here.
        if (!pending.columns.empty()) pending.add_to(keys);
        for (py::handle row : not_null ? py::reinterpret_borrow<py::list>(not_null)
                                       : rows_of(engine, cursor, not_null_query, schemas)) {
          py::list v = values_of(row);
          entry_of(keys, v[0])["not_null"].cast<py::list>().append(frame::text(v[1]));
        }
        // Comes last, so a failure in any query above leaves no half-filled listing noted.
        note_keys(keys);
      },
      [&](py::handle e) { note_keys(py::str("the keys could not be listed: ") + frame::text(e)); });
}

}  // namespace querydesk
