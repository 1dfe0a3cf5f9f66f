// tool_scope.h - what one tool call of an agent made by agent.create_agent_for carries on its
// thread: the database it is bound to, the notes the query functions leave for it, and the run
// it belongs to (whose stop request ends the statement or program it is waiting for). The scope
// lives in the thread's own state dict, so all modules see it and no two threads share one.
#pragma once

#include "frame.h"

namespace frame::scope {

/// The scope of the tool call running on this thread (a dict), or a null object.
py::object current();

/// Makes `scope` current on this thread while the guard lives; the earlier one comes back after,
/// keeping a pending exception.
class Enter {
 public:
  explicit Enter(py::handle scope);
  ~Enter();
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;

 private:
  py::object previous_;
};

/// `scope[key]`, or a null object when there is no scope or no such entry.
py::object get(const char* key);
/// The run's stop reason (a text) when the running tool call belongs to a run asked to stop.
py::object stop_reason();
/// Writes `scope["notes"][key] = value` when a scope is current.
void note(const char* key, py::handle value);

}  // namespace frame::scope
