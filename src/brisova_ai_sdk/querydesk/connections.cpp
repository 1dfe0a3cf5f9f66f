// connections.cpp - opening connections: the connection test and one function per engine.
#include "functions.h"
#include "names.h"
#include "session_options.h"

#include <string>

namespace querydesk {
namespace {

const frame::Name kSuccess{"Success! Connection Established! ."};
const frame::Name kUnsupported{"Unsupported SQL engine specified."};
const frame::Name kMySQL{"MySQL"};
const frame::Name kPostgreSQL{"PostgreSQL"};
const frame::Name kMsSQL{"MsSQL"};

// Two parsers read the ODBC connection string: unixODBC's driver manager, which picks the driver
// library from DRIVER= (a later DRIVER= wins), and FreeTDS. Unbraced, both read a value up to the
// next ';'. Braced, the driver manager ends it at a '}' not followed by another '}' and undoes
// "}}", while FreeTDS ends it at the first "};" and keeps "}}" as two braces. So a value is braced
// only when it would not stay one value otherwise (it holds ';', begins with '{' or has blanks at
// either end); a '}' in an unbraced value is plain text to both. Inside braces every '}' is
// doubled: written singly, it would end the value early for the driver manager and let the rest
// of the value add attributes there. A value holding "};" would add attributes in FreeTDS even
// when braced, and a NUL would cut the string: such values are refused.

// Whether `found`, a position from PyUnicode_Find or PyUnicode_FindChar, is a hit (-1: none, -2: error).
bool found_at(Py_ssize_t found) {
  if (found == -2) throw frame::error{};
  return found >= 0;
}

bool holds(py::handle text, const char* piece) {
  return found_at(PyUnicode_Find(text.ptr(), py::str(piece).ptr(), 0, PY_SSIZE_T_MAX, 1));
}

[[noreturn]] void refuse(const char* what) {
  std::string message = std::string(what) + " cannot be written into an ODBC connection string safely";
  frame::raise(PyExc_ValueError, message.c_str());
}

// The ordinary text form of a setting, refused when no ODBC value can carry it.
py::str setting_text(py::handle value) {
  py::str text = frame::format(value);
  if (found_at(PyUnicode_FindChar(text.ptr(), 0, 0, PY_SSIZE_T_MAX, 1)))
    refuse("a connection setting holding a NUL character");
  if (holds(text, "};")) refuse("a connection setting holding '};'");
  return text;
}

bool needs_braces(py::handle text) {
  Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  if (length == 0) return false;
  Py_UCS4 first = PyUnicode_READ_CHAR(text.ptr(), 0), last = PyUnicode_READ_CHAR(text.ptr(), length - 1);
  return first == '{' || Py_UNICODE_ISSPACE(first) || Py_UNICODE_ISSPACE(last) || holds(text, ";");
}

// `text` as an attribute value.
py::str odbc_value(py::str text) {
  if (!needs_braces(text)) return text;
  py::str doubled = py::reinterpret_steal<py::str>(
      frame::check(PyUnicode_Replace(text.ptr(), py::str("}").ptr(), py::str("}}").ptr(), -1)).release());
  return frame::concat({py::str("{"), doubled, py::str("}")});
}

// The port in decimal: an integer (not a bool), or a text of ASCII digits with blanks around
// them dropped. The port follows the comma inside the server entry, where a brace quotes nothing,
// so anything else could carry further attributes.
py::str port_text(py::handle port) {
  if (PyLong_Check(port.ptr()) && !PyBool_Check(port.ptr()))
    return py::reinterpret_steal<py::str>(frame::check(PyNumber_ToBase(port.ptr(), 10)).release());
  if (PyUnicode_Check(port.ptr())) {
    Py_ssize_t begin = 0, end = PyUnicode_GetLength(port.ptr());
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(port.ptr(), begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(port.ptr(), end - 1))) --end;
    bool digits = begin < end;
    for (Py_ssize_t i = begin; digits && i < end; ++i) {
      Py_UCS4 c = PyUnicode_READ_CHAR(port.ptr(), i);
      digits = c >= '0' && c <= '9';
    }
    if (digits)
      return py::reinterpret_steal<py::str>(frame::check(PyUnicode_Substring(port.ptr(), begin, end)).release());
  }
  refuse("a port that is not an integer or a text of digits");
}

// The server entry "host,port" as one value. The host cannot hold ',' or ';' on any driver:
// either would let it carry a port or further attributes.
py::str server_value(py::handle host, py::handle port) {
  py::str host_text = setting_text(host);
  if (holds(host_text, ",") || holds(host_text, ";")) refuse("a host holding ',' or ';'");
  return odbc_value(frame::concat({host_text, py::str(","), port_text(port)}));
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
        connection = call.global(names::pyodbc).attr("connect")(odbc_bounded_connection_string(connection_str),
                                                                **odbc_connect_keywords());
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
              py::arg("database") = db_name, py::arg("port") = db_port, **connect_keywords(Engine::mysql));
        } else if (frame::equals(engine, kPostgreSQL.get())) {
          connection = import_module("psycopg2").attr("connect")(
              py::arg("user") = db_user, py::arg("password") = db_password, py::arg("host") = db_host,
              py::arg("port") = db_port, py::arg("database") = db_name, **connect_keywords(Engine::postgres));
        } else if (frame::equals(engine, kMsSQL.get())) {
          py::object pyodbc = import_module("pyodbc");
          // The same bounds as the connections of the query functions.
          connection = pyodbc.attr("connect")(
              odbc_bounded_connection_string(odbc_connection_string(db_user, db_password, db_host, db_port, db_name)),
              **odbc_connect_keywords());
        } else {
          result = py::reinterpret_borrow<py::object>(kUnsupported.get());
          return;
        }
        result = py::reinterpret_borrow<py::object>(kSuccess.get());
        // Only a test: the connection is closed at once. The connect succeeded, so a close that
        // fails changes nothing in the outcome.
        frame::try_except(
            frame::Exception(), [&] { connection.attr("close")(); }, [](py::handle) {});
      },
      [&](py::handle e) {
        result = frame::concat({py::str("Failed to connect to "), frame::format(engine), py::str(" database: "), frame::format(e)});
      });
  return result;
}

}  // namespace

py::str odbc_connection_string(py::handle user, py::handle password, py::handle host, py::handle port,
                               py::handle name) {
  py::str server = server_value(host, port);
  py::str database = odbc_value(setting_text(name));
  py::str uid = odbc_value(setting_text(user));
  py::str password_text = setting_text(password);
  py::str text = frame::concat({py::str("DRIVER={SQL Server};SERVER="), server, py::str(";DATABASE="), database,
                                py::str(";UID="), uid, py::str(";PWD="), odbc_value(password_text)});
  // A braced value at the very end keeps its closing brace in FreeTDS: end the attribute.
  return needs_braces(password_text) ? frame::concat({text, py::str(";")}) : text;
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
