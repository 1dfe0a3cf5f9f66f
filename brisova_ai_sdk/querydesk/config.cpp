// config.cpp - the process-wide database settings: storing and checking them.
#include "functions.h"
#include "names.h"

namespace querydesk {
namespace {

// Keeps the database settings as five module globals. set_database_config checks its arguments
// before it stores the first one, so a refused call leaves the earlier settings whole.
// check_db_config_variables prints and returns the names of settings that are None or empty, and
// current_settings hands the values out as one tuple.
bool equals(py::handle left, py::handle right) {
  py::object result = frame::check(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ));
  return frame::check(PyObject_IsTrue(result.ptr())) == 1;
}

py::object set_database_config_body(frame::Call& call) {
  bool missing = false;
  // The test is equality with None, not identity, so an argument whose own comparison claims to
  // equal None counts as missing too. The port is left to the next check, which None fails as
  // well.
  for (size_t i = 0; i < 4 && !missing; ++i) missing = equals(Py_None, call[i]);
  // PyLong_Check accepts subclasses of int, bool among them.
  if (missing || !PyLong_Check(call[4].ptr()))
    frame::raise(call.builtin("ValueError"), "All parameters must be provided and 'port' must be an integer.");
  call.set_global(names::db_name, call[0]);
  call.set_global(names::db_user, call[1]);
  call.set_global(names::db_password, call[2]);
  call.set_global(names::db_host, call[3]);
  call.set_global(names::db_port, call[4]);
  return py::none();
}

py::object check_db_config_variables_body(frame::Call& call) {
  static const frame::Name* const settings[] = {&names::db_name, &names::db_user, &names::db_password,
                                                &names::db_host, &names::db_port};
  py::dict variables;
  // A dict keeps insertion order, so the invalid names are reported in the order of `settings`.
  for (const frame::Name* name : settings) variables[name->get()] = call.global(*name);
  py::str empty("");
  py::list invalid_vars;
  // A port of 0 is not reported, because a number is neither None nor equal to a str.
  for (auto item : variables)
    if (item.second.is_none() || equals(item.second, empty)) invalid_vars.append(item.first);
  if (py::len(invalid_vars) > 0)
    frame::print(call, {py::str("The following configuration variables are invalid:"), py::str(", ").attr("join")(invalid_vars)});
  else
    frame::print(call, {py::str("All configuration variables are set correctly.")});
  return std::move(invalid_vars);
}

}  // namespace

// The 5 makes every parameter required, so bind_arguments answers three positional values with
// "takes exactly 5 positional arguments (3 given)".
const frame::FunctionDef set_database_config{
    "set_database_config", nullptr,
    "\n    Updates the global database configuration variables.\n\n"
    "    :param name: The name of the database.\n"
    "    :param user: The user name for the database connection.\n"
    "    :param password: The password for the database connection.\n"
    "    :param host: The host of the database server.\n"
    "    :param port: The port number for the database connection.\n"
    "    :raises ValueError: If any argument is None or the port is not an integer.\n    ",
    {"name", "user", "password", "host", "port"}, 5, nullptr, set_database_config_body};

const frame::FunctionDef check_db_config_variables{
    "check_db_config_variables", nullptr,
    "\n    Checks the global database configuration variables for missing or empty values.\n\n"
    "    :return: A list of the names of the variables that are missing or empty.\n    ",
    {}, 0, nullptr, check_db_config_variables_body};

// The order is user, password, host, port, name, unlike that of set_database_config, where the
// name comes first. A tuple carries no labels, so changing the order silently shifts the values
// for whoever unpacks it.
py::tuple current_settings(const frame::Call& call) {
  return py::make_tuple(call.global(names::db_user), call.global(names::db_password), call.global(names::db_host),
                        call.global(names::db_port), call.global(names::db_name));
}

}  // namespace querydesk
