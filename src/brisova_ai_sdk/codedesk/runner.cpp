// runner.cpp - running one piece of Python source as its own program under the environment's
// interpreter, bounded in time, and returning what it printed.
#include "confined_run.h"
#include "functions.h"
#include "names.h"
#include "output_text.h"
#include "process.h"
#include "signal_wakeup.h"
#include "tool_scope.h"

#include <time.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

extern char** environ;

namespace codedesk {
namespace {

const char* const kErrorPrefix = "An error occurred--: ";

// Settings that the SDK and its example application read and that no program written by the
// model may see: the model service's and the vendor's keys, and the database password.
const char* const kSecretVariables[] = {"OPENAI_API_KEY", "BRISOVA_API_KEY", "DB_PASSWORD"};

// `os.remove(path)`; a file that is already gone (the program removed its own script) is fine.
void remove_script(const frame::Call& call, py::handle path) {
  frame::try_except(
      call.builtin("FileNotFoundError"), [&] { call.global(names::os).attr("remove")(path); }, [](py::handle) {});
}

// Writes `code` to a new script file and returns its path. A script that could not be
// written is removed again before the error goes on.
py::object write_script(const frame::Call& call, py::handle code) {
  py::object temp_script_file = call.global(names::tempfile)
                                    .attr("NamedTemporaryFile")(py::arg("delete") = false, py::arg("suffix") = ".py",
                                                                py::arg("mode") = "w");
  py::object temp_script_path;
  bool written = false;
  frame::try_finally(
      [&] {
        frame::with(temp_script_file, [&](py::handle temp_script) {
          temp_script.attr("write")(code);
          temp_script_path = temp_script.attr("name");
        });
        written = true;
      },
      [&] {
        if (!written) remove_script(call, temp_script_file.attr("name"));
      });
  return temp_script_path;
}

[[noreturn]] void refuse_bound(PyObject* type, py::handle value) {
  py::str message = frame::concat(
      {py::str("execution_timeout must be None or a finite number of seconds above zero, not "), py::repr(value)});
  PyErr_SetObject(type, message.ptr());
  throw frame::error{};
}

// `execution_timeout` as seconds, or nothing for None. Anything but None or a finite number
// above zero (a bool is no number here) is refused before a script is written.
std::optional<double> time_bound(py::handle value) {
  if (value.is_none()) return std::nullopt;
  PyObject* object = value.ptr();
  // An integer of the host or a value that stands for one (a NumPy integer), read once.
  if (PyBool_Check(object) || !(PyIndex_Check(object) || PyFloat_Check(object))) refuse_bound(PyExc_TypeError, value);
  double seconds = PyFloat_Check(object) ? PyFloat_AsDouble(object)
                                         : PyLong_AsDouble(frame::check(PyNumber_Index(object)).ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // an int too large for a float
    refuse_bound(PyExc_ValueError, value);
  }
  if (!std::isfinite(seconds) || !(seconds > 0)) refuse_bound(PyExc_ValueError, value);
  return seconds;
}

// The moment `seconds` from now; nothing for a bound too far off to matter (about 30 years).
std::optional<timespec> deadline_after(std::optional<double> seconds) {
  if (!seconds || *seconds > 1e9) return std::nullopt;
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  double whole = std::floor(*seconds);
  timespec at{now.tv_sec + static_cast<time_t>(whole), now.tv_nsec + static_cast<long>((*seconds - whole) * 1e9)};
  if (at.tv_nsec >= 1000000000L) {
    at.tv_nsec -= 1000000000L;
    at.tv_sec += 1;
  }
  return at;
}

// A program argument as the host passes it: os.fsencode, and no NUL inside.
std::string argument(const frame::Call& call, py::handle value) {
  py::bytes encoded = call.global(names::os).attr("fsencode")(value);
  std::string text = encoded;
  if (text.find('\0') != std::string::npos) frame::raise(PyExc_ValueError, "embedded null byte");
  return text;
}

bool secret(const char* entry) {
  for (const char* name : kSecretVariables) {
    std::size_t length = std::strlen(name);
    if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') return true;
  }
  return false;
}

// The host's environment (which os.environ writes through to) without the secret settings.
std::vector<std::string> program_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry)
    if (!secret(*entry)) entries.emplace_back(*entry);
  return entries;
}

// Where the program is looked for: the path itself when it names a directory, otherwise each
// directory of PATH in turn, as the host's subprocess does.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* search = ::getenv("PATH");
  std::string path = search ? search : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string directory = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    candidates.push_back(directory.empty() ? program : directory + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidates;
}

// The encoding a text-mode pipe of the host decodes with: UTF-8 in UTF-8 mode, otherwise the
// locale's.
std::string text_encoding() {
  py::object flags = py::reinterpret_borrow<py::object>(PySys_GetObject("flags"));  // borrowed
  if (flags && py::bool_(flags.attr("utf8_mode"))) return "utf-8";
  py::module_ locale = py::module_::import("locale");
  if (py::hasattr(locale, "getencoding")) return py::str(locale.attr("getencoding")());
  return py::str(locale.attr("getpreferredencoding")(false));
}

// Stops the program, if it still runs, with the interpreter lock released: the wait for a
// killed program lasts as long as the kernel takes to free its memory.
void stop_unlocked(Program& program) {
  if (!program.running()) return;
  py::gil_scoped_release released;
  program.stop();
}

// Stops the program however the run is left.
class StoppedOnExit {
 public:
  explicit StoppedOnExit(Program& program) : program_(program) {}
  StoppedOnExit(const StoppedOnExit&) = delete;
  StoppedOnExit& operator=(const StoppedOnExit&) = delete;
  ~StoppedOnExit() { stop_unlocked(program_); }

 private:
  Program& program_;
};

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// How often a program of a run that may be asked to stop (agent.ask) looks for that request.
constexpr long kStopCheckNanoseconds = 50L * 1000 * 1000;

// The earlier of `deadline` and the next look for a stop request.
timespec next_wake(const std::optional<timespec>& deadline) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  timespec wake{now.tv_sec, now.tv_nsec + kStopCheckNanoseconds};
  if (wake.tv_nsec >= 1000000000L) {
    wake.tv_nsec -= 1000000000L;
    wake.tv_sec += 1;
  }
  return deadline && before(*deadline, wake) ? *deadline : wake;
}

// Waits for `program` with the interpreter lock released. A signal taken by any thread of the
// host wakes the wait, and its handler runs here; one whose handler raises (Ctrl-C's
// KeyboardInterrupt) ends the run, and the program is stopped by the caller's guard. Within a
// run that may be asked to stop, a stop request ends the wait as the deadline does.
Waited wait_for(Program& program, const std::optional<timespec>& deadline) {
  SignalWakeup wakeup;
  bool watched = static_cast<bool>(frame::scope::get("run"));
  for (;;) {
    // Also takes a signal that came before the wake-up pipe was in place.
    if (PyErr_CheckSignals() < 0) throw frame::error{};
    Waited waited;
    timespec wake = watched ? next_wake(deadline) : timespec{};
    {
      py::gil_scoped_release released;
      waited = program.collect(watched ? &wake : deadline ? &*deadline : nullptr, wakeup.fd());
    }
    if (watched && waited == Waited::deadline) {
      if (frame::scope::stop_reason() || (deadline && !before(wake, *deadline))) return Waited::deadline;
      continue;
    }
    if (waited != Waited::interrupted) return waited;
    wakeup.drain();
  }
}

// Runs `command` and returns its output, or the error prefix with its error output for a
// non-zero status, or the error prefix with the bound when the time ran out.
py::object run_program(const frame::Call& call, py::handle command, py::handle bound,
                       std::optional<double> seconds) {
  py::list arguments = py::reinterpret_borrow<py::list>(command);
  Launch launch;
  for (py::handle item : arguments) launch.arguments.push_back(argument(call, item));
  launch.candidates = program_candidates(launch.arguments.front());
  launch.environment = program_environment();
  std::unique_ptr<ConfinedRun> confined;
  if (sandbox_on()) {
    confined = std::make_unique<ConfinedRun>(call, launch);
    if (!launch.sandbox) return confined->refusal_text();
  }

  Program program(launch);
  if (program.start_errno()) {
    if (confined && !confined->refusal().empty()) return confined->refusal_text();
    errno = program.start_errno();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, arguments[0].ptr());
    throw frame::error{};
  }
  StoppedOnExit stopped(program);
  std::size_t keep = output_keep(confined != nullptr);
  program.out().bound(keep);
  program.err().bound(keep);
  bool finished = wait_for(program, deadline_after(seconds)) != Waited::deadline;
  stop_unlocked(program);
  // What the program wrote on its bounded disk, once nothing of it runs any more.
  py::str kept = confined ? confined->keep_files() : py::str("");
  if (!finished) {
    py::object reason = frame::scope::stop_reason();
    if (reason)
      return frame::concat(
          {py::str(kErrorPrefix), py::str("the program was stopped: "), frame::text(reason), kept});
    py::str shown = frame::format(bound);
    return frame::concat({py::str(kErrorPrefix), py::str("the program did not finish within "), shown,
                          py::str(shown.equal(py::str("1")) ? " second" : " seconds"), py::str(" and was stopped."),
                          kept});
  }
  // Both streams are decoded, like a text-mode run, whichever of them is returned.
  std::string encoding = text_encoding();
  // A confined program that prints bytes not valid as text gets them read, not the run ended.
  bool replace_invalid = confined != nullptr;
  py::object out = output_text(program.out(), encoding, replace_invalid);
  py::object err = output_text(program.err(), encoding, replace_invalid);
  if (WIFEXITED(program.status()) && WEXITSTATUS(program.status()) == 0) return frame::concat({out, kept});
  if (confined)
    return frame::concat(
        {py::str(kErrorPrefix), err, confined->limit_note(program.status(), program.cpu_seconds(), err), kept});
  return frame::concat({py::str(kErrorPrefix), err});
}

py::object execute_code_body(frame::Call& call) {
  py::object bound = call.global(names::execution_timeout);
  std::optional<double> seconds = time_bound(bound);
  py::object temp_script_path = write_script(call, call[0]);
  py::list command;
  command.append(call.global(names::python_executable));
  command.append(temp_script_path);
  py::object result;
  frame::try_finally([&] { result = run_program(call, command, bound, seconds); },
                     [&] { remove_script(call, temp_script_path); });
  return result;
}

}  // namespace

const frame::FunctionDef execute_code{"execute_code", nullptr, nullptr, {"code"}, 1, nullptr, execute_code_body};

}  // namespace codedesk
