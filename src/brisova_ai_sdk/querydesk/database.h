// database.h - the Database value and the settings of the database a tool call is bound to.
#pragma once

#include "frame.h"
#include "session_options.h"

namespace querydesk {

/// `class Database` in the module body.
void define_database(frame::Module& m);
/// The classmethod `Database.from_url`.
py::object database_from_url(frame::Module& m);

/// The settings (user, password, host, port, name) of the Database the running tool call is
/// bound to, or a null object when it is bound to none.
py::object bound_settings();

/// The schemas (a tuple of names) of the Database the running tool call is bound to, or a null
/// object when it is bound to none or that Database names no schemas.
py::object bound_schemas();

/// Notes the rows a statement returned for the running tool call.
void note_rows(py::handle rows);

/// While it lives, the run of the running tool call knows the connection its statement runs on
/// (a list: the engine's name, the connection, the settings used and the cursor or None), so that
/// a stop request from another thread can cancel the statement. A run already asked to stop
/// raises TimeoutError instead.
class StatementWatch {
 public:
  StatementWatch(Engine engine, py::handle connection, py::handle settings);
  ~StatementWatch();
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;

 private:
  py::object run_, entry_;
};

/// While it lives, the run's statement entry names `cursor`, for the drivers that cancel through
/// the cursor (pyodbc). It leaves under the run's lock, so that the cursor is not closed while
/// another thread sends its cancel.
class CursorWatch {
 public:
  explicit CursorWatch(py::handle cursor);
  ~CursorWatch();
  CursorWatch(const CursorWatch&) = delete;
  CursorWatch& operator=(const CursorWatch&) = delete;

 private:
  void forget() noexcept;  // the cursor leaves the entry

  py::object run_, entry_;
};

}  // namespace querydesk
