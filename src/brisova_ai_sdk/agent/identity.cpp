// identity.cpp - the end user's identity of ask(..., identity=...): checked at the call, kept in
// the run for querydesk to set in each session (querydesk/identity.cpp).
#include "embedding.h"

#include <string>

namespace agent {
namespace {

[[noreturn]] void bad(PyObject* type, const std::string& why) { frame::raise(type, ("ask: identity: " + why).c_str()); }

std::string utf8(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw frame::error{};
  return std::string(data, static_cast<size_t>(size));
}

bool word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool word_char(char c) { return word_start(c) || (c >= '0' && c <= '9'); }

// A custom setting's name: two or more words of letters, digits and '_' joined by '.', as
// "app.tenant" (the server's own settings have no '.', so none of them can be named).
bool custom_name(const std::string& name) {
  bool start = true, dotted = false;
  for (char c : name) {
    if (c == '.') {
      if (start) return false;
      start = dotted = true;
    } else if (start ? word_start(c) : word_char(c)) {
      start = false;
    } else {
      return false;
    }
  }
  return dotted && !start;
}

py::object checked_role(py::handle role) {
  if (role.is_none()) return py::none();
  if (!PyUnicode_Check(role.ptr())) bad(PyExc_TypeError, "\"role\" must be a text");
  std::string name = utf8(role);
  // The server cuts longer names to 63 bytes (another role may have the cut name); "none" is
  // read as no role at all.
  if (name.empty() || name.size() > 63 || name.find('\0') != std::string::npos)
    bad(PyExc_ValueError, "\"role\" must be a role name of 1 to 63 bytes");
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "none") bad(PyExc_ValueError, "\"role\" cannot be none");
  return py::reinterpret_borrow<py::object>(role);
}

py::tuple checked_settings(py::handle settings) {
  py::list pairs;
  if (settings.is_none()) return py::tuple(pairs);
  py::object mapping = frame::check(PyImport_ImportModule("collections.abc")).attr("Mapping");
  if (frame::check(PyObject_IsInstance(settings.ptr(), mapping.ptr())) != 1)
    bad(PyExc_TypeError, "\"settings\" must be a mapping of setting names to texts");
  for (py::handle item : settings.attr("items")()) {
    py::object name = item[py::int_(0)], value = item[py::int_(1)];
    if (!PyUnicode_Check(name.ptr()) || !custom_name(utf8(name)))
      bad(PyExc_ValueError, "a setting name must be a custom one, words joined by '.' such as \"app.tenant\" (got " +
                                frame::text(py::repr(name)).cast<std::string>() + ")");
    if (!PyUnicode_Check(value.ptr())) bad(PyExc_TypeError, "the value of " + utf8(name) + " must be a text");
    if (utf8(value).find('\0') != std::string::npos) bad(PyExc_ValueError, "the value of " + utf8(name) + " holds a NUL");
    pairs.append(py::make_tuple(name, value));
  }
  return py::tuple(pairs);
}

}  // namespace

py::object embedding::checked_identity(py::handle identity) {
  if (identity.is_none()) return py::none();
  py::object mapping = frame::check(PyImport_ImportModule("collections.abc")).attr("Mapping");
  if (frame::check(PyObject_IsInstance(identity.ptr(), mapping.ptr())) != 1)
    bad(PyExc_TypeError, "must be None or a mapping with \"role\" and/or \"settings\"");
  for (py::handle key : identity)
    if (!frame::equals(key, py::str("role")) && !frame::equals(key, py::str("settings")))
      bad(PyExc_ValueError, "unknown key " + frame::text(py::repr(key)).cast<std::string>() +
                                " (only \"role\" and \"settings\")");
  py::object role = checked_role(identity.attr("get")("role"));
  py::tuple settings = checked_settings(identity.attr("get")("settings"));
  if (role.is_none() && settings.empty()) bad(PyExc_ValueError, "it names neither a role nor settings");
  if (!frame::sdk_setting_on("read_only"))
    bad(PyExc_ValueError, "it needs settings.read_only on: only a read-only session keeps the model from changing it");
  return py::make_tuple(role, settings);
}

}  // namespace agent
