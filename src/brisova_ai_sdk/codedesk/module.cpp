// module.cpp - codedesk: the private virtual environment, package installs and the code runner.
#include "functions.h"

namespace {

void body(frame::Module& m) {
  m.import("subprocess");
  m.import("venv");
  m.import("tempfile");
  m.import("os");

  m.set("env_path", py::none());
  m.set("python_executable", py::none());
  // Seconds a code run may take; when they are up, the program and every process it started
  // are stopped. None sets no bound. Read at each run, so assigning it takes effect at once.
  m.set("execution_timeout", py::int_(300));

  m.def(codedesk::initialize_environment);
  m.def(codedesk::ensure_virtual_environment);
  m.def(codedesk::install_defaults);
  m.def(codedesk::safe_install_modules);
  m.def(codedesk::install_dependencies);
  m.def(codedesk::execute_code);
  m.def(codedesk::sandbox_problem);
  m.def(codedesk::sandbox_shortfall);
  m.def(codedesk::sandbox_bounds);
}

const frame::ModuleSpec spec{"codedesk", {"print", "open", "RuntimeError", "FileNotFoundError"}, body};

}  // namespace

PyMODINIT_FUNC PyInit_codedesk() { return frame::init_module(spec); }
