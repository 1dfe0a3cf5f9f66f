// setup.cpp - preparing the code environment and installing packages, each failure turned
// into one printed line.
#include "functions.h"

namespace master {
namespace {

const frame::Name initialize_environment_name{"initialize_environment"};
const frame::Name install_dependencies_name{"install_dependencies"};

py::object initialize_env_body(frame::Call& call) {
  py::handle env_path = call[0];
  frame::try_except(
      frame::Exception(), [&] { call.global(initialize_environment_name)(env_path); },
      [&](py::handle e) { frame::print(call, {py::str("An error occurred during initilization: ") + frame::text(e)}); });
  return py::none();
}

py::object safe_install_modules_body(frame::Call& call) {
  py::handle module_names = call[0];
  frame::try_except(
      frame::Exception(),
      [&] {
        call.global(install_dependencies_name)(module_names);
        frame::print(call, {py::str("Installation successful.")});
      },
      [&](py::handle e) { frame::print(call, {py::str("An error occurred during installation: ") + frame::text(e)}); });
  return py::none();
}

}  // namespace

const frame::FunctionDef initialize_env{"initialize_env", nullptr, nullptr, {"env_path"}, 1, nullptr,
                                        initialize_env_body};

const frame::FunctionDef safe_install_modules{
    "safe_install_modules", nullptr,
    "\n    Calls install_dependencies with a list of module names and handles any errors.\n    \n"
    "    :param module_names: A list of strings representing the names of the modules to install.\n    ",
    {"module_names"}, 1, nullptr, safe_install_modules_body};

}  // namespace master
