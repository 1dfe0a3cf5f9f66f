// mcp.h - brisova-mcp: the state of one server (its database's tools, the agent when a model is
// configured, the calls running) and the handlers the protocol library calls.
#pragma once

#include "functions.h"

namespace cli::mcp {

struct Server {
  py::dict tools;                    // name -> bound tool, those offered for the database's engine
  py::list listed;                   // what tools/list returns
  py::object agent = py::none();     // an agent of create_agent_for, or None: no `ask` tool
  py::object api_key = py::none();
  py::set live;                      // the CancelTokens of the calls running
  py::list secrets;                  // texts no result or log line may hold

  /// The server a capsule of make_capsule holds.
  static const Server& of(py::handle capsule);
  /// Fills `listed` from `tools` (and `ask`): descriptions that say what is enforced.
  void describe(const frame::Call& call);
  /// {"on_list_tools": ..., "on_call_tool": ...} for the low-level server, closing over `capsule`.
  static py::dict handlers(const frame::Call& call, py::handle capsule);
  /// `text` with the secrets and whatever has the form of a key replaced by "***".
  py::str masked(py::handle text) const;
  /// Stops every call still running (the server is ending).
  void cancel_all() const;
};

/// A capsule owning `server` (deleted with it).
py::object make_capsule(Server* server);

/// Logs `text` on the package's logger (standard error, under this command).
void log(py::handle text);

}  // namespace cli::mcp
