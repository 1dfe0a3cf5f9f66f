// frame.h - what the four extension modules may call: module definition and load, our own
// function objects with their argument binding, and small helpers for statements of a body.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace py = pybind11;

namespace frame {

/// Thrown when a Python exception is pending in the thread state (a C-API call failed).
struct error {};

/// Throws `error` when `result` is null; otherwise returns it as an owned object (steals).
py::object check(PyObject* result);
/// Throws `error` for a failed C-API status (-1).
int check(int status);

/// An identifier, or a constant text, interned once on first use and kept for the life of the
/// process (so hot paths neither decode nor allocate it again).
class Name {
 public:
  constexpr explicit Name(const char* text) : text_(text) {}
  PyObject* get() const { return object_ ? object_ : intern(); }  // borrowed
  const char* text() const { return text_; }

 private:
  PyObject* intern() const;
  const char* text_;
  mutable PyObject* object_ = nullptr;
};

struct ModuleState;
class Call;

/// The body of a module function: reads its bound arguments from `call`, returns its result.
using Body = py::object (*)(Call& call);

/// A `def` of a module body or a class body.
struct FunctionDef {
  const char* name;
  const char* qualname;  // null: the plain name
  const char* doc;       // null: None
  std::vector<const char*> params;  // positional-or-keyword parameters, in order
  std::size_t required;             // how many of them are required (the first ones)
  const char* varkw;                // collector of extra keywords, or null
  Body body;
};

/// The arguments of one call, bound to the parameters of its FunctionDef.
class Call {
 public:
  Call(const struct Function& function, PyObject* const* values, PyObject* kwargs)
      : function_(function), values_(values), kwargs_(kwargs) {}

  /// The value bound to parameter `index` (borrowed; valid for the call).
  py::handle operator[](std::size_t index) const { return values_[index]; }
  /// The dict collected by the extra-keyword parameter.
  py::handle kwargs() const { return kwargs_; }

  /// A module-level name read now: the module namespace, then the builtins, else NameError.
  py::object global(const Name& name) const;
  /// Assigns a module variable.
  void set_global(const Name& name, py::handle value) const;
  /// A builtin resolved once when the module loaded.
  py::handle builtin(const char* name) const;
  /// The module namespace (the function's `__globals__`).
  py::dict globals() const;
  /// Item `index` of the values this function closes over (see `function`).
  py::handle closure(std::size_t index) const;
  /// A function made inside this one (same module), closing over the tuple `closure`.
  py::object function(const FunctionDef& def, py::tuple defaults = py::tuple(),
                      py::tuple closure = py::tuple()) const;

 private:
  const struct Function& function_;
  PyObject* const* values_;
  PyObject* kwargs_;
};

/// Namespace of a module while its body runs, with the statements a body is made of.
class Module {
 public:
  Module(ModuleState& state, py::handle module);

  /// `import a.b.c`: binds the top-level package `a`.
  void import(const char* dotted);
  /// `from package import name [, ...]`.
  void from_import(const char* package, std::initializer_list<const char*> names);
  /// `from package import *`.
  void import_star(const char* package);
  /// `name = value`.
  void set(const char* name, py::handle value);
  py::object get(const char* name) const;
  /// `def ...`: a module function stored under its name; defaults for the optional parameters.
  void def(const FunctionDef& def, py::tuple defaults = py::tuple());
  /// A function object for a class body (not stored in the namespace).
  py::object function(const FunctionDef& def, py::tuple defaults = py::tuple()) const;
  /// `class name(bases): ...` whose body holds `attributes`; stored under its name.
  void define_class(const char* name, py::tuple bases, py::dict attributes);

  py::dict ns() const { return ns_; }
  const char* full_name() const;

 private:
  ModuleState& state_;
  py::dict ns_;
};

/// `class ...:` made by the bases' metaclass; `qualname` names it ("create_agent.<locals>.X").
/// Our functions among `attributes` become its methods.
py::object make_class(const char* qualname, py::tuple bases, py::dict attributes, py::handle module_name);

/// What a module declares about itself.
struct ModuleSpec {
  const char* short_name;                 // "querydesk"
  std::initializer_list<const char*> builtins;  // builtins its code uses, resolved once
  void (*body)(Module& module);           // the top-level statements, in order
};

/// The init entry point's work: the module definition prepared for multi-phase init.
PyObject* init_module(const ModuleSpec& spec);

// --- helpers for statements -------------------------------------------------------------

/// Raises `type(message)` as a pending exception and throws `error`.
[[noreturn]] void raise(py::handle type, const char* message);

/// `str(value)`.
py::str text(py::handle value);
/// `format(value, "")`: the text itself for texts, `str()` for ordinary values.
py::str format(py::handle value);
/// The texts `parts` joined by plain concatenation.
py::str concat(std::initializer_list<py::handle> parts);
/// The SDK's opt-in settings module (brisova_ai_sdk.settings).
py::object sdk_settings();
/// A setting of brisova_ai_sdk.settings, read now.
py::object sdk_setting(const char* name);
/// True when that setting is on (neither None nor false).
bool sdk_setting_on(const char* name);
/// A setting of seconds, read now: None, or a number (not a bool) from 0 to `most`, returned as
/// the host's exact int or float; anything else raises TypeError or ValueError naming the setting.
py::object sdk_seconds(const char* name, double most);
/// A count setting, read now: -1 for None, else a whole number from 0 to PY_SSIZE_T_MAX;
/// anything else raises TypeError or ValueError naming the setting.
Py_ssize_t sdk_count(const char* name);
/// `text` with the passwords in use (querydesk's configured one, and that of the database the
/// running tool call is bound to) replaced by "***": as written, URL-encoded, in any case.
/// Passwords shorter than `shortest` characters (and, with a `shortest` above 1, those of blanks
/// only) are left alone.
py::str without_passwords(py::handle text, Py_ssize_t shortest = 1);
/// `text` with each of `secrets` replaced by "***": as written, URL-encoded (with %20 or +),
/// in any mix of upper and lower case. Empty texts among them are no secret and are left out.
py::str without_texts(py::handle text, const py::list& secrets);
/// without_texts(text, secrets), and whatever has the form of an OpenAI or vendor key, or follows
/// "Bearer", masked as the vendor client masks the service's texts.
py::str masked(py::handle text, const py::list& secrets);
/// Printed lines and log lines mask passwords of at least this many characters: a shorter one
/// guards nothing, and masking it would garble the fixed texts around it.
constexpr Py_ssize_t kShortestPrinted = 4;
/// Calls the builtin `print` resolved by the module with positional arguments; the passwords in
/// use are masked in the texts among them.
void print(const Call& call, std::initializer_list<py::handle> values);
/// `target.name(args...)`: a method call by interned name, looked up as the host looks up a
/// method call, without making a bound method or an argument tuple.
template <class... Args>
py::object call_method(py::handle target, const Name& name, Args&&... args) {
  PyObject* stack[] = {target.ptr(), py::handle(args).ptr()...};  // borrowed
  return check(PyObject_VectorcallMethod(name.get(), stack, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}
/// `left == right` taken as a truth value: the host's equality with `left` as the left operand.
/// Texts, numbers and None of the host's own exact types are compared without a call.
bool equals_in_general(py::handle left, py::handle right);
inline bool equals(py::handle left, py::handle right) {
  PyObject *a = left.ptr(), *b = right.ptr();
  // Two texts of different lengths, the most common comparison of all, are settled here.
  if (a != b && a != Py_None && b != Py_None && PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)
#if PY_VERSION_HEX < 0x030C0000
      && PyUnicode_IS_READY(a) && PyUnicode_IS_READY(b)
#endif
      && PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b))
    return false;
  return equals_in_general(left, right);
}

/// `try: body() except <type> as e: handler(e)`. Exceptions not derived from `type`
/// (for example KeyboardInterrupt when `type` is Exception) pass through unchanged.
template <class Body, class Handler>
void try_except(py::handle type, Body&& body, Handler&& handler);

/// `with manager as value: body(value)`. Returns false when the manager's exit dropped an
/// exception raised by the body, true when the body completed.
template <class Body>
bool with(py::handle manager, Body&& body);

/// `try: body() finally: cleanup()`: the cleanup runs on every way out; an exception it raises
/// replaces the pending one.
template <class Body, class Cleanup>
void try_finally(Body&& body, Cleanup&& cleanup);

/// The host's `Exception` class.
inline py::handle Exception() { return PyExc_Exception; }

/// Inside a `catch (...)`: makes the exception being handled a pending host exception. A pybind11
/// error is restored; `error` keeps the pending one (SystemError if there is none); a failed
/// conversion of a value to a C++ type becomes TypeError; any other C++ exception RuntimeError.
void set_pending_from_current_exception();

/// The pending exception (after `error`, or inside a pybind11 error) as an owned value.
py::object fetch_pending();
/// Makes `exception` pending again.
void restore(py::handle exception);

namespace detail {
py::object catch_matching(py::handle type);  // null object when the pending one does not match
py::object enter(py::handle manager, py::object& exit);
bool exit_with_pending(py::handle exit);     // true: the manager dropped the exception
void exit_clean(py::handle exit);
}  // namespace detail

template <class Body, class Handler>
void try_except(py::handle type, Body&& body, Handler&& handler) {
  try {
    body();
    return;
  } catch (...) {
    set_pending_from_current_exception();
  }
  py::object caught = detail::catch_matching(type);
  if (!caught) throw error{};
  handler(caught);
}

template <class Body>
bool with(py::handle manager, Body&& body) {
  py::object exit;
  py::object value = detail::enter(manager, exit);
  try {
    body(py::handle(value));
  } catch (...) {
    set_pending_from_current_exception();
    if (detail::exit_with_pending(exit)) return false;
    throw error{};
  }
  detail::exit_clean(exit);
  return true;
}

template <class Body, class Cleanup>
void try_finally(Body&& body, Cleanup&& cleanup) {
  py::object pending;
  try {
    body();
  } catch (...) {
    set_pending_from_current_exception();
    pending = fetch_pending();
  }
  cleanup();
  if (pending) {
    restore(pending);
    throw error{};
  }
}

}  // namespace frame
