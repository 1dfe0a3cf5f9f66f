// module.cpp - querydesk: database settings, connections, queries and schema listings.
#include "database.h"
#include "functions.h"

namespace {

const char* const kInstallUnixOdbc =
    ": pyodbc, which this module loads for every engine, needs the unixODBC library. Install it "
    "(Debian/Ubuntu: apt-get install unixodbc; Fedora/RHEL: dnf install unixODBC; Alpine: apk add "
    "unixodbc; macOS: brew install unixodbc)";

// `import pyodbc`; when its library is missing, the ImportError says what to install.
void import_pyodbc(frame::Module& m) {
  // The handler always ends in a throw, so a failed import of pyodbc also fails the import of this
  // module.
  frame::try_except(
      PyExc_ImportError, [&] { m.import("pyodbc"); },
      [&](py::handle caught) {
        py::str message = frame::text(caught);
        // Only a message naming libodbc gets the install advice; another ImportError, such as
        // pyodbc itself not being installed, goes on unchanged.
        if (!frame::check(PySequence_Contains(message.ptr(), py::str("libodbc").ptr()))) {
          frame::restore(caught);
          throw frame::error{};
        }
        py::object error = frame::check(PyObject_CallFunctionObjArgs(
            PyExc_ImportError, (message + py::str(kInstallUnixOdbc)).ptr(), nullptr));
        // An ImportError built from a message alone has None as its name, so it is set by hand.
        error.attr("name") = py::str("pyodbc");
        // PyException_SetCause steals a reference and `caught` is only borrowed, so a new
        // reference is made and released to it.
        PyException_SetCause(error.ptr(), py::object(py::reinterpret_borrow<py::object>(caught)).release().ptr());
        frame::restore(error);
        throw frame::error{};
      });
}

void body(frame::Module& m) {
  m.import("pymysql");
  m.import("pymysql.cursors");

  m.set("db_name", py::none());
  m.set("db_user", py::none());
  m.set("db_password", py::none());
  m.set("db_host", py::none());
  // MySQL's usual port, and the only setting that does not start as None.
  m.set("db_port", py::int_(3306));

  m.def(querydesk::get_mysql_db_connection);
  m.def(querydesk::get_mysql_database_schema);
  m.def(querydesk::set_database_config);
  m.def(querydesk::check_db_config_variables);
  m.def(querydesk::get_db_connection);
  m.def(querydesk::execute_mysql_query);

  m.import("psycopg2");
  // Binds psycopg2's OperationalError as a bare name in the module; pymysql's class of that name
  // stays under its own module.
  m.from_import("psycopg2", {"OperationalError"});
  m.import("psycopg2.extras");

  m.def(querydesk::get_pgdb_connection);
  m.def(querydesk::execute_pgdb_query);
  m.def(querydesk::get_pgdb_schema);

  import_pyodbc(m);

  m.def(querydesk::get_mssql_db_connection);
  m.def(querydesk::execute_mssql_query);
  m.def(querydesk::get_mssql_db_schema);

  querydesk::define_database(m);
}

const frame::ModuleSpec spec{"querydesk", {"print", "ValueError"}, body};

}  // namespace

// Python finds this function by its name, so the part after PyInit_ must be the name the module is
// imported by.
PyMODINIT_FUNC PyInit_querydesk() { return frame::init_module(spec); }
