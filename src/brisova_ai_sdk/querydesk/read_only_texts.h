// read_only_texts.h - reading one SQL text the way the server will, to refuse under read-only
// sessions what a read-only transaction alone does not stop. Pure text work, no Python.
#pragma once

#include <set>
#include <string>

namespace querydesk {

/// How a text that passed the check is confirmed on the server.
enum class TextKind {
  query,    // SELECT, WITH, VALUES, TABLE or '(': the server's EXPLAIN must accept it as a query
  listing,  // MySQL SHOW, DESCRIBE, DESC, EXPLAIN; PostgreSQL SHOW: reads settings or the catalogue
};

/// The MySQL or MariaDB server a text is for: executable comments depend on both.
struct MysqlServer {
  bool mariadb = false;
  long version = -1;  // major * 10000 + minor * 100 + patch; -1 when unknown
};

/// The server a greeting's version text (`get_server_info()`) names: "10.11.6-MariaDB-...",
/// "5.5.5-10.11.6-MariaDB..." or "8.0.36".
MysqlServer mysql_server_of(const std::string& server_info);

/// MySQL/MariaDB: the reason to refuse `text` (UTF-8), or "" with `kind` set. The text is read as
/// `server` lexes it: comments dropped (a `--` before any control character too), executable
/// comments read as SQL where the server's version runs them and skipped where it does not,
/// under every quoting mode the server may be in. A form whose reading is in doubt is refused.
std::string mysql_refusal(const std::string& text, const MysqlServer& server, TextKind& kind);

/// Whether a PostgreSQL session reads a backslash in '...' as text (standard_conforming_strings).
enum class StandardStrings { on, off, unknown };

/// PostgreSQL: the reason to refuse `text` (UTF-8), or "". Refused here: more than one statement,
/// names written with Unicode escapes, and the built-in functions that a read-only transaction
/// still runs (by name, wherever their letters stand). `kind` is `listing` for a plain SHOW.
/// `names` receives every name the text uses outside strings and comments (unquoted ones in
/// lower case), for the server to say which of them are functions, types or views.
/// Where `standard` is unknown, both readings of '...' must pass.
std::string postgres_refusal(const std::string& text, StandardStrings standard, TextKind& kind,
                             std::set<std::string>& names);

/// Whether `name` (in lower case) is one of the built-in PostgreSQL functions that a read-only
/// transaction still runs (set_config, advisory locks, pg_terminate_backend, ...).
bool postgres_refused_function(const std::string& name);
/// The first refused function named in `text`, found in runs of letters, digits and '_' anywhere
/// in it (a '$' ends a run, so a name inside $$...$$ is found as well); "" when none.
std::string postgres_refused_name(const std::string& text);

// What the cost gate (cost_gate.cpp) reads in a text besides the server's plan.

/// MySQL/MariaDB: "" when `text` is one statement (a ';' only at its end), else why not.
std::string mysql_one_statement(const std::string& text, const MysqlServer& server);
/// PostgreSQL: "" when `text` is one statement, else why not.
std::string postgres_one_statement(const std::string& text);
/// MySQL/MariaDB: the rows (offset included) after which the LIMIT that ends the outermost
/// query of `text` stops it, or -1: no such LIMIT, a reading in doubt, or a text that
/// aggregates, groups, removes duplicates, joins queries, computes windows or counts all rows
/// (SQL_CALC_FOUND_ROWS) anywhere (the
/// server's plan does not always show these, and they read every row before the LIMIT).
long long mysql_stopping_limit(const std::string& text, const MysqlServer& server);

/// SQL Server: the reason to refuse `text` (UTF-8), or "": it must be one query (SELECT or WITH
/// first, after comments), with no second statement, no work a rollback cannot undo and no table
/// hint that takes locks others wait on.
std::string mssql_refusal(const std::string& text);

}  // namespace querydesk
