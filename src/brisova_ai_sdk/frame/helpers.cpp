// helpers.cpp - small pieces that module bodies are written with.
#include "function.h"
#include "module_state.h"
#include "tool_scope.h"

#include <new>
#include <stdexcept>
#include <string>

namespace frame {

py::object check(PyObject* result) {
  if (!result) throw error{};
  return py::reinterpret_steal<py::object>(result);
}

int check(int status) {
  if (status == -1) throw error{};
  return status;
}

PyObject* Name::intern() const {
  object_ = PyUnicode_InternFromString(text_);
  if (!object_) throw error{};
  return object_;
}

void raise(py::handle type, const char* message) {
  py::object value = check(PyObject_CallFunction(type.ptr(), "s", message));
  PyErr_SetObject(type.ptr(), value.ptr());
  throw error{};
}

py::str text(py::handle value) { return py::reinterpret_steal<py::str>(check(PyObject_Str(value.ptr())).release()); }

py::str format(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::reinterpret_steal<py::str>(check(PyObject_Format(value.ptr(), nullptr)).release());
}

py::str concat(std::initializer_list<py::handle> parts) {
  py::list pieces;
  for (py::handle part : parts) pieces.append(part);
  return py::reinterpret_steal<py::str>(check(PyUnicode_Join(py::str("").ptr(), pieces.ptr())).release());
}

namespace {

// The passwords in use: querydesk's configured one (when the module is loaded) and that of the
// database the running tool call is bound to.
py::list passwords(Py_ssize_t shortest) {
  py::list found;
  auto add = [&](py::handle value) {
    if (value && PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) >= shortest &&
        (shortest <= 1 || !py::reinterpret_borrow<py::str>(value).attr("isspace")().cast<bool>()))
      found.append(value);
  };
  PyObject* querydesk = PyImport_GetModule(py::str("brisova_ai_sdk.querydesk").ptr());  // new or null
  if (querydesk) {
    py::object module = py::reinterpret_steal<py::object>(querydesk);
    add(py::getattr(module, "db_password", py::none()));
  } else if (PyErr_Occurred()) {
    throw error{};
  }
  py::object database = scope::get("database");
  if (database && !database.is_none()) add(py::getattr(database, "password", py::none()));
  return found;
}

}  // namespace

py::str without_texts(py::handle text, const py::list& secrets) {
  py::str result = frame::text(text);
  if (secrets.size() == 0) return result;
  // Each as written and URL-encoded, the longest first, so that no part of one is left over.
  py::object parse = check(PyImport_ImportModule("urllib.parse"));
  py::object re = check(PyImport_ImportModule("re"));
  py::list forms;
  for (py::handle secret : secrets) {
    if (py::len(secret) == 0) continue;  // an empty alternative would match everywhere
    for (py::object form : {py::reinterpret_borrow<py::object>(secret), parse.attr("quote")(secret, py::arg("safe") = ""),
                            parse.attr("quote_plus")(secret, py::arg("safe") = "")})
      forms.append(form);
  }
  if (forms.size() == 0) return result;
  forms.attr("sort")(py::arg("key") = py::module_::import("builtins").attr("len"), py::arg("reverse") = true);
  py::list patterns;
  for (py::handle form : forms) patterns.append(re.attr("escape")(form));
  return re.attr("sub")(py::str("|").attr("join")(patterns), "***", result, py::arg("flags") = re.attr("IGNORECASE"));
}

py::str masked(py::handle text, const py::list& secrets) {
  py::str result = without_texts(text, secrets);
  return check(PyImport_ImportModule("brisova_ai_sdk.api")).attr("_mask")(result, py::none());
}

py::str without_passwords(py::handle text, Py_ssize_t shortest) { return without_texts(text, passwords(shortest)); }

void print(const Call& call, std::initializer_list<py::handle> values) {
  // Inside the embedding API (a question of agent.ask, a bound tool, create_agent_for) nothing
  // is printed: the line goes to the package's logger at DEBUG; what matters is in the record.
  if (scope::current()) {
    py::list texts;
    for (py::handle v : values) texts.append(text(v));
    py::object logger = check(PyImport_ImportModule("logging")).attr("getLogger")("brisova_ai_sdk");
    logger.attr("debug")("%s", without_passwords(py::str(" ").attr("join")(texts), kShortestPrinted));
    return;
  }
  constexpr size_t kMax = 8;
  py::object masked[kMax];
  PyObject* args[kMax];  // borrowed from `masked`
  if (values.size() > kMax) throw std::logic_error("print: too many arguments");
  size_t n = 0;
  for (py::handle v : values) {
    masked[n] = PyUnicode_Check(v.ptr()) ? py::object(without_passwords(v, kShortestPrinted))
                                         : py::reinterpret_borrow<py::object>(v);
    args[n] = masked[n].ptr();
    ++n;
  }
  check(PyObject_Vectorcall(call.builtin("print").ptr(), args, n, nullptr));
}

namespace {

// Kinds of the host's exact built-in values whose equality runs no code of anyone else's.
enum class Kind { other, none, text, number };

Kind kind_of(PyObject* value) {
  if (value == Py_None) return Kind::none;
  if (PyUnicode_CheckExact(value)) return Kind::text;
  if (PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyBool_Check(value)) return Kind::number;
  return Kind::other;
}

bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_IS_READY(a) && PyUnicode_IS_READY(b))  // the length of a legacy text is not known yet
#endif
    if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b)) return false;
  py::object result = check(PyUnicode_RichCompare(a, b, Py_EQ));
  return result.ptr() == Py_True;
}

}  // namespace

bool equals_in_general(py::handle left, py::handle right) {
  PyObject *a = left.ptr(), *b = right.ptr();
  Kind ka = kind_of(a), kb = kind_of(b);
  // Values of two different kinds among these are never equal (their comparisons return
  // NotImplemented both ways and fall back to identity); None equals only itself.
  if (ka != Kind::other && kb != Kind::other && ka != kb) return false;
  if (ka == Kind::none && kb == Kind::none) return true;
  if (ka == Kind::text && kb == Kind::text) return same_text(a, b);
  py::object result = check(PyObject_RichCompare(a, b, Py_EQ));
  return check(PyObject_IsTrue(result.ptr())) == 1;
}

namespace {

// The host type named in pybind11's text for a failed conversion ("Unable to cast Python
// instance of type <class 'mod.Name'> to C++ type ..."), by its plain name as the host's own
// texts give it; empty when the text names none.
std::string cast_source_type(const char* what) {
  static const char kOpen[] = "<class '";
  std::string text(what);
  size_t begin = text.find(kOpen);
  if (begin == std::string::npos) return std::string();
  begin += sizeof kOpen - 1;
  size_t end = text.find("'>", begin);
  if (end == std::string::npos) return std::string();
  std::string name = text.substr(begin, end - begin);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

void set_pending_from_current_exception() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (error&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (py::cast_error& e) {
    std::string type = cast_source_type(e.what());
    if (type.empty())
      PyErr_SetString(PyExc_TypeError, "a value of an unexpected type");
    else
      PyErr_Format(PyExc_TypeError, "unexpected '%s' object", type.c_str());
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

py::object fetch_pending() {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace && value) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return py::reinterpret_steal<py::object>(value);
}

void restore(py::handle exception) {
  PyObject* value = exception.ptr();
  Py_INCREF(value);
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

namespace detail {

py::object catch_matching(py::handle type) {
  if (!PyErr_ExceptionMatches(type.ptr())) return py::object();
  return fetch_pending();
}

namespace {

// A special method looked up on the type and bound to `object`, as the host looks up `__enter__`
// and `__exit__`: null (no exception) when the type has none.
py::object special_method(py::handle object, const char* name) {
  PyObject* found = _PyType_Lookup(Py_TYPE(object.ptr()), py::str(name).ptr());  // borrowed
  if (!found) return py::object();
  descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
  if (!bind) return py::reinterpret_borrow<py::object>(found);
  return check(bind(found, object.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(object.ptr()))));
}

}  // namespace

py::object enter(py::handle manager, py::object& exit) {
  py::object enter_method = special_method(manager, "__enter__");
  if (enter_method) exit = special_method(manager, "__exit__");
  if (!enter_method || !exit) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                 Py_TYPE(manager.ptr())->tp_name);
    throw error{};
  }
  return check(PyObject_CallNoArgs(enter_method.ptr()));
}

bool exit_with_pending(py::handle exit) {
  py::object exception = fetch_pending();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()));
  PyObject* trace = PyException_GetTraceback(exception.ptr());
  PyObject* result = PyObject_CallFunctionObjArgs(exit.ptr(), type, exception.ptr(), trace ? trace : Py_None, nullptr);
  Py_XDECREF(trace);
  if (!result) throw error{};  // the exit's own exception replaces the body's
  int suppress = PyObject_IsTrue(result);
  Py_DECREF(result);
  if (suppress < 0) throw error{};
  if (!suppress) restore(exception);
  return suppress != 0;
}

void exit_clean(py::handle exit) {
  check(PyObject_CallFunctionObjArgs(exit.ptr(), Py_None, Py_None, Py_None, nullptr));
}

}  // namespace detail
}  // namespace frame
