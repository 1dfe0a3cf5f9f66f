// environment.cpp - recording the environment's directory, creating it when it is not ready,
// and the default packages installed on creation.
#include "functions.h"
#include "names.h"
#include "setup_lock.h"
#include "setup_progress.h"

#include <cctype>
#include <set>
#include <string>
#include <vector>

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

// Left in an environment while this package sets it up, removed once the default packages
// are all in: an environment that holds it was not finished and is set up again.
const char* const kUnfinishedMarker = ".brisova-setup-unfinished";

const char* const kDefaultPackages[] = {"matplotlib", "scikit-learn", "numpy", "statsmodels", "pandas", "scipy"};

py::object join(const frame::Call& call, std::initializer_list<py::handle> parts) {
  py::tuple arguments(parts.size());
  std::size_t i = 0;
  for (py::handle part : parts) arguments[i++] = py::reinterpret_borrow<py::object>(part);
  return call.global(names::os).attr("path").attr("join")(*arguments);
}

bool path_test(const frame::Call& call, const char* test, py::handle path) {
  return truthy(call.global(names::os).attr("path").attr(test)(path));
}

// A project name as pip spells it in a ".dist-info" folder: lower case, "_" for "-" and ".".
std::string normalized(std::string name) {
  for (char& c : name) c = (c == '-' || c == '.') ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The site-packages folders of the environment's own interpreter: the host's, since the
// host's venv made it. Those of another Python left in lib/ (the environment was made by an
// older one) say nothing about this one.
std::vector<py::object> own_site_packages(const frame::Call& call, py::handle env) {
  py::object get_path = py::module_::import("sysconfig").attr("get_path");
  py::object folder = call.global(names::os).attr("fspath")(env);
  py::dict vars;
  vars["base"] = folder;
  vars["platbase"] = folder;
  std::vector<py::object> folders;
  for (const char* kind : {"purelib", "platlib"}) {
    py::object site = get_path(kind, "venv", vars);
    bool seen = false;
    for (const py::object& earlier : folders) seen = seen || frame::equals(earlier, site);
    if (!seen) folders.push_back(site);
  }
  return folders;
}

// Whether every default package is installed in the environment's site-packages.
bool defaults_installed(const frame::Call& call, py::handle env) {
  py::object os = call.global(names::os);
  std::set<std::string> installed;
  const std::string suffix = ".dist-info";
  for (const py::object& site : own_site_packages(call, env)) {
    if (!path_test(call, "isdir", site)) continue;
    for (py::handle entry : os.attr("listdir")(site)) {
      std::string name = py::str(os.attr("fsdecode")(entry));
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        installed.insert(normalized(name.substr(0, name.find('-'))));
    }
  }
  for (const char* package : kDefaultPackages)
    if (!installed.count(normalized(package))) return false;
  return true;
}

// Interpreter links whose target is gone (the base interpreter was removed or upgraded);
// venv.create keeps an existing link, so they go first.
void remove_dangling_interpreters(const frame::Call& call, py::handle env) {
  py::object os = call.global(names::os);
  py::object bin = join(call, {env, py::str("bin")});
  if (!path_test(call, "isdir", bin)) return;
  for (py::handle entry : os.attr("listdir")(bin)) {
    py::object link = join(call, {bin, entry});
    bool interpreter = py::str(os.attr("fsdecode")(entry)).cast<std::string>().rfind("python", 0) == 0;
    if (interpreter && path_test(call, "islink", link) && !path_test(call, "exists", link)) os.attr("remove")(link);
  }
}

enum class Found { nothing, ready, to_set_up, not_a_directory };

// What is at the environment's path. An interpreter there makes it ready, unless a set-up of
// ours was left unfinished. An empty directory, a virtual environment without a working
// interpreter and an unfinished set-up are set up in place. Any other directory is refused.
Found inspect_path(const frame::Call& call, py::handle env) {
  if (!path_test(call, "exists", env)) return Found::nothing;
  if (!path_test(call, "isdir", env)) return Found::not_a_directory;
  if (path_test(call, "exists", join(call, {env, py::str(kUnfinishedMarker)}))) return Found::to_set_up;
  py::object python = join(call, {env, py::str("bin"), py::str("python")});
  if (path_test(call, "exists", python)) return Found::ready;
  if (path_test(call, "lexists", python)) return Found::to_set_up;
  // Empty but for the lock file of a set-up that ended before it wrote anything else.
  py::object os = call.global(names::os);
  bool nothing_else = true;
  for (py::handle entry : os.attr("listdir")(env))
    nothing_else = nothing_else && py::str(os.attr("fsdecode")(entry)).equal(py::str(kSetupLockName));
  if (nothing_else) return Found::to_set_up;
  if (path_test(call, "exists", join(call, {env, py::str("pyvenv.cfg")}))) return Found::to_set_up;
  py::str message = frame::concat({py::str("the folder "), py::repr(env),
                                   py::str(" exists and is not a virtual environment (it has no bin/python);"
                                           " choose a new or empty folder for the code environment")});
  PyErr_SetObject(PyExc_FileExistsError, message.ptr());
  throw frame::error{};
}

void adopt(const frame::Call& call) { call.set_global(names::python_executable, interpreter_path(call)); }

// The marker goes once the defaults are in; another set-up of the folder may have taken it
// away already.
void remove_marker(const frame::Call& call, py::handle marker) {
  frame::try_except(
      call.builtin("FileNotFoundError"), [&] { call.global(names::os).attr("remove")(marker); }, [](py::handle) {});
}

py::object ensure_virtual_environment_body(frame::Call& call) {
  py::object env = call.global(names::env_path);
  Found found = inspect_path(call, env);
  if (found == Found::ready) {
    adopt(call);
    return py::none();
  }
  if (found == Found::not_a_directory) {
    // A plain file at the path makes this raise, and nothing else happens.
    call.global(names::venv).attr("create")(env, py::arg("with_pip") = true);
    adopt(call);
    return py::none();
  }
  call.global(names::os).attr("makedirs")(env, py::arg("exist_ok") = true);
  // One set-up of the folder at a time; the one before may have finished it.
  SetupLock lock(call, env);
  if (inspect_path(call, env) == Found::ready) {
    adopt(call);
    return py::none();
  }
  if (!wait_for_programs_of(call, env)) {  // its interpreter runs, so it is there
    adopt(call);
    return py::none();
  }
  py::object marker = join(call, {env, py::str(kUnfinishedMarker)});
  frame::with(call.builtin("open")(marker, "w"), [](py::handle) {});
  remove_dangling_interpreters(call, env);
  report_step("create", env);
  call.global(names::venv).attr("create")(env, py::arg("with_pip") = true);
  adopt(call);
  call.global(names::install_defaults)();
  if (defaults_installed(call, env)) remove_marker(call, marker);
  return py::none();
}

py::object install_defaults_body(frame::Call& call) {
  py::list default_packages;
  for (const char* name : kDefaultPackages) default_packages.append(name);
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
