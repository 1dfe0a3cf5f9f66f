// approval.h - the approval hooks of create_agent_for (on_sql, on_code): an application's callable
// that sees each statement or program before it runs and allows, denies or replaces it.
#pragma once

#include "frame.h"

#include <string>

namespace agent {

/// `class Deny` and `class ToolRequest` in the module body.
void define_approval_classes(frame::Module& m);

namespace approval {

enum class Verdict { allowed, denied, edited };

struct Decision {
  Verdict verdict = Verdict::allowed;
  py::object text;     // edited: the text to run instead
  py::object reason;   // denied: why, for the record and the log (a text)
  py::object told;     // denied: what the model reads instead of a result
  const char* label() const { return verdict == Verdict::allowed ? "allowed" : verdict == Verdict::denied ? "denied" : "edited"; }
};

/// The hooks given to `function` (create_agent_for, tools_for) as on_sql and on_code: each None or
/// a callable; TypeError "<function>: <keyword> must be None or a callable" otherwise.
void check_hooks(py::handle on_sql, py::handle on_code, const char* function);

/// Asks `hook` (named `keyword`) about `text`, which tool `tool` (`kind` "sql" or "code") of an
/// agent bound to `database` is about to run in `run` (the run dict of ask, or a null handle).
/// The hook runs on a thread of its own, in a copy of the caller's context; a coroutine it returns
/// runs on the event loop of ask_async (or on a loop of its own under ask). A hook that raises,
/// answers with anything else than True, None, False, a Deny or a str, or has not answered when
/// the run is stopped (its time bound, a cancel) denies.
Decision ask_hook(const frame::Call& call, py::handle hook, const char* keyword, py::handle run, py::handle tool,
                  const std::string& kind, py::handle database, py::handle text);

/// What the model reads after an edited text ran: which text ran, then its result.
py::str edited_result(const std::string& kind, py::handle text, py::handle result_read);

}  // namespace approval
}  // namespace agent
