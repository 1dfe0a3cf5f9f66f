// mssql_texts.cpp - what a read-only session refuses in a SQL Server text before the server sees
// it.
//
// T-SQL needs no ';' between statements and runs a procedure named first in a batch without
// EXEC, so the text is split into tokens as the server's lexer does (`--` comments to the line
// feed, nested /* */ comments, '...' strings, [...] and "..." names) and must be one query: its
// first token SELECT or WITH, no word that begins or is another statement, no second SELECT
// outside parentheses unless a set operator joins it, no ';' before its end, and no table hint
// that takes locks others wait on.
#include "read_only_texts.h"

#include "sql_lexing.h"

#include <vector>

namespace querydesk {
namespace {

using namespace lexing;

struct Token {
  std::string word;  // upper-cased; empty for a literal, a quoted name or a symbol
  char symbol = 0;
};

bool word_start(unsigned char c) { return ascii_letter(c) || c == '_' || c == '@' || c == '#' || c == '$'; }
bool word_char(unsigned char c) { return word_start(c) || digit(c); }

// The tokens, or "" in `doubt` replaced by why the server's reading is uncertain.
std::vector<Token> mssql_tokens(const std::string& s, std::string& doubt) {
  std::vector<Token> tokens;
  const size_t n = s.size();
  auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(s[i]) : '\0'; };
  for (size_t i = 0; i < n && doubt.empty();) {
    unsigned char c = at(i);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c < ' ' || c == 0x7f) {
      doubt = "it holds a control character outside strings";
    } else if (c >= 0x80) {
      doubt = "it holds a character beyond ASCII outside strings and quoted names (the server may read it as a blank)";
    } else if (c == '-' && at(i + 1) == '-') {
      while (i < n && s[i] != '\n') {
        if (s[i] == '\r' && at(i + 1) != '\n') doubt = "a comment holds a carriage return without a line feed";
        ++i;
      }
    } else if (c == '/' && at(i + 1) == '*') {
      i = nested_comment_end(s, i);
      if (i == std::string::npos) doubt = "a comment is not closed";
    } else if (c == '\'' || c == '"' || c == '[' || ((c == 'N' || c == 'n') && at(i + 1) == '\'')) {
      if (c != '\'' && c != '"' && c != '[') ++i;
      char close = s[i] == '[' ? ']' : s[i];
      for (++i;; ++i) {
        if (i >= n) {
          doubt = "a quoted text is not closed";
          break;
        }
        if (s[i] == close) {
          if (at(i + 1) != static_cast<unsigned char>(close)) break;
          ++i;  // a doubled quote
        }
      }
      ++i;
      tokens.push_back(Token{});
    } else if (word_start(c)) {
      Token word;
      while (i < n && word_char(at(i))) word.word += upper(at(i++));
      tokens.push_back(word);
    } else if (digit(c)) {
      while (i < n && (word_char(at(i)) || at(i) == '.')) ++i;
      tokens.push_back(Token{});
    } else {
      Token symbol;
      symbol.symbol = static_cast<char>(c);
      tokens.push_back(symbol);
      ++i;
    }
  }
  return tokens;
}

// Words that begin or are a statement other than a query, or whose effect a rollback cannot
// undo: transaction control, procedure calls, writes, declarations and control flow, server and
// database level work, remote data, SELECT ... INTO.
const char* const kRefusedWords[] = {
    "COMMIT", "ROLLBACK", "BEGIN", "SAVE", "IMPLICIT_TRANSACTIONS", "EXEC", "EXECUTE", "SP_EXECUTESQL",
    "XP_CMDSHELL", "DATABASE", "BACKUP", "RESTORE", "DBCC", "RECONFIGURE", "KILL", "SHUTDOWN", "CHECKPOINT",
    "OPENROWSET", "OPENDATASOURCE", "OPENQUERY", "INSERT", "UPDATE", "DELETE", "MERGE", "CREATE", "ALTER", "DROP",
    "TRUNCATE", "DECLARE", "SET", "IF", "WHILE", "PRINT", "WAITFOR", "RAISERROR", "THROW", "GOTO", "RETURN", "USE",
    "GRANT", "REVOKE", "DENY", "BULK", "OPEN", "CLOSE", "DEALLOCATE", "READTEXT", "WRITETEXT", "UPDATETEXT",
    "REVERT", "SETUSER", "INTO", "RECEIVE", "SEND"};
// Table hints that take or keep locks other sessions wait on.
const char* const kLockHints[] = {"TABLOCK", "TABLOCKX", "XLOCK", "UPDLOCK", "HOLDLOCK", "PAGLOCK", "ROWLOCK",
                                  "SERIALIZABLE", "REPEATABLEREAD"};
// The words after which a SELECT outside parentheses continues the same query.
const char* const kSetOperators[] = {"UNION", "ALL", "EXCEPT", "INTERSECT"};

}  // namespace

std::string mssql_refusal(const std::string& text) {
  std::string doubt;
  std::vector<Token> tokens = mssql_tokens(text, doubt);
  if (!doubt.empty()) return "the server's reading of it is in doubt: " + doubt;
  if (tokens.empty()) return "the text holds no statement";
  const std::string& first = tokens.front().word;
  if (first != "SELECT" && first != "WITH")
    return "it begins with " + (first.empty() ? std::string(1, tokens.front().symbol ? tokens.front().symbol : '\'') : first) +
           ", which is not a query (SELECT, WITH)";
  int depth = 0;
  bool query_begun = false, separated = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (separated && token.symbol != ';')
      return "a read-only session runs one statement per call (a ';' stands before the text's end)";
    if (token.symbol == ';') separated = true;
    if (token.symbol == '(') ++depth;
    if (token.symbol == ')') --depth;
    if (listed(token.word, kRefusedWords)) return "it holds " + token.word + ", which is not part of a query";
    if (listed(token.word, kLockHints)) return "it holds the table hint " + token.word + ", which takes locks that make others wait";
    if (token.word == "NEXT" && i + 1 < tokens.size() && tokens[i + 1].word == "VALUE")
      return "NEXT VALUE FOR takes a sequence value that a rollback does not give back";
    if (token.word == "SELECT" && depth == 0) {
      if (query_begun && !(i > 0 && listed(tokens[i - 1].word, kSetOperators)))
        return "a read-only session runs one statement per call (a second SELECT begins another statement)";
      query_begun = true;
    }
  }
  return "";
}

}  // namespace querydesk
