// identity.cpp - the end user's identity in one session: set inside the read-only transaction
// before the model's statement, where the read-only refusals keep the model from changing it
// (SET, RESET, set_config, transaction control and a second statement are all refused).
#include "identity.h"

#include "schemas.h"
#include "tool_scope.h"

#include <string>

namespace querydesk {
namespace {

[[noreturn]] void refuse(const std::string& why) {
  frame::raise(PyExc_PermissionError, ("identity: the statement was refused: " + why).c_str());
}

// The run's identity, or a null object.
py::object identity_of_run() {
  py::object run = frame::scope::get("run");
  if (!run || !PyDict_Check(run.ptr())) return py::object();
  PyObject* found = PyDict_GetItemString(run.ptr(), "identity");  // borrowed
  if (!found || found == Py_None) return py::object();
  return py::reinterpret_borrow<py::object>(found);
}

void apply_postgres(py::handle cursor, py::handle role, py::handle settings) {
  for (py::handle pair : settings)
    cursor.attr("execute")("SELECT pg_catalog.set_config(%s, %s, true)", pair);
  if (!role.is_none()) cursor.attr("execute")(py::str("SET LOCAL ROLE ") + postgres_quoted(role));
}

void apply_mssql(py::handle cursor, py::handle settings) {
  for (py::handle pair : settings)
    cursor.attr("execute")("EXEC sys.sp_set_session_context @key = ?, @value = ?, @read_only = 1", pair);
}

}  // namespace

void apply_identity(Engine engine, py::handle connection) {
  py::object identity = identity_of_run();
  if (!identity) return;
  if (!frame::sdk_setting_on("read_only"))
    refuse("an identity holds only in read-only sessions (settings.read_only is off)");
  if (engine == Engine::mysql)
    refuse("MariaDB/MySQL has no session role or setting that the model could not change: give each end user a "
           "login of their own, or views that only show their rows");
  py::object role = identity[py::int_(0)], settings = identity[py::int_(1)];
  if (engine == Engine::mssql && !role.is_none()) refuse("a role is not set on SQL Server; use settings");
  py::object cursor = connection.attr("cursor")();
  frame::try_finally(
      [&] {
        if (engine == Engine::postgres)
          apply_postgres(cursor, role, settings);
        else
          apply_mssql(cursor, settings);
      },
      [&] { cursor.attr("close")(); });
}

}  // namespace querydesk
