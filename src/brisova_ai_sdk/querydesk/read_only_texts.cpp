// read_only_texts.cpp - what a read-only session refuses in a SQL text before the server sees it.
//
// MySQL/MariaDB: the text is split into tokens the way the server's lexer does, with executable
// comments and optimizer hints read as SQL. Where the lexer could be in doubt (whether a
// backslash escapes inside '...' or "...", depending on the server's SQL mode), every reading is
// checked and each must pass. Wherever our reading and the server's might differ, ours keeps more
// text as tokens, never less. A few words are in addition refused wherever their letters appear.
// PostgreSQL: function names are refused wherever they appear as a name, strings and comments
// included; the statement kind is left to the server's EXPLAIN (session_options.cpp).
#include "read_only_texts.h"

#include <vector>

namespace querydesk {
namespace {

struct Token {
  std::string word;     // upper-cased; empty for a literal, a quoted name or a symbol
  char symbol = 0;      // the character of a symbol token
  bool in_comment = false;  // inside an executable comment or an optimizer hint
};

struct Quoting {
  bool single_escapes;  // a backslash escapes inside '...'
  bool double_escapes;  // a backslash escapes inside "..." (a string, or a name under ANSI_QUOTES)
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool name_char(unsigned char c) { return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c >= 0x80; }

char upper(unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); }
char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Skips a line comment: to the end of the line ('\r' counts, so that we never skip more than
// the server).
size_t skip_line(const std::string& s, size_t i) {
  while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
  return i;
}

std::vector<Token> mysql_tokens(const std::string& s, Quoting quoting) {
  std::vector<Token> tokens;
  bool executable = false;
  const size_t n = s.size();
  auto at = [&](size_t i) { return i < n ? s[i] : '\0'; };
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (blank(static_cast<char>(c))) {
      ++i;
    } else if (executable && c == '*' && at(i + 1) == '/') {
      executable = false;
      i += 2;
    } else if (!executable && c == '#') {
      i = skip_line(s, i);
    } else if (!executable && c == '-' && at(i + 1) == '-' && (at(i + 2) == ' ' || at(i + 2) == '\t' || at(i + 2) == '\n' || at(i + 2) == '\r')) {
      i = skip_line(s, i);
    } else if (!executable && c == '/' && at(i + 1) == '*') {
      char kind = at(i + 2);
      bool mariadb_only = (kind == 'M' || kind == 'm') && at(i + 3) == '!';
      if (kind == '!' || kind == '+' || mariadb_only) {
        // Executable comment or hint: its version number (if any) is skipped, its text is SQL.
        i += mariadb_only ? 4 : 3;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        executable = true;
      } else {
        size_t end = s.find("*/", i + 2);
        i = end == std::string::npos ? n : end + 2;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      bool escapes = c == '\'' ? quoting.single_escapes : c == '"' ? quoting.double_escapes : false;
      for (++i; i < n; ++i) {
        if (escapes && s[i] == '\\') {
          ++i;
        } else if (static_cast<unsigned char>(s[i]) == c) {
          if (at(i + 1) != static_cast<char>(c)) break;
          ++i;  // a doubled quote
        }
      }
      ++i;
      Token literal;
      literal.in_comment = executable;
      tokens.push_back(literal);
    } else if (name_char(c)) {
      Token word;
      word.in_comment = executable;
      while (i < n && name_char(static_cast<unsigned char>(s[i]))) word.word += upper(static_cast<unsigned char>(s[i++]));
      tokens.push_back(word);
    } else {
      Token symbol;
      symbol.symbol = static_cast<char>(c);
      symbol.in_comment = executable;
      tokens.push_back(symbol);
      ++i;
    }
  }
  return tokens;
}

template <size_t N>
bool listed(const std::string& word, const char* const (&list)[N]) {
  for (const char* entry : list)
    if (word == entry) return true;
  return false;
}

const char* const kMysqlQueries[] = {"SELECT", "WITH", "VALUES", "TABLE"};
const char* const kMysqlListings[] = {"SHOW", "DESCRIBE", "DESC", "EXPLAIN"};

// Words refused wherever they stand as a word outside literals, with the reason.
struct Refused {
  const char* word;
  const char* why;
};
const Refused kMysqlWords[] = {
    {"STATEMENT", "SET STATEMENT ... FOR runs a statement with the session's limits lifted"},
    {"OUTFILE", "it writes a file on the server"},
    {"DUMPFILE", "it writes a file on the server"},
    {"LOCK", "it takes locks that make other sessions wait"},
    {"GET_LOCK", "it takes locks that make other sessions wait"},
    {"ANALYZE", "it runs the statement it explains"},
    {"MAX_STATEMENT_TIME", "it changes the statement time bound"},
    {"MAX_EXECUTION_TIME", "it changes the statement time bound"},
    {"SET_VAR", "it changes session settings for the statement"},
    {"TX_READ_ONLY", "it changes the read-only setting"},
    {"TRANSACTION_READ_ONLY", "it changes the read-only setting"},
};

std::string mysql_reading_refusal(const std::vector<Token>& tokens, TextKind& kind) {
  if (tokens.empty()) return "the text holds no statement";
  const Token& first = tokens.front();
  if (first.in_comment) return "it begins inside an executable comment";
  if (first.symbol == '(' || listed(first.word, kMysqlQueries))
    kind = TextKind::query;
  else if (listed(first.word, kMysqlListings))
    kind = TextKind::listing;
  else
    return "it is not a query (SELECT, WITH, VALUES, SHOW, DESCRIBE): " +
           (first.word.empty() ? std::string(1, first.symbol ? first.symbol : '\'') : first.word);
  bool after_for = false;
  for (const Token& token : tokens) {
    for (const Refused& refused : kMysqlWords)
      if (token.word == refused.word) return "it holds " + token.word + ": " + refused.why;
    if (after_for && (token.word == "SHARE" || token.word == "UPDATE"))
      return "FOR " + token.word + " takes row locks that make other sessions wait";
    if (token.word == "FOR") after_for = true;
  }
  return "";
}

// Letters and '_' runs anywhere in the text, strings and comments included.
std::string mysql_letters_refusal(const std::string& s) {
  static const char* const words[] = {"OUTFILE", "DUMPFILE", "GET_LOCK"};
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!ascii_letter(c) && c != '_') {
      ++i;
      continue;
    }
    std::string run;
    while (i < s.size() && (ascii_letter(static_cast<unsigned char>(s[i])) || s[i] == '_')) run += upper(static_cast<unsigned char>(s[i++]));
    if (listed(run, words)) return "it holds " + run + ", which writes server files or takes locks";
  }
  return "";
}

// PostgreSQL functions that a read-only transaction still runs, by exact name or name prefix.
const char* const kPostgresNames[] = {
    "pg_terminate_backend", "pg_cancel_backend", "set_config", "lo_export", "lo_import", "lo_unlink", "lo_create",
    "lo_creat", "lo_from_bytea", "lo_put", "lo_open", "lo_truncate", "lo_truncate64", "lowrite", "pg_notify",
    "pg_reload_conf", "pg_rotate_logfile", "pg_promote", "pg_switch_wal", "pg_log_backend_memory_contexts",
    "pg_logical_emit_message", "pg_import_system_collations", "query_to_xml", "query_to_xmlschema",
    "query_to_xml_and_xmlschema", "cursor_to_xml", "cursor_to_xmlschema", "ts_stat", "ts_rewrite",
    "pg_start_backup", "pg_stop_backup", "brin_summarize_new_values", "brin_summarize_range",
    "brin_desummarize_range", "gin_clean_pending_list"};
const char* const kPostgresPrefixes[] = {"pg_advisory_", "pg_try_advisory_", "dblink", "pg_stat_reset", "pg_file_",
                                         "pg_create_", "pg_drop_replication", "pg_replication_", "pg_wal_replay_",
                                         "pg_backup_", "pg_copy_", "pg_logical_"};

}  // namespace

std::string mysql_refusal(const std::string& text, TextKind& kind) {
  std::string why = mysql_letters_refusal(text);
  if (!why.empty()) return why;
  bool first_reading = true;
  for (bool single_escapes : {true, false})
    for (bool double_escapes : {true, false}) {
      TextKind this_kind = TextKind::query;
      why = mysql_reading_refusal(mysql_tokens(text, {single_escapes, double_escapes}), this_kind);
      if (!why.empty()) return why;
      if (!first_reading && this_kind != kind) return "the server's SQL mode decides what kind of statement it is";
      kind = this_kind;
      first_reading = false;
    }
  return "";
}

std::string postgres_refusal(const std::string& s, TextKind& kind) {
  // SHOW reads one setting; only the plain form counts (no comment before it).
  size_t start = 0;
  while (start < s.size() && blank(s[start])) ++start;
  std::string head;
  for (size_t i = start; i < s.size() && i < start + 4; ++i) head += upper(static_cast<unsigned char>(s[i]));
  kind = head == "SHOW" && start + 4 < s.size() && blank(s[start + 4]) ? TextKind::listing : TextKind::query;
  for (size_t at = s.find("&\""); at != std::string::npos; at = s.find("&\"", at + 1))
    if (at > 0 && (s[at - 1] == 'u' || s[at - 1] == 'U'))
      return "it holds a name written with Unicode escapes (U&\"...\")";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!name_char(c)) {
      ++i;
      continue;
    }
    std::string name;
    while (i < s.size() && name_char(static_cast<unsigned char>(s[i]))) name += lower(static_cast<unsigned char>(s[i++]));
    if (listed(name, kPostgresNames)) return "it calls " + name + ", which a read-only transaction does not stop";
    for (const char* prefix : kPostgresPrefixes)
      if (name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0)
        return "it calls " + name + ", which a read-only transaction does not stop";
  }
  return "";
}

}  // namespace querydesk
