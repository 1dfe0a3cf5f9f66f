// setup_progress.cpp - the steps of a quiet set-up, told to the logger and the callback.
#include "setup_progress.h"

#include "names.h"
#include "tool_scope.h"

#include <string>

namespace codedesk {
namespace {

// Ties a quiet set-up to the entry "setup" of the current scope, a dict that holds the start time,
// the list of failed packages and the callback. While that dict is there, each reported step goes
// to the logger first and then to the callback. An entry that is missing or no dict gives a null
// object, which turns reporting off. Running pip does not depend on the entry.
py::object setup_entry() {
  py::object setup = frame::scope::get("setup");
  return setup && PyDict_Check(setup.ptr()) ? setup : py::object();
}

py::object logger() {
  return frame::check(PyImport_ImportModule("logging")).attr("getLogger")("brisova_ai_sdk");
}

}  // namespace

bool quiet_setup() { return static_cast<bool>(setup_entry()); }

void report_step(const char* step, py::handle package) {
  py::object setup = setup_entry();
  if (!setup) return;
  py::object time = frame::check(PyImport_ImportModule("time"));
  py::float_ elapsed(time.attr("monotonic")().cast<double>() - setup["started"].cast<double>());
  bool failed = std::string(step) == "failed";
  py::str line = package.is_none() ? py::str("set-up: %s (%.1f s)") : py::str("set-up: %s %s (%.1f s)");
  // The text is formatted here, so the logger gets no arguments and leaves a "%" in a package name
  // alone. "install", "numpy" and 2.04 s give "set-up: install numpy (2.0 s)".
  py::tuple values = package.is_none() ? py::tuple(py::make_tuple(step, elapsed))
                                       : py::tuple(py::make_tuple(step, package, elapsed));
  logger().attr(failed ? "warning" : "info")(line.attr("__mod__")(values));
  if (failed) setup["failed"].attr("append")(package);
  py::object progress = setup["progress"];
  // Called last: an exception from the callback reaches the caller with the step already logged
  // and a failure recorded.
  if (!progress.is_none()) progress(py::str(step), package, elapsed);
}

py::object run_quietly(const frame::Call& call, py::handle command) {
  py::object subprocess = call.global(names::subprocess);
  // Both streams share one pipe, which keeps their lines in order. Without input a prompt meets
  // end of file instead of waiting, and undecodable bytes are replaced rather than raising.
  py::object done = subprocess.attr("run")(command, py::arg("stdout") = subprocess.attr("PIPE"),
                                           py::arg("stderr") = subprocess.attr("STDOUT"),
                                           py::arg("stdin") = subprocess.attr("DEVNULL"),
                                           py::arg("text") = true, py::arg("errors") = "replace");
  py::object status = done.attr("returncode");
  bool ok = status.equal(py::int_(0));
  logger().attr(ok ? "debug" : "warning")("pip: %s", done.attr("stdout").attr("rstrip")());
  return status;
}

}  // namespace codedesk
