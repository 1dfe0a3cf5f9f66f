// question.cpp - one question put to the agent, and the answer printed with its charts.
#include "functions.h"
#include "names.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace cli {
namespace {

const char* const kDefaultPackages = "matplotlib, scikit-learn, numpy, statsmodels, pandas and scipy";
const char* const kFailurePrefix = "An error occurred";  // the agent's failure texts begin so
const char* const kNoOutput = "Error: No output generated from the agent.";

// Sets up the code environment, saying so when it has to be created (pip's output follows),
// and how long that took once it is there; a failure prints its own line.
void prepare_code_environment(const frame::Call& call, py::handle master, py::handle env_path) {
  py::object path = call.global(names::os).attr("path");
  py::object interpreter = path.attr("join")(env_path, "bin", "python");
  if (truthy(path.attr("exists")(interpreter))) {
    master.attr("initialize_env")(env_path);
    return;
  }
  py::object clock = call.global(names::time).attr("monotonic");
  py::object started = clock();
  print_now(call, frame::concat({py::str("Creating the code environment "), frame::text(env_path),
                                 py::str(": a virtual environment with "), py::str(kDefaultPackages),
                                 py::str(" (pip's output follows; this takes a few minutes).")}));
  master.attr("initialize_env")(env_path);
  if (!truthy(path.attr("exists")(interpreter))) return;
  py::object seconds = call.builtin("round")(clock() - started);
  print_now(call, frame::concat({py::str("The code environment "), frame::text(env_path), py::str(" was created in "),
                                 frame::text(seconds), py::str(" s.")}));
}

// Says at the start when the code tool cannot be confined here, and how to run without it.
void say_when_unconfinable(const frame::Call& call, py::handle settings) {
  if (!truthy(settings.attr("sandbox_code"))) return;
  py::object problem = py::module_::import("brisova_ai_sdk.codedesk").attr("_sandbox_problem")();
  if (problem.is_none()) return;
  print_now(call, frame::concat({py::str("The code tool's sandbox is not available on this system ("), frame::text(problem),
                                 py::str("): the agent's code will not run. To run it unconfined, set "
                                         "BRISOVA_SANDBOX_CODE=0.")}));
}

// Runs the question through the agent; the answer text, or None when no agent was made.
py::object ask_body(frame::Call& call) {
  py::handle args = call[0];
  // Real databases: results cut to what a model can read, errors shown to it, read-only
  // sessions, time bounds, keys in the schema and a quiet executor.
  // The sandbox of the code tool is part of that set; BRISOVA_SANDBOX_CODE=0 leaves it off.
  py::object settings = py::module_::import("brisova_ai_sdk.settings");
  py::object unconfined = call.global(names::os).attr("environ").attr("get")("BRISOVA_SANDBOX_CODE", "");
  if (frame::equals(unconfined, py::str("0"))) settings.attr("use_recommended")(py::arg("sandbox_code") = false);
  else settings.attr("use_recommended")();
  say_when_unconfinable(call, settings);
  py::object querydesk = py::module_::import("brisova_ai_sdk.querydesk");
  py::object agent = py::module_::import("brisova_ai_sdk.agent");
  py::object master = py::module_::import("brisova_ai_sdk.master");
  py::object status = querydesk.attr("get_db_connection")(args.attr("engine"), args.attr("user"), args.attr("password"),
                                                          args.attr("host"), args.attr("port"), args.attr("database"));
  frame::print(call, {status});
  if (!truthy(frame::text(status).attr("startswith")("Success"))) return py::none();
  prepare_code_environment(call, master, args.attr("env_path"));
  querydesk.attr("set_database_config")(args.attr("database"), args.attr("user"), args.attr("password"),
                                        args.attr("host"), args.attr("port"));
  // The notice above told the user how to run unconfined; the agent's warning, which names a
  // setting of the Python API, is not shown as well.
  py::object warnings = py::module_::import("warnings");
  py::object executor;
  frame::with(warnings.attr("catch_warnings")(), [&](py::handle) {
    warnings.attr("filterwarnings")("ignore", py::arg("message") = "settings\\.sandbox_code is on",
                                    py::arg("category") = py::handle(PyExc_RuntimeWarning));
    executor = agent.attr("create_agent")(args.attr("api_key"), args.attr("media"), args.attr("engine"),
                                          args.attr("instructions"));
  });
  if (executor.is_none()) return py::none();
  return agent.attr("run_agent")(executor, args.attr("api_key"), args.attr("question"));
}

// The answer as a dict when it is the JSON form the agent is asked for, else None.
py::object parse_answer_body(frame::Call& call) {
  py::object text = call[0].attr("strip")();
  if (truthy(text.attr("startswith")("```"))) {  // a model sometimes fences its JSON despite being told not to
    text = text.attr("strip")("`").attr("strip")();
    if (truthy(text.attr("startswith")("json"))) text = text[py::slice(4, py::len(text), 1)];
  }
  py::object data = py::none();
  frame::try_except(
      PyExc_ValueError, [&] { data = call.global(names::json).attr("loads")(text); }, [&](py::handle) {});
  return py::isinstance<py::dict>(data) ? data : py::none();
}

// (existing, missing): the chart files named by the answer's "image_url" (a text or a list).
py::object chart_paths_body(frame::Call& call) {
  py::handle data = call[0];
  py::object urls = truthy(data) ? data.attr("get")("image_url") : py::none();
  py::list named;
  if (py::isinstance<py::str>(urls)) named.append(urls);
  if (py::isinstance<py::list>(urls)) named = py::list(urls);
  py::object path = call.global(names::os).attr("path");
  py::list existing, missing;
  for (py::handle url : named) {
    if (!py::isinstance<py::str>(url) || !truthy(url.attr("strip")())) continue;
    py::object full = path.attr("abspath")(url);
    (truthy(path.attr("isfile")(full)) ? existing : missing).append(full);
  }
  return py::make_tuple(existing, missing);
}

bool is_failure(py::handle answer) {
  return !py::isinstance<py::str>(answer) || truthy(answer.attr("startswith")(kFailurePrefix)) ||
         frame::equals(answer, py::str(kNoOutput));
}

// Prints the answer and its charts; the exit status.
py::object report_body(frame::Call& call) {
  py::handle answer = call[0];
  frame::print(call, {});
  frame::print(call, {answer});
  if (is_failure(answer)) return py::int_(1);
  py::object found = call.global(names::chart_paths)(call.global(names::parse_answer)(answer));
  for (py::handle chart : found[py::int_(0)]) frame::print(call, {py::str("Chart: ") + frame::text(chart)});
  for (py::handle chart : found[py::int_(1)])
    print_error(call, py::str("Chart named in the answer but not found: ") + frame::text(chart));
  return py::int_(0);
}

// The answer's characters that the output's encoding cannot show are written as '?' (said once,
// on stderr), instead of the answer being lost to an encoding error.
bool shows_every_character(py::handle out, py::handle answer) {
  if (!py::isinstance<py::str>(answer) || !py::hasattr(out, "encoding")) return true;
  py::object encoding = out.attr("encoding");
  if (!py::isinstance<py::str>(encoding)) return true;
  bool shown = true;
  frame::try_except(
      PyExc_UnicodeError, [&] { answer.attr("encode")(encoding); }, [&](py::handle) { shown = false; });
  return shown;
}

// Runs the command with the standard output's encoding errors replaced; restores them after.
py::object run_command(frame::Call& call, py::handle argv, py::handle prog) {
  py::object out = call.global(names::sys).attr("stdout");
  py::object errors = py::hasattr(out, "errors") ? py::object(out.attr("errors")) : py::object(py::none());
  const bool replace = py::hasattr(out, "reconfigure") && frame::equals(errors, py::str("strict"));
  if (replace) out.attr("reconfigure")(py::arg("errors") = "replace");
  py::object status;
  auto restore_output = [&] {
    if (replace) out.attr("reconfigure")(py::arg("errors") = errors);
  };
  auto flush_output = [&] {  // a closed pipe is seen here (after --help too), not at exit
    if (!out.is_none()) out.attr("flush")();
  };
  frame::try_finally(
      [&] {
        call.global(names::load_env_file)(argv, prog);
        py::object args = call.global(names::parse_args)(argv, call.global(names::os).attr("environ"), prog);
        if (out.is_none()) {  // standard output closed from the start: the answer would be lost
          print_error(call, frame::text(prog) + py::str(": the standard output is closed: no answer can be shown"));
          status = py::int_(1);
          return;
        }
        py::object answer = call.global(names::ask)(args);
        if (answer.is_none()) {
          print_error(call, frame::text(prog) + py::str(": no answer: see the messages above"));
          status = py::int_(1);
          return;
        }
        if (replace && !shows_every_character(out, answer))
          print_error(call, frame::concat({frame::text(prog), py::str(": the output's encoding ("),
                                           frame::text(out.attr("encoding")),
                                           py::str(") cannot show every character of the answer; those are "
                                                   "written as '?'")}));
        status = call.global(names::report)(answer);
      },
      [&] { frame::try_finally(flush_output, restore_output); });
  return status;
}

// After a closed pipe: what is left in the output's buffer goes nowhere, not to a second error at exit.
void discard_output(const frame::Call& call) {
  int fd = PyObject_AsFileDescriptor(call.global(names::sys).attr("stdout").ptr());
  if (fd < 0) {
    PyErr_Clear();
    return;
  }
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) return;
  dup2(sink, fd);
  close(sink);
}

// An OSError of a write to the output: one that names no file (opening and reading do) with the
// error a write to a full or failing device gives. Python drops what it could not write, so
// writing again cannot tell.
bool is_write_error(py::handle error) {
  if (!py::getattr(error, "filename").is_none()) return false;
  py::object number = py::getattr(error, "errno");
  if (!py::isinstance<py::int_>(number)) return false;
  const long code = number.cast<long>();
  return code == ENOSPC || code == EIO || code == EFBIG || code == EDQUOT;
}

// One line on standard error, which may have gone where the output went.
void say_quietly(const frame::Call& call, py::handle text) {
  frame::try_except(
      PyExc_OSError, [&] { print_error(call, text); }, [&](py::handle) {});
}

py::object main_body(frame::Call& call) {
  py::object sys = call.global(names::sys);
  py::object argv = call[0].is_none() ? py::object(sys.attr("argv")[py::slice(1, py::len(sys.attr("argv")), 1)])
                                      : py::reinterpret_borrow<py::object>(call[0]);
  py::object prog = call[1].is_none() ? call.global(names::os).attr("path").attr("basename")(sys.attr("argv")[py::int_(0)])
                                      : py::reinterpret_borrow<py::object>(call[1]);
  py::object status;
  frame::try_except(
      PyExc_OSError,
      [&] {
        frame::try_except(
            PyExc_KeyboardInterrupt,
            [&] { with_sigterm_as_interrupt(call, prog, [&] { status = run_command(call, argv, prog); }); },
            [&](py::handle) {
              print_error(call, frame::text(prog) + py::str(terminated() ? ": terminated" : ": interrupted"));
              status = py::int_(terminated() ? 143 : 130);
            });
      },
      [&](py::handle caught) {
        const bool closed = PyErr_GivenExceptionMatches(caught.ptr(), PyExc_BrokenPipeError);
        if (!closed && !is_write_error(caught)) {
          frame::restore(caught);
          throw frame::error{};
        }
        discard_output(call);
        say_quietly(call, closed ? frame::text(prog) + py::str(": the output was closed before all of it was written")
                                 : frame::concat({frame::text(prog), py::str(": cannot write the output: "),
                                                  frame::text(caught)}));
        status = py::int_(1);
      });
  return status;
}

}  // namespace

void print_error(const frame::Call& call, py::handle text) {
  call.builtin("print")(frame::without_passwords(text, frame::kShortestPrinted), py::arg("file") = call.global(names::sys).attr("stderr"));
}

void print_now(const frame::Call& call, py::handle text) {
  call.builtin("print")(frame::without_passwords(text, frame::kShortestPrinted), py::arg("flush") = true);
}

const frame::FunctionDef ask{"ask", nullptr, nullptr, {"args"}, 1, nullptr, ask_body};
const frame::FunctionDef parse_answer{"parse_answer", nullptr, nullptr, {"answer"}, 1, nullptr, parse_answer_body};
const frame::FunctionDef chart_paths{"chart_paths", nullptr, nullptr, {"data"}, 1, nullptr, chart_paths_body};
const frame::FunctionDef report{"report", nullptr, nullptr, {"answer"}, 1, nullptr, report_body};
const frame::FunctionDef main{"main", nullptr,
                              "Runs the command with `argv` (default: the program's arguments); the exit status.",
                              {"argv", "prog"}, 0, nullptr, main_body};

}  // namespace cli
