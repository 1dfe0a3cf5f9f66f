// install.cpp - installing packages into the environment with its pip, one run per package.
#include "functions.h"
#include "names.h"
#include "setup_progress.h"

namespace codedesk {
namespace {

py::object safe_install_modules_body(frame::Call& call) {
  py::handle module_names = call[0];
  frame::try_except(
      frame::Exception(),
      [&] {
        call.global(names::install_dependencies)(module_names);
        frame::print(call, {py::str("Installation successful.")});
      },
      [&](py::handle e) { frame::print(call, {py::str("An error occurred during installation: ") + frame::text(e)}); });
  return py::none();
}

// A name that pip would read as one of its options ("-r file", "-e .", "--index-url=..."),
// whether given as text, bytes or a path.
bool option_like(py::handle item) {
  PyObject* name = PyOS_FSPath(item.ptr());
  if (!name) {
    PyErr_Clear();  // no path-like value at all: starting pip reports it
    return false;
  }
  py::object owned = py::reinterpret_steal<py::object>(name);
  if (PyUnicode_Check(name)) return PyUnicode_GetLength(name) > 0 && PyUnicode_ReadChar(name, 0) == '-';
  return PyBytes_GET_SIZE(name) > 0 && PyBytes_AS_STRING(name)[0] == '-';
}

// Every package is tried, in order; a pip run that exits non-zero is remembered, and once all
// were tried the packages that failed are raised as one RuntimeError. A name that pip would
// take for an option is not passed to it and counts as failed. A pip that cannot be started at
// all raises at once.
py::object install_dependencies_body(frame::Call& call) {
  py::handle dependencies = call[0];
  py::list failed;
  py::int_ success(0);
  for (py::handle item : dependencies) {
    if (option_like(item)) {
      failed.append(frame::text(item));
      continue;
    }
    py::list command;
    command.append(call.global(names::python_executable));
    for (const char* word : {"-m", "pip", "install"}) command.append(word);
    command.append(item);
    if (quiet_setup()) {
      report_step("install", frame::text(item));
      py::object status = run_quietly(call, command);
      report_step(status.equal(success) ? "installed" : "failed", frame::text(item));
      if (!status.equal(success)) failed.append(frame::text(item));
      continue;
    }
    py::object status = call.global(names::subprocess).attr("call")(command);
    if (!status.equal(success)) failed.append(frame::text(item));
  }
  if (py::len(failed) > 0) {
    py::object message = py::str("pip could not install: ") + py::str(", ").attr("join")(failed);
    frame::restore(call.builtin("RuntimeError")(message));
    throw frame::error{};
  }
  return py::none();
}

}  // namespace

const frame::FunctionDef safe_install_modules{
    "safe_install_modules", nullptr, nullptr, {"module_names"}, 1, nullptr, safe_install_modules_body};

const frame::FunctionDef install_dependencies{
    "install_dependencies", nullptr, nullptr, {"dependencies"}, 1, nullptr, install_dependencies_body};

}  // namespace codedesk
