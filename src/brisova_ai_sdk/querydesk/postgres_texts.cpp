// postgres_texts.cpp - what a read-only session refuses in a PostgreSQL text before the server
// sees it, and the names the server is then asked about.
//
// The text is split into tokens as the server's lexer does: `--` comments, nested /* */
// comments, '...' strings (with backslash escapes where standard_conforming_strings is off, so
// both readings are checked unless the session says which holds), E'...' strings, $tag$...$tag$ strings and "..." names. The
// built-in functions that a read-only transaction still runs are refused by name wherever
// their letters appear, strings and comments included; which other functions a text reaches is
// for the server's catalogue to say (session_options.cpp).
#include "read_only_texts.h"

#include "sql_lexing.h"

namespace querydesk {
namespace {

using namespace lexing;

bool name_start(unsigned char c) { return ascii_letter(c) || c == '_' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || digit(c) || c == '$'; }

// The server cuts longer names to this many bytes, and then calls what the cut name names.
const size_t kNameBytes = 63;

// The tokens that matter here: names and the ';' separators.
struct Reading {
  std::set<std::string> names;
  bool second_statement = false;
  std::string doubt;
};

// The end of the quoted text opened at `i` by `quote`; a doubled quote stays inside.
size_t quoted_end(const std::string& s, size_t i, char quote, bool backslash_escapes) {
  for (++i; i < s.size(); ++i) {
    if (backslash_escapes && s[i] == '\\') {
      ++i;
    } else if (s[i] == quote) {
      if (i + 1 >= s.size() || s[i + 1] != quote) return i + 1;
      ++i;
    }
  }
  return std::string::npos;
}

// The dollar-quote delimiter ($tag$ or $$) at `i`, or "".
std::string dollar_tag(const std::string& s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && name_start(static_cast<unsigned char>(s[j])))
    while (j < s.size() && (name_start(static_cast<unsigned char>(s[j])) || digit(static_cast<unsigned char>(s[j])))) ++j;
  return j < s.size() && s[j] == '$' ? s.substr(i, j - i + 1) : "";
}

Reading postgres_tokens(const std::string& s, bool standard_strings) {
  Reading reading;
  const size_t n = s.size();
  bool separated = false;
  auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(s[i]) : '\0'; };
  auto token = [&] {
    if (separated) reading.second_statement = true;
  };
  for (size_t i = 0; i < n && reading.doubt.empty();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t end = i + 1;
    if (blank(c)) {
    } else if (c == '-' && at(i + 1) == '-') {
      while (end < n && s[end] != '\n' && s[end] != '\r') ++end;
    } else if (c == '/' && at(i + 1) == '*') {
      end = nested_comment_end(s, i);
      if (end == std::string::npos) {
        reading.doubt = "a comment is not closed";
        break;
      }
    } else if (c == '\'' || ((c == 'e' || c == 'E') && at(i + 1) == '\'')) {
      token();
      size_t open = c == '\'' ? i : i + 1;
      end = quoted_end(s, open, '\'', c != '\'' || !standard_strings);
    } else if (c == '"') {
      token();
      end = quoted_end(s, i, '"', false);
      if (end != std::string::npos) {
        std::string name;
        for (size_t j = i + 1; j + 1 < end; ++j) {
          name += s[j];
          if (s[j] == '"') ++j;  // a doubled quote
        }
        reading.names.insert(name.substr(0, kNameBytes));
      }
    } else if (c == '$' && !dollar_tag(s, i).empty()) {
      token();
      std::string tag = dollar_tag(s, i);
      size_t close = s.find(tag, i + tag.size());
      end = close == std::string::npos ? close : close + tag.size();
    } else if (name_start(c)) {
      token();
      std::string name;
      for (end = i; end < n && name_char(at(end)); ++end) name += lower(at(end));
      reading.names.insert(name.substr(0, kNameBytes));
    } else if (c == ';') {
      separated = true;
    } else {
      token();
      if (digit(c))
        while (end < n && (name_char(at(end)) || at(end) == '.')) ++end;
    }
    if (end == std::string::npos) {
      reading.doubt = "a quoted text is not closed";
      break;
    }
    i = end;
  }
  return reading;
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

// A refused name in runs of letters, digits and '_' anywhere in the text: a '$' ends a run, so
// that a name inside $$...$$ or $x$...$x$ is found as well.
std::string postgres_refused_name(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!name_start(c) && !digit(c)) {
      ++i;
      continue;
    }
    std::string name;
    while (i < s.size() && (name_start(static_cast<unsigned char>(s[i])) || digit(static_cast<unsigned char>(s[i]))))
      name += lower(static_cast<unsigned char>(s[i++]));
    if (postgres_refused_function(name)) return name;
  }
  return "";
}

bool postgres_refused_function(const std::string& name) {
  bool refused = listed(name, kPostgresNames);
  for (const char* prefix : kPostgresPrefixes)
    refused = refused || name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
  return refused;
}

std::string postgres_refusal(const std::string& s, StandardStrings standard, TextKind& kind,
                             std::set<std::string>& names) {
  // SHOW reads one setting; only the plain form counts (no comment before it).
  size_t start = 0;
  while (start < s.size() && blank(static_cast<unsigned char>(s[start]))) ++start;
  std::string head;
  for (size_t i = start; i < s.size() && i < start + 4; ++i) head += upper(static_cast<unsigned char>(s[i]));
  kind = head == "SHOW" && start + 4 < s.size() && blank(static_cast<unsigned char>(s[start + 4])) ? TextKind::listing
                                                                                                   : TextKind::query;
  for (size_t at = s.find('&'); at != std::string::npos; at = s.find('&', at + 1))
    if (at > 0 && (s[at - 1] == 'u' || s[at - 1] == 'U') && at + 1 < s.size() && (s[at + 1] == '"' || s[at + 1] == '\''))
      return "it holds a name or string written with Unicode escapes (U&\"...\", U&'...')";
  std::string name = postgres_refused_name(s);
  if (!name.empty()) return "it calls " + name + ", which a read-only transaction does not stop";
  for (bool standard_strings : {true, false}) {
    if ((standard == StandardStrings::on && !standard_strings) || (standard == StandardStrings::off && standard_strings))
      continue;
    Reading reading = postgres_tokens(s, standard_strings);
    if (!reading.doubt.empty()) return "the server's reading of it is in doubt: " + reading.doubt;
    if (reading.second_statement)
      return "a read-only session runs one statement per call (a ';' stands before the text's end)";
    names.insert(reading.names.begin(), reading.names.end());
  }
  return "";
}

std::string postgres_one_statement(const std::string& s) {
  for (bool standard_strings : {true, false}) {
    Reading reading = postgres_tokens(s, standard_strings);
    if (!reading.doubt.empty()) return "the server's reading of it is in doubt: " + reading.doubt;
    if (reading.second_statement) return "it holds more than one statement";
  }
  return "";
}

}  // namespace querydesk
