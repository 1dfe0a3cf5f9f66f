// helpers.cpp - small pieces that module bodies are written with.
#include "function.h"
#include "module_state.h"

#include <stdexcept>

namespace frame {

py::object check(PyObject* result) {
  if (!result) throw error{};
  return py::reinterpret_steal<py::object>(result);
}

int check(int status) {
  if (status == -1) throw error{};
  return status;
}

PyObject* Name::intern() const {
  object_ = PyUnicode_InternFromString(text_);
  if (!object_) throw error{};
  return object_;
}

void raise(py::handle type, const char* message) {
  py::object value = check(PyObject_CallFunction(type.ptr(), "s", message));
  PyErr_SetObject(type.ptr(), value.ptr());
  throw error{};
}

py::str text(py::handle value) { return py::reinterpret_steal<py::str>(check(PyObject_Str(value.ptr())).release()); }

py::str format(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::reinterpret_steal<py::str>(check(PyObject_Format(value.ptr(), nullptr)).release());
}

py::str concat(std::initializer_list<py::handle> parts) {
  py::list pieces;
  for (py::handle part : parts) pieces.append(part);
  return py::reinterpret_steal<py::str>(check(PyUnicode_Join(py::str("").ptr(), pieces.ptr())).release());
}

void print(const Call& call, std::initializer_list<py::handle> values) {
  constexpr size_t kMax = 8;
  PyObject* args[kMax];  // borrowed
  if (values.size() > kMax) throw std::logic_error("print: too many arguments");
  size_t n = 0;
  for (py::handle v : values) args[n++] = v.ptr();
  check(PyObject_Vectorcall(call.builtin("print").ptr(), args, n, nullptr));
}

namespace {

// Kinds of the host's exact built-in values whose equality runs no code of anyone else's.
enum class Kind { other, none, text, number };

Kind kind_of(PyObject* value) {
  if (value == Py_None) return Kind::none;
  if (PyUnicode_CheckExact(value)) return Kind::text;
  if (PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyBool_Check(value)) return Kind::number;
  return Kind::other;
}

bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_IS_READY(a) && PyUnicode_IS_READY(b))  // the length of a legacy text is not known yet
#endif
    if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b)) return false;
  py::object result = check(PyUnicode_RichCompare(a, b, Py_EQ));
  return result.ptr() == Py_True;
}

}  // namespace

bool equals(py::handle left, py::handle right) {
  PyObject *a = left.ptr(), *b = right.ptr();
  Kind ka = kind_of(a), kb = kind_of(b);
  // Values of two different kinds among these are never equal (their comparisons return
  // NotImplemented both ways and fall back to identity); None equals only itself.
  if (ka != Kind::other && kb != Kind::other && ka != kb) return false;
  if (ka == Kind::none && kb == Kind::none) return true;
  if (ka == Kind::text && kb == Kind::text) return same_text(a, b);
  py::object result = check(PyObject_RichCompare(a, b, Py_EQ));
  return check(PyObject_IsTrue(result.ptr())) == 1;
}

py::object fetch_pending() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace && value) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return py::reinterpret_steal<py::object>(value);
}

void restore(py::handle exception) {
  PyObject* value = exception.ptr();
  Py_INCREF(value);
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

namespace detail {

py::object catch_matching(py::handle type) {
  if (!PyErr_ExceptionMatches(type.ptr())) return py::object();
  return fetch_pending();
}

py::object enter(py::handle manager, py::object& exit) {
  py::object manager_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
  py::object enter_method = py::reinterpret_steal<py::object>(PyObject_GetAttrString(manager_type.ptr(), "__enter__"));
  if (enter_method) exit = py::reinterpret_steal<py::object>(PyObject_GetAttrString(manager_type.ptr(), "__exit__"));
  if (!enter_method || !exit) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error{};
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(manager.ptr())->tp_name);
    throw error{};
  }
  exit = check(PyObject_CallMethod(exit.ptr(), "__get__", "OO", manager.ptr(), manager_type.ptr()));
  return check(PyObject_CallOneArg(enter_method.ptr(), manager.ptr()));
}

bool exit_with_pending(py::handle exit) {
  py::object exception = fetch_pending();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()));
  PyObject* trace = PyException_GetTraceback(exception.ptr());
  PyObject* result = PyObject_CallFunctionObjArgs(exit.ptr(), type, exception.ptr(), trace ? trace : Py_None, nullptr);
  Py_XDECREF(trace);
  if (!result) throw error{};  // the exit's own exception replaces the body's
  int suppress = PyObject_IsTrue(result);
  Py_DECREF(result);
  if (suppress < 0) throw error{};
  if (!suppress) restore(exception);
  return suppress != 0;
}

void exit_clean(py::handle exit) {
  check(PyObject_CallFunctionObjArgs(exit.ptr(), Py_None, Py_None, Py_None, nullptr));
}

}  // namespace detail
}  // namespace frame
