// session_options.h - the opt-in session settings (read-only, time bounds) and what the query
// and schema functions tell an agent tool about their work. With the settings off, none of this
// changes a call.
#pragma once

#include "frame.h"

namespace querydesk {

enum class Engine { mysql, postgres, mssql };

/// The engine whose connection function is `connect`.
Engine engine_of(const frame::Name& connect);


/// Extra keywords for the MySQL and PostgreSQL connect calls (connect and statement time bounds,
/// read-only sessions); empty with the settings off.
py::dict connect_keywords(Engine engine);
/// The keywords for pyodbc.connect (its login time bound); empty with the setting off.
py::dict odbc_connect_keywords();
/// The ODBC connection string, with a connect bound set, naming SQL Server's protocol (TDS 7.4)
/// unless TDSVER names one: FreeTDS's "auto" falls back to Sybase's protocol after a login that
/// timed out, and that attempt waits without bound.
py::object odbc_bounded_connection_string(py::handle text);
/// Session statements that follow a successful connection (MySQL read-only and statement time
/// bound, the SQL Server query time bound).
void prepare_session(Engine engine, py::handle connection);

/// Under read-only sessions, refuses (raises PermissionError) a text that could leave the
/// read-only transaction, make a change that a rollback cannot undo, lift the statement bound or
/// reach other sessions. On MySQL and PostgreSQL a query is first shown to the server's EXPLAIN
/// on `cursor`, so that the server's own parser tells a query from other statements.
void check_statement(Engine engine, py::handle connection, py::handle cursor, py::handle sql_query);
/// The UTF-8 bytes of a str.
std::string utf8(py::handle text);
/// A PostgreSQL error of a text sent on the line after an EXPLAIN, with its "LINE n:" read as
/// the line of the model's own text.
void restore_own_lines(py::handle error);
/// `cursor.execute(sql_query)`. Under a statement bound on MySQL, when the client gives up
/// waiting, the statement is ended on the server (KILL QUERY from a second connection).
void execute_statement(Engine engine, py::handle connection, py::handle cursor, py::handle sql_query);
/// Whether the rows of the running tool call are wanted in cursor order (compact rows): a MySQL
/// query then fetches tuples instead of the driver's mappings, which merge duplicate names.
bool rows_in_cursor_order();
/// Ends the statement's work: under read-only sessions a rollback, otherwise a commit when
/// `commit` is true.
void finish_work(Engine engine, py::handle connection, bool commit);

// What an agent tool is told. Each is a no-op unless a tool of create_agent is running.

/// The exception a query or schema function caught (its text).
void note_error(py::handle exception);
/// The exception a connection function caught (its text).
void note_connect_error(py::handle exception);
/// The column names (or None) and row count of the statement the cursor ran.
void note_statement(py::handle cursor);
/// Whether the running tool asked for keys of the schema.
bool keys_wanted();
/// The keys listing of the schema, keyed by table name.
void note_keys(py::handle keys);
/// The schema mapping's keys are schema-qualified names written as SQL must write them.
void note_qualified_names();

/// Ends the statement that MySQL server thread `thread_id` runs (KILL QUERY from a second
/// connection of the same login); a failure is left.
void end_mysql_query(py::handle connection, py::handle thread_id);
/// Lists primary keys, foreign keys and NOT NULL columns on the schema function's cursor and
/// notes them for the running tool. `not_null`, when given, holds the NOT NULL columns as
/// (table, column) rows in the order of the listing, read already with the columns; they are
/// not listed again. A failure is noted, not raised.
void list_keys(Engine engine, py::handle cursor, py::handle not_null = py::handle());

}  // namespace querydesk
