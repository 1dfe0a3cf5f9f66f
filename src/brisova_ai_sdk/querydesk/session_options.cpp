// session_options.cpp - read-only sessions and time bounds for the connections of the query and
// schema functions, and the notes they leave for a running agent tool.
#include "session_options.h"

#include "names.h"
#include "tool_scope.h"

#include <cctype>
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
// MySQL words that write files on the server, which no transaction undoes.
const char* const kMysqlRefused[] = {"OUTFILE", "DUMPFILE"};

template <size_t N>
bool listed(const std::string& word, const char* const (&list)[N]) {
  for (const char* entry : list)
    if (word == entry) return true;
  return false;
}

}  // namespace

Engine engine_of(const frame::Name& connect) {
  if (&connect == &names::get_mysql_db_connection) return Engine::mysql;
  if (&connect == &names::get_pgdb_connection) return Engine::postgres;
  return Engine::mssql;
}

py::dict connect_keywords(Engine engine) {
  py::dict keywords;
  py::object connect_timeout = frame::sdk_setting("connect_timeout");
  py::object statement_timeout = frame::sdk_setting("statement_timeout");
  if (engine == Engine::mysql && !connect_timeout.is_none()) {
    keywords["connect_timeout"] = connect_timeout;
    // The server's greeting is read under the read time bound; prepare_session lifts it again.
    keywords["read_timeout"] = connect_timeout;
  }
  if (engine == Engine::postgres) {
    if (!connect_timeout.is_none()) keywords["connect_timeout"] = connect_timeout;
    std::string options;
    if (frame::sdk_setting_on("read_only")) options += "-c default_transaction_read_only=on";
    if (!statement_timeout.is_none()) {
      long long milliseconds = static_cast<long long>(statement_timeout.cast<double>() * 1000);
      options += (options.empty() ? "" : " ") + std::string("-c statement_timeout=") + std::to_string(milliseconds);
    }
    if (!options.empty()) keywords["options"] = options;
  }
  return keywords;
}

py::dict odbc_connect_keywords() {
  py::dict keywords;
  py::object connect_timeout = frame::sdk_setting("connect_timeout");
  if (!connect_timeout.is_none()) keywords["timeout"] = connect_timeout;
  return keywords;
}

void prepare_session(Engine engine, py::handle connection) {
  py::object statement_timeout = frame::sdk_setting("statement_timeout");
  if (engine == Engine::mssql) {
    if (!statement_timeout.is_none()) connection.attr("timeout") = statement_timeout;
    return;
  }
  if (engine != Engine::mysql) return;
  if (!frame::sdk_setting("connect_timeout").is_none()) {
    // Past the greeting, reads wait as long as the statement bound allows (the server ends the
    // statement first), or without bound.
    py::object read_timeout = py::none();
    if (!statement_timeout.is_none()) read_timeout = py::float_(statement_timeout.cast<double>() + 5.0);
    connection.attr("_read_timeout") = read_timeout;
  }
  bool read_only = frame::sdk_setting_on("read_only");
  if (!read_only && statement_timeout.is_none()) return;
  py::object cursor = connection.attr("cursor")();
  frame::try_finally(
      [&] {
        if (read_only) cursor.attr("execute")("SET SESSION TRANSACTION READ ONLY");
        if (!statement_timeout.is_none()) {
          bool mariadb = frame::text(connection.attr("get_server_info")()).attr("__contains__")("MariaDB").cast<bool>();
          double seconds = statement_timeout.cast<double>();
          if (mariadb)
            cursor.attr("execute")("SET SESSION max_statement_time = " + std::to_string(seconds));
          else
            cursor.attr("execute")("SET SESSION max_execution_time = " + std::to_string(static_cast<long long>(seconds * 1000)));
        }
      },
      [&] { cursor.attr("close")(); });
}

void check_statement(Engine engine, py::handle sql_query) {
  if (!frame::sdk_setting_on("read_only") || !PyUnicode_Check(sql_query.ptr())) return;
  std::string text = utf8(sql_query);
  size_t end = text.size();
  while (end > 0 && (std::isspace(static_cast<unsigned char>(text[end - 1])) || text[end - 1] == ';')) --end;
  // Read plainly, literals and comments included: a ';' inside a literal is refused as well,
  // but no quoting trick can hide a second statement.
  if (text.find(';') < end) refuse("a read-only session runs one statement per call (the text holds a ';')");
  std::string first;
  for (size_t i = 0; i < end;) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    std::string word;
    while (i < end && word_char(text[i])) word += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i++])));
    if (first.empty()) first = word;
    if ((engine == Engine::mssql && listed(word, kMssqlRefused)) || (engine == Engine::mysql && listed(word, kMysqlRefused)))
      refuse("it holds " + word + ", whose effect a rollback cannot undo");
  }
  if (engine == Engine::mssql && !first.empty() && !listed(first, kMssqlFirstWords))
    refuse("it begins with " + first + ", which is not a statement a rollback can undo");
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

bool keys_wanted() { return !outcome().is_none() && frame::sdk_setting_on("schema_keys"); }

void note_keys(py::handle keys) { note("keys", keys); }

}  // namespace querydesk
