// session_options.cpp - read-only sessions and time bounds for the connections of the query and
// schema functions, and the notes they leave for a running agent tool.
#include "session_options.h"


#include "cost_gate.h"
#include "names.h"
#include "postgres_functions.h"
#include "read_only_texts.h"
#include "schemas.h"
#include "tool_scope.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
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

[[noreturn]] void refuse(const std::string& why) {
  frame::raise(PyExc_PermissionError, ("read-only session: the statement was refused: " + why).c_str());
}

// Seconds a read-only session waits for a lock before its statement fails, and past the
// statement bound before the client gives up and ends the statement on the server.
const int kLockWaitSeconds = 3;
const double kGraceSeconds = 5.0;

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

// PostgreSQL reports the line and column of an error in the text it received; with the EXPLAIN
// on a line of its own, one line less is the model's own line, and the line is the model's.
const char* const kPostgresExplain = "EXPLAIN (COSTS OFF)\n";

// `message` with "LINE n:" read as the line of the model's text (n - 1), the caret line under
// it moved along when the number loses a digit.
std::string own_lines(const std::string& message) {
  std::string out;
  size_t i = 0, shift = 0;
  bool caret_next = false;
  while (i < message.size()) {
    size_t end = message.find('\n', i);
    std::string line = message.substr(i, end == std::string::npos ? std::string::npos : end - i + 1);
    i = end == std::string::npos ? message.size() : end + 1;
    size_t digits = 0;
    while (line.compare(0, 5, "LINE ") == 0 && 5 + digits < line.size() && std::isdigit(static_cast<unsigned char>(line[5 + digits]))) ++digits;
    if (caret_next && line.find_first_not_of(' ') == line.find('^') && line.find('^') >= shift) {
      line.erase(0, shift);
    } else if (digits > 0 && 5 + digits < line.size() && line[5 + digits] == ':') {
      long number = std::stol(line.substr(5, digits));
      if (number > 1) {
        std::string renumbered = std::to_string(number - 1);
        shift = digits - renumbered.size();
        line = "LINE " + renumbered + line.substr(5 + digits);
        caret_next = true;
        out += line;
        continue;
      }
    }
    caret_next = false;
    out += line;
  }
  return out;
}

// Asks the server whether it reads the text as one query: EXPLAIN takes only queries (and the
// statements a read-only transaction refuses), never SET STATEMENT, SET, LOCK, KILL, DO or COPY.
// Under the cost gate the same EXPLAIN gives the plan's estimates, judged before the text runs.
void confirm_query(Engine engine, py::handle connection, py::handle cursor, py::handle sql_query) {
  const bool gate = cost_gate_on();
  const char* explain = gate                       ? gate_explain(engine)
                        : engine == Engine::postgres ? kPostgresExplain
                        : is_mariadb(connection)   ? "EXPLAIN EXTENDED "
                                                   : "EXPLAIN ";
  py::object plan;
  frame::try_except(
      frame::Exception(),
      [&] {
        cursor.attr("execute")(frame::concat({py::str(explain), sql_query}));
        plan = cursor.attr("fetchall")();
      },
      [&](py::handle e) {
        if (engine == Engine::postgres) restore_own_lines(e);
        if (syntax_error(engine, e))
          refuse("the server does not read it as one query: " + utf8(frame::text(e).attr("strip")()));
        if (parsed_but_not_explained(engine, e)) {
          if (gate) refuse("the server shows no plan of it (a view needs SHOW VIEW), so the cost gate cannot estimate it");
          return;
        }
        frame::restore(e);
        throw frame::error{};
      });
  if (gate && plan) judge_plan(engine, connection, plan, sql_query);
}

// What the session's server reported of standard_conforming_strings (psycopg2 keeps the
// parameters the server sends; no statement can change it under read-only).
StandardStrings standard_strings(py::handle connection) {
  StandardStrings reported = StandardStrings::unknown;
  frame::try_except(
      frame::Exception(),
      [&] {
        py::object value = connection.attr("get_parameter_status")("standard_conforming_strings");
        if (frame::equals(value, py::str("on"))) reported = StandardStrings::on;
        if (frame::equals(value, py::str("off"))) reported = StandardStrings::off;
      },
      [](py::handle) {});
  return reported;
}

// SQL Server: the server's own parse of the text, without running it (SET SHOWPLAN_ALL ON): one
// statement, and a query. Errors of the parse are raised as they come.
void confirm_mssql_query(py::handle cursor, py::handle sql_query) {
  cursor.attr("execute")("SET SHOWPLAN_ALL ON");
  std::string why;
  frame::try_finally(
      [&] {
        cursor.attr("execute")(sql_query);
        int statements = 0;
        do {
          py::object description = cursor.attr("description");
          if (description.is_none()) continue;
          Py_ssize_t type_column = -1, column = 0;
          for (py::handle entry : description) {
            if (frame::equals(entry[py::int_(0)], py::str("Type"))) type_column = column;
            ++column;
          }
          for (py::handle row : cursor.attr("fetchall")()) {
            if (type_column < 0) continue;
            std::string type = utf8(frame::text(row[py::int_(type_column)]));
            if (type == "PLAN_ROW") continue;
            ++statements;
            if (type != "SELECT" && why.empty()) why = "the server reads a statement of kind " + type + " in it";
          }
        } while (cursor.attr("nextset")().cast<bool>());
        if (why.empty() && statements != 1)
          why = "the server reads " + std::to_string(statements) + " statements in it";
      },
      [&] { cursor.attr("execute")("SET SHOWPLAN_ALL OFF"); });
  if (!why.empty()) refuse(why);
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

std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw frame::error{};
  return std::string(data, static_cast<size_t>(size));
}

void restore_own_lines(py::handle error) {
  std::string message = utf8(frame::text(error));
  std::string own = own_lines(message);
  if (own != message) py::setattr(error, "args", py::make_tuple(py::str(own)));
}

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
  if (engine == Engine::postgres) {
    set_search_path(connection);
    return;
  }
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
  if (!frame::sdk_setting_on("read_only")) return gate_statement(engine, connection, cursor, sql_query);
  if (!PyUnicode_Check(sql_query.ptr())) refuse("only a text (str) is run");
  std::string text = utf8(sql_query);
  if (text.find('\0') != std::string::npos) refuse("the text holds a NUL character");
  if (engine == Engine::mssql) {
    std::string why = mssql_refusal(text);
    if (!why.empty()) refuse(why);
    confirm_mssql_query(cursor, sql_query);
    if (cost_gate_on()) gate_statement(engine, connection, cursor, sql_query);  // refuses: not supported
    return;
  }
  TextKind kind = TextKind::query;
  std::string why;
  if (engine == Engine::mysql) {
    why = mysql_refusal(text, mysql_server_of(utf8(frame::text(connection.attr("get_server_info")()))), kind);
  } else {
    std::set<std::string> names;
    why = postgres_refusal(text, standard_strings(connection), kind, names);
    if (why.empty()) why = postgres_functions_refusal(cursor, sql_query, names);
  }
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

void finish_work(Engine, py::handle connection, bool commit) {
  if (!frame::sdk_setting_on("read_only")) {
    if (commit) connection.attr("commit")();
    return;
  }
  // Only one query passed the check: whatever it did is undone.
  connection.attr("rollback")();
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

void note_qualified_names() { note("qualified_names", py::bool_(true)); }

void end_mysql_query(py::handle connection, py::handle thread_id) { kill_query(connection, thread_id); }

}  // namespace querydesk
