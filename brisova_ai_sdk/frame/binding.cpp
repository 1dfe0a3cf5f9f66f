// binding.cpp - argument binding of our function objects, with the host's TypeError texts.
#include "function.h"

namespace frame {
namespace {

// "f() takes exactly 5 positional arguments (3 given)" and its "at least"/"at most" forms.
bool positional_error(const Function& f, const char* bound, size_t number, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               f.def->name, bound, static_cast<Py_ssize_t>(number), number == 1 ? "" : "s", given);
  return false;
}

// Identity is tried first, so the character comparison runs only for two distinct string objects.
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

// Fills `bound`, one slot per declared parameter, with pointers copied without taking references,
// so the arguments and the defaults must outlive their use. Positional values go in first, then
// keywords or defaults, and only then are leftover keywords judged. False means a TypeError is
// set.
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
  // With keywords present, too few positionals is not yet an error, since a keyword may fill the
  // gap; the loop below decides that. Too many is an error either way.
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
      // The index of the first unfilled parameter is reported as the count given: with three
      // required parameters a, b, c, the call f(1, c=3) stops at b with i = 1 and says "(1
      // given)".
      return positional_error(f, fixed ? "exactly" : "at least", required, static_cast<Py_ssize_t>(i));
    } else {
      // The defaults tuple covers only the optional parameters, hence the shift: with one required
      // parameter, the one at index 2 takes defaults[1].
      value = PyTuple_GET_ITEM(f.defaults, i - required);
    }
    bound[i] = value;
  }

  if (def.varkw) kwargs = py::reinterpret_steal<py::object>(PyDict_New());
  if (def.varkw && !kwargs) return false;
  // Each match above used up one keyword, so equal counts mean that none is left to place or
  // refuse.
  if (used == nkw) return true;

  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = kwnames[k];
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
      return false;
    }
    Py_ssize_t index = parameter_index(f, key);
    // An unknown name gives -1, which cannot pass this test because nargs is not negative.
    if (index >= nargs) continue;  // bound by keyword above
    // An index below nargs was already filled by position, as in f(1, a=2) where a comes first.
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
