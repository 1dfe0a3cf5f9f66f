// environment.cpp - recording the environment's directory, creating it when it is not ready,
// and the default packages installed on creation.
#include "functions.h"
#include "names.h"

namespace codedesk {
namespace {

bool truthy(py::handle value) { return frame::check(PyObject_IsTrue(value.ptr())) == 1; }

py::object interpreter_path(const frame::Call& call) {
  return call.global(names::os).attr("path").attr("join")(call.global(names::env_path), "bin", "python");
}

py::object initialize_environment_body(frame::Call& call) {
  call.set_global(names::env_path, call[0]);
  call.global(names::ensure_virtual_environment)();
  return py::none();
}

// The environment is ready once its interpreter exists. Anything less (an empty directory, one
// left half-made by a failed creation) is created again in place; a plain file at the path
// makes venv.create raise. The path itself is tested first, so that a value that is no path
// at all fails with the existence test's error.
py::object ensure_virtual_environment_body(frame::Call& call) {
  py::object exists = call.global(names::os).attr("path").attr("exists");
  bool env_ready = truthy(exists(call.global(names::env_path))) && truthy(exists(interpreter_path(call)));
  if (!env_ready) call.global(names::venv).attr("create")(call.global(names::env_path), py::arg("with_pip") = true);
  call.set_global(names::python_executable, interpreter_path(call));
  if (!env_ready) call.global(names::install_defaults)();
  return py::none();
}

py::object install_defaults_body(frame::Call& call) {
  py::list default_packages;
  for (const char* name : {"matplotlib", "scikit-learn", "numpy", "statsmodels", "pandas", "scipy"})
    default_packages.append(name);
  call.global(names::safe_install_modules)(default_packages);
  return py::none();
}

}  // namespace

const frame::FunctionDef initialize_environment{
    "initialize_environment", nullptr, nullptr, {"env_path_param"}, 1, nullptr, initialize_environment_body};

const frame::FunctionDef ensure_virtual_environment{
    "ensure_virtual_environment", nullptr, nullptr, {}, 0, nullptr, ensure_virtual_environment_body};

const frame::FunctionDef install_defaults{"install_defaults", nullptr, nullptr, {}, 0, nullptr, install_defaults_body};

}  // namespace codedesk
