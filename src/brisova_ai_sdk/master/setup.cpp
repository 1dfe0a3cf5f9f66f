// setup.cpp - preparing the code environment and installing packages, each failure turned
// into one printed line.
#include "functions.h"

#include "tool_scope.h"

namespace master {
namespace {

// Wraps initialize_environment and install_dependencies, both looked up by name at each call, for
// master's three functions. Two of them report an error as a printed line and return None;
// prepare_env raises instead. It shares a `setup` dict with the steps it starts through the
// thread's tool scope, and reads the `failed` list back from it when they return.
const frame::Name initialize_environment_name{"initialize_environment"};
const frame::Name install_dependencies_name{"install_dependencies"};

// Returns None after a failure as well, so the printed line is the caller's only sign of it.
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
        // Inside the guarded part, so it is printed only when the install call returned without
        // raising.
        frame::print(call, {py::str("Installation successful.")});
      },
      [&](py::handle e) { frame::print(call, {py::str("An error occurred during installation: ") + frame::text(e)}); });
  return py::none();
}

// The set-up for applications: initialize_environment with nothing printed, its steps told to
// the package's logger and to `progress(step, package, elapsed)`; a failure is raised.
py::object prepare_env_body(frame::Call& call) {
  py::handle env_path = call[0], progress = call[1];
  // Checked first, so a wrong argument is refused before any set-up work starts.
  if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
    frame::raise(PyExc_TypeError, "prepare_env: progress must be callable or None");
  py::dict setup;
  setup["progress"] = progress;
  setup["failed"] = py::list();
  // A monotonic clock, so a change of the system time cannot distort the elapsed seconds.
  setup["started"] = frame::check(PyImport_ImportModule("time")).attr("monotonic")();
  py::dict scope;
  scope["setup"] = setup;
  // Lasts until this function returns or throws, then the earlier scope comes back. The new scope
  // holds only `setup` and hides the outer one: meanwhile scope::get("run") finds nothing and
  // scope::note writes nothing.
  frame::scope::Enter entered(scope);
  call.global(initialize_environment_name)(env_path);
  // An exception from the call above has already left this function; this handles packages only
  // noted as failed. A list of "a" and "b" gives "pip could not install: a, b".
  if (py::len(setup["failed"]) > 0) {
    py::object message = py::str("pip could not install: ") + py::str(", ").attr("join")(setup["failed"]);
    frame::restore(py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message));
    throw frame::error{};
  }
  py::object codedesk = frame::check(PyImport_ImportModule("brisova_ai_sdk.codedesk"));
  py::object logging = frame::check(PyImport_ImportModule("logging"));
  // Started at 100.0 and now 112.5 gives 12.5, logged as "12.5 s"; `progress` gets the unrounded
  // number.
  py::object elapsed = frame::check(PyImport_ImportModule("time")).attr("monotonic")() - setup["started"];
  logging.attr("getLogger")("brisova_ai_sdk").attr("info")("set-up: ready (%.1f s)", elapsed);
  // An exception from the callback leaves prepare_env, although the environment is set up by then.
  if (!progress.is_none()) progress(py::str("ready"), py::none(), elapsed);
  // Read from codedesk itself at this point, because import_star copied its names into master only
  // once, at import.
  return codedesk.attr("python_executable");
}

}  // namespace

// functions.h declares these definitions extern; without that in view a const at namespace scope
// would be private to this file, and master's module body could not link to it.
const frame::FunctionDef prepare_env{
    "prepare_env", nullptr,
    "Sets up the code environment at `env_path` as initialize_env does, printing nothing.\n"
    "\n"
    "pip's output is kept (logged at DEBUG); each step is logged on the ``brisova_ai_sdk`` logger\n"
    "at INFO and passed to ``progress(step, package, elapsed)`` when given: \"create\" (package: the\n"
    "folder), \"install\" and then \"installed\" or \"failed\" for each default package, then \"ready\"\n"
    "(package None); `elapsed` counts seconds from the call. Returns the environment's interpreter;\n"
    "a failure is raised (RuntimeError naming the packages pip could not install), not printed.",
    {"env_path", "progress"}, 1, nullptr, prepare_env_body};

const frame::FunctionDef initialize_env{"initialize_env", nullptr, nullptr, {"env_path"}, 1, nullptr,
                                        initialize_env_body};

const frame::FunctionDef safe_install_modules{
    "safe_install_modules", nullptr,
    "\n    Calls install_dependencies with a list of module names and handles any errors.\n    \n"
    "    :param module_names: A list of strings representing the names of the modules to install.\n    ",
    {"module_names"}, 1, nullptr, safe_install_modules_body};

}  // namespace master
