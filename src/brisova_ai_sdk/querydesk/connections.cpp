// connections.cpp - opening connections: the connection test and one function per engine.
#include "functions.h"
#include "names.h"
#include "session_options.h"

namespace querydesk {
namespace {

const frame::Name kSuccess{"Success! Connection Established! ."};
const frame::Name kUnsupported{"Unsupported SQL engine specified."};
const frame::Name kMySQL{"MySQL"};
const frame::Name kPostgreSQL{"PostgreSQL"};
const frame::Name kMsSQL{"MsSQL"};

// An ODBC attribute value as written into a connection string. A value that could end the
// attribute or open a braced one (';', '{', '}', blanks at either end) is braced with every '}'
// doubled, so no value can add or change attributes; other values are written as they are.
// FreeTDS ends a braced value at the first "};" without undoing doubled braces, so a value
// holding "};" could still add attributes there: such a value is refused.
py::str odbc_value(py::handle value, bool& braced) {
  py::str text = frame::format(value);
  Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  braced = length > 0 && (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), 0)) ||
                          Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), length - 1)));
  for (const char* special : {";", "{", "}"})
    braced = braced || frame::check(PySequence_Contains(text.ptr(), py::str(special).ptr())) == 1;
  if (!braced) return text;
  if (frame::check(PySequence_Contains(text.ptr(), py::str("};").ptr())) == 1)
    frame::raise(PyExc_ValueError, "a connection setting holding '};' cannot be written into an ODBC connection string safely");
  return frame::concat({py::str("{"), text.attr("replace")("}", "}}"), py::str("}")});
}

py::object import_module(const char* name) { return frame::check(PyImport_ImportModule(name)); }

py::object get_mysql_db_connection_body(frame::Call& call) {
  py::handle db_user = call[0], db_password = call[1], db_host = call[2], db_port = call[3], db_name = call[4];
  py::dict db_credentials;
  db_credentials["host"] = db_host;
  db_credentials["user"] = db_user;
  db_credentials["password"] = db_password;
  db_credentials["database"] = db_name;
  db_credentials["port"] = db_port;
  db_credentials["cursorclass"] = call.global(names::pymysql).attr("cursors").attr("DictCursor");
  py::object connection = py::none();
  frame::try_except(
      frame::Exception(),
      [&] {
        for (auto option : connect_keywords(Engine::mysql)) db_credentials[option.first] = option.second;
        connection = call.global(names::pymysql).attr("connect")(**db_credentials);
      },
      [&](py::handle e) {
        note_connect_error(e);
        frame::print(call, {frame::concat({py::str("Failed to connect to the database: "), frame::text(e)})});
        connection = py::none();
      });
  return connection;
}

py::object get_pgdb_connection_body(frame::Call& call) {
  py::handle db_user = call[0], db_password = call[1], db_host = call[2], db_port = call[3], db_name = call[4];
  py::object connection = py::none();
  try {
    connection = call.global(names::psycopg2)
                     .attr("connect")(py::arg("user") = db_user, py::arg("password") = db_password,
                                      py::arg("host") = db_host, py::arg("port") = db_port,
                                      py::arg("database") = db_name, **connect_keywords(Engine::postgres));
    return connection;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (frame::error&) {
  }
  // Only the driver's OperationalError, read from the namespace while matching, is handled.
  py::object operational_error = [&] {
    py::object pending = frame::fetch_pending();
    py::object cls = call.global(names::OperationalError);
    frame::restore(pending);
    return cls;
  }();
  py::object e = frame::detail::catch_matching(operational_error);
  if (!e) throw frame::error{};
  note_connect_error(e);
  frame::print(call, {frame::concat({py::str("The error '"), frame::text(e), py::str("' occurred")})});
  return py::none();
}

py::object get_mssql_db_connection_body(frame::Call& call) {
  py::object connection = py::none();
  frame::try_except(
      frame::Exception(),
      [&] {
        py::str connection_str = odbc_connection_string(call[0], call[1], call[2], call[3], call[4]);
        connection = call.global(names::pyodbc).attr("connect")(connection_str, **odbc_connect_keywords());
      },
      [&](py::handle e) {
        note_connect_error(e);
        frame::print(call, {frame::concat({py::str("An error occurred: "), frame::text(e)})});
        connection = py::none();
      });
  return connection;
}

py::object get_db_connection_body(frame::Call& call) {
  py::handle engine = call[0], db_user = call[1], db_password = call[2], db_host = call[3], db_port = call[4],
             db_name = call[5];
  py::object result;
  frame::try_except(
      frame::Exception(),
      [&] {
        py::object connection;
        if (frame::equals(engine, kMySQL.get())) {
          connection = import_module("pymysql").attr("connect")(
              py::arg("host") = db_host, py::arg("user") = db_user, py::arg("password") = db_password,
              py::arg("database") = db_name, py::arg("port") = db_port);
        } else if (frame::equals(engine, kPostgreSQL.get())) {
          connection = import_module("psycopg2").attr("connect")(
              py::arg("user") = db_user, py::arg("password") = db_password, py::arg("host") = db_host,
              py::arg("port") = db_port, py::arg("database") = db_name);
        } else if (frame::equals(engine, kMsSQL.get())) {
          py::object pyodbc = import_module("pyodbc");
          connection = pyodbc.attr("connect")(odbc_connection_string(db_user, db_password, db_host, db_port, db_name));
        } else {
          result = py::reinterpret_borrow<py::object>(kUnsupported.get());
          return;
        }
        // Only a test: the connection is closed at once.
        connection.attr("close")();
        result = py::reinterpret_borrow<py::object>(kSuccess.get());
      },
      [&](py::handle e) {
        result = frame::concat({py::str("Failed to connect to "), frame::format(engine), py::str(" database: "), frame::format(e)});
      });
  return result;
}

}  // namespace

py::str odbc_connection_string(py::handle user, py::handle password, py::handle host, py::handle port,
                               py::handle name) {
  bool braced = false;
  py::str text = frame::concat({py::str("DRIVER={SQL Server};SERVER="), odbc_value(host, braced), py::str(","),
                         odbc_value(port, braced), py::str(";DATABASE="), odbc_value(name, braced), py::str(";UID="),
                         odbc_value(user, braced), py::str(";PWD="), odbc_value(password, braced)});
  // A braced value at the very end keeps its closing brace in FreeTDS: end the attribute.
  return braced ? frame::concat({text, py::str(";")}) : text;
}

const frame::FunctionDef get_mysql_db_connection{
    "get_mysql_db_connection", nullptr,
    "\n    Establishes and returns a connection to the MySQL database.\n\n"
    "    :return: A pymysql connection object.\n    ",
    {"db_user", "db_password", "db_host", "db_port", "db_name"}, 5, nullptr, get_mysql_db_connection_body};

const frame::FunctionDef get_pgdb_connection{
    "get_pgdb_connection", nullptr, nullptr,
    {"db_user", "db_password", "db_host", "db_port", "db_name"}, 5, nullptr, get_pgdb_connection_body};

const frame::FunctionDef get_mssql_db_connection{
    "get_mssql_db_connection", nullptr, nullptr,
    {"db_user", "db_password", "db_host", "db_port", "db_name"}, 5, nullptr, get_mssql_db_connection_body};

const frame::FunctionDef get_db_connection{
    "get_db_connection", nullptr,
    "\n    Attempts to establish a database connection based on the specified SQL engine and returns\n"
    "    a message indicating the connection status or the encountered error.\n\n"
    "    :param engine: The SQL engine (MySQL, PostgreSQL, or MsSQL).\n"
    "    :param db_user: The database username.\n"
    "    :param db_password: The database password.\n"
    "    :param db_host: The database host.\n"
    "    :param db_port: The database port.\n"
    "    :param db_name: The database name.\n"
    "    :return: A string message indicating the connection status or error encountered.\n    ",
    {"engine", "db_user", "db_password", "db_host", "db_port", "db_name"}, 6, nullptr, get_db_connection_body};

}  // namespace querydesk
