// read_only_texts.h - reading one SQL text the way the server will, to refuse under read-only
// sessions what a read-only transaction alone does not stop. Pure text work, no Python.
#pragma once

#include <string>

namespace querydesk {

/// How a text that passed the check is confirmed on the server.
enum class TextKind {
  query,    // SELECT, WITH, VALUES, TABLE or '(': the server's EXPLAIN must accept it as a query
  listing,  // MySQL SHOW, DESCRIBE, DESC, EXPLAIN; PostgreSQL SHOW: reads settings or the catalogue
};

/// MySQL/MariaDB: the reason to refuse `text` (UTF-8), or "" with `kind` set. The text is read as
/// the server parses it: comments dropped, executable comments (/*! */, /*M! */, versioned or
/// not) and optimizer hints read as SQL, under every quoting mode the server may be in.
std::string mysql_refusal(const std::string& text, TextKind& kind);

/// PostgreSQL: the reason to refuse `text` (UTF-8), or "". What a read-only transaction does not
/// stop is refused by name wherever it appears: other sessions' ending, advisory locks, server
/// files, settings, remote links and functions that run SQL given as text. `kind` is `listing`
/// for a plain SHOW.
std::string postgres_refusal(const std::string& text, TextKind& kind);

}  // namespace querydesk
