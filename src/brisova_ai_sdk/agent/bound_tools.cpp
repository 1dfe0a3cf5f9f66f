// bound_tools.cpp - create_agent_for: an agent whose tools always use one database, and the
// tool functions that bind it, record each call as a Step of the run and log it.
#include "approval.h"
#include "embedding.h"
#include "result_text.h"
#include "tool_scope.h"
#include "tracing.h"

#include <cstdio>
#include <optional>
#include <string>

namespace agent {
namespace {

const frame::Name kCreateAgent{"create_agent"};
const frame::Name kStep{"Step"};
const frame::Name kSavedFile{"SavedFile"};
const char* const kCodeError = "An error occurred--: ";

struct ToolKind {
  const char* name;
  const char* kind;    // "schema", "sql" or "code"
  const char* engine;  // the engine it works on; "" for the code tool
};
const ToolKind kTools[] = {
    {"GetDatabaseSchema", "schema", "MySQL"},       {"GetPostgresDatabaseSchema", "schema", "PostgreSQL"},
    {"GetMsSQLDatabaseSchema", "schema", "MsSQL"},  {"ExecuteSQLQuery", "sql", "MySQL"},
    {"ExecutePostgresSQLQuery", "sql", "PostgreSQL"}, {"ExecuteMsSQLQuery", "sql", "MsSQL"},
    {"ExecutePythonCode", "code", ""}};

const ToolKind* kind_of(py::handle name) {
  for (const ToolKind& tool : kTools)
    if (frame::equals(name, py::str(tool.name))) return &tool;
  return nullptr;
}

// The tools a model should use for `engine`, for the refusal of another engine's tool.
std::string tools_for(const std::string& engine) {
  std::string names;
  for (const ToolKind& tool : kTools)
    if (engine == tool.engine) names += (names.empty() ? "" : " and ") + std::string(tool.name);
  return names;
}

[[noreturn]] void raise_stopped(py::handle reason) {
  PyErr_SetObject(PyExc_TimeoutError, frame::concat({py::str("the run was stopped: "), frame::text(reason)}).ptr());
  throw frame::error{};
}

py::object stop_of(py::handle run) {
  if (!run) return py::object();
  py::object reason = run.attr("get")("stop");
  return reason.is_none() ? py::object() : reason;
}

py::object item(const py::dict& notes, const char* key) {
  PyObject* found = PyDict_GetItemString(notes.ptr(), key);  // borrowed
  return found ? py::reinterpret_borrow<py::object>(found) : py::object();
}

py::str one_line(py::handle text, std::size_t limit) {
  std::string line = frame::text(text).cast<std::string>();
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  if (line.size() > limit) {
    while (limit > 0 && (static_cast<unsigned char>(line[limit]) & 0xC0) == 0x80) --limit;  // a whole character
    line = line.substr(0, limit) + "...";
  }
  return py::str(line);
}

void log_step(py::handle name, py::handle input, py::handle rows, bool failed, py::handle why, double seconds,
              const std::string& approval = "") {
  char timing[32];
  std::snprintf(timing, sizeof timing, " in %.3f s", seconds);
  std::string text = frame::text(name).cast<std::string>() + timing;
  if (failed) {
    text += " failed: " + frame::text(why).cast<std::string>();
  } else if (rows && !rows.is_none() && PySequence_Check(rows.ptr())) {
    text += ", " + std::to_string(py::len(rows)) + " rows";
  }
  if (input && !input.is_none()) text += ": " + one_line(input, 300).cast<std::string>();
  text += approval;
  embedding::log(failed ? embedding::kWarning : embedding::kInfo, py::str(text));
}

// Keeps a run of its own among a CancelToken's runs while a tool call lasts.
class TokenMembership {
 public:
  TokenMembership(py::handle run, py::handle token) {
    if (!token || token.is_none()) return;
    state_ = token.attr("_state");
    embedding::join_token(state_, run);
    run_ = py::reinterpret_borrow<py::object>(run);
  }
  ~TokenMembership() {
    if (!state_) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
      embedding::leave_token(state_, run_);
    } catch (...) {  // frame::error or pybind11's error_already_set: a destructor throws nothing
      PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
  }
  TokenMembership(const TokenMembership&) = delete;
  TokenMembership& operator=(const TokenMembership&) = delete;

 private:
  py::object state_, run_;
};

// `key` of the caller's scope (a server's per-call hooks), else the tool's own `fallback`.
py::object per_call(const char* key, py::handle fallback) {
  py::object found = frame::scope::get(key);
  if (found && !found.is_none()) return found;
  return py::reinterpret_borrow<py::object>(fallback);
}

// One call of a bound tool: closure (tool function, tool name, kind, engine, database, media path,
// approval hook or None, on_step, cancel token, standalone). A standalone tool (of tools_for)
// called outside a run of ask makes a run of its own for the call: its stop request is the
// token's, its step goes to on_step.
// A schema tool's arguments (those of the catalogue) are passed on as keywords and recorded as
// its input; an argument given as None is one not given (a framework may fill in the defaults).
py::object bound_tool(frame::Call& call, py::handle input, py::handle given = py::handle()) {
  py::dict arguments;
  if (given && PyDict_Check(given.ptr()))
    for (auto item : py::reinterpret_borrow<py::dict>(given))
      if (!item.second.is_none()) arguments[item.first] = item.second;
  bool keywords = PyDict_Size(arguments.ptr()) > 0;
  if (keywords) input = arguments;
  py::handle func = call.closure(0), name = call.closure(1), database = call.closure(4);
  std::string kind = py::str(call.closure(2)), engine = py::str(call.closure(3));
  py::object run = frame::scope::get("run");
  const bool own_run = !run && call.closure(9).ptr() == Py_True;
  if (own_run) run = embedding::new_run();
  TokenMembership member(run, own_run ? per_call("cancel", call.closure(8)) : py::object());
  if (py::object reason = stop_of(run)) raise_stopped(reason);
  embedding::add_secret(run, database.attr("password"));
  py::list secrets = embedding::secrets(database, run);

  std::optional<tracing::Step> traced;  // the step's span, under a traced question
  if (tracing::traced(run))
    traced.emplace(run, frame::concat({py::str("execute_tool "), name}),
                   tracing::tool_attributes(name, kind.c_str(), database));
  double start = embedding::now();
  py::dict notes;
  py::object result, exception;
  std::string database_engine = py::str(database.attr("engine"));
  bool refused = kind != "code" && engine != database_engine;
  // The approval hook sees the text first; a denied text never runs, an edited one runs instead.
  py::handle hook = call.closure(6);
  const char* hook_name = kind == "code" ? "on_code" : "on_sql";
  approval::Decision decision;
  bool asked = !refused && !hook.is_none() && input;
  if (asked) decision = approval::ask_hook(call, hook, hook_name, run, name, kind, database, input);
  py::handle model_input = decision.verdict == approval::Verdict::edited ? py::handle(decision.text) : input;
  if (refused) {
    result = within_escaped_budget(
        py::str("Error: this agent's database is " + database_engine + ": use " + tools_for(database_engine) + "."),
        frame::sdk_count("model_max_chars"), "");
  } else if (decision.verdict == approval::Verdict::denied) {
    result = within_escaped_budget(decision.told, frame::sdk_count("model_max_chars"), "");
  } else {
    py::dict scope;
    scope["database"] = database;
    scope["notes"] = notes;
    scope["run"] = run ? run : py::none();
    frame::scope::Enter entered(scope);
    bool code = kind == "code";
    embedding::FolderState before;
    if (code && run) before = embedding::folder_state(call.closure(5));
    frame::try_except(
        frame::Exception(),
        [&] {
          if (keywords)
            result = func(**arguments);
          else
            result = model_input ? func(model_input) : func();
        },
        [&](py::handle e) { exception = py::reinterpret_borrow<py::object>(e); });
    if (code && run) {
      run[py::str("media_path")] = call.closure(5);
      embedding::note_written_files(run, call.global(kSavedFile), before, embedding::folder_state(call.closure(5)));
    }
  }
  double seconds = embedding::now() - start;
  // What the model reads is masked by the tool itself, where a driver wrote it (never the model's
  // own text or data); the record and the log hold no secret at all.

  py::object why = py::none();
  bool connection_failed = false;
  if (exception) {
    why = frame::text(exception);
  } else if (refused) {
    why = result;
  } else if (decision.verdict == approval::Verdict::denied) {
    why = decision.reason;
  } else if (py::object error = item(notes, "connect_error")) {
    why = error;
    connection_failed = true;
  } else if (py::object error = item(notes, "error")) {
    why = error;
  } else if (kind == "code" && PyUnicode_Check(result.ptr()) &&
             result.attr("startswith")(kCodeError).cast<bool>()) {
    why = result[py::slice(static_cast<Py_ssize_t>(std::char_traits<char>::length(kCodeError)), PY_SSIZE_T_MAX, 1)];
  }
  py::object reason = stop_of(run);
  if (why.is_none() && reason) why = frame::concat({py::str("the run was stopped: "), frame::text(reason)});
  bool failed = !why.is_none();
  if (failed) why = embedding::masked(why, secrets);
  py::object rows = item(notes, "rows");
  if (!rows) rows = py::none();
  // Every text of the step is masked; the rows are the driver's data, as the model read them.
  py::object shown_input = py::none();
  if (input) shown_input = PyUnicode_Check(input.ptr()) ? py::object(embedding::masked(input, secrets))
                                                        : py::reinterpret_borrow<py::object>(input);
  py::object read = exception ? py::object(py::none()) : py::object(embedding::read_text(result));
  if (decision.verdict == approval::Verdict::edited && !exception) {
    read = approval::edited_result(kind, decision.text, read);
    result = read;
  }
  // With a hook, the step and the log line also say what it decided.
  py::dict approval_fields;
  std::string approval_line;
  if (asked) {
    py::object reason = decision.reason ? py::object(embedding::masked(decision.reason, secrets)) : py::object(py::none());
    py::object edited = decision.text ? py::object(embedding::masked(decision.text, secrets)) : py::object(py::none());
    approval_fields["approval"] = py::str(decision.label());
    approval_fields["approval_reason"] = reason;
    approval_fields["edited"] = edited;
    approval_line = std::string("; ") + hook_name + ": " + decision.label();
    if (!edited.is_none()) approval_line += ", ran instead: " + one_line(edited, 300).cast<std::string>();
  }
  if (run) {
    py::object step = call.global(kStep)(
        py::arg("tool") = name, py::arg("input") = shown_input,
        py::arg("read") = read.is_none() ? read : py::object(embedding::masked(read, secrets)),
        py::arg("rows") = rows, py::arg("failed") = failed, py::arg("connection_failed") = connection_failed,
        py::arg("why") = why, py::arg("seconds") = seconds, **approval_fields);
    run[py::str("steps")].attr("append")(step);
    if (own_run) {
      step.attr("files") = run[py::str("files")];
      py::object on_step = per_call("on_step", call.closure(7));
      if (!on_step.is_none()) on_step(step);
    }
  }
  if (traced) tracing::end_tool_step(*traced, kind.c_str(), shown_input, rows, why, connection_failed, exception, reason);
  log_step(name, shown_input.is_none() ? py::handle() : py::handle(embedding::masked(shown_input, secrets)), rows,
           failed, why, seconds, approval_line);
  if (exception) {
    frame::restore(exception);
    throw frame::error{};
  }
  if (reason) raise_stopped(reason);
  return result;
}

py::object schema_tool_body(frame::Call& call) { return bound_tool(call, py::handle(), call.kwargs()); }
py::object input_tool_body(frame::Call& call) { return bound_tool(call, call[0]); }

const frame::FunctionDef kSchemaTool{"get_database_schema", "create_agent_for.<locals>.get_database_schema",
                                     nullptr, {}, 0, "arguments", schema_tool_body};
const frame::FunctionDef kSqlTool{"execute_sql_query", "create_agent_for.<locals>.execute_sql_query", nullptr,
                                  {"sql_query"}, 1, nullptr, input_tool_body};
const frame::FunctionDef kCodeTool{"execute_python_code", "create_agent_for.<locals>.execute_python_code", nullptr,
                                   {"code"}, 1, nullptr, input_tool_body};

}  // namespace

void embedding::check_database(py::handle database, const char* function) {
  py::object database_type = frame::check(PyImport_ImportModule("brisova_ai_sdk.querydesk")).attr("Database");
  if (frame::check(PyObject_IsInstance(database.ptr(), database_type.ptr())) != 1)
    frame::raise(PyExc_TypeError, (std::string(function) + ": database must be a brisova_ai_sdk.querydesk.Database").c_str());
}

void embedding::bind_tools(const frame::Call& call, py::handle tools, py::handle database, py::handle media_path,
                           py::handle on_step, py::handle cancel, bool standalone, py::handle on_sql,
                           py::handle on_code) {
  for (py::handle tool : tools) {
    py::object name = tool.attr("name");
    const ToolKind* kind = kind_of(name);
    if (!kind) continue;
    std::string k = kind->kind;
    const frame::FunctionDef& def = k == "schema" ? kSchemaTool : k == "sql" ? kSqlTool : kCodeTool;
    py::handle hook = k == "sql" ? on_sql : k == "code" ? on_code : py::handle(Py_None);
    py::tuple closure = py::make_tuple(tool.attr("func"), name, py::str(kind->kind), py::str(kind->engine), database,
                                       media_path, hook, on_step, cancel, py::bool_(standalone));
    tool.attr("func") = call.function(def, py::tuple(), closure);
  }
}

namespace {

py::object create_agent_for_body(frame::Call& call) {
  py::handle database = call[0], brisova_api_key = call[1], media_path = call[2], instructions = call[3];
  py::handle on_sql = call[4], on_code = call[5];
  approval::check_hooks(on_sql, on_code, "create_agent_for");
  embedding::check_database(database, "create_agent_for");
  py::object executor;
  {
    // Prints nothing: create_agent's lines go to the package's logger.
    py::dict scope;
    scope["quiet"] = py::bool_(true);
    frame::scope::Enter entered(scope);
    executor = call.global(kCreateAgent)(brisova_api_key, media_path, database.attr("engine"), instructions);
  }
  if (executor.is_none())
    frame::raise(PyExc_RuntimeError, "create_agent_for: the agent could not be created (see the package's log)");
  executor.attr("verbose") = false;  // the framework's trace of every step
  embedding::bind_tools(call, executor.attr("tools"), database, media_path, py::none(), py::none(), false, on_sql,
                        on_code);
  return executor;
}

}  // namespace

const frame::FunctionDef create_agent_for{
    "create_agent_for", nullptr,
    "\n    Creates an agent executor as create_agent does, for database.engine, whose tools always use\n"
    "    `database` (a querydesk.Database), whatever querydesk's db_* variables say. Its runs can be\n"
    "    recorded with ask(). Raises TypeError for another value, RuntimeError when create_agent failed.\n"
    "    on_sql and on_code: approval hooks, called with a ToolRequest before each statement or program;\n"
    "    True or None runs it, False or a Deny refuses it, a str runs instead (see the README).\n    ",
    {"database", "brisova_api_key", "media_path", "instructions", "on_sql", "on_code"}, 3, nullptr,
    create_agent_for_body};

}  // namespace agent
