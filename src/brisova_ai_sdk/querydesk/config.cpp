// config.cpp - the process-wide database settings: storing and checking them.
#include "functions.h"
#include "names.h"
#include "database.h"

namespace querydesk {
namespace {

// Compared with each setting by value, so an empty text counts as unset just as None does.
const frame::Name kEmpty{""};
const frame::Name kInvalid{"The following configuration variables are invalid:"};
const frame::Name kSeparator{", "};
const frame::Name kAllSet{"All configuration variables are set correctly."};

// Both checks come before the first write, so a call they refuse leaves the earlier settings as
// they were. An empty text passes here and is reported only by check_db_config_variables.
py::object set_database_config_body(frame::Call& call) {
  bool missing = false;
  for (size_t i = 0; i < 4 && !missing; ++i) missing = frame::equals(Py_None, call[i]);
  // The loop above skips the port because this type check already refuses None. A text such as
  // "5432" is refused too, while a bool passes, being an int subclass in Python.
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
  // This order is also the order of the names in the returned list and in the printed message.
  static const frame::Name* const settings[] = {&names::db_name, &names::db_user, &names::db_password,
                                                &names::db_host, &names::db_port};
  constexpr size_t kCount = sizeof settings / sizeof settings[0];
  // The values are all read before any of them is compared. They would sit in a dict keyed by
  // the names, walked in that order; nothing can tell the dict from these two arrays.
  py::object variables[kCount];
  for (size_t i = 0; i < kCount; ++i) variables[i] = call.global(*settings[i]);
  py::list invalid_vars;
  // Only None and the empty text are reported: a port of 0 or a text of blanks counts as set.
  for (size_t i = 0; i < kCount; ++i)
    if (variables[i].is_none() || frame::equals(variables[i], kEmpty.get()))
      frame::check(PyList_Append(invalid_vars.ptr(), settings[i]->get()));
  if (PyList_GET_SIZE(invalid_vars.ptr()) > 0)
    frame::print(call, {kInvalid.get(), frame::check(PyUnicode_Join(kSeparator.get(), invalid_vars.ptr()))});
  else
    frame::print(call, {kAllSet.get()});
  return std::move(invalid_vars);
}

}  // namespace

// The count 5 and the order of the names must match call[0] to call[4] in the body.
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

// The order is user, password, host, port, name, as the per-engine connection functions take them;
// set_database_config takes the name first.
py::tuple current_settings(const frame::Call& call) {
  // A tool of an agent bound to its own database reads that database's settings.
  py::object bound = bound_settings();
  // The steal takes over the released reference without checking the type, so bound_settings must
  // yield a tuple in the same order as the one below.
  if (bound) return py::reinterpret_steal<py::tuple>(bound.release());
  return py::make_tuple(call.global(names::db_user), call.global(names::db_password), call.global(names::db_host),
                        call.global(names::db_port), call.global(names::db_name));
}

}  // namespace querydesk
