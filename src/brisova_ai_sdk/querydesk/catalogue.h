// catalogue.h - the schema listing read in a fixed number of statements (one per catalogue
// view) under the opt-in setting `schema_catalogue`, and the comments of tables and columns.
#pragma once

#include "session_options.h"

namespace querydesk {

/// True when the schema functions read all columns in one statement instead of one per table.
bool catalogue_reading();

/// What the columns statement reads beside the columns while an agent tool runs: the NOT NULL
/// columns as (table, column) rows in the listing's order and, on MariaDB/MySQL, the columns'
/// comments as (table, column, comment) rows.
struct ColumnNotes {
  py::list not_null;
  py::list comments;
};

/// Appends to the lists of `schema_info` (already holding every listed table) the columns of
/// all of them, read with one statement on `cursor`; columns of tables not in the mapping are
/// skipped. The result equals the per-table listing's. With `notes`, the same statement reads
/// what ColumnNotes holds.
void read_all_columns(Engine engine, py::handle cursor, py::handle schema_info, ColumnNotes* notes = nullptr);

/// Reads the comments of tables and columns in one statement (on MariaDB/MySQL the tables' only,
/// when `notes` holds the columns' already) and notes them for the running tool as
/// {table: {"comment": text, "columns": {column: text}}}. A failure notes nothing.
void note_comments(Engine engine, py::handle cursor, const ColumnNotes* notes = nullptr);

/// True while an agent tool runs, whose notes the schema functions fill.
bool tool_running();

/// Notes for the running tool, as "reserved_words", the words the server reserves (upper case)
/// when it can tell: PostgreSQL every keyword that is not unreserved (those quote_ident quotes),
/// MySQL 8.0 and later its KEYWORDS view. Notes nothing otherwise (MariaDB, older MySQL, SQL
/// Server, a failure): the schema tools then take their built-in list for the engine.
void note_reserved_words(Engine engine, py::handle cursor);

}  // namespace querydesk
