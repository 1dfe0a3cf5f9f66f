// traceback.cpp - traceback entries for exceptions leaving our functions and module bodies.
#include "function.h"

#include <frameobject.h>

namespace frame {

void add_traceback(PyObject*& code_cache, const char* name, PyObject* globals) {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  if (!code_cache) code_cache = reinterpret_cast<PyObject*>(PyCode_NewEmpty("brisova_ai_sdk", name, 0));
  PyFrameObject* py_frame = nullptr;
  if (code_cache && globals)
    py_frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code_cache), globals, nullptr);
  if (!py_frame) {
    // Without an entry the original exception still matters more than this failure.
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
    return;
  }
  PyErr_Restore(type, value, trace);
  PyTraceBack_Here(py_frame);
  Py_DECREF(py_frame);
}

}  // namespace frame
