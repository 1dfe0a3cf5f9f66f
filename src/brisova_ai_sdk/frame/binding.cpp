// binding.cpp - argument binding of our function objects, with the host's TypeError texts.
#include "function.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace frame {
namespace {

// Appends at most `limit` bytes of `text`.
void append(std::string& out, const char* text, size_t limit = std::string::npos) {
  out.append(text, std::min(std::strlen(text), limit));
}

void append(std::string& out, Py_ssize_t number) {
  // Enough for a 64-bit number: at most 19 digits and a sign.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

// "f() takes exactly 5 positional arguments (3 given)" and its "at least"/"at most" forms: the
// text of "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", built directly since a
// bad call is often caught and retried in a loop (PyErr_Format's general formatting costs more
// than the call itself).
bool positional_error(const Function& f, const char* bound, size_t number, Py_ssize_t given) {
  std::string message;
  message.reserve(96);
  append(message, f.def->name, 200);
  message += "() takes ";
  append(message, bound, 8);
  message += ' ';
  append(message, static_cast<Py_ssize_t>(number));
  message += number == 1 ? " positional argument (" : " positional arguments (";
  append(message, given);
  message += " given)";
  // The cut at 200 bytes may split a UTF-8 character of the name; "replace" keeps that from
  // failing the decoding.
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_TypeError, text.ptr());
  return false;
}

bool same_name(PyObject* key, PyObject* name) {
  return key == name || PyUnicode_Compare(key, name) == 0;
}

// The index of the parameter named `key`, or -1.
Py_ssize_t parameter_index(const Function& f, PyObject* key) {
  for (size_t i = 0; i < f.param_names.size(); ++i)
    if (same_name(key, f.param_names[i])) return static_cast<Py_ssize_t>(i);
  return -1;
}

}  // namespace

// Fills `bound` with one borrowed value for each parameter, so the caller provides room for all of
// them. Positional values come first, then each remaining parameter takes its keyword or its
// default, and what is left over goes to `kwargs` or is refused. False means that an exception is
// pending, and `bound` may then be partly filled.
bool bind_arguments(Function& f, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* const* kwnames, PyObject* const* kwvalues, Py_ssize_t nkw,
                    PyObject** bound, py::object& kwargs) {
  const FunctionDef& def = *f.def;
  const size_t total = def.params.size();
  const size_t required = def.required;
  const char* name = def.name;

  if (total == 0 && !def.varkw) {
    if (nkw > 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
      return false;
    }
    if (nargs > 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name, nargs);
      return false;
    }
    return true;
  }

  const bool fixed = required == total;
  // Too few positional values are an error at once only without keywords, since keywords may still
  // fill required parameters; the loop below finds those that stay empty.
  if (nkw == 0) {
    if (static_cast<size_t>(nargs) < required)
      return positional_error(f, fixed ? "exactly" : "at least", required, nargs);
    if (static_cast<size_t>(nargs) > total)
      return positional_error(f, fixed ? "exactly" : "at most", total, nargs);
  } else if (static_cast<size_t>(nargs) > total) {
    return positional_error(f, fixed ? "exactly" : "at most", total, nargs);
  }

  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];

  Py_ssize_t used = 0;
  for (size_t i = static_cast<size_t>(nargs); i < total; ++i) {
    PyObject* value = nullptr;
    for (Py_ssize_t k = 0; k < nkw && !value; ++k)
      if (PyUnicode_Check(kwnames[k]) && same_name(kwnames[k], f.param_names[i])) value = kwvalues[k];
    if (value) {
      ++used;
    } else if (i < required) {
      // The count given is the number of parameters filled before the first gap: for f(a, b, c)
      // without defaults, f(1, c=3) stops at b, index 1, and says "exactly 3 ... (1 given)".
      return positional_error(f, fixed ? "exactly" : "at least", required, static_cast<Py_ssize_t>(i));
    } else {
      // `defaults` holds values for the optional parameters only, hence the shift: with 2
      // required, parameter 3 takes item 1.
      value = PyTuple_GET_ITEM(f.defaults, i - required);
    }
    bound[i] = value;
  }

  if (def.varkw) kwargs = py::reinterpret_steal<py::object>(PyDict_New());
  if (def.varkw && !kwargs) return false;
  // Every keyword found its parameter, so none can be unknown, a duplicate of a positional value
  // or a non-string. With an extra-keyword parameter, `kwargs` is then an empty dict.
  if (used == nkw) return true;

  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = kwnames[k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
      return false;
    }
    Py_ssize_t index = parameter_index(f, key);
    // An index below `nargs` is a parameter already filled by position: for f(a, b=0), f(1, a=2)
    // finds index 0 and is refused, while b=2 finds index 1 and is passed over. The -1 of an
    // unknown name also fails this test and falls through to the checks below.
    if (index >= nargs) continue;  // bound by keyword above
    if (index >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name, key);
      return false;
    }
    if (!def.varkw) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
      return false;
    }
    if (PyDict_SetItem(kwargs.ptr(), key, kwvalues[k]) < 0) return false;
  }
  return true;
}

}  // namespace frame
