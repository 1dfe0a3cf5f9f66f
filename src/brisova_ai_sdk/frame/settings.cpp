// settings.cpp - reading the SDK's opt-in settings, which every module reads at call time. The
// number settings are checked here, where they are read, so that every module agrees on them.
#include "frame.h"

#include <cmath>
#include <string>

namespace frame {

py::object sdk_settings() { return check(PyImport_ImportModule("brisova_ai_sdk.settings")); }

py::object sdk_setting(const char* name) { return sdk_settings().attr(name); }

bool sdk_setting_on(const char* name) { return check(PyObject_IsTrue(sdk_setting(name).ptr())) == 1; }

namespace {

// repr(value), or its type's name where even that fails (an integer too long to show).
py::str shown(py::handle value) {
  PyObject* text = PyObject_Repr(value.ptr());
  if (text) return py::reinterpret_steal<py::str>(text);
  PyErr_Clear();
  return py::str(std::string("an object of type ") + Py_TYPE(value.ptr())->tp_name);
}

[[noreturn]] void refuse(PyObject* type, const char* name, const std::string& wanted, py::handle value) {
  py::str message = concat({py::str(std::string("settings.") + name + " must be None or " + wanted + ", not "),
                            shown(value)});
  PyErr_SetObject(type, message.ptr());
  throw error{};
}

// An integer of the host (or a value that stands for one, such as a NumPy integer); a bool is
// a yes or no, not a number.
bool integer(py::handle value) { return !PyBool_Check(value.ptr()) && PyIndex_Check(value.ptr()); }

// `index` (an exact int) as a double; an integer too large for one is infinity.
double as_double(py::handle index) {
  double result = PyLong_AsDouble(index.ptr());
  if (result == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw error{};
    PyErr_Clear();
    py::int_ zero(0);
    return check(PyObject_RichCompareBool(index.ptr(), zero.ptr(), Py_LT)) ? -HUGE_VAL : HUGE_VAL;
  }
  return result;
}

}  // namespace

py::object sdk_seconds(const char* name, double most) {
  py::object value = sdk_setting(name);
  if (value.is_none()) return value;
  std::string wanted = "a number of seconds from 0 to " + std::to_string(static_cast<long long>(most));
  if (!integer(value) && !PyFloat_Check(value.ptr())) refuse(PyExc_TypeError, name, wanted, value);
  // The value is read once (an object's __index__ may answer differently each time), and the
  // drivers get the host's own int or float of the value checked, not a subclass that could
  // show them another text.
  py::object own = PyFloat_Check(value.ptr()) ? check(PyFloat_FromDouble(PyFloat_AS_DOUBLE(value.ptr())))
                                              : check(PyNumber_Index(value.ptr()));
  double seconds = PyFloat_Check(own.ptr()) ? PyFloat_AS_DOUBLE(own.ptr()) : as_double(own);
  if (!(seconds >= 0 && seconds <= most)) refuse(PyExc_ValueError, name, wanted, value);
  return own;
}

Py_ssize_t sdk_count(const char* name) {
  py::object value = sdk_setting(name);
  if (value.is_none()) return -1;
  const std::string wanted = "a whole number from 0 to " + std::to_string(PY_SSIZE_T_MAX);
  if (!integer(value)) refuse(PyExc_TypeError, name, wanted, value);
  py::object index = check(PyNumber_Index(value.ptr()));
  Py_ssize_t count = PyLong_AsSsize_t(index.ptr());
  if (count == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw error{};
    PyErr_Clear();
    refuse(PyExc_ValueError, name, wanted, value);
  }
  if (count < 0) refuse(PyExc_ValueError, name, wanted, value);
  return count;
}

}  // namespace frame
