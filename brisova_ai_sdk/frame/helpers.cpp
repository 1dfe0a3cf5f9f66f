// helpers.cpp - small pieces that module bodies are written with.
#include "function.h"
#include "module_state.h"

namespace frame {

// Gives module bodies C++ forms of common Python operations. A failed C API call becomes a thrown
// frame::error while the Python exception stays set in the interpreter, and new references pass to
// owning pybind11 objects. fetch_pending takes the pending exception out of the interpreter and
// restore puts it back. The detail functions build except matching and the with protocol on that
// pair: enter hands out the bound exit method that exit_with_pending or exit_clean calls later.
py::object check(PyObject* result) {
  if (!result) throw error{};
  return py::reinterpret_steal<py::object>(result);
}

// Only -1 counts as failure, so the 0 and 1 of calls such as PyObject_IsTrue come back to the
// caller.
int check(int status) {
  if (status == -1) throw error{};
  return status;
}

// The string is made on the first call and kept in object_, so callers get a borrowed pointer and
// must not release it.
PyObject* Name::get() const {
  if (!object_) {
    object_ = PyUnicode_InternFromString(text_);
    if (!object_) throw error{};
  }
  return object_;
}

void raise(py::handle type, const char* message) {
  py::object value = check(PyObject_CallFunction(type.ptr(), "s", message));
  PyErr_SetObject(type.ptr(), value.ptr());
  throw error{};
}

py::str text(py::handle value) { return py::reinterpret_steal<py::str>(check(PyObject_Str(value.ptr())).release()); }

// An exact str is returned as it is; a subclass still goes through its own __format__, as in an
// f-string.
py::str format(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::reinterpret_steal<py::str>(check(PyObject_Format(value.ptr(), nullptr)).release());
}

void print(const Call& call, std::initializer_list<py::handle> values) {
  py::tuple args(values.size());
  size_t i = 0;
  for (py::handle v : values) args[i++] = v;
  check(PyObject_Call(call.builtin("print").ptr(), args.ptr(), nullptr));
}

py::object fetch_pending() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  // PyErr_Fetch hands the traceback over apart from the value, so without this the exception
  // object would lose it.
  if (trace && value) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return py::reinterpret_steal<py::object>(value);
}

void restore(py::handle exception) {
  PyObject* value = exception.ptr();
  Py_INCREF(value);
  // PyErr_Restore takes over all three references, which is why value and type each get a new one
  // here; PyException_GetTraceback already returns a new one.
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

namespace detail {

py::object catch_matching(py::handle type) {
  // A null result means no match, and the exception is then still pending for the caller.
  if (!PyErr_ExceptionMatches(type.ptr())) return py::object();
  return fetch_pending();
}

py::object enter(py::handle manager, py::object& exit) {
  py::object manager_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
  py::object enter_method = py::reinterpret_steal<py::object>(PyObject_GetAttrString(manager_type.ptr(), "__enter__"));
  // __exit__ is looked up before __enter__ is called, so an object lacking it fails without having
  // been entered.
  if (enter_method) exit = py::reinterpret_steal<py::object>(PyObject_GetAttrString(manager_type.ptr(), "__exit__"));
  if (!enter_method || !exit) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error{};
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(manager.ptr())->tp_name);
    throw error{};
  }
  // Read from the type, __exit__ is not yet bound; __get__ ties it to the manager, so later calls
  // pass just the three exception arguments.
  exit = check(PyObject_CallMethod(exit.ptr(), "__get__", "OO", manager.ptr(), manager_type.ptr()));
  return check(PyObject_CallOneArg(enter_method.ptr(), manager.ptr()));
}

// True means the manager swallowed the exception; on false it is pending again when this returns.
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
