// tool_scope.cpp - the tool call's scope, kept in the thread state's dict under one key.
#include "tool_scope.h"

namespace frame::scope {
namespace {

const Name kKey{"brisova_ai_sdk.tool_scope"};

// The thread's state dict (borrowed); it always exists for a thread holding the interpreter lock.
PyObject* thread_dict() {
  PyObject* dict = PyThreadState_GetDict();
  if (!dict) {
    PyErr_SetString(PyExc_RuntimeError, "no thread state dict");
    throw error{};
  }
  return dict;
}

}  // namespace

py::object current() {
  PyObject* found = PyDict_GetItemWithError(thread_dict(), kKey.get());  // borrowed
  if (!found && PyErr_Occurred()) throw error{};
  if (!found || found == Py_None) return py::object();
  return py::reinterpret_borrow<py::object>(found);
}

Enter::Enter(py::handle scope) {
  previous_ = current();
  check(PyDict_SetItem(thread_dict(), kKey.get(), scope.ptr()));
}

Enter::~Enter() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyObject* dict = PyThreadState_GetDict();
  if (dict && PyDict_SetItem(dict, kKey.get(), previous_ ? previous_.ptr() : Py_None) < 0) PyErr_Clear();
  PyErr_Restore(type, value, trace);
}

py::object get(const char* key) {
  py::object scope = current();
  if (!scope) return scope;
  PyObject* found = PyDict_GetItemString(scope.ptr(), key);  // borrowed
  return found ? py::reinterpret_borrow<py::object>(found) : py::object();
}

py::object stop_reason() {
  py::object run = get("run");
  if (!run || !PyDict_Check(run.ptr())) return py::object();
  PyObject* reason = PyDict_GetItemString(run.ptr(), "stop");  // borrowed
  if (!reason || reason == Py_None) return py::object();
  return py::reinterpret_borrow<py::object>(reason);
}

void note(const char* key, py::handle value) {
  py::object notes = get("notes");
  if (notes && PyDict_Check(notes.ptr())) check(PyDict_SetItemString(notes.ptr(), key, value.ptr()));
}

}  // namespace frame::scope
