// model_results.cpp - the tool results the model reads under the opt-in tool settings: rows as
// compact text within a row cap and a character budget, trimmed values, SQL errors and row
// counts as texts, keys and quoting hints in the schema.
#include "model_results.h"
#include "result_text.h"
#include "tool_call_notes.h"
#include "embedding.h"
#include "tool_scope.h"

#include <string>

namespace agent {
namespace {

const ToolEngine* const kEngines[] = {&kMySQLTools, &kPostgresTools, &kMsSQLTools};

const ToolEngine* find_engine(py::handle name) {
  for (const ToolEngine* engine : kEngines)
    if (frame::equals(name, py::str(engine->engine))) return engine;
  return nullptr;
}

// A non-negative limit, or -1 when the setting is off.
Py_ssize_t limit(const char* name) { return frame::sdk_count(name); }

struct Limits {
  Py_ssize_t rows = limit("model_max_rows");
  Py_ssize_t chars = limit("model_max_chars");
  Py_ssize_t value_chars = limit("model_max_value_chars");
  bool compact = frame::sdk_setting_on("compact_rows");
  bool visible = frame::sdk_setting_on("visible_outcomes");
  bool keys = frame::sdk_setting_on("schema_keys");
  bool any() const { return rows >= 0 || chars >= 0 || value_chars >= 0 || compact || visible || keys; }

  Limits() = default;
  // The limits a tool call read once, carried in a closure for its per-row callbacks.
  py::tuple packed() const { return py::make_tuple(rows, chars, value_chars, compact, visible, keys); }
  explicit Limits(py::handle packed)
      : rows(packed[py::int_(0)].cast<Py_ssize_t>()),
        chars(packed[py::int_(1)].cast<Py_ssize_t>()),
        value_chars(packed[py::int_(2)].cast<Py_ssize_t>()),
        compact(packed[py::int_(3)].cast<bool>()),
        visible(packed[py::int_(4)].cast<bool>()),
        keys(packed[py::int_(5)].cast<bool>()) {}
};

Py_ssize_t length(py::handle text) { return PyUnicode_GetLength(text.ptr()); }
py::str slice(py::handle text, Py_ssize_t start, Py_ssize_t end) {
  return py::reinterpret_steal<py::str>(frame::check(PyUnicode_Substring(text.ptr(), start, end)).release());
}
py::str number(Py_ssize_t n) { return py::str(std::to_string(n)); }

// The passwords of the configured and of the bound database in a text a driver wrote.
py::str without_secrets(py::handle text) {
  return embedding::masked(text, embedding::secrets(frame::scope::get("database"), py::none()));
}

py::list row_values(py::handle row) {
  if (PyDict_Check(row.ptr())) return py::list(row.attr("values")());
  return py::list(py::reinterpret_borrow<py::object>(row));
}

const char* const kSteer =
    "Aggregate or filter in SQL (COUNT, SUM, GROUP BY, WHERE, LIMIT) to get what the question needs, "
    "or load the data in the Python tool.";

// `total` rows, or more than `total` when the rest was left unread.
py::str rows_note(Py_ssize_t total, Py_ssize_t shown, bool by_chars, Py_ssize_t columns, Py_ssize_t all_columns,
                  bool more) {
  py::str columns_part("");
  if (columns < all_columns)
    columns_part = frame::concat({py::str(", with the first "), number(columns), py::str(" of "), number(all_columns),
                                  py::str(" columns")});
  py::str count = more ? frame::concat({py::str("more than "), number(total), py::str(" rows")})
                       : frame::concat({number(total), py::str(" rows in total")});
  return frame::concat({py::str("[Result cut: "), count, py::str(", the first "), number(shown),
                        py::str(by_chars ? " shown (character limit)" : " shown (row limit)"), columns_part,
                        py::str(". "), py::str(kSteer), py::str("]")});
}

// The values of one row as compact text: within `room` escaped characters when room >= 0, the
// value that does not fit cut like a long value and the rest of the row left out.
py::str row_line(const py::list& values, Py_ssize_t columns, const Limits& limits, Py_ssize_t room, bool& cut) {
  py::list parts;
  Py_ssize_t used = 0;
  const Py_ssize_t kRowCut = 12;  // "...[row cut]"
  cut = false;
  for (Py_ssize_t i = 0; i < columns && i < static_cast<Py_ssize_t>(values.size()); ++i) {
    py::str piece = value_text(values[i], limits.value_chars);
    Py_ssize_t separator = i > 0 ? 3 : 0, cost = escaped_length(piece);
    if (room < 0 || used + separator + cost <= room) {
      parts.append(piece);
      used += separator + cost;
      continue;
    }
    cut = true;
    // The longest cut of this value that fits, marker and row-cut note included.
    Py_ssize_t available = room - used - separator - kRowCut;
    for (Py_ssize_t keep = available - 20; keep > 0; keep = keep * 3 / 4) {
      py::str shorter = value_text(values[i], limits.value_chars >= 0 && limits.value_chars < keep ? limits.value_chars : keep);
      if (escaped_length(shorter) <= available) {
        parts.append(shorter);
        break;
      }
    }
    break;
  }
  py::str line = py::str(" | ").attr("join")(parts);
  return cut ? frame::concat({line, py::str("...[row cut]")}) : line;
}

// The column names a header shows: a header wider than half of `room` keeps its first columns.
py::list header_names(py::handle names, const Limits& limits, Py_ssize_t room) {
  py::list header;
  Py_ssize_t used = 0;
  for (py::handle name : names) {
    py::str piece = value_text(name, limits.value_chars);
    Py_ssize_t cost = escaped_length(piece) + (header.size() > 0 ? 3 : 0);
    if (room >= 0 && header.size() > 0 && used + cost > room / 2) break;
    header.append(piece);
    used += cost;
  }
  return header;
}

// The rows as a header line and one line per row, within the row cap and the character budget
// (counted escaped, the note of what was cut included), cut at a row boundary; at least one row
// is kept (cut when it alone exceeds the budget). A header wider than half the budget keeps its
// first columns, and the rows the same columns.
py::str rows_text(py::handle rows_object, py::handle columns, bool more, const Limits& limits) {
  py::list rows(py::reinterpret_borrow<py::object>(rows_object));
  Py_ssize_t total = static_cast<Py_ssize_t>(rows.size());
  Py_ssize_t cap = limits.rows >= 0 && limits.rows < total ? limits.rows : total;
  if (cap == 0 && total > 0) cap = 1;
  py::object names = py::reinterpret_borrow<py::object>(columns);
  if (names.is_none() && total > 0 && PyDict_Check(rows[0].ptr())) names = py::list(rows[0].attr("keys")());
  Py_ssize_t all_columns = !names.is_none() ? static_cast<Py_ssize_t>(py::len(names))
                           : total > 0      ? static_cast<Py_ssize_t>(row_values(rows[0]).size())
                                            : 0;
  Py_ssize_t room = -1;
  if (limits.chars >= 0) {
    Py_ssize_t note = escaped_length(rows_note(total, total, true, all_columns, all_columns, more)) + 2;
    room = limits.chars > note ? limits.chars - note : 0;
  }
  py::list lines;
  Py_ssize_t used = 0, shown_columns = all_columns;
  if (!names.is_none()) {
    py::list header = header_names(names, limits, room);
    shown_columns = static_cast<Py_ssize_t>(header.size());
    lines.append(py::str(" | ").attr("join")(header));
    used += escaped_length(lines[0]) + 2;  // the line break, escaped
  }
  Py_ssize_t shown = 0;
  bool by_chars = shown_columns < all_columns;
  for (; shown < cap; ++shown) {
    bool cut = false;
    py::list values = row_values(rows[shown]);
    py::str line = row_line(values, shown_columns, limits, -1, cut);
    Py_ssize_t cost = escaped_length(line) + 2;
    if (room >= 0 && used + cost > room) {
      by_chars = true;
      if (shown > 0) break;
      line = row_line(values, shown_columns, limits, room - used > 80 ? room - used : 80, cut);
      cost = escaped_length(line) + 2;
    }
    lines.append(line);
    used += cost;
  }
  py::str body = py::str("\n").attr("join")(lines);
  py::str text;
  if (shown == total && !by_chars && !more)
    text = frame::concat({body, py::str("\n("), number(total), py::str(total == 1 ? " row)" : " rows)")});
  else
    text = frame::concat({rows_note(total, shown, by_chars, shown_columns, all_columns, more), py::str("\n"), body});
  return within_escaped_budget(text, limits.chars, kSteer);
}

// The rows in the driver's own form (their host text), only fewer of them: within the row cap
// and the character budget, cut between rows.
py::str plain_rows_text(py::handle result, bool more, const Limits& limits) {
  py::list rows(py::reinterpret_borrow<py::object>(result));
  Py_ssize_t total = static_cast<Py_ssize_t>(rows.size());
  Py_ssize_t cap = limits.rows >= 0 && limits.rows < total ? (limits.rows > 0 ? limits.rows : 1) : total;
  Py_ssize_t room = -1;
  if (limits.chars >= 0) {
    Py_ssize_t note = escaped_length(rows_note(total, total, true, 0, 0, more)) + 2;
    room = limits.chars > note ? limits.chars - note : 0;
  }
  Py_ssize_t shown = 0, used = 2;
  bool by_chars = false;
  for (; shown < cap; ++shown) {
    Py_ssize_t cost = escaped_length(frame::text(rows[shown])) + 2;
    if (room >= 0 && shown > 0 && used + cost > room) {
      by_chars = true;
      break;
    }
    used += cost;
  }
  if (room >= 0 && used > room) by_chars = true;  // one row alone over the budget
  py::str text = frame::text(py::list(rows[py::slice(0, shown, 1)]));
  if (shown < total || by_chars || more)
    text = frame::concat({rows_note(total, shown, by_chars, 0, 0, more), py::str("\n"), text});
  return within_escaped_budget(text, limits.chars, kSteer);
}

// An error text as the model reads it: every line trimmed like a value, within the budget. A
// statement's error is not masked: the server never knew the password, so a password in it came
// from the model's own text, a value it computed or data it read, and masking it would confirm
// the guess.
py::str error_text(py::str prefix, py::handle error, const Limits& limits) {
  py::str text = frame::concat({prefix, lines_trimmed(frame::text(error), limits.value_chars)});
  return within_escaped_budget(text, limits.chars, "The error text was cut.");
}

py::str connect_error_text(py::handle error, const ToolEngine& tool, py::handle configured, const Limits& limits) {
  py::str text = error_text(frame::concat({py::str("Error: the "), py::str(tool.engine), py::str(" tool could not connect: ")}),
                            without_secrets(error), limits);
  const ToolEngine* wanted = find_engine(configured);
  if (wanted && wanted != &tool)
    text = frame::concat({text, py::str("\nThis agent works with "), py::str(wanted->engine), py::str(": use "),
                          py::str(wanted->schema_tool), py::str(" and "), py::str(wanted->query_tool), py::str(".")});
  return within_escaped_budget(text, limits.chars, "The error text was cut.");
}

py::str first_word(py::handle sql_query) {
  py::list words = frame::text(sql_query).attr("split")();
  return words.size() > 0 ? py::str(words[0].attr("upper")()) : py::str("STATEMENT");
}

// What one row read costs the result at least, for reading no more rows than the budget can
// show: compact, its line over the columns the header can show at most; else its text.
// Closure: (the tool's notes, a one-item list caching the count of shown columns, the call's
// limits packed).
py::object row_cost_body(frame::Call& call) {
  py::handle notes = call.closure(0), row = call[0];
  const Limits limits(call.closure(2));
  if (!limits.compact) return py::int_(escaped_length(frame::text(row)) + 2);
  py::list values = row_values(row);
  py::list cache = py::reinterpret_borrow<py::list>(call.closure(1));
  if (cache[0].is_none()) {
    py::object names = notes.attr("get")("columns");
    Py_ssize_t widest_note = escaped_length(rows_note(PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, true, PY_SSIZE_T_MAX,
                                                      PY_SSIZE_T_MAX, true)) + 2;
    Py_ssize_t room = limits.chars > widest_note ? limits.chars - widest_note : 0;
    cache[0] = py::int_(names.is_none() ? py::len(values) : py::len(header_names(names, limits, room)));
  }
  bool cut = false;
  return py::int_(escaped_length(row_line(values, cache[0].cast<Py_ssize_t>(), limits, -1, cut)) + 2);
}

const frame::FunctionDef kRowCost{"row_cost", "create_agent.<locals>.row_cost", nullptr, {"row"}, 1, nullptr,
                                  row_cost_body};

py::object sql_tool_body(frame::Call& call) {
  py::handle func = call.closure(0), configured = call.closure(2), sql_query = call[0];
  const ToolEngine& tool = *find_engine(call.closure(1));
  Limits limits;
  if (!limits.any()) return func(sql_query);
  ToolCallNotes notes;
  if (limits.rows >= 0 || limits.chars >= 0) {
    // The query function reads only the rows this result can show.
    notes.set("row_cap", limits.rows >= 0 ? py::object(py::int_(limits.rows)) : py::object(py::none()));
    notes.set("row_room", limits.chars >= 0 ? py::object(py::int_(limits.chars)) : py::object(py::none()));
    py::list cache;
    cache.append(py::none());
    notes.set("row_cost", call.function(kRowCost, py::tuple(), py::make_tuple(notes.all(), cache, limits.packed())));
  }
  py::object result = func(sql_query);
  const bool more = notes.has("rows_left_out");
  if (limits.visible) {
    if (notes.has("connect_error")) return connect_error_text(notes.get("connect_error"), tool, configured, limits);
    if (notes.has("error")) return error_text(py::str("Error: "), notes.get("error"), limits);
    bool no_rows = notes.has("rowcount") && notes.get("columns").is_none();
    if (no_rows && (result.is_none() || py::len(result) == 0)) {
      Py_ssize_t count = notes.get("rowcount").cast<Py_ssize_t>();
      py::str word = value_text(first_word(sql_query), 40);
      py::str text = count < 0 ? frame::concat({word, py::str(": done")})
                               : frame::concat({word, py::str(": "), number(count), py::str(count == 1 ? " row" : " rows")});
      return within_escaped_budget(text, limits.chars, "");
    }
  }
  if (result.is_none() || !(PyList_Check(result.ptr()) || PyTuple_Check(result.ptr()))) return result;
  if (limits.compact) return rows_text(result, notes.get("columns"), more, limits);
  if (limits.rows < 0 && limits.chars < 0) return result;
  return plain_rows_text(result, more, limits);
}

py::object code_tool_body(frame::Call& call) {
  py::handle func = call.closure(0), code = call[0];
  Limits limits;
  py::object result = func(code);
  if (limits.chars < 0 || !PyUnicode_Check(result.ptr())) return result;
  return within_escaped_budget(py::reinterpret_borrow<py::str>(result), limits.chars,
                               "Print less: aggregates, df.head(), df.describe() or a saved chart.");
}

py::object argument_error_body(frame::Call& call) {
  Limits limits;
  py::str text = frame::concat({py::str("Error: the tool's arguments are not valid: "),
                                lines_trimmed(frame::text(call[0]), limits.value_chars),
                                py::str("\nCall the tool again with every required argument as a text.")});
  return within_escaped_budget(text, limits.chars, "The error text was cut.");
}

const frame::FunctionDef kSqlTool{"execute_sql_query", "create_agent.<locals>.execute_sql_query", nullptr,
                                  {"sql_query"}, 1, nullptr, sql_tool_body};
const frame::FunctionDef kCodeTool{"execute_python_code", "create_agent.<locals>.execute_python_code", nullptr,
                                   {"code"}, 1, nullptr, code_tool_body};
const frame::FunctionDef kArgumentError{"argument_error", "create_agent.<locals>.argument_error", nullptr,
                                        {"error"}, 1, nullptr, argument_error_body};

}  // namespace

const ToolEngine kMySQLTools{"MySQL", "GetDatabaseSchema", "ExecuteSQLQuery"};
const ToolEngine kPostgresTools{"PostgreSQL", "GetPostgresDatabaseSchema", "ExecutePostgresSQLQuery"};
const ToolEngine kMsSQLTools{"MsSQL", "GetMsSQLDatabaseSchema", "ExecuteMsSQLQuery"};

bool tool_settings_on() { return Limits().any(); }

py::object sql_tool_function(const frame::Call& call, py::handle func, const ToolEngine& engine, py::handle configured) {
  return call.function(kSqlTool, py::tuple(), py::make_tuple(func, py::str(engine.engine), configured));
}

py::object code_tool_function(const frame::Call& call, py::handle func) {
  return call.function(kCodeTool, py::tuple(), py::make_tuple(func));
}

py::object argument_error_function(const frame::Call& call) { return call.function(kArgumentError); }

// For the schema tools (schema_tools.cpp).
py::str masked_error_text(py::handle error) { return without_secrets(error); }
// The schema tools cut the whole text to the budget themselves; values are trimmed here.
py::str connect_failure_text(py::handle error, const ToolEngine& tool, py::handle configured) {
  Limits limits;
  limits.chars = -1;
  return connect_error_text(error, tool, configured, limits);
}

}  // namespace agent
