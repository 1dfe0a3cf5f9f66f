// read_only_texts.cpp - what a read-only session refuses in a MySQL/MariaDB text before the
// server sees it.
//
// The text is split into tokens the way the server's lexer does: `#` and `--` comments (a `--`
// before a blank or any other control character) run to the line feed, executable comments are
// read as SQL when the connected server's kind and version run them and skipped when they do
// not, optimizer hints are read as SQL. Where the lexer could be in doubt (whether a backslash
// escapes inside '...' or "...", depending on the server's SQL mode), every reading is checked
// and each must pass; a form whose reading we cannot be sure of is refused. A few words are in
// addition refused wherever their letters appear.
#include "read_only_texts.h"

#include "sql_lexing.h"

#include <vector>

namespace querydesk {
namespace {

using namespace lexing;

struct Token {
  std::string word;         // upper-cased; empty for a literal, a quoted name or a symbol
  char symbol = 0;          // the character of a symbol token
  bool in_comment = false;  // inside an executable comment or an optimizer hint
};

struct Quoting {
  bool single_escapes;  // a backslash escapes inside '...'
  bool double_escapes;  // a backslash escapes inside "..." (a string, or a name under ANSI_QUOTES)
};

// The tokens of one reading, or why the text cannot be read with certainty.
struct Reading {
  std::vector<Token> tokens;
  std::string doubt;
};

bool name_char(unsigned char c) { return ascii_letter(c) || digit(c) || c == '_' || c == '$' || c >= 0x80; }

// The server ends `#` and `--` comments at a line feed only.
size_t skip_line(const std::string& s, size_t i) {
  while (i < s.size() && s[i] != '\n') ++i;
  return i;
}

// Whether the executable comment of `version` runs on `server`: MySQL runs every version up to
// its own; MariaDB skips MySQL's 5.7 to 9.x numbers unless written /*M!.
bool version_runs(const MysqlServer& server, long version, bool mariadb_form) {
  if (!server.mariadb) return version <= server.version;
  return version <= server.version && (version < 50700 || version > 99999 || mariadb_form);
}

// The end of a skipped versioned comment starting at `i`: it may hold one comment of its own.
size_t skipped_comment_end(const std::string& s, size_t i, std::string& doubt) {
  bool nested = false;
  while (i + 1 < s.size()) {
    if (s[i] == '/' && s[i + 1] == '*') {
      if (nested) {
        doubt = "a skipped comment holds comments two levels deep";
        return s.size();
      }
      nested = true;
      i += 2;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      if (!nested) return i + 2;
      nested = false;
      i += 2;
    } else {
      ++i;
    }
  }
  doubt = "a comment is not closed";
  return s.size();
}

Reading mysql_tokens(const std::string& s, Quoting quoting, const MysqlServer& server) {
  Reading reading;
  std::vector<Token>& tokens = reading.tokens;
  bool executable = false;
  const size_t n = s.size();
  auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(s[i]) : '\0'; };
  auto push = [&](Token token) {
    token.in_comment = executable;
    tokens.push_back(token);
  };
  for (size_t i = 0; i < n && reading.doubt.empty();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (blank(c)) {
      ++i;
    } else if (c == '#') {
      i = skip_line(s, i);
    } else if (c == '-' && at(i + 1) == '-' && (at(i + 2) <= ' ' || at(i + 2) == 0x7f)) {
      i = skip_line(s, i);
    } else if (c == '-' && at(i + 1) == '-' && at(i + 2) >= 0x80) {
      reading.doubt = "a '--' stands before a character whose class depends on the character set";
    } else if (executable && c == '*' && at(i + 1) == '/') {
      executable = false;
      i += 2;
    } else if (c == '/' && at(i + 1) == '*') {
      unsigned char kind = at(i + 2);
      bool mariadb_form = kind == 'M' && at(i + 3) == '!';
      if (executable) {
        reading.doubt = "a comment stands inside an executable comment";
      } else if (kind == '+') {
        // An optimizer hint (MySQL, newer MariaDB) or a plain comment: both end at the first */.
        size_t end = s.find("*/", i + 3);
        if (end == std::string::npos) {
          reading.doubt = "a comment is not closed";
          break;
        }
        std::string hint = s.substr(i + 3, end - i - 3);
        if (hint.find_first_of("'\"`#") != std::string::npos || hint.find("--") != std::string::npos ||
            hint.find("/*") != std::string::npos) {
          reading.doubt = "an optimizer hint holds quotes or comments";
          break;
        }
        for (size_t j = 0; j < hint.size();) {
          Token token;
          token.in_comment = true;
          if (name_char(static_cast<unsigned char>(hint[j]))) {
            while (j < hint.size() && name_char(static_cast<unsigned char>(hint[j]))) token.word += upper(static_cast<unsigned char>(hint[j++]));
          } else if (blank(static_cast<unsigned char>(hint[j]))) {
            ++j;
            continue;
          } else {
            token.symbol = hint[j++];
          }
          tokens.push_back(token);
        }
        i = end + 2;
      } else if (kind == '!' || (mariadb_form && server.mariadb)) {
        size_t j = i + (mariadb_form ? 4 : 3);
        size_t digits = 0;
        while (digit(at(j + digits))) ++digits;
        if (digits < 5) {  // no version: the text is SQL
          executable = true;
          i = j;
          continue;
        }
        if (digits > 5 && !server.mariadb) {
          reading.doubt = "an executable comment's version has more than five digits";
          break;
        }
        if (server.version < 0) {
          reading.doubt = "the server's version is unknown, so its versioned comments are";
          break;
        }
        size_t length = digits > 5 ? 6 : 5;
        long version = std::stol(s.substr(j, length));
        if (version_runs(server, version, mariadb_form)) {
          executable = true;
          i = j + length;
        } else {
          i = skipped_comment_end(s, j + length, reading.doubt);
        }
      } else {
        size_t end = s.find("*/", i + 2);
        if (end == std::string::npos) {
          reading.doubt = "a comment is not closed";
          break;
        }
        i = end + 2;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      bool escapes = c == '\'' ? quoting.single_escapes : c == '"' ? quoting.double_escapes : false;
      for (++i; i < n; ++i) {
        if (escapes && s[i] == '\\') {
          ++i;
        } else if (static_cast<unsigned char>(s[i]) == c) {
          if (at(i + 1) != c) break;
          ++i;  // a doubled quote
        }
      }
      if (i >= n) reading.doubt = "a quoted text is not closed";
      ++i;
      push(Token{});
    } else if (name_char(c)) {
      Token word;
      while (i < n && name_char(static_cast<unsigned char>(s[i]))) word.word += upper(static_cast<unsigned char>(s[i++]));
      push(word);
    } else {
      Token symbol;
      symbol.symbol = static_cast<char>(c);
      push(symbol);
      ++i;
    }
  }
  if (executable && reading.doubt.empty()) reading.doubt = "an executable comment is not closed";
  return reading;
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
  bool after_separator = false;
  for (const Token& token : tokens) {
    if (after_separator && token.symbol != ';')
      return "a read-only session runs one statement per call (a ';' stands before the text's end)";
    if (token.symbol == ';') after_separator = true;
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

// The four readings of the server's quoting modes, as mysql_refusal checks them.
template <class Each>
std::string each_reading(const std::string& text, const MysqlServer& server, Each&& each) {
  for (bool single_escapes : {true, false})
    for (bool double_escapes : {true, false}) {
      Reading reading = mysql_tokens(text, {single_escapes, double_escapes}, server);
      if (!reading.doubt.empty()) return "the server's reading of it is in doubt: " + reading.doubt;
      std::string why = each(reading.tokens);
      if (!why.empty()) return why;
    }
  return "";
}

const char* const kGroupingWords[] = {"GROUP", "DISTINCT", "DISTINCTROW", "HAVING", "OVER", "WINDOW", "UNION",
                                      "INTERSECT", "EXCEPT", "COUNT", "SUM", "AVG", "MIN", "MAX", "GROUP_CONCAT",
                                      "JSON_ARRAYAGG", "JSON_OBJECTAGG", "STD", "STDDEV", "STDDEV_POP",
                                      "STDDEV_SAMP", "VARIANCE", "VAR_POP", "VAR_SAMP", "BIT_AND", "BIT_OR",
                                      "BIT_XOR", "SQL_CALC_FOUND_ROWS"};

bool whole_number(const Token& token) {
  if (token.word.empty() || token.word.size() > 15) return false;
  for (char c : token.word)
    if (!digit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The stopping LIMIT of one reading, or -1.
long long reading_limit(const std::vector<Token>& tokens) {
  int depth = 0;
  size_t limit_at = tokens.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.symbol == '(') ++depth;
    if (token.symbol == ')') --depth;
    if (listed(token.word, kGroupingWords)) return -1;
    if (depth == 0 && token.word == "LIMIT") limit_at = i;
  }
  size_t end = tokens.size();
  while (end > 0 && tokens[end - 1].symbol == ';') --end;
  size_t i = limit_at + 1;
  if (i >= end || !whole_number(tokens[i])) return -1;
  long long first = std::stoll(tokens[i].word), rows = first;
  ++i;
  if (i < end && (tokens[i].symbol == ',' || tokens[i].word == "OFFSET")) {
    if (i + 1 >= end || !whole_number(tokens[i + 1])) return -1;
    rows = first + std::stoll(tokens[i + 1].word);
    i += 2;
  }
  return i == end ? rows : -1;
}

}  // namespace

std::string mysql_one_statement(const std::string& text, const MysqlServer& server) {
  return each_reading(text, server, [](const std::vector<Token>& tokens) -> std::string {
    bool separated = false;
    for (const Token& token : tokens) {
      if (separated && token.symbol != ';') return "it holds more than one statement";
      if (token.symbol == ';') separated = true;
    }
    return "";
  });
}

long long mysql_stopping_limit(const std::string& text, const MysqlServer& server) {
  long long agreed = -2;
  std::string why = each_reading(text, server, [&](const std::vector<Token>& tokens) -> std::string {
    long long limit = reading_limit(tokens);
    if (agreed != -2 && limit != agreed) limit = -1;
    agreed = limit;
    return limit < 0 ? "no limit" : "";
  });
  return why.empty() ? agreed : -1;
}

MysqlServer mysql_server_of(const std::string& info) {
  MysqlServer server;
  server.mariadb = info.find("MariaDB") != std::string::npos;
  std::string text = info;
  if (server.mariadb && text.compare(0, 6, "5.5.5-") == 0) text.erase(0, 6);
  long parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    size_t start = i;
    while (i < text.size() && digit(static_cast<unsigned char>(text[i])) && i - start < 4) parts[part] = parts[part] * 10 + (text[i++] - '0');
    if (i == start || parts[part] > 99 || (part < 2 && (i >= text.size() || text[i] != '.'))) return server;
    ++i;
  }
  server.version = parts[0] * 10000 + parts[1] * 100 + parts[2];
  return server;
}

std::string mysql_refusal(const std::string& text, const MysqlServer& server, TextKind& kind) {
  std::string why = mysql_letters_refusal(text);
  if (!why.empty()) return why;
  bool first_reading = true;
  for (bool single_escapes : {true, false})
    for (bool double_escapes : {true, false}) {
      Reading reading = mysql_tokens(text, {single_escapes, double_escapes}, server);
      if (!reading.doubt.empty()) return "the server's reading of it is in doubt: " + reading.doubt;
      TextKind this_kind = TextKind::query;
      why = mysql_reading_refusal(reading.tokens, this_kind);
      if (!why.empty()) return why;
      if (!first_reading && this_kind != kind) return "the server's SQL mode decides what kind of statement it is";
      kind = this_kind;
      first_reading = false;
    }
  return "";
}

}  // namespace querydesk
