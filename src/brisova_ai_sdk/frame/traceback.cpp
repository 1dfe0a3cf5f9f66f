// traceback.cpp - traceback entries for exceptions leaving our functions and module bodies.
#include "function.h"

#include <frameobject.h>

namespace frame {

PyObject* make_entry_frame(const char* name, PyObject* globals) {
  if (!globals) return nullptr;
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyObject* entry = nullptr;
  if (PyCodeObject* code = PyCode_NewEmpty("brisova_ai_sdk", name, 0)) {
    entry = reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), code, globals, nullptr));
    Py_DECREF(code);
  }
  // Without an entry the original exception still matters more than this failure.
  PyErr_Clear();
  PyErr_Restore(type, value, trace);
  return entry;
}

void add_entry(PyObject* entry_frame) {
  if (entry_frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(entry_frame));
}

void add_traceback(const char* name, PyObject* globals) {
  PyObject* entry = make_entry_frame(name, globals);
  add_entry(entry);
  Py_XDECREF(entry);
}

}  // namespace frame
