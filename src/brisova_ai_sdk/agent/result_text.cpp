// result_text.cpp - values that read unambiguously and a budget counted as the model receives it.
#include "result_text.h"

#include <string>

namespace agent {

Py_ssize_t escaped_char(Py_UCS4 c) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  return c < 0x20 ? 6 : 1;
}

namespace {

// Counts code points, not bytes, the same unit that slice and all the limits here use.
Py_ssize_t length(py::handle text) { return PyUnicode_GetLength(text.ptr()); }
py::str slice(py::handle text, Py_ssize_t start, Py_ssize_t end) {
  return py::reinterpret_steal<py::str>(frame::check(PyUnicode_Substring(text.ptr(), start, end)).release());
}
py::str number(Py_ssize_t n) { return py::str(std::to_string(n)); }

py::object json_module() { return frame::check(PyImport_ImportModule("json")); }

// Whether a text written as it is could be read as something else: NULL, a boolean, a field
// boundary, blanks that vanish, or a line break.
bool misreadable(py::handle text) {
  Py_ssize_t n = length(text);
  if (n == 0) return true;
  // Compared in upper case so that null, Null and true are caught as well.
  py::str upper = text.attr("upper")();
  for (const char* word : {"NULL", "TRUE", "FALSE"})
    if (frame::equals(upper, py::str(word))) return true;
  Py_UCS4 first = PyUnicode_READ_CHAR(text.ptr(), 0), last = PyUnicode_READ_CHAR(text.ptr(), n - 1);
  // A quote matters only in first place, where the text would look like one already in JSON
  // quotes; blanks inside the text are harmless.
  if (first == '"' || Py_UNICODE_ISSPACE(first) || Py_UNICODE_ISSPACE(last)) return true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
    if (c == '|' || c < 0x20 || c == 0x7f || c == 0x85 || c == 0x2028 || c == 0x2029) return true;
  }
  return false;
}

py::str trim_marker(Py_ssize_t cut) { return frame::concat({py::str("...[+"), number(cut), py::str(" chars]")}); }

}  // namespace

Py_ssize_t escaped_length(py::handle text) {
  Py_ssize_t n = length(text), total = 0;
  for (Py_ssize_t i = 0; i < n; ++i) total += escaped_char(PyUnicode_READ_CHAR(text.ptr(), i));
  return total;
}

// The order matters: the value becomes text, is cut, is quoted if what remains is misreadable, and
// gets its marker last, outside the quotes. With max_chars 3, the text a|bcdef becomes "a|b"...[+4
// chars]. Quotes, escapes and marker come on top of max_chars.
py::str value_text(py::handle value, Py_ssize_t max_chars) {
  // Returned before the quoting test, which keeps a real NULL bare while the text NULL comes out
  // in quotes. The booleans below leave early for the same reason.
  if (value.is_none()) return py::str("NULL");
  if (PyBool_Check(value.ptr())) return py::str(value.ptr() == Py_True ? "true" : "false");
  py::str text;
  if (PyUnicode_Check(value.ptr())) {
    text = py::reinterpret_borrow<py::str>(value);
  } else if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr())) {
    py::object bytes = frame::check(PyBytes_FromObject(value.ptr()));
    text = frame::concat({py::str("0x"), bytes.attr("hex")()});
  } else if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    // The default is the type str, so a nested value JSON has no form for, such as a Decimal, is
    // written as its text instead of raising.
    text = json_module().attr("dumps")(value, py::arg("ensure_ascii") = false,
                                       py::arg("separators") = py::make_tuple(",", ":"),
                                       py::arg("default") = py::str().attr("__class__"));
  } else if (py::hasattr(value, "isoformat")) {
    text = value.attr("isoformat")();
  } else if (std::string(Py_TYPE(value.ptr())->tp_name) == "decimal.Decimal") {
    // The "f" format never uses an exponent: Decimal("1E+3") reads 1000.
    text = py::reinterpret_steal<py::str>(frame::check(PyObject_Format(value.ptr(), py::str("f").ptr())).release());
  } else {
    text = frame::text(value);
  }
  Py_ssize_t n = length(text);
  bool cut = max_chars >= 0 && n > max_chars;
  if (cut) text = slice(text, 0, max_chars);
  // Tests the text after the cut, since cutting can leave a blank at the end that was inside
  // before.
  if (misreadable(text)) text = json_module().attr("dumps")(text, py::arg("ensure_ascii") = false);
  return cut ? frame::concat({text, trim_marker(n - max_chars)}) : text;
}

py::str lines_trimmed(py::str text, Py_ssize_t max_chars) {
  if (max_chars < 0) return text;
  // Splits at "\n" only, and the join below puts the same breaks back, so the number of lines does
  // not change.
  py::list lines = text.attr("split")("\n");
  py::list kept;
  for (py::handle line : lines) {
    Py_ssize_t n = length(line);
    kept.append(n > max_chars ? frame::concat({slice(line, 0, max_chars), trim_marker(n - max_chars)})
                              : py::reinterpret_borrow<py::str>(line));
  }
  return py::str("\n").attr("join")(kept);
}

// The longest head of `text` whose escaped length is within `budget`.
py::str escaped_head(py::str text, Py_ssize_t budget) {
  Py_ssize_t n = length(text), head = 0, cost = 0;
  for (; head < n; ++head) {
    // An escape is taken whole or not at all. With a budget of 3, a followed by two quotes costs
    // 1, 2 and 2, so the head is a and one quote.
    Py_ssize_t c = escaped_char(PyUnicode_READ_CHAR(text.ptr(), head));
    if (cost + c > budget) break;
    cost += c;
  }
  return slice(text, 0, head);
}

py::str within_escaped_budget(py::str text, Py_ssize_t budget, const char* advice) {
  if (budget < 0 || escaped_length(text) <= budget) return text;
  Py_ssize_t n = length(text);
  auto note = [&](Py_ssize_t cut) {
    return frame::concat({py::str("\n[... "), number(cut), py::str(" of "), number(n), py::str(" characters cut. "),
                          py::str(advice), py::str(*advice ? " ...]\n" : "...]\n")});
  };
  // No real cut exceeds n, so no note has more digits than this one; reserving its length keeps
  // the final result within budget.
  py::str longest_note = note(n);
  Py_ssize_t room = budget - escaped_length(longest_note);
  // Not even the note fits, so the note itself is cut and nothing of the text is shown.
  if (room < 0) return escaped_head(longest_note, budget);
  // Two thirds go to the head and the rest to the tail: a room of 100 gives 66 and 34. Room the
  // head leaves unused is not passed on.
  Py_ssize_t head_room = room * 2 / 3, tail_room = room - head_room;
  Py_ssize_t head = 0, cost = 0;
  for (; head < n; ++head) {
    Py_ssize_t c = escaped_char(PyUnicode_READ_CHAR(text.ptr(), head));
    if (cost + c > head_room) break;
    cost += c;
  }
  Py_ssize_t tail = n;
  cost = 0;
  // Stopping at head keeps the two parts from overlapping, so no character is shown twice.
  for (; tail > head; --tail) {
    Py_ssize_t c = escaped_char(PyUnicode_READ_CHAR(text.ptr(), tail - 1));
    if (cost + c > tail_room) break;
    cost += c;
  }
  return frame::concat({slice(text, 0, head), note(tail - head), slice(text, tail, n)});
}

}  // namespace agent
