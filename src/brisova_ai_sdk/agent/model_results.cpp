// model_results.cpp - the tool results the model reads under the opt-in tool settings: rows as
// compact text within a row cap and a character budget, trimmed values, SQL errors and row
// counts as texts, keys and quoting hints in the schema.
#include "model_results.h"
#include "tool_call_notes.h"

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
Py_ssize_t limit(const char* name) {
  py::object value = frame::sdk_setting(name);
  if (value.is_none()) return -1;
  Py_ssize_t n = value.cast<Py_ssize_t>();
  return n < 0 ? 0 : n;
}

struct Limits {
  Py_ssize_t rows = limit("model_max_rows");
  Py_ssize_t chars = limit("model_max_chars");
  Py_ssize_t value_chars = limit("model_max_value_chars");
  bool compact = frame::sdk_setting_on("compact_rows");
  bool visible = frame::sdk_setting_on("visible_outcomes");
  bool keys = frame::sdk_setting_on("schema_keys");
  bool any() const { return rows >= 0 || chars >= 0 || value_chars >= 0 || compact || visible || keys; }
};

Py_ssize_t length(py::handle text) { return PyUnicode_GetLength(text.ptr()); }
py::str slice(py::handle text, Py_ssize_t start, Py_ssize_t end) {
  return py::reinterpret_steal<py::str>(frame::check(PyUnicode_Substring(text.ptr(), start, end)).release());
}
py::str number(Py_ssize_t n) { return py::str(std::to_string(n)); }

// The configured password never reaches the model, whatever a driver puts in its message.
py::str without_secrets(py::handle text) {
  py::object querydesk = frame::check(PyImport_ImportModule("brisova_ai_sdk.querydesk"));
  py::object password = py::getattr(querydesk, "db_password", py::none());
  py::str result = frame::text(text);
  if (PyUnicode_Check(password.ptr()) && length(password) > 0) result = result.attr("replace")(password, "***");
  return result;
}

// One value as the model reads it: NULL, plain numbers, ISO dates, hex bytes, one line.
py::str value_text(py::handle value, Py_ssize_t max_chars) {
  py::str text;
  if (value.is_none()) {
    text = py::str("NULL");
  } else if (PyUnicode_Check(value.ptr())) {
    text = py::reinterpret_borrow<py::str>(value);
  } else if (PyBool_Check(value.ptr())) {
    text = py::str(value.ptr() == Py_True ? "true" : "false");
  } else if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr())) {
    text = py::str("0x") + py::str(py::bytes(py::reinterpret_borrow<py::object>(value)).attr("hex")());
  } else if (py::hasattr(value, "isoformat")) {
    text = value.attr("isoformat")();
  } else if (std::string(Py_TYPE(value.ptr())->tp_name) == "decimal.Decimal") {
    text = py::reinterpret_steal<py::str>(frame::check(PyObject_Format(value.ptr(), py::str("f").ptr())).release());
  } else {
    text = frame::text(value);
  }
  text = text.attr("replace")("\r", "\\r").attr("replace")("\n", "\\n");
  Py_ssize_t n = length(text);
  if (max_chars >= 0 && n > max_chars)
    text = frame::concat({slice(text, 0, max_chars), py::str("...[+"), number(n - max_chars), py::str(" chars]")});
  return text;
}

py::list row_values(py::handle row) {
  if (PyDict_Check(row.ptr())) return py::list(row.attr("values")());
  return py::list(py::reinterpret_borrow<py::object>(row));
}

py::str joined(const py::list& parts) { return py::str(" | ").attr("join")(parts); }

const char* const kSteer =
    "Aggregate or filter in SQL (COUNT, SUM, GROUP BY, WHERE, LIMIT) to get what the question needs, "
    "or load the data in the Python tool.";

// The rows as a header line and one line per row, within the row cap and the character budget;
// at least one row is kept (trimmed when it alone exceeds the budget).
py::str rows_text(py::handle rows_object, py::handle columns, const Limits& limits) {
  py::list rows(py::reinterpret_borrow<py::object>(rows_object));
  Py_ssize_t total = static_cast<Py_ssize_t>(rows.size());
  Py_ssize_t cap = limits.rows >= 0 && limits.rows < total ? limits.rows : total;
  if (cap == 0 && total > 0) cap = 1;
  py::list lines;
  Py_ssize_t used = 0;
  py::object names = py::reinterpret_borrow<py::object>(columns);
  if (names.is_none() && total > 0 && PyDict_Check(rows[0].ptr())) names = py::list(rows[0].attr("keys")());
  if (!names.is_none()) {
    py::list header;
    for (py::handle name : names) header.append(value_text(name, limits.value_chars));
    lines.append(joined(header));
    used += length(lines[0]) + 1;
  }
  const Py_ssize_t note_room = 300;
  Py_ssize_t budget = limits.chars >= 0 ? limits.chars - note_room : -1;
  Py_ssize_t shown = 0;
  bool by_chars = false;
  for (; shown < cap; ++shown) {
    py::list values;
    for (py::handle value : row_values(rows[shown])) values.append(value_text(value, limits.value_chars));
    py::str line = joined(values);
    if (budget >= 0 && used + length(line) + 1 > budget) {
      by_chars = true;
      if (shown > 0) break;
      Py_ssize_t room = budget - used > 80 ? budget - used : 80;
      if (length(line) > room) line = frame::concat({slice(line, 0, room), py::str("...[row cut]")});
    }
    lines.append(line);
    used += length(line) + 1;
  }
  py::str body = py::str("\n").attr("join")(lines);
  if (shown == total && !by_chars) return frame::concat({body, py::str("\n("), number(total), py::str(total == 1 ? " row)" : " rows)")});
  py::str note = frame::concat({py::str("[Result cut: "), number(total), py::str(" rows in total, the first "), number(shown),
                                py::str(by_chars ? " shown (character limit). " : " shown (row limit). "), py::str(kSteer),
                                py::str("]")});
  return frame::concat({note, py::str("\n"), body});
}

// Any text within the character budget: its head and its tail around a note of what was cut.
py::str within_budget(py::str text, Py_ssize_t budget, const char* advice) {
  Py_ssize_t n = length(text);
  if (budget < 0 || n <= budget) return text;
  Py_ssize_t head = budget * 2 / 3, tail = budget - head;
  py::str note = frame::concat({py::str("\n[... "), number(n - budget), py::str(" of "), number(n),
                                py::str(" characters cut. "), py::str(advice), py::str(" ...]\n")});
  return frame::concat({slice(text, 0, head), note, slice(text, n - tail, n)});
}

py::str connect_error_text(py::handle error, const ToolEngine& tool, py::handle configured) {
  py::str text = frame::concat({py::str("Error: the "), py::str(tool.engine), py::str(" tool could not connect: "),
                                without_secrets(error)});
  const ToolEngine* wanted = find_engine(configured);
  if (wanted && wanted != &tool)
    text = frame::concat({text, py::str("\nThis agent works with "), py::str(wanted->engine), py::str(": use "),
                          py::str(wanted->schema_tool), py::str(" and "), py::str(wanted->query_tool), py::str(".")});
  return text;
}

py::str first_word(py::handle sql_query) {
  py::list words = frame::text(sql_query).attr("split")();
  return words.size() > 0 ? py::str(words[0].attr("upper")()) : py::str("STATEMENT");
}

py::object sql_tool_body(frame::Call& call) {
  py::handle func = call.closure(0), configured = call.closure(2), sql_query = call[0];
  const ToolEngine& tool = *find_engine(call.closure(1));
  Limits limits;
  if (!limits.any()) return func(sql_query);
  ToolCallNotes notes;
  py::object result = func(sql_query);
  if (limits.visible) {
    if (notes.has("connect_error")) return connect_error_text(notes.get("connect_error"), tool, configured);
    if (notes.has("error")) return frame::concat({py::str("Error: "), without_secrets(notes.get("error"))});
    bool no_rows = notes.has("rowcount") && notes.get("columns").is_none();
    if (no_rows && (result.is_none() || py::len(result) == 0)) {
      Py_ssize_t count = notes.get("rowcount").cast<Py_ssize_t>();
      if (count < 0) return frame::concat({first_word(sql_query), py::str(": done")});
      return frame::concat({first_word(sql_query), py::str(": "), number(count), py::str(count == 1 ? " row" : " rows")});
    }
  }
  if (result.is_none() || !(PyList_Check(result.ptr()) || PyTuple_Check(result.ptr()))) return result;
  if (limits.compact) return rows_text(result, notes.get("columns"), limits);
  if (limits.rows < 0 && limits.chars < 0) return result;
  // Rows in their own form, only fewer of them.
  py::list rows(result);
  Py_ssize_t total = static_cast<Py_ssize_t>(rows.size());
  Py_ssize_t cap = limits.rows >= 0 && limits.rows < total ? (limits.rows > 0 ? limits.rows : 1) : total;
  py::str text = frame::text(py::list(rows[py::slice(0, cap, 1)]));
  if (cap < total)
    text = frame::concat({py::str("[Result cut: "), number(total), py::str(" rows in total, the first "), number(cap),
                          py::str(" shown (row limit). "), py::str(kSteer), py::str("]\n"), text});
  return within_budget(text, limits.chars, kSteer);
}

py::object code_tool_body(frame::Call& call) {
  py::handle func = call.closure(0), code = call[0];
  Limits limits;
  py::object result = func(code);
  if (limits.chars < 0 || !PyUnicode_Check(result.ptr())) return result;
  return within_budget(py::reinterpret_borrow<py::str>(result), limits.chars,
                       "Print less: aggregates, df.head(), df.describe() or a saved chart.");
}

py::object argument_error_body(frame::Call& call) {
  return frame::concat({py::str("Error: the tool's arguments are not valid: "), frame::text(call[0]),
                        py::str("\nCall the tool again with every required argument as a text.")});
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
py::str connect_failure_text(py::handle error, const ToolEngine& tool, py::handle configured) {
  return connect_error_text(error, tool, configured);
}

}  // namespace agent
