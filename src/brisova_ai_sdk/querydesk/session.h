// session.h - one call's database session: connect with the current settings, work, close.
#pragma once

#include "database.h"
#include "functions.h"
#include "identity.h"
#include "session_options.h"

namespace querydesk {

struct Session {
  py::object connection;  // the connection function's result; null when it raised
  bool failed = false;    // an Exception was caught and printed
};

/// Calls the module function `connect` with the settings read now and, when it returned a
/// connection, `work(connection)`. An Exception from either is printed as `error_prefix` and its
/// text; anything else passes through. The connection is closed on every way out when it tests true.
template <class Work>
Session run_session(const frame::Call& call, const frame::Name& connect, const char* error_prefix, Work&& work) {
  Session session;
  frame::try_finally(
      [&] {
        frame::try_except(
            frame::Exception(),
            [&] {
              py::tuple settings = current_settings(call);
              session.connection = call.global(connect)(*settings);
              if (session.connection.is_none()) return;
              // A run that is asked to stop can cancel the statement on this connection.
              StatementWatch watch(engine_of(connect), session.connection, settings);
              prepare_session(engine_of(connect), session.connection);
              apply_identity(engine_of(connect), session.connection);
              work(py::handle(session.connection));
            },
            [&](py::handle e) {
              session.failed = true;
              note_error(e);
              frame::print(call, {py::str(error_prefix) + frame::text(e)});
            });
      },
      [&] {
        const py::object& connection = session.connection;
        if (connection && frame::check(PyObject_IsTrue(connection.ptr())) == 1) connection.attr("close")();
      });
  return session;
}

}  // namespace querydesk
