// function.h - our function object: the C layout shared by the frame's own files.
#pragma once

#include "frame.h"

namespace frame {

struct ModuleState;

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionDef* def;
  ModuleState* state;
  PyObject* name;          // __name__
  PyObject* qualname;      // __qualname__
  PyObject* module;        // __module__
  PyObject* doc;           // __doc__
  PyObject* globals;       // __globals__: the module namespace
  PyObject* defaults;      // __defaults__: tuple or None
  PyObject* annotations;   // __annotations__: an empty dict
  PyObject* dict;          // __dict__
  PyObject* signature;     // inspect.Signature, made on first request
  PyObject* entry;         // frame object of its traceback entries, made on first error
  PyObject* closure;       // tuple of values a nested function closes over
  PyObject* weakrefs;      // list of weak references to this function
  std::vector<PyObject*> param_names;  // interned parameter names (owned)
};

/// Makes a function object for `def` in the module of `state` (namespace `globals`).
py::object make_function(const FunctionDef& def, ModuleState& state, py::handle globals,
                         py::handle module_name, py::tuple defaults, py::tuple closure = py::tuple());
/// True when `object` is one of this library's function objects.
bool is_function(py::handle object);

/// Binds arguments to the parameters of `function`, raising the host's TypeError texts.
/// On success `bound` holds one borrowed value per parameter and `kwargs` the collected
/// extra keywords (or null when the function has no collector).
bool bind_arguments(Function& function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* const* kwnames, PyObject* const* kwvalues, Py_ssize_t nkw,
                    PyObject** bound, py::object& kwargs);

/// True when the calling thread's stack is so nearly used up that no further call may enter.
bool stack_nearly_exhausted();

/// One call of a module function counts towards the host's recursion limit while the guard
/// lives, as a call of a host function does; `entered()` is false (RecursionError pending) when
/// the limit was reached or the thread's stack is nearly used up, whatever the limit.
class RecursionGuard {
 public:
  RecursionGuard() : entered_(enter()) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  static bool enter() {
    if (stack_nearly_exhausted()) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
      return false;
    }
    return Py_EnterRecursiveCall(" while calling a Python object") == 0;
  }
  bool entered_;
};

/// A frame object that names traceback entries `name` (module globals `globals`), or null when
/// none can be made; a pending exception is kept as it is. One serves every entry of that name.
PyObject* make_entry_frame(const char* name, PyObject* globals);
/// Adds an entry of `entry_frame` (when not null) to the pending exception.
void add_entry(PyObject* entry_frame);
/// Adds a traceback entry named `name` (module globals `globals`) to the pending exception.
void add_traceback(const char* name, PyObject* globals);

}  // namespace frame
