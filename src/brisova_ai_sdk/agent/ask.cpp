// ask.cpp - ask: one question through an executor, returning a Record of what ran, within an
// optional time bound and stop request.
#include "embedding.h"
#include "names.h"
#include "tool_scope.h"
#include "tracing.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace agent {
namespace {

const frame::Name kRecord{"Record"};
const frame::Name kCancelToken{"CancelToken"};
const char* const kBoundCodeTool = "create_agent_for.<locals>.execute_python_code";
const char* const kSqlTools[] = {"ExecuteSQLQuery", "ExecutePostgresSQLQuery", "ExecuteMsSQLQuery"};

py::object import(const char* name) { return frame::check(PyImport_ImportModule(name)); }

// Runs `sql` on a second connection `killer` and closes it.
void run_on(py::object killer, py::handle sql) {
  frame::try_finally(
      [&] {
        py::object cursor = killer.attr("cursor")();
        cursor.attr("execute")(sql);
        cursor.attr("close")();
      },
      [&] { killer.attr("close")(); });
}

// The statement `entry` = [engine, connection, settings, cursor] is cancelled from this thread:
// PostgreSQL by pg_cancel_backend and MySQL by KILL QUERY, each on a second connection of the
// same login, SQL Server through the cursor's cancel (the driver's attention request). A
// statement that ended meanwhile makes each a no-op. (The PostgreSQL driver's own cancel request
// keeps the interpreter lock while it waits for the server, which stalls every thread; its
// connect and execute do not.)
void cancel_statement(py::handle entry) {
  std::string engine = py::str(entry[py::int_(0)]);
  py::object connection = entry[py::int_(1)];
  py::object settings = entry[py::int_(2)];  // user, password, host, port, name
  if (engine == "PostgreSQL") {
    py::object backend = connection.attr("get_backend_pid")();
    py::object killer = import("psycopg2").attr("connect")(
        py::arg("user") = settings[py::int_(0)], py::arg("password") = settings[py::int_(1)],
        py::arg("host") = settings[py::int_(2)], py::arg("port") = settings[py::int_(3)],
        py::arg("dbname") = settings[py::int_(4)], py::arg("connect_timeout") = 5);
    killer.attr("autocommit") = py::bool_(true);
    run_on(killer, frame::concat({py::str("SELECT pg_cancel_backend("), frame::text(backend), py::str(")")}));
  } else if (engine == "MySQL") {
    py::object thread_id = connection.attr("thread_id")();
    py::object killer = import("pymysql").attr("connect")(
        py::arg("user") = settings[py::int_(0)], py::arg("password") = settings[py::int_(1)],
        py::arg("host") = settings[py::int_(2)], py::arg("port") = settings[py::int_(3)],
        py::arg("database") = settings[py::int_(4)], py::arg("connect_timeout") = 5);
    run_on(killer, frame::concat({py::str("KILL QUERY "), frame::text(thread_id)}));
  } else if (engine == "MsSQL") {
    py::object cursor = entry[py::int_(3)];
    if (!cursor.is_none()) cursor.attr("cancel")();
  }
}

// On the canceller's own thread: under the run's lock, so that the worker does not close the
// connection while its cancel is sent.
py::object cancel_body(frame::Call& call) {
  py::handle run = call.closure(0);
  frame::with(run[py::str("lock")], [&](py::handle) {
    py::object entry = run.attr("get")("statement");
    if (entry.is_none()) return;
    frame::try_except(
        frame::Exception(), [&] { cancel_statement(entry); },
        [&](py::handle e) {
          embedding::log(embedding::kWarning,
                         frame::concat({py::str("the statement could not be cancelled: "),
                                        embedding::masked(frame::text(e), embedding::secrets(py::none(), run))}));
        });
  });
  return py::none();
}
const frame::FunctionDef kCancel{"cancel_statement", "ask.<locals>.cancel_statement", nullptr, {}, 0, nullptr,
                                 cancel_body};


// The answer text parsed as JSON (a fenced block as well), or None.
py::object parsed(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return py::none();
  py::str body = text.attr("strip")();
  if (body.attr("startswith")("```").cast<bool>()) {
    py::list lines = body.attr("split")("\n");
    if (lines.size() >= 2) {
      lines = lines[py::slice(1, static_cast<Py_ssize_t>(lines.size()), 1)];
      body = py::str("\n").attr("join")(lines).attr("strip")();
      if (body.attr("endswith")("```").cast<bool>()) body = body[py::slice(0, -3, 1)];
    }
  }
  py::object result = py::none();
  py::object json = import("json");
  frame::try_except(
      PyExc_ValueError, [&] { result = json.attr("loads")(body); }, [](py::handle) {});
  return result;
}

// Agents of create_agent_for record the files their code writes; a plain executor does not.
bool records_files(py::handle agent) {
  if (agent.is_none()) return false;
  for (py::handle tool : py::getattr(agent, "tools", py::list())) {
    py::object func = py::getattr(tool, "func", py::none());
    if (frame::equals(py::getattr(func, "__qualname__", py::none()), py::str(kBoundCodeTool))) return true;
  }
  return false;
}

bool sql_tool(py::handle name) {
  for (const char* tool : kSqlTools)
    if (frame::equals(name, py::str(tool))) return true;
  return false;
}

}  // namespace

py::object embedding::ask_from(const frame::Call& call, py::handle agent, py::handle brisova_api_key,
                               py::handle question, py::handle timeout_value, py::handle token, double start,
                               py::handle identity, py::handle trace_parent, bool expired) {
  py::object timeout = embedding::checked_timeout(timeout_value);
  py::object token_state;
  if (!token.is_none()) {
    if (frame::check(PyObject_IsInstance(token.ptr(), call.global(kCancelToken).ptr())) != 1)
      frame::raise(PyExc_TypeError, "ask: cancel must be None or a CancelToken");
    token_state = token.attr("_state");
  }

  py::dict run = embedding::new_run();
  embedding::add_secret(run, brisova_api_key);
  if (!agent.is_none()) embedding::add_secret(run, embedding::model_key(agent));
  run["identity"] = identity;  // read by querydesk in each session of the run
  // For the approval hooks: the question, the time bound, and the event loop of ask_async.
  run["question"] = question;
  run["deadline"] = py::none();
  py::object loop = frame::scope::get("loop");
  run["loop"] = loop ? loop : py::none();
  py::object text = py::none(), error = py::none();
  py::object prompt_tokens = py::none(), completion_tokens = py::none(), tokens = py::none(), cost = py::none();

  py::object error_type = py::none();  // of what the run raised, for its span
  tracing::Question traced(run, agent, trace_parent);
  if (token_state) embedding::join_token(token_state, run);
  frame::try_finally(
      [&] {
        if (expired) {
          if (run["stop"].is_none()) run["stop"] = py::str("timeout");
        } else if (!timeout.is_none()) {  // counted from `start`: a wait for a worker is part of it
          const double deadline = start + timeout.cast<double>();
          run["deadline"] = py::float_(deadline);
          if (deadline <= embedding::now() && run["stop"].is_none()) run["stop"] = py::str("timeout");
          embedding::stop_at(call, run, deadline);
        }
        py::dict scope;
        scope["run"] = run;
        frame::scope::Enter entered(scope);
        if (agent.is_none()) {
          error = py::str("no agent was given (create_agent failed)");
          text = py::str("Error: No output generated from the agent.");
          return;
        }
        if (!run["stop"].is_none()) {
          error = frame::concat({py::str("the run was stopped: "), frame::text(run["stop"])});
          return;
        }
        frame::with(call.global(names::get_openai_callback)(), [&](py::handle cb) {
          run["usage"] = cb;  // each model call's share, for its span
          frame::try_except(
              frame::Exception(),
              [&] {
                py::dict inputs;
                inputs["input"] = question;
                inputs["chat_history"] = py::list();
                py::object result = agent.attr("invoke")(inputs);
                text = result[py::str("output")];
              },
              [&](py::handle e) {
                error = frame::text(e);
                error_type = tracing::type_name(e);
              });
          prompt_tokens = cb.attr("prompt_tokens");
          completion_tokens = cb.attr("completion_tokens");
          tokens = cb.attr("total_tokens");
          cost = cb.attr("total_cost");
        });
      },
      [&] {
        run["done"] = py::bool_(true);
        if (PyObject* timer = PyDict_GetItemString(run.ptr(), "timer"))  // borrowed
          if (PyList_SetItem(timer, 0, py::none().release().ptr()) < 0) throw frame::error{};
        if (token_state) embedding::leave_token(token_state, run);
      });

  // Masked with every secret the run met (the bound databases' passwords are known only now).
  py::list secrets = embedding::secrets(py::none(), run);
  if (!error.is_none()) error = embedding::masked(error, secrets);

  // The usage is reported as run_agent reports it, after a run that produced an answer.
  if (error.is_none() && !tokens.is_none() && !cost.is_none()) {
    frame::try_except(
        frame::Exception(),
        [&] { call.global(names::send_user_question)(brisova_api_key, question, tokens, cost); },
        [&](py::handle e) {
          embedding::log(embedding::kWarning,
                         frame::concat({py::str("the usage report failed: "), embedding::masked(frame::text(e), secrets)}));
        });
  }
  if (text.is_none()) text = py::str(error.is_none() ? "Error: No output generated from the agent." : "An error occurred");
  if (PyUnicode_Check(text.ptr())) text = embedding::masked(text, secrets);

  py::list steps = run["steps"];
  bool connection_failed = false, any_sql = false, every_sql_failed = true;
  for (py::handle step : steps) {
    connection_failed = connection_failed || step.attr("connection_failed").cast<bool>();
    if (sql_tool(step.attr("tool"))) {
      any_sql = true;
      every_sql_failed = every_sql_failed && step.attr("failed").cast<bool>();
    }
  }
  bool sql_failed = any_sql && every_sql_failed;
  py::object stopped = run["stop"];
  bool failed = !error.is_none() || connection_failed || sql_failed || !stopped.is_none();
  double seconds = embedding::now() - start;
  py::list files = run["files"];
  py::object answer = parsed(text);
  py::object image_missing = records_files(agent) ? py::object(py::bool_(false)) : py::object(py::none());
  if (!image_missing.is_none() && PyDict_Check(answer.ptr())) {
    PyObject* image = PyDict_GetItemString(answer.ptr(), "image_url");  // borrowed
    if (image && PyUnicode_Check(image) && PyUnicode_GetLength(image) > 0)
      image_missing = py::bool_(!embedding::file_named(files, image, run.attr("get")("media_path")));
  }

  char summary[160];
  std::snprintf(summary, sizeof summary, "question %s in %.3f s, %zu steps", failed ? "failed" : "answered", seconds,
                static_cast<std::size_t>(steps.size()));
  std::string line = summary;
  if (!tokens.is_none()) line += ", " + frame::text(tokens).cast<std::string>() + " tokens";
  if (connection_failed) line += "; a database connection failed";
  if (sql_failed) line += "; every SQL call failed";
  if (!stopped.is_none()) line += "; stopped: " + frame::text(stopped).cast<std::string>();
  if (!error.is_none()) line += "; " + frame::text(error).cast<std::string>();
  embedding::log(failed ? embedding::kWarning : embedding::kInfo, embedding::masked(py::str(line), secrets));

  py::object record = call.global(kRecord)(
      py::arg("text") = text, py::arg("answer") = answer, py::arg("steps") = steps, py::arg("files") = files,
      py::arg("image_missing") = image_missing,
      py::arg("prompt_tokens") = prompt_tokens, py::arg("completion_tokens") = completion_tokens,
      py::arg("tokens") = tokens, py::arg("cost") = cost, py::arg("seconds") = seconds, py::arg("error") = error,
      py::arg("connection_failed") = connection_failed, py::arg("sql_failed") = sql_failed,
      py::arg("stopped") = stopped, py::arg("failed") = failed);
  traced.finish(record, error_type);
  return record;
}

namespace {

py::object ask_body(frame::Call& call) {
  double start = embedding::now();
  py::object identity = embedding::checked_identity(call[5]);
  return embedding::ask_from(call, call[0], call[1], call[2], call[3], call[4], start, identity);
}

}  // namespace

namespace embedding {

py::object checked_timeout(py::handle value) {
  if (value.is_none()) return py::none();
  if (PyBool_Check(value.ptr()) || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())))
    frame::raise(PyExc_TypeError, "ask: timeout must be None or a number of seconds");
  double seconds = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
  if (!std::isfinite(seconds) || !(seconds > 0)) frame::raise(PyExc_ValueError, "ask: timeout must be above zero");
  return py::float_(seconds);
}

py::dict new_run() {
  py::dict run;
  run["stop"] = py::none();
  run["steps"] = py::list();
  run["files"] = py::list();
  run["secrets"] = py::list();
  run["lock"] = import("threading").attr("Lock")();
  run["done"] = py::none();
  return run;
}

void join_token(py::handle token_state, py::handle run) {
  if (!token_state[py::str("stop")].is_none()) run[py::str("stop")] = token_state[py::str("stop")];
  token_state[py::str("runs")].attr("append")(run);
}

void leave_token(py::handle token_state, py::handle run) {
  py::list runs = token_state[py::str("runs")];
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(runs.size()); ++i)
    if (runs[i].ptr() == run.ptr()) {
      runs.attr("pop")(i);
      return;
    }
}

void stop_run(const frame::Call& call, py::handle run, py::handle reason) {
  if (run[py::str("stop")].is_none()) run[py::str("stop")] = reason;
  if (run.attr("get")("statement").is_none()) return;
  // The cancel may wait (a second connection, a driver's blocking request): never here, which
  // may be an event loop's thread or the shared timer.
  py::object canceller = import("threading").attr("Thread")(
      py::arg("target") = call.function(kCancel, py::tuple(), py::make_tuple(run)),
      py::arg("name") = "brisova-ask-cancel", py::arg("daemon") = true);
  canceller.attr("start")();
}

}  // namespace embedding

const frame::FunctionDef ask{
    "ask", nullptr,
    "\n    Puts `question` to `agent` (an executor of create_agent_for or create_agent) as run_agent does,\n"
    "    and returns a Record of the run: the answer, the steps (tool calls of an agent made by\n"
    "    create_agent_for), tokens, cost, seconds and what failed. `timeout` bounds the whole question\n"
    "    in seconds; `cancel` is a CancelToken whose cancel() stops the run from another thread. The\n"
    "    running tool ends cleanly: its SQL statement is cancelled, its program killed. `identity`, a\n"
    "    mapping with \"role\" and/or \"settings\", is set in every database session of the run (read-only\n"
    "    sessions only), for the database's row-level rules.\n    ",
    {"agent", "brisova_api_key", "question", "timeout", "cancel", "identity"}, 3, nullptr, ask_body};

}  // namespace agent
