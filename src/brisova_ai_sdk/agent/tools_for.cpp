// tools_for.cpp - tools_for: the seven tools of a bound agent as plain framework tools, for an
// application's own agent.
#include "approval.h"
#include "embedding.h"
#include "functions.h"

namespace agent {
namespace {

// Gives an application the agent's tools tied to one database. tools_for_body checks its arguments
// first, so that a wrong one raises before a tool is made. It then has build_tools make the list
// for the database's engine, passes that list with the hooks to embedding::bind_tools, and returns
// the same list.
const frame::Name kCancelToken{"CancelToken"};

py::object tools_for_body(frame::Call& call) {
  // The indexes follow the parameter names in the definition below, so a change of order there has
  // to be made here too.
  py::handle database = call[0], media_path = call[1], on_step = call[2], cancel = call[3];
  py::handle on_sql = call[4], on_code = call[5];
  embedding::check_database(database, "tools_for");
  approval::check_hooks(on_sql, on_code, "tools_for");
  if (!on_step.is_none() && !PyCallable_Check(on_step.ptr()))
    frame::raise(PyExc_TypeError, "tools_for: on_step must be None or a callable taking a Step");
  // PyObject_IsInstance gives 1 for an instance, 0 for another object and -1 with an exception
  // pending, so frame::check sees the number before it is compared.
  if (!cancel.is_none() && frame::check(PyObject_IsInstance(cancel.ptr(), call.global(kCancelToken).ptr())) != 1)
    frame::raise(PyExc_TypeError, "tools_for: cancel must be None or a CancelToken");
  py::list tools = build_tools(call, media_path, database.attr("engine"));
  embedding::bind_tools(call, tools, database, media_path, on_step, cancel, true, on_sql, on_code);
  return tools;
}

}  // namespace

const frame::FunctionDef tools_for{
    "tools_for", nullptr,
    "\n    The seven tools of an agent of create_agent_for, bound to `database` (a querydesk.Database), as\n"
    "    framework tools any tool-calling agent takes: the same names, descriptions, argument schemas and\n"
    "    safeguards (result budget, masking, schema catalogue, sandbox, read-only sessions as the settings\n"
    "    say). Each call is logged on the logger \"brisova_ai_sdk\"; `on_step` (a callable) receives its\n"
    "    Step, with `files` (the SavedFiles its code wrote under `media_path`). `cancel` (a CancelToken)\n"
    "    stops the running calls (statement cancelled, program killed) and refuses later ones. on_sql and\n"
    "    on_code: approval hooks, as create_agent_for takes them.\n    ",
    {"database", "media_path", "on_step", "cancel", "on_sql", "on_code"}, 2, nullptr, tools_for_body};

}  // namespace agent
