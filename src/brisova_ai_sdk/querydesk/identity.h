// identity.h - the end user's identity that agent.ask sets in every session of its run, for the
// database's own row-level rules to enforce.
#pragma once

#include "frame.h"
#include "session_options.h"

namespace querydesk {

/// When the running tool call belongs to a run with an identity (run["identity"]: a tuple of the
/// role, a text or None, and a tuple of (setting name, text) pairs, checked by agent.ask), sets
/// it in the session's transaction before any other statement: PostgreSQL `set_config(name,
/// value, true)` with both as parameters and `SET LOCAL ROLE` with the name quoted; SQL Server
/// `sp_set_session_context` with read-only keys. Raises PermissionError where it cannot hold: a
/// session that is not read-only, MariaDB/MySQL, a role on SQL Server.
void apply_identity(Engine engine, py::handle connection);

}  // namespace querydesk
