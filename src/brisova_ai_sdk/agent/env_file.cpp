// env_file.cpp - loading the environment file while the module loads.
#include "env_file.h"

#include <frameobject.h>

namespace agent {
namespace {

// True when a frame of the running Python stack names a file that exists.
bool stack_names_a_file() {
  py::object exists = frame::check(PyImport_ImportModule("os.path")).attr("exists");
  // PyEval_GetFrame borrows; PyFrame_GetBack and PyFrame_GetCode return new references.
  py::object current = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  while (current) {
    auto* py_frame = reinterpret_cast<PyFrameObject*>(current.ptr());
    py::object code = frame::check(reinterpret_cast<PyObject*>(PyFrame_GetCode(py_frame)));
    if (frame::check(PyObject_IsTrue(exists(code.attr("co_filename")).ptr())) == 1) return true;
    current = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetBack(py_frame)));
  }
  return false;
}

}  // namespace

void load_env_file(frame::Module& m) {
  py::object load_dotenv = m.get("load_dotenv");
  if (stack_names_a_file()) {
    load_dotenv();
    return;
  }
  py::object find_dotenv = frame::check(PyImport_ImportModule("dotenv")).attr("find_dotenv");
  load_dotenv(find_dotenv(py::arg("usecwd") = true));
}

}  // namespace agent
