// queries.cpp - running one SQL text on the configured database, one function per engine.
#include "functions.h"
#include "names.h"
#include "database.h"
#include "session.h"
#include "session_options.h"

namespace querydesk {
namespace {

const char* const kQueryError = "An error occurred while executing the query: ";

bool begins_with_select(py::handle sql_query) {
  return sql_query.attr("strip")().attr("upper")().attr("startswith")("SELECT").cast<bool>();
}

// PostgreSQL and SQL Server: the statement kind is tested right after the execution. A text that
// begins with SELECT is fetched (a driver error when it gave no result set) and never committed.
// Any other text is committed, after its rows were fetched if it produced a result set.
py::object execute_committing(frame::Call& call, const frame::Name& connect) {
  py::handle sql_query = call[0];
  py::object result = py::none();
  Session session = run_session(call, connect, kQueryError, [&](py::handle connection) {
    // An exception that the cursor's exit drops leaves the result None, even after a fetch.
    bool completed = frame::with(connection.attr("cursor")(), [&](py::handle cursor) {
      CursorWatch watch(cursor);
      check_statement(engine_of(connect), connection, cursor, sql_query);
      execute_statement(engine_of(connect), connection, cursor, sql_query);
      note_statement(cursor);
      bool select = begins_with_select(sql_query);
      // A SELECT text is fetched whatever it produced (no result set is an error); any other
      // text returns the rows it produced, if any.
      if (select || !cursor.attr("description").is_none()) result = cursor.attr("fetchall")();
      note_rows(result);
      finish_work(engine_of(connect), connection, !select);
    });
    if (!completed) result = py::none();
  });
  return session.failed ? py::none() : result;
}

py::object execute_pgdb_query_body(frame::Call& call) { return execute_committing(call, names::get_pgdb_connection); }

py::object execute_mssql_query_body(frame::Call& call) {
  return execute_committing(call, names::get_mssql_db_connection);
}

// The driver's own cursor; for compact rows in a tool call, a cursor of tuples in column order.
py::object mysql_cursor(py::handle connection) {
  if (rows_in_cursor_order()) {
    py::object pymysql = frame::check(PyImport_ImportModule("pymysql"));
    if (py::isinstance(connection, pymysql.attr("connections").attr("Connection")))
      return connection.attr("cursor")(pymysql.attr("cursors").attr("Cursor"));
  }
  return connection.attr("cursor")();
}

// MySQL: every text returns its fetchall() result; the work is committed so that a
// data-changing statement persists.
py::object execute_mysql_query_body(frame::Call& call) {
  py::handle sql_query = call[0];
  py::object result = py::none();
  Session session = run_session(call, names::get_mysql_db_connection, kQueryError, [&](py::handle connection) {
    bool completed = frame::with(mysql_cursor(connection), [&](py::handle cursor) {
      check_statement(Engine::mysql, connection, cursor, sql_query);
      execute_statement(Engine::mysql, connection, cursor, sql_query);
      note_statement(cursor);
      result = cursor.attr("fetchall")();
      note_rows(result);
      finish_work(Engine::mysql, connection, true);
    });
    if (!completed) result = py::none();
  });
  return session.failed ? py::none() : result;
}

constexpr const char* kQueryDoc =
    "\n    Executes the given SQL query using the database connection established by get_db_connection.\n\n"
    "    :param sql_query: SQL query to be executed\n"
    "    :return: Query results or None if an error occurs\n    ";

}  // namespace

const frame::FunctionDef execute_mysql_query{"execute_mysql_query", nullptr, kQueryDoc, {"sql_query"}, 1, nullptr,
                                             execute_mysql_query_body};

const frame::FunctionDef execute_pgdb_query{
    "execute_pgdb_query", nullptr,
    "\n    Executes the given SQL query using the database connection established by get_db_connection.\n    \n"
    "    :param sql_query: SQL query to be executed\n"
    "    :return: Query results or None if an error occurs\n    ",
    {"sql_query"}, 1, nullptr, execute_pgdb_query_body};

const frame::FunctionDef execute_mssql_query{"execute_mssql_query", nullptr, kQueryDoc, {"sql_query"}, 1, nullptr,
                                             execute_mssql_query_body};

}  // namespace querydesk
