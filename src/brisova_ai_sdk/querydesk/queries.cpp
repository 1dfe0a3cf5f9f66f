// queries.cpp - running one SQL text on the configured database, one function per engine.
#include "functions.h"
#include "names.h"
#include "database.h"
#include "session.h"
#include "session_options.h"
#include "streamed_rows.h"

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
  const Engine engine = engine_of(connect);
  py::object result = py::none();
  Session session = run_session(call, connect, kQueryError, [&](py::handle connection) {
    // Within a tool whose model reads only some rows, they are read as a stream.
    const ReadLimits limits = read_limits();
    // An exception that the cursor's exit drops leaves the result None, even after a fetch.
    bool completed = frame::with(connection.attr("cursor")(), [&](py::handle cursor) {
      CursorWatch watch(cursor);
      check_statement(engine, connection, cursor, sql_query);
      py::object named = limits.on() && engine == Engine::postgres ? streaming_cursor(engine, connection) : py::none();
      bool streamed = limits.on() && engine == Engine::mssql;
      if (!named.is_none())
        streamed = execute_on_named_cursor(named, cursor, sql_query);
      else
        execute_statement(engine, connection, cursor, sql_query);
      py::handle source = streamed && !named.is_none() ? py::handle(named) : cursor;
      note_statement(source);
      bool select = begins_with_select(sql_query);
      // A SELECT text is fetched whatever it produced (no result set is an error); any other
      // text returns the rows it produced, if any.
      if (source.ptr() != cursor.ptr() || select || !cursor.attr("description").is_none())
        result = streamed ? py::object(read_streamed(engine, connection, source, limits)) : cursor.attr("fetchall")();
      if (!named.is_none() && source.ptr() == named.ptr()) named.attr("close")();
      note_rows(result);
      finish_work(engine, connection, !select);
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
    // Within a tool whose model reads only some rows, they are read as a stream; the check then
    // runs on a cursor of its own.
    const ReadLimits limits = read_limits();
    py::object streaming = limits.on() ? streaming_cursor(Engine::mysql, connection) : py::none();
    bool completed = frame::with(streaming.is_none() ? mysql_cursor(connection) : streaming, [&](py::handle cursor) {
      if (streaming.is_none())
        check_statement(Engine::mysql, connection, cursor, sql_query);
      else
        frame::with(connection.attr("cursor")(),
                    [&](py::handle check) { check_statement(Engine::mysql, connection, check, sql_query); });
      execute_statement(Engine::mysql, connection, cursor, sql_query);
      note_statement(cursor);
      result = streaming.is_none() ? cursor.attr("fetchall")()
                                   : py::object(read_streamed(Engine::mysql, connection, cursor, limits));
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
