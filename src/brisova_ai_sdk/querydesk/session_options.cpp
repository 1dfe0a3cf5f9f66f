// session_options.cpp - read-only sessions and time bounds for the connections of the query and
// schema functions, and the notes they leave for a running agent tool.
#include "session_options.h"

#include <cmath>

#include "names.h"
#include "read_only_texts.h"
#include "tool_scope.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace querydesk {
namespace {

// The notes of the running tool, or None when no tool of create_agent is running.
py::object outcome() {
  py::object local = frame::sdk_settings().attr("_tool_call");
  return py::getattr(local, "outcome", py::none());
}

void note(const char* key, py::handle value) {
  frame::scope::note(key, value);
  py::object notes = outcome();
  if (!notes.is_none()) notes[key] = value;
}

std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw frame::error{};
  return std::string(data, static_cast<size_t>(size));
}

[[noreturn]] void refuse(const std::string& why) {
  frame::raise(PyExc_PermissionError, ("read-only session: the statement was refused: " + why).c_str());
}

// Seconds a read-only session waits for a lock before its statement fails, and past the
// statement bound before the client gives up and ends the statement on the server.
const int kLockWaitSeconds = 3;
const double kGraceSeconds = 5.0;

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$'; }

// SQL Server words after which a rollback could not undo everything: transaction control,
// procedure calls (which may commit), server and database level work, remote data.
const char* const kMssqlRefused[] = {"COMMIT", "ROLLBACK", "BEGIN", "IMPLICIT_TRANSACTIONS", "EXEC",
                                     "EXECUTE", "SP_EXECUTESQL", "XP_CMDSHELL", "DATABASE", "BACKUP", "RESTORE",
                                     "DBCC", "RECONFIGURE", "KILL", "SHUTDOWN", "CHECKPOINT", "OPENROWSET",
                                     "OPENDATASOURCE", "OPENQUERY"};
// First words of the statements a SQL Server text may begin with; any other first word would be
// a procedure call.
const char* const kMssqlFirstWords[] = {"SELECT", "WITH", "INSERT", "UPDATE", "DELETE", "MERGE", "CREATE", "ALTER",
                                        "DROP", "TRUNCATE", "DECLARE", "SET", "IF", "PRINT", "WAITFOR"};

template <size_t N>
bool listed(const std::string& word, const char* const (&list)[N]) {
  for (const char* entry : list)
    if (word == entry) return true;
  return false;
}

// The time bounds every engine can carry: the longest login wait the MySQL driver takes (a
// year), and the longest statement bound PostgreSQL takes (2^31 - 1 milliseconds).
constexpr double kMostConnectSeconds = 31536000;
constexpr double kMostStatementSeconds = 2147483;

py::object connect_timeout_setting() { return frame::sdk_seconds("connect_timeout", kMostConnectSeconds); }
py::object statement_timeout_setting() { return frame::sdk_seconds("statement_timeout", kMostStatementSeconds); }

// A bound for a driver that takes whole seconds only: rounded up, so that it never ends sooner.
py::object whole_seconds(const py::object& seconds) {
  if (!PyFloat_Check(seconds.ptr())) return seconds;
  return py::int_(static_cast<long long>(std::ceil(PyFloat_AS_DOUBLE(seconds.ptr()))));
}

bool is_mariadb(py::handle connection) {
  return frame::text(connection.attr("get_server_info")()).attr("__contains__")("MariaDB").cast<bool>();
}

bool mysql_error_code(py::handle error, int code) {
  py::object args = py::getattr(error, "args", py::tuple());
  return PyTuple_Check(args.ptr()) && py::len(args) > 0 && frame::equals(args[py::int_(0)], py::int_(code));
}

// Whether the driver's error says the server could not parse the text.
bool syntax_error(Engine engine, py::handle error) {
  if (engine == Engine::postgres) return frame::equals(py::getattr(error, "pgcode", py::none()), py::str("42601"));
  return mysql_error_code(error, 1064);
}

// MySQL: EXPLAIN of a view needs SHOW VIEW besides SELECT (error 1345, after the parse): the
// server did read the text as a query, and the query itself may run.
bool parsed_but_not_explained(Engine engine, py::handle error) {
  return engine == Engine::mysql && mysql_error_code(error, 1345);
}

// Asks the server whether it reads the text as one query: EXPLAIN takes only queries (and the
// statements a read-only transaction refuses), never SET STATEMENT, SET, LOCK, KILL, DO or COPY.
void confirm_query(Engine engine, py::handle connection, py::handle cursor, py::handle sql_query) {
  const char* explain = engine == Engine::postgres ? "EXPLAIN (COSTS OFF) "
                        : is_mariadb(connection)   ? "EXPLAIN EXTENDED "
                                                   : "EXPLAIN ";
  frame::try_except(
      frame::Exception(),
      [&] {
        cursor.attr("execute")(frame::concat({py::str(explain), sql_query}));
        cursor.attr("fetchall")();
      },
      [&](py::handle e) {
        if (syntax_error(engine, e))
          refuse("the server does not read it as one query: " + utf8(frame::text(e).attr("strip")()));
        if (parsed_but_not_explained(engine, e)) return;
        frame::restore(e);
        throw frame::error{};
      });
}

// Whether the MySQL driver lost the connection while waiting for the result (its read timed out).
bool lost_during_query(py::handle error) { return mysql_error_code(error, 2013) || mysql_error_code(error, 2006); }

// Ends the statement of server thread `thread_id` from a second connection of the same login, so
// that no server thread or lock outlives the call. Failures are left: the call fails anyway.
void kill_query(py::handle connection, py::handle thread_id) {
  frame::try_except(
      frame::Exception(),
      [&] {
        py::object pymysql = frame::check(PyImport_ImportModule("pymysql"));
        py::object connect_timeout = connect_timeout_setting();
        py::object killer = pymysql.attr("connect")(
            py::arg("host") = connection.attr("host"), py::arg("port") = connection.attr("port"),
            py::arg("user") = connection.attr("user"), py::arg("password") = connection.attr("password"),
            py::arg("connect_timeout") = connect_timeout.is_none() ? py::object(py::int_(10)) : connect_timeout);
        frame::try_finally(
            [&] {
              py::object cursor = killer.attr("cursor")();
              cursor.attr("execute")(frame::concat({py::str("KILL QUERY "), frame::text(thread_id)}));
            },
            [&] { killer.attr("close")(); });
      },
      [](py::handle) {});
}

}  // namespace

Engine engine_of(const frame::Name& connect) {
  if (&connect == &names::get_mysql_db_connection) return Engine::mysql;
  if (&connect == &names::get_pgdb_connection) return Engine::postgres;
  return Engine::mssql;
}

py::dict connect_keywords(Engine engine) {
  py::dict keywords;
  py::object connect_timeout = connect_timeout_setting();
  py::object statement_timeout = statement_timeout_setting();
  // 0 is no bound, as libpq and ODBC read it; the MySQL driver refuses 0 instead.
  bool mysql_bound = !connect_timeout.is_none() && frame::check(PyObject_IsTrue(connect_timeout.ptr())) == 1;
  if (engine == Engine::mysql && mysql_bound) {
    keywords["connect_timeout"] = connect_timeout;
    // The server's greeting is read under the read time bound; prepare_session lifts it again.
    keywords["read_timeout"] = connect_timeout;
  }
  if (engine == Engine::postgres) {
    // libpq reads connect_timeout as a whole number of seconds.
    if (!connect_timeout.is_none()) keywords["connect_timeout"] = whole_seconds(connect_timeout);
    std::string options;
    if (frame::sdk_setting_on("read_only"))
      options += "-c default_transaction_read_only=on -c lock_timeout=" + std::to_string(kLockWaitSeconds * 1000);
    if (!statement_timeout.is_none()) {
      long long milliseconds = static_cast<long long>(std::ceil(statement_timeout.cast<double>() * 1000));
      options += (options.empty() ? "" : " ") + std::string("-c statement_timeout=") + std::to_string(milliseconds);
    }
    if (!options.empty()) keywords["options"] = options;
  }
  return keywords;
}

py::object odbc_bounded_connection_string(py::handle text) {
  py::str connection_str = py::reinterpret_borrow<py::str>(text);
  if (connect_timeout_setting().is_none() || ::getenv("TDSVER")) return connection_str;
  std::string written = connection_str;
  bool ended = !written.empty() && written.back() == ';';
  return frame::concat({connection_str, py::str(ended ? "TDS_Version=7.4" : ";TDS_Version=7.4")});
}

py::dict odbc_connect_keywords() {
  py::dict keywords;
  py::object connect_timeout = connect_timeout_setting();
  if (!connect_timeout.is_none()) keywords["timeout"] = whole_seconds(connect_timeout);  // an int for pyodbc
  return keywords;
}

void prepare_session(Engine engine, py::handle connection) {
  py::object statement_timeout = statement_timeout_setting();
  if (engine == Engine::mssql) {
    if (!statement_timeout.is_none()) connection.attr("timeout") = whole_seconds(statement_timeout);
    return;
  }
  if (engine != Engine::mysql) return;
  if (!connect_timeout_setting().is_none() || !statement_timeout.is_none()) {
    // Past the greeting, reads wait as long as the statement bound allows (the server ends the
    // statement first), or without bound.
    py::object read_timeout = py::none();
    if (!statement_timeout.is_none()) read_timeout = py::float_(statement_timeout.cast<double>() + kGraceSeconds);
    connection.attr("_read_timeout") = read_timeout;
  }
  bool read_only = frame::sdk_setting_on("read_only");
  if (!read_only && statement_timeout.is_none()) return;
  bool mariadb = is_mariadb(connection);
  std::string assignments;
  auto assign = [&](const std::string& assignment) {
    assignments += (assignments.empty() ? "SET SESSION " : ", ") + assignment;
  };
  if (read_only) {
    assign(mariadb ? "tx_read_only = 1" : "transaction_read_only = 1");
    assign("lock_wait_timeout = " + std::to_string(kLockWaitSeconds));
    assign("innodb_lock_wait_timeout = " + std::to_string(kLockWaitSeconds));
  }
  if (!statement_timeout.is_none()) {
    double seconds = statement_timeout.cast<double>();
    if (mariadb)
      assign("max_statement_time = " + std::to_string(seconds));
    else
      assign("max_execution_time = " + std::to_string(static_cast<long long>(std::ceil(seconds * 1000))));
  }
  py::object cursor = connection.attr("cursor")();
  frame::try_finally(
      [&] {
        cursor.attr("execute")(assignments);
        // Read-only from the first statement on, whatever the session setting becomes.
        if (read_only) cursor.attr("execute")("START TRANSACTION READ ONLY");
      },
      [&] { cursor.attr("close")(); });
}

void check_statement(Engine engine, py::handle connection, py::handle cursor, py::handle sql_query) {
  if (!frame::sdk_setting_on("read_only")) return;
  if (!PyUnicode_Check(sql_query.ptr())) refuse("only a text (str) is run");
  std::string text = utf8(sql_query);
  if (text.find('\0') != std::string::npos) refuse("the text holds a NUL character");
  size_t end = text.size();
  while (end > 0 && (std::isspace(static_cast<unsigned char>(text[end - 1])) || text[end - 1] == ';')) --end;
  // Read plainly, literals and comments included: a ';' inside a literal is refused as well,
  // but no quoting trick can hide a second statement.
  if (text.find(';') < end) refuse("a read-only session runs one statement per call (the text holds a ';')");
  if (engine == Engine::mssql) {
    std::string first;
    for (size_t i = 0; i < end;) {
      if (!word_char(text[i])) {
        ++i;
        continue;
      }
      std::string word;
      while (i < end && word_char(text[i])) word += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++])));
      if (first.empty()) first = word;
      if (listed(word, kMssqlRefused)) refuse("it holds " + word + ", whose effect a rollback cannot undo");
    }
    if (!first.empty() && !listed(first, kMssqlFirstWords))
      refuse("it begins with " + first + ", which is not a statement a rollback can undo");
    return;
  }
  TextKind kind = TextKind::query;
  std::string why = engine == Engine::mysql ? mysql_refusal(text, kind) : postgres_refusal(text, kind);
  if (!why.empty()) refuse(why);
  if (kind == TextKind::query) confirm_query(engine, connection, cursor, sql_query);
}

void execute_statement(Engine engine, py::handle connection, py::handle cursor, py::handle sql_query) {
  if (engine != Engine::mysql || statement_timeout_setting().is_none() ||
      !py::hasattr(connection, "thread_id")) {
    cursor.attr("execute")(sql_query);
    return;
  }
  py::object thread_id = connection.attr("thread_id")();
  frame::try_except(
      frame::Exception(), [&] { cursor.attr("execute")(sql_query); },
      [&](py::handle e) {
        if (lost_during_query(e)) kill_query(connection, thread_id);
        frame::restore(e);
        throw frame::error{};
      });
}

void finish_work(Engine engine, py::handle connection, bool commit) {
  if (!frame::sdk_setting_on("read_only")) {
    if (commit) connection.attr("commit")();
    return;
  }
  connection.attr("rollback")();
  // The SQL Server session ran the text and undid it; the caller learns that nothing changed.
  if (engine == Engine::mssql && commit)
    frame::raise(PyExc_PermissionError,
                 "read-only session: the statement was run and rolled back, nothing was changed; only SELECT "
                 "texts give results");
}

void note_error(py::handle exception) { note("error", frame::text(exception)); }

void note_connect_error(py::handle exception) { note("connect_error", frame::text(exception)); }

void note_statement(py::handle cursor) {
  py::object notes = outcome();
  if (notes.is_none()) return;
  py::object description = cursor.attr("description");
  py::object columns = py::none();
  if (!description.is_none()) {
    py::list names;
    for (py::handle column : description) names.append(column[py::int_(0)]);
    columns = names;
  }
  notes["columns"] = columns;
  notes["rowcount"] = cursor.attr("rowcount");
}

bool rows_in_cursor_order() { return !outcome().is_none() && frame::sdk_setting_on("compact_rows"); }

bool keys_wanted() { return !outcome().is_none() && frame::sdk_setting_on("schema_keys"); }

void note_keys(py::handle keys) { note("keys", keys); }

}  // namespace querydesk
