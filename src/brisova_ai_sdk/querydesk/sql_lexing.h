// sql_lexing.h - small character and word helpers the SQL text readers share.
#pragma once

#include <string>

namespace querydesk {
namespace lexing {

inline bool ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Blanks every engine skips between tokens.
inline bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline char upper(unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); }
inline char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// The end of the nested /* */ comment opening at `i` (PostgreSQL, T-SQL), or npos when it is
// not closed.
inline size_t nested_comment_end(const std::string& s, size_t i) {
  int depth = 0;
  while (i + 1 < s.size()) {
    if (s[i] == '/' && s[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return std::string::npos;
}

template <size_t N>
bool listed(const std::string& word, const char* const (&list)[N]) {
  for (const char* entry : list)
    if (word == entry) return true;
  return false;
}

}  // namespace lexing
}  // namespace querydesk
