// schema_tools.cpp - what the schema tools hand the model under the opt-in tool settings. Each
// table is one entry (columns with types and comments, keys, NOT NULL columns, names to quote);
// a result is cut only between entries and stays within the character budget as the model's
// request carries it. With `schema_catalogue` on, a schema too large for the budget comes as a
// catalogue of table names, and the tool takes arguments to ask for chosen tables' entries.
#include "schema_tools.h"
#include "result_text.h"

#include "framework.h"
#include "names.h"
#include "reserved_words.h"
#include "tool_call_notes.h"

#include <algorithm>
#include <string>
#include <vector>

namespace agent {
namespace {

// A non-negative limit, or -1 when the setting is off; checked as every reader checks it.
Py_ssize_t limit(const char* name) { return frame::sdk_count(name); }

struct SchemaLimits {
  Py_ssize_t chars = limit("model_max_chars");
  Py_ssize_t value_chars = limit("model_max_value_chars");
  bool keys = frame::sdk_setting_on("schema_keys");
  bool visible = frame::sdk_setting_on("visible_outcomes");
  bool catalogue = schema_catalogue_on();
};

const ToolEngine& engine_named(py::handle name) {
  for (const ToolEngine* engine : {&kMySQLTools, &kPostgresTools, &kMsSQLTools})
    if (frame::equals(name, py::str(engine->engine))) return *engine;
  return kPostgresTools;
}

py::str number(Py_ssize_t n) { return py::str(std::to_string(n)); }
Py_ssize_t length(py::handle text) { return PyUnicode_GetLength(text.ptr()); }
py::str slice(py::handle text, Py_ssize_t start, Py_ssize_t end) {
  return py::reinterpret_steal<py::str>(frame::check(PyUnicode_Substring(text.ptr(), start, end)).release());
}

// The longest head of `text` whose sent length with the marker of what was cut is within
// `budget`; the whole text when it fits.
py::str cut_to(py::str text, Py_ssize_t budget) {
  if (budget < 0 || escaped_length(text) <= budget) return text;
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t marker = 20 + static_cast<Py_ssize_t>(std::to_string(n).size());
  Py_ssize_t used = 0, head = 0;
  for (; head < n; ++head) {
    Py_UCS4 c = PyUnicode_READ(kind, data, head);
    Py_ssize_t cost = escaped_char(c);
    if (used + cost + marker > budget) break;
    used += cost;
  }
  if (used + marker > budget) return escaped_head(text, budget);  // no room for the marker
  return frame::concat({slice(text, 0, head), py::str("...[+"), number(n - head), py::str(" chars cut]")});
}

// A comment as the model reads it: trimmed by the value limit.
py::str trimmed(py::str text, Py_ssize_t max_chars) {
  Py_ssize_t n = length(text);
  if (max_chars < 0 || n <= max_chars) return text;
  return frame::concat({slice(text, 0, max_chars), py::str("...[+"), number(n - max_chars), py::str(" chars]")});
}

// The words a name must not be when written bare: the server's own when it said them (a
// frozenset of upper-case words in the schema function's notes), else the built-in list.
struct Reserved {
  const ToolEngine& tool;
  py::object words;  // frozenset or None
  bool contains(const std::string& upper) const {
    if (words.is_none()) return frame::reserved_by_default(tool.engine, upper);
    return PySet_Contains(words.ptr(), py::str(upper).ptr()) == 1;
  }
};

// Names that the engine accepts unquoted: letters, digits and '_' not starting with a digit
// (PostgreSQL: lower case only, since it folds unquoted names), and not a reserved word.
bool needs_quotes(const Reserved& reserved, py::handle name) {
  std::string text = frame::text(name).cast<std::string>();
  if (text.empty()) return true;
  bool postgres = std::string(reserved.tool.engine) == "PostgreSQL";
  std::string upper;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool letter = (c >= 'a' && c <= 'z') || c == '_' || (!postgres && c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return true;
    upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return reserved.contains(upper);
}

py::str quoted(const ToolEngine& tool, py::handle name) {
  py::str text = frame::text(name);
  std::string engine = tool.engine;
  if (engine == "MySQL") return frame::concat({py::str("`"), text.attr("replace")("`", "``"), py::str("`")});
  if (engine == "MsSQL") return frame::concat({py::str("["), text.attr("replace")("]", "]]"), py::str("]")});
  return frame::concat({py::str("\""), text.attr("replace")("\"", "\"\""), py::str("\"")});
}

// A name as SQL must write it: quoted when it needs quotes.
py::str written(const Reserved& reserved, py::handle name) {
  return needs_quotes(reserved, name) ? quoted(reserved.tool, name) : frame::text(name);
}

// What the schema function returned and noted, and how it is shown.
struct Schema {
  const ToolEngine& tool;
  const SchemaLimits& limits;
  py::dict mapping;
  py::object keys;      // dict by table, a text saying why they are missing, or None
  py::object comments;  // dict by table, or None
  Reserved reserved;
  bool qualified = false;  // table names are schema-qualified and already written as SQL writes them
  py::object json = frame::check(PyImport_ImportModule("json"));

  py::str dumps(py::handle value) const {
    return json.attr("dumps")(value, py::arg("ensure_ascii") = false, py::arg("default") = py::str().attr("__class__"));
  }
  py::object lookup(py::handle notes, py::handle table) const {
    if (!PyDict_Check(notes.ptr())) return py::none();
    return notes.attr("get")(frame::text(table));
  }
};

// A table's name as SQL must write it, and whether that needs quotes.
bool table_needs_quotes(const Schema& schema, py::handle name) {
  if (!schema.qualified) return needs_quotes(schema.reserved, name);
  py::str text = frame::text(name);
  return text.attr("__contains__")("\"").cast<bool>() || text.attr("__contains__")("[").cast<bool>();
}
py::str table_written(const Schema& schema, py::handle name) {
  return schema.qualified ? frame::text(name) : written(schema.reserved, name);
}

// One table's entry as a JSON member `"name": {...}` and its length as sent.
struct Piece {
  py::object name;  // the mapping's key
  py::str json;
  Py_ssize_t size = 0;
  bool quoted = false;
};

// A column entry as shown: a type longer than `type_chars` (when >= 0) trimmed like a value, in a
// copy; the entry itself otherwise.
py::object shown_column(py::handle column, Py_ssize_t type_chars) {
  py::object entry = py::reinterpret_borrow<py::object>(column);
  if (type_chars < 0 || !PyDict_Check(column.ptr())) return entry;
  py::object type = entry.attr("get")("type");
  if (type.is_none() || length(frame::text(type)) <= type_chars) return entry;
  py::dict copy = entry.attr("copy")();
  copy["type"] = trimmed(frame::text(type), type_chars);
  return std::move(copy);
}

// The entry of `name` with the columns [first, last) of its list (all of them by default), their
// types and the comments trimmed to `text_chars` (by default the value limit): in the plain form
// the column list alone (as without keys and catalogue); otherwise a mapping with the table's
// comment, its columns (with comments), keys and the names that need quotes.
Piece make_piece(const Schema& schema, py::handle name, Py_ssize_t first = 0, Py_ssize_t last = -1,
                 Py_ssize_t text_chars = -2) {
  if (text_chars == -2) text_chars = schema.limits.value_chars;
  py::list all = schema.mapping[name];
  Py_ssize_t n = static_cast<Py_ssize_t>(all.size());
  if (last < 0 || last > n) last = n;
  const bool whole = first == 0 && last == n;
  Piece piece;
  piece.name = py::reinterpret_borrow<py::object>(name);
  py::object value;
  if (!schema.limits.keys && !schema.limits.catalogue) {
    py::list columns;
    for (Py_ssize_t i = first; i < last; ++i) columns.append(shown_column(all[i], text_chars));
    value = columns;
  } else {
    py::dict entry;
    py::object comments = schema.lookup(schema.comments, name);
    py::dict column_comments;
    if (!comments.is_none()) {
      py::object table_comment = comments.attr("get")("comment");
      if (!table_comment.is_none()) entry["comment"] = trimmed(py::str(table_comment), text_chars);
      column_comments = comments["columns"];
    }
    py::list columns, shown_names;
    for (Py_ssize_t i = first; i < last; ++i) {
      py::object column = shown_column(all[i], text_chars);
      py::object column_name = column.attr("get")("name");
      shown_names.append(column_name);
      py::object comment = column_comments.size() ? column_comments.attr("get")(frame::text(column_name)) : py::none();
      if (comment.is_none() || !PyDict_Check(column.ptr())) {
        columns.append(column);
        continue;
      }
      py::dict with_comment = py::reinterpret_borrow<py::dict>(column).attr("copy")();
      with_comment["comment"] = trimmed(py::str(comment), text_chars);
      columns.append(with_comment);
    }
    entry["columns"] = columns;
    if (schema.limits.keys) {
      py::object keys = schema.lookup(schema.keys, name);
      if (!keys.is_none()) {
        for (const char* field : {"primary_key", "foreign_keys"})
          if (py::len(keys[field]) > 0) entry[field] = keys[field];
        py::list not_null;
        for (py::handle column : keys["not_null"])
          if (whole || shown_names.contains(column)) not_null.append(column);
        if (not_null.size() > 0) entry["not_null"] = not_null;
      }
      py::list quote_as;
      if (table_needs_quotes(schema, name)) quote_as.append(table_written(schema, name));
      for (py::handle column_name : shown_names)
        if (needs_quotes(schema.reserved, column_name)) quote_as.append(quoted(schema.tool, column_name));
      if (quote_as.size() > 0) {
        entry["quote_as"] = quote_as;
        piece.quoted = true;
      }
    }
    value = entry;
  }
  piece.json = frame::concat({schema.dumps(frame::text(name)), py::str(": "), schema.dumps(value)});
  piece.size = escaped_length(piece.json);
  return piece;
}

// The lines before the JSON: how to write quoted names, and why keys are missing.
py::str preface_of(const Schema& schema, const std::vector<Piece>& pieces) {
  py::str preface("");
  if (std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.quoted; }))
    preface = py::str("Names listed under quote_as must be written exactly so, quoted, in SQL for " +
                      std::string(schema.tool.engine) + ".\n");
  if (PyUnicode_Check(schema.keys.ptr())) preface = frame::concat({preface, py::str(schema.keys), py::str("\n")});
  return preface;
}

py::str document(const Schema& schema, const std::vector<Piece>& pieces, py::str notice) {
  py::list members;
  for (const Piece& piece : pieces) members.append(piece.json);
  py::str body = frame::concat({py::str("{"), py::str(", ").attr("join")(members), py::str("}")});
  py::str head = length(notice) ? frame::concat({notice, py::str("\n")}) : py::str("");
  return frame::concat({head, preface_of(schema, pieces), body});
}

Py_ssize_t document_size(const Schema& schema, const std::vector<Piece>& pieces, py::str notice) {
  Py_ssize_t size = escaped_length(preface_of(schema, pieces)) + 2 + (length(notice) ? escaped_length(notice) + 2 : 0);
  for (const Piece& piece : pieces) size += piece.size + 2;
  return size;
}

// The first pieces whose document, with the notice, fits `budget`.
std::vector<Piece> leading_fit(const Schema& schema, const std::vector<Piece>& pieces, py::str worst_notice,
                               Py_ssize_t budget) {
  std::vector<Piece> shown;
  for (const Piece& piece : pieces) {
    shown.push_back(piece);
    if (document_size(schema, shown, worst_notice) > budget) {
      shown.pop_back();
      break;
    }
  }
  return shown;
}

// A name given by the model, trimmed for a notice.
py::str mention(py::handle name) { return trimmed(frame::text(name), 80); }

// ---- the arguments ------------------------------------------------------------------------

struct Request {
  py::object tables = py::none(), pattern = py::none(), offset = py::none();
  Py_ssize_t start() const {
    if (offset.is_none()) return 0;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(offset.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw frame::error{};
    if (overflow) return overflow > 0 ? PY_SSIZE_T_MAX : 0;
    return n < 0 ? 0 : static_cast<Py_ssize_t>(n);
  }
  bool asks() const { return !tables.is_none() || !pattern.is_none(); }
};

// A qualified name as written ("a ""b""".c, [a]]b].c) with its quotes taken off: a "b".c, a]b.c.
py::str unquoted(py::str written) {
  std::u32string in;
  for (Py_ssize_t i = 0, n = length(written); i < n; ++i) in.push_back(PyUnicode_READ_CHAR(written.ptr(), i));
  std::u32string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t close = in[i] == U'"' ? U'"' : in[i] == U'[' ? U']' : 0;
    if (!close) {
      out.push_back(in[i]);
      continue;
    }
    for (++i; i < in.size(); ++i) {
      if (in[i] != close) {
        out.push_back(in[i]);
      } else if (i + 1 < in.size() && in[i + 1] == close) {
        out.push_back(close);
        ++i;
      } else {
        break;
      }
    }
  }
  return py::reinterpret_steal<py::str>(frame::check(PyUnicode_FromKindAndData(
      PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()))).release());
}

// The mapping's keys by their text in any case (casefold), the first of equal ones.
py::dict keys_in_any_case(const Schema& schema) {
  py::dict folded;
  for (auto item : schema.mapping) {
    py::object fold = frame::text(item.first).attr("casefold")();
    if (!folded.contains(fold)) folded[fold] = item.first;
    if (!schema.qualified) continue;
    // A qualified name asked for without its quotes: hr.Order for "hr"."Order".
    py::object bare = unquoted(frame::text(item.first)).attr("casefold")();
    if (!folded.contains(bare)) folded[bare] = item.first;
  }
  return folded;
}

// The mapping's key for a name the model gave: exact, then in any case, then without the
// engine's quotes; None when no table has that name.
py::object resolve(const Schema& schema, const py::dict& folded, py::handle asked) {
  py::str text = frame::text(asked);
  py::str stripped = text.attr("strip")();
  py::list candidates;
  candidates.append(text);
  if (length(stripped) >= 2) candidates.append(slice(stripped, 1, length(stripped) - 1));
  for (py::handle candidate : candidates) {
    if (schema.mapping.contains(candidate)) return py::reinterpret_borrow<py::object>(candidate);
    py::object fold = candidate.attr("casefold")();
    if (folded.contains(fold)) return folded[fold];
  }
  return py::none();
}

std::u32string code_points(py::handle text) {
  py::str folded = frame::text(text).attr("casefold")();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(folded.ptr());
  std::u32string out;
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyUnicode_READ_CHAR(folded.ptr(), i));
  return out;
}

// A LIKE match in any case (% any text, _ one character), in time proportional to the two
// lengths' product at worst, whatever the pattern; without % the pattern matches anywhere.
bool like(const std::u32string& name, std::u32string pattern) {
  if (pattern.find(U'%') == std::u32string::npos) pattern = U"%" + pattern + U"%";
  size_t n = 0, p = 0, star = std::u32string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == U'%') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && (pattern[p] == U'_' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'%') ++p;
  return p == pattern.size();
}

// The tables asked for, in the order asked (a pattern's matches alphabetically after them), and
// the names that match no table.
std::vector<py::object> selection(const Schema& schema, const Request& request, py::list& unknown,
                                  std::vector<py::object>& alphabetical) {
  std::vector<py::object> chosen;
  py::set seen;
  auto add = [&](py::object key) {
    if (seen.contains(key)) return;
    seen.add(key);
    chosen.push_back(std::move(key));
  };
  if (!request.tables.is_none()) {
    py::dict folded = keys_in_any_case(schema);
    for (py::handle asked : request.tables) {
      py::object key = resolve(schema, folded, asked);
      if (key.is_none())
        unknown.append(mention(asked));
      else
        add(key);
    }
  }
  if (!request.pattern.is_none()) {
    std::u32string pattern = code_points(request.pattern);
    for (const py::object& key : alphabetical)
      if (like(code_points(key), pattern)) add(key);
  }
  if (!request.asks()) chosen = alphabetical;
  return chosen;
}

// The table names in alphabetical order, any case (ties by the exact text).
std::vector<py::object> alphabetical_keys(const Schema& schema) {
  py::list items;
  Py_ssize_t index = 0;
  for (auto item : schema.mapping) {
    py::str text = frame::text(item.first);
    items.append(py::make_tuple(text.attr("casefold")(), text, index++));
  }
  std::vector<py::object> keys;
  for (auto item : schema.mapping) keys.push_back(py::reinterpret_borrow<py::object>(item.first));
  if (PyList_Sort(items.ptr()) < 0) throw frame::error{};
  std::vector<py::object> sorted;
  for (py::handle item : items) sorted.push_back(keys[item.cast<py::tuple>()[2].cast<size_t>()]);
  return sorted;
}

// ---- notices ------------------------------------------------------------------------------

py::str tool_name(const Schema& schema) { return py::str(schema.tool.schema_tool); }

py::str unknown_notice(const Schema& schema, const py::list& unknown) {
  if (unknown.size() == 0) return py::str("");
  py::list names;
  for (size_t i = 0; i < unknown.size() && i < 20; ++i) names.append(unknown[i]);
  py::str listed = py::str(", ").attr("join")(names);
  if (unknown.size() > 20) listed = frame::concat({listed, py::str(" and "), number(unknown.size() - 20), py::str(" more")});
  return frame::concat({py::str("[No table named: "), listed, py::str(". Call "), tool_name(schema),
                        py::str(" without arguments for the table names.]")});
}

py::str joined_notices(std::initializer_list<py::str> notices) {
  py::list parts;
  for (const py::str& notice : notices)
    if (length(notice)) parts.append(notice);
  return py::str("\n").attr("join")(parts);
}

py::str matching(const Request& request) {
  if (request.pattern.is_none()) return py::str("");
  return frame::concat({py::str(" matching the pattern '"), mention(request.pattern), py::str("'")});
}

const char* const kEntryWords = "full entries (column types, keys, NOT NULL, quoting, comments)";

// The catalogue's first line in few words, for a budget that leaves no room for a name beside
// the full one.
py::str brief_catalogue_notice(const Schema& schema, const Request& request, Py_ssize_t total, Py_ssize_t start,
                               Py_ssize_t end) {
  py::str count = frame::concat({py::str("["), number(total), py::str(total == 1 ? " table" : " tables"),
                                 py::str(request.pattern.is_none() ? "" : " matching the pattern")});
  if (start >= end)
    return frame::concat({count, py::str(": offset past the last name; offsets 0 to "),
                          number(total > 0 ? total - 1 : 0), py::str("]")});
  if (start == 0 && end == total)
    return frame::concat({count, py::str(", names below; entries: call "), tool_name(schema),
                          py::str(" with tables]")});
  return frame::concat({count, py::str(": names "), number(start + 1), py::str(" to "), number(end),
                        py::str(end < total ? "; next offset=" : "; the last"),
                        end < total ? number(end) : py::str(""), py::str("]")});
}

// The catalogue's first line: how many tables, which names are listed, what to call next.
py::str catalogue_notice(const Schema& schema, const Request& request, Py_ssize_t total, Py_ssize_t start,
                         Py_ssize_t end, bool with_columns, bool brief = false) {
  if (brief) return brief_catalogue_notice(schema, request, total, start, end);
  py::str tool = tool_name(schema);
  py::str how_to_filter = frame::concat({py::str("to list only some tables call it with pattern, an SQL LIKE pattern such as '%order%'")});
  py::str for_entries = frame::concat({py::str("For "), py::str(kEntryWords), py::str(" call "), tool,
                                       py::str(" with tables set to a list of names; several fit in one call.")});
  py::str count = frame::concat({py::str("This database has "), number(total), py::str(total == 1 ? " table" : " tables"),
                                 matching(request)});
  if (start == 0 && end == total)
    return frame::concat({py::str("["), count, py::str(", too many to describe whole within the size limit. Below: "),
                          py::str(request.pattern.is_none() ? "every table name" : "the name of each"),
                          py::str(", alphabetically, one per line"),
                          py::str(with_columns ? ", with its column names where room allowed (table: column, ...)" : ""),
                          py::str(". "), for_entries, py::str(" To "), slice(how_to_filter, 3, length(how_to_filter)),
                          py::str(".]")});
  if (start >= end)
    return frame::concat({py::str("["), count, py::str(": the offset is past the last name, so none is listed. Call "),
                          tool, py::str(" with an offset from 0 to "), number(total > 0 ? total - 1 : 0),
                          py::str(", or without one; "), how_to_filter, py::str(".]")});
  py::str next = end < total
      ? frame::concat({py::str(" For the next names call "), tool, py::str(" with offset="), number(end),
                       py::str(request.pattern.is_none() ? "" : " and the same pattern"), py::str("; "), how_to_filter,
                       py::str(".")})
      : frame::concat({py::str(" These are the last names; "), how_to_filter, py::str(".")});
  return frame::concat({py::str("["), count, py::str(", too many to name within the size limit: names "),
                        number(start < end ? start + 1 : start), py::str(" to "), number(end),
                        py::str(" are listed below, alphabetically, one per line."), next, py::str(" "), for_entries,
                        py::str("]")});
}

// ---- the levels ---------------------------------------------------------------------------

// The names of `tables` from the offset on, one per line, within the budget; when every name
// from the offset on fits, each table's column names too while room remains.
py::str catalogue(const Schema& schema, const Request& request, const std::vector<py::object>& tables,
                  py::str other_notice, Py_ssize_t budget) {
  const Py_ssize_t total = static_cast<Py_ssize_t>(tables.size());
  const Py_ssize_t start = std::min(request.start(), total);
  // The longest notice any outcome can take: every name, none, or a page with a next offset.
  auto worst = [&](bool brief) {
    Py_ssize_t longest = 0;
    for (auto range : {std::make_pair(Py_ssize_t(0), total), std::make_pair(total, total),
                       std::make_pair(std::max(total - 2, Py_ssize_t(0)), std::max(total - 1, Py_ssize_t(0)))})
      longest = std::max(longest, escaped_length(catalogue_notice(schema, request, total, range.first, range.second,
                                                                  true, brief)));
    return longest;
  };
  const Py_ssize_t others = length(other_notice) ? escaped_length(other_notice) + 2 : 0;
  Py_ssize_t room = budget - worst(false) - others;
  const bool brief =
      start < total ? room < escaped_length(written(schema.reserved, tables[start])) + 2
                    : escaped_length(catalogue_notice(schema, request, total, total, total, false)) + others > budget;
  if (brief) room = budget - worst(true) - others;
  std::vector<py::str> lines;
  Py_ssize_t used = 0, end = start;
  for (; end < total; ++end) {
    py::str line = table_written(schema, tables[end]);
    Py_ssize_t cost = escaped_length(line) + 2;
    if (used + cost > room && end > start) break;
    lines.push_back(line);
    used += cost;
  }
  bool with_columns = false;
  if (end == total)
    for (Py_ssize_t i = start; i < end; ++i) {
      py::list names;
      for (py::handle column : schema.mapping[tables[i]])
        names.append(written(schema.reserved, column.attr("get")("name")));
      if (names.size() == 0) continue;
      py::str part = frame::concat({py::str(": "), py::str(", ").attr("join")(names)});
      Py_ssize_t cost = escaped_length(part);
      if (used + cost > room) continue;
      lines[i - start] = frame::concat({lines[i - start], part});
      used += cost;
      with_columns = true;
    }
  py::list all_lines;
  all_lines.append(
      joined_notices({other_notice, catalogue_notice(schema, request, total, start, end, with_columns, brief)}));
  for (const py::str& line : lines) all_lines.append(line);
  return py::str("\n").attr("join")(all_lines);
}

// One table too wide for the budget, by its columns from the offset on.
py::str column_page(const Schema& schema, const Request& request, py::handle name, bool others_left_out,
                    py::str other_notice, Py_ssize_t budget) {
  const Py_ssize_t total = static_cast<Py_ssize_t>(py::len(schema.mapping[name]));
  const Py_ssize_t start = std::min(request.start(), total);
  py::str tool = tool_name(schema);
  auto notice = [&](Py_ssize_t end, bool brief) {
    if (brief)
      return joined_notices({other_notice, frame::concat({py::str("[Table "), trimmed(frame::text(name), 30),
                                                          py::str(": columns "), number(start < end ? start + 1 : start),
                                                          py::str(" to "), number(end), py::str(" of "), number(total),
                                                          py::str(end < total ? "; next offset=" : "; the last"),
                                                          end < total ? number(end) : py::str(""), py::str("]")})});
    py::str table = mention(frame::text(name));
    py::str next = end < total
        ? frame::concat({py::str(" For the next columns call "), tool, py::str(" with tables=[\""), table,
                         py::str("\"] and offset="), number(end), py::str(".")})
        : py::str(" These are its last columns.");
    py::str rest = others_left_out ? py::str(" The other tables asked for were left out: ask for them in another call.")
                                   : py::str("");
    return joined_notices({other_notice, frame::concat({py::str("[Table "), table, py::str(" has "), number(total),
                                                        py::str(" columns, too many for the size limit: columns "),
                                                        number(start < end ? start + 1 : start), py::str(" to "),
                                                        number(end), py::str(" are below."), next, rest, py::str("]")})});
  };
  // The largest count of columns from the offset whose entry fits; at least one, to move on,
  // with the notice in few words and the column's type and the comments trimmed further when it
  // alone is too large.
  Py_ssize_t low = start < total ? start + 1 : start, high = total;
  auto fits = [&](Py_ssize_t end, bool brief, Py_ssize_t text_chars) {
    std::vector<Piece> one{make_piece(schema, name, start, end, text_chars)};
    return document_size(schema, one, notice(end, brief)) <= budget;
  };
  const bool brief = !fits(low, false, -2);
  while (low < high) {
    Py_ssize_t middle = (low + high + 1) / 2;
    if (fits(middle, brief, -2)) low = middle; else high = middle - 1;
  }
  Py_ssize_t text_chars = -2;
  if (!fits(low, brief, text_chars)) {
    text_chars = 0;
    for (Py_ssize_t keep = schema.limits.value_chars >= 0 ? schema.limits.value_chars : 300; keep > 0; keep = keep * 3 / 4)
      if (fits(low, brief, keep)) {
        text_chars = keep;
        break;
      }
  }
  std::vector<Piece> one{make_piece(schema, name, start, low, text_chars)};
  return document(schema, one, notice(low, brief));
}

// The entries of the tables asked for by name, whole, as many as fit in the order asked.
py::str named_entries(const Schema& schema, const Request& request, const std::vector<py::object>& tables,
                      const std::vector<Piece>& pieces, py::str other_notice, Py_ssize_t budget) {
  auto notice = [&](size_t shown) {
    if (shown == pieces.size()) return other_notice;
    return joined_notices({other_notice, frame::concat({py::str("[Full entries of "), number(shown), py::str(" of the "),
                                                        number(pieces.size()),
                                                        py::str(" tables asked for are below; the size limit left out "
                                                                "the rest, from "),
                                                        mention(frame::text(tables[shown])), py::str(" on: call "),
                                                        tool_name(schema),
                                                        py::str(" again with tables set to those.]")})});
  };
  std::vector<Piece> shown = leading_fit(schema, pieces, notice(0), budget);
  while (!shown.empty() && document_size(schema, shown, notice(shown.size())) > budget) shown.pop_back();
  if (shown.empty() || (pieces.size() == 1 && !request.offset.is_none()))
    return column_page(schema, request, tables[0], pieces.size() > 1, other_notice, budget);
  return document(schema, shown, notice(shown.size()));
}

// Without the catalogue setting: the whole entries that fit, in the listing's order.
py::str leading_entries(const Schema& schema, const std::vector<Piece>& pieces, Py_ssize_t budget) {
  auto notice = [&](size_t shown) {
    return frame::concat({py::str("[Schema cut: "), number(shown), py::str(" of "), number(pieces.size()),
                          py::str(" tables shown (size limit). Read the columns of the other tables from the catalogue "
                                  "in SQL (information_schema.columns).]")});
  };
  std::vector<Piece> shown = leading_fit(schema, pieces, notice(pieces.size()), budget);
  return document(schema, shown, notice(shown.size()));
}

py::object schema_result(frame::Call& call, const Request& request) {
  py::handle func = call.closure(0), configured = call.closure(2);
  const ToolEngine& tool = engine_named(call.closure(1));
  SchemaLimits limits;
  if (!tool_settings_on() && !limits.catalogue) return func();
  ToolCallNotes notes;
  py::object result = func();
  if (limits.visible && notes.has("connect_error"))
    return cut_to(connect_failure_text(notes.get("connect_error"), tool, configured), limits.chars);
  if (limits.visible && notes.has("error"))
    return cut_to(frame::concat({py::str("Error: "), masked_error_text(notes.get("error"))}), limits.chars);
  if (!PyDict_Check(result.ptr())) return result;
  const bool compact = frame::sdk_setting_on("compact_rows");
  if (!(limits.keys || compact || limits.chars >= 0 || limits.catalogue)) return result;
  Schema schema{tool, limits, py::reinterpret_borrow<py::dict>(result), notes.get("keys"), notes.get("comments"),
                Reserved{tool, notes.get("reserved_words")}};
  schema.qualified = notes.has("qualified_names");

  std::vector<py::object> alphabetical = alphabetical_keys(schema);
  py::list unknown;
  std::vector<py::object> tables;
  if (request.asks()) {
    tables = selection(schema, request, unknown, alphabetical);
  } else {
    for (auto item : schema.mapping) tables.push_back(py::reinterpret_borrow<py::object>(item.first));
  }
  py::str unknown_text = unknown_notice(schema, unknown);
  if (tables.empty()) {
    py::str none = request.pattern.is_none() ? py::str("")
        : frame::concat({py::str("[No table name matches the pattern '"), mention(request.pattern),
                         py::str("'. This database has "), number(py::len(schema.mapping)), py::str(" tables: call "),
                         tool_name(schema), py::str(" without arguments for their names.]")});
    py::str text = joined_notices({unknown_text, none});
    return cut_to(length(text) ? text : document(schema, {}, py::str("")), limits.chars);
  }
  std::vector<Piece> pieces;
  for (const py::object& key : tables) pieces.push_back(make_piece(schema, key));
  const Py_ssize_t budget = limits.chars;
  if (budget < 0 || document_size(schema, pieces, unknown_text) <= budget)
    return document(schema, pieces, unknown_text);
  if (!limits.catalogue) return leading_entries(schema, pieces, budget);
  if (!request.tables.is_none() && request.pattern.is_none())
    return named_entries(schema, request, tables, pieces, unknown_text, budget);
  if (request.pattern.is_none()) tables = alphabetical;
  return catalogue(schema, request, tables, unknown_text, budget);
}

// Every text within the budget as sent: a notice or a single name or column that alone exceeds a
// small budget is cut like any text.
py::object schema_text(frame::Call& call, const Request& request) {
  py::object result = schema_result(call, request);
  if (!PyUnicode_Check(result.ptr())) return result;
  return cut_to(py::reinterpret_borrow<py::str>(result), SchemaLimits().chars);
}

py::object schema_tool_body(frame::Call& call) { return schema_text(call, Request()); }

py::object catalogue_tool_body(frame::Call& call) {
  Request request;
  request.tables = py::reinterpret_borrow<py::object>(call[0]);
  request.pattern = py::reinterpret_borrow<py::object>(call[1]);
  request.offset = py::reinterpret_borrow<py::object>(call[2]);
  if (PyUnicode_Check(request.tables.ptr())) request.tables = py::make_tuple(request.tables);
  return schema_text(call, request);
}

const frame::FunctionDef kSchemaTool{"get_database_schema", "create_agent.<locals>.get_database_schema", nullptr,
                                     {}, 0, nullptr, schema_tool_body};
const frame::FunctionDef kCatalogueTool{"get_database_schema", "create_agent.<locals>.get_database_schema", nullptr,
                                        {"tables", "pattern", "offset"}, 0, nullptr, catalogue_tool_body};

}  // namespace

bool schema_catalogue_on() { return frame::sdk_setting_on("schema_catalogue"); }

py::object schema_request_class(const frame::Call& call) {
  py::object typing = frame::check(PyImport_ImportModule("typing"));
  py::object list_of = typing.attr("List");
  py::handle str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  py::handle int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
  py::dict annotations;
  py::object base_model = call.global(names::BaseModel);
  annotations["tables"] = framework::optional_annotation(base_model, list_of[str_type]);
  annotations["pattern"] = framework::optional_annotation(base_model, str_type);
  annotations["offset"] = framework::optional_annotation(base_model, int_type);
  py::object field = call.global(names::Field);
  py::dict attributes;
  attributes["__annotations__"] = annotations;
  attributes["tables"] = framework::optional_field(base_model, field,
      "Names of the tables whose full entries (columns, types, keys, NOT NULL, quoting, comments) you want; "
      "leave out to get the whole schema or, when it is too large, the list of table names");
  attributes["pattern"] = framework::optional_field(base_model, field,
      "Only the tables whose names match this SQL LIKE pattern (% any text, _ one character, any case; "
      "without % it matches anywhere in the name)");
  attributes["offset"] = framework::optional_field(base_model, field,
      "Skip this many names of the table list, to page through a long one; with a single name in tables, "
      "skip this many of its columns");
  return frame::make_class("create_agent.<locals>.SchemaRequest", py::make_tuple(base_model),
                           attributes, py::str("brisova_ai_sdk.agent"));
}

py::object schema_tool_function(const frame::Call& call, py::handle func, const ToolEngine& engine,
                                py::handle configured) {
  return call.function(kSchemaTool, py::tuple(), py::make_tuple(func, py::str(engine.engine), configured));
}

py::object catalogue_tool_function(const frame::Call& call, py::handle func, const ToolEngine& engine,
                                   py::handle configured) {
  return call.function(kCatalogueTool, py::make_tuple(py::none(), py::none(), py::none()),
                       py::make_tuple(func, py::str(engine.engine), configured));
}

}  // namespace agent
