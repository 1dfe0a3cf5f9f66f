// runner.cpp - running one piece of Python source as its own program under the environment's
// interpreter, bounded in time, and returning what it printed.
#include "functions.h"
#include "names.h"

#include <signal.h>
#include <sys/types.h>

namespace codedesk {
namespace {

const char* const kErrorPrefix = "An error occurred--: ";

// `os.remove(path)`; a file that is already gone (the program removed its own script) is fine.
void remove_script(const frame::Call& call, py::handle path) {
  frame::try_except(
      call.builtin("FileNotFoundError"), [&] { call.global(names::os).attr("remove")(path); }, [](py::handle) {});
}

// The program runs as the leader of its own session, so its process group holds everything it
// started that did not leave the group itself; the whole group is stopped at once.
void stop_group(py::handle process) {
  ::killpg(static_cast<pid_t>(process.attr("pid").cast<long>()), SIGKILL);  // ESRCH: all gone already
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

// The whole text a program wrote to `file`, decoded like a text-mode pipe: the host's default
// text encoding, with "\r\n" and lone "\r" read as "\n". Decoding straight from the file keeps
// a single copy of a large output in memory.
py::object read_output(const frame::Call& call, py::handle file) {
  file.attr("seek")(0);
  py::object reader = call.builtin("open")(file.attr("fileno")(), py::arg("closefd") = false);
  py::object text;
  frame::with(reader, [&](py::handle stream) { text = stream.attr("read")(); });
  return text;
}

// Runs `command` with both outputs going to unnamed temporary files and waits for it within
// `execution_timeout`. Returns its output, or the error prefix with its error output for a
// non-zero status, or the error prefix with the bound when the time ran out.
py::object run_program(const frame::Call& call, py::handle command) {
  py::object subprocess = call.global(names::subprocess);
  py::object timeout = call.global(names::execution_timeout);
  py::object temporary_file = call.global(names::tempfile).attr("TemporaryFile");
  py::object result;
  frame::with(temporary_file(), [&](py::handle out) {
    frame::with(temporary_file(), [&](py::handle err) {
      py::object process = subprocess.attr("Popen")(command, py::arg("stdout") = out, py::arg("stderr") = err,
                                                    py::arg("start_new_session") = true);
      frame::with(process, [&](py::handle proc) {
        bool finished = false;
        frame::try_except(
            PyExc_BaseException,
            [&] {
              proc.attr("wait")(py::arg("timeout") = timeout);
              finished = true;
            },
            [&](py::handle e) {
              stop_group(proc);
              if (!frame::check(PyObject_IsInstance(e.ptr(), subprocess.attr("TimeoutExpired").ptr()))) {
                frame::restore(e);
                throw frame::error{};
              }
              proc.attr("wait")();
              result = py::str(kErrorPrefix) + py::str("the program did not finish within ") + frame::format(timeout) +
                       py::str(" seconds and was stopped.");
            });
        if (!finished) return;
        py::object returncode = proc.attr("returncode");
        if (returncode.equal(py::int_(0)))
          result = read_output(call, out);
        else
          result = py::str(kErrorPrefix) + frame::text(read_output(call, err));
      });
    });
  });
  return result;
}

py::object execute_code_body(frame::Call& call) {
  py::object temp_script_path = write_script(call, call[0]);
  py::list command;
  command.append(call.global(names::python_executable));
  command.append(temp_script_path);
  py::object result;
  frame::try_finally([&] { result = run_program(call, command); }, [&] { remove_script(call, temp_script_path); });
  return result;
}

}  // namespace

const frame::FunctionDef execute_code{"execute_code", nullptr, nullptr, {"code"}, 1, nullptr, execute_code_body};

}  // namespace codedesk
