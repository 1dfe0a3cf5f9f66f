// database_url.cpp - Database.from_url: a Database from a connection URL written as SQLAlchemy
// writes them (dialect[+driver]://user:password@host:port/name), user and password
// percent-decoded. No message names any part of the URL: it may hold the password.
#include "database.h"

#include <string>

namespace querydesk {
namespace {

struct Dialect {
  const char* scheme;
  const char* engine;
  long port;
};
const Dialect kDialects[] = {{"mysql", "MySQL", 3306},       {"mariadb", "MySQL", 3306},
                             {"postgresql", "PostgreSQL", 5432}, {"postgres", "PostgreSQL", 5432},
                             {"mssql", "MsSQL", 1433}};

// Query parameters that change nothing here: the driver of SQLAlchemy's own connection.
const char* const kIgnoredParameters[] = {"driver"};

[[noreturn]] void refuse(const std::string& why) {
  frame::raise(PyExc_ValueError, ("Database.from_url: " + why).c_str());
}

const char* const kNotAUrl =
    "not a database URL of the form dialect[+driver]://user:password@host[:port]/name (characters such as "
    "@ / : ? # % in the user or password are written percent-encoded, e.g. %40 for @)";

py::object from_url_body(frame::Call& call) {
  py::handle cls = call[0], url = call[1];
  if (!PyUnicode_Check(url.ptr())) frame::raise(PyExc_TypeError, "Database.from_url: the URL must be a text");
  py::object parse = frame::check(PyImport_ImportModule("urllib.parse"));
  py::object parts, port;
  // A malformed URL's own error may quote a part of it (a password read as the port): say only ours.
  bool parsed = true;
  frame::try_except(
      frame::Exception(),
      [&] {
        parts = parse.attr("urlsplit")(url);
        port = parts.attr("port");
      },
      [&](py::handle) { parsed = false; });
  if (!parsed) refuse(kNotAUrl);

  std::string scheme = py::str(parts.attr("scheme")).cast<std::string>();
  std::string dialect = scheme.substr(0, scheme.find('+'));
  const Dialect* found = nullptr;
  for (const Dialect& d : kDialects)
    if (dialect == d.scheme) found = &d;
  if (!found)
    refuse(scheme.empty() || url.attr("find")("://").cast<Py_ssize_t>() != static_cast<Py_ssize_t>(scheme.size())
               ? kNotAUrl
               : "the scheme must be mysql, mariadb, postgresql, postgres or mssql, with or without +driver");

  py::object username = parts.attr("username"), password = parts.attr("password"), host = parts.attr("hostname");
  std::string path = py::str(parts.attr("path")).cast<std::string>();
  if (username.is_none() || host.is_none() || path.size() < 2 || path[0] != '/' ||
      path.find('/', 1) != std::string::npos || !py::str(parts.attr("fragment")).cast<std::string>().empty())
    refuse(kNotAUrl);

  py::list parameters = parse.attr("parse_qsl")(parts.attr("query"), py::arg("keep_blank_values") = true);
  for (py::handle pair : parameters) {
    std::string name = py::str(pair[py::int_(0)]).cast<std::string>();
    bool ignored = false;
    for (const char* known : kIgnoredParameters) ignored = ignored || name == known;
    if (!ignored) refuse("the URL's query parameter '" + name + "' is not supported");
  }

  py::object unquote = parse.attr("unquote");
  py::object engine = py::str(found->engine);
  py::object name = unquote(py::str(path.substr(1)));
  py::object user = unquote(username);
  py::object secret = password.is_none() ? py::object(py::str("")) : unquote(password);
  if (port.is_none()) port = py::int_(found->port);
  return py::reinterpret_borrow<py::object>(cls)(engine, name, user, secret, host, port, call[2]);
}

const frame::FunctionDef kFromUrl{
    "from_url", "Database.from_url",
    "The Database of a connection URL as SQLAlchemy writes them\n"
    "(``postgresql://user:password@host:5432/name``, ``mysql+pymysql://...``,\n"
    "``mssql+pyodbc://...``): user and password percent-decoded, the port by default the\n"
    "engine's usual one. ValueError, naming no part of the URL, when it cannot be read.\n"
    "``schemas`` as in the constructor.",
    {"cls", "url", "schemas"}, 2, nullptr, from_url_body};

}  // namespace

py::object database_from_url(frame::Module& m) {
  return frame::check(PyClassMethod_New(m.function(kFromUrl, py::make_tuple(py::none())).ptr()));
}

}  // namespace querydesk
