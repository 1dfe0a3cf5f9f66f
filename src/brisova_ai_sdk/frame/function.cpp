// function.cpp - the function object type: attributes, calls, method binding, introspection.
#include "function.h"

#include "module_state.h"

#include <structmember.h>

#include <string>

namespace frame {
namespace {

constexpr Py_ssize_t kStackParams = 8;

PyTypeObject* function_type = nullptr;

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

// Adds the function's traceback entry to the pending exception; its frame is made on the first
// error and serves all later ones.
void add_function_entry(Function& f) {
  if (!f.entry) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    const char* qualname = PyUnicode_AsUTF8(f.qualname);
    if (!qualname) PyErr_Clear();
    std::string name = f.state->full_name + "." + (qualname ? qualname : "?");
    PyErr_Restore(type, value, trace);
    f.entry = make_entry_frame(name.c_str(), f.globals);
  }
  add_entry(f.entry);
}

// Runs the body on bound values; an exception leaving it gets the function's traceback entry.
PyObject* call_body(Function& f, PyObject* const* bound, PyObject* kwargs) {
  {
    RecursionGuard guard;
    if (guard.entered()) {
      try {
        Call call(f, bound, kwargs);
        return f.def->body(call).release().ptr();
      } catch (...) {
        set_pending_from_current_exception();
      }
    }
  }
  add_function_entry(f);
  return nullptr;
}

// The common call, every parameter by position: the arguments are the bound values as they are.
bool all_by_position(const Function& f, Py_ssize_t nargs, Py_ssize_t nkw) {
  return nkw == 0 && !f.def->varkw && static_cast<size_t>(nargs) == f.def->params.size();
}

// Any other call: bind by the rules, then run.
__attribute__((noinline)) PyObject* bind_and_run(Function& f, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* const* kwnames, PyObject* const* kwvalues,
                                                 Py_ssize_t nkw) {
  const FunctionDef& def = *f.def;
  PyObject* stack[kStackParams];
  std::vector<PyObject*> heap;
  PyObject** bound = stack;
  if (def.params.size() > static_cast<size_t>(kStackParams)) {
    heap.resize(def.params.size());
    bound = heap.data();
  }
  py::object kwargs;
  if (!bind_arguments(f, args, nargs, kwnames, kwvalues, nkw, bound, kwargs)) {
    // A binding error is raised by the function, so it carries the function's entry as well.
    add_function_entry(f);
    return nullptr;
  }
  return call_body(f, bound, kwargs.ptr());
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  PyObject* const* names = kwnames ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
  Function& f = *as_function(self);
  if (all_by_position(f, nargs, nkw)) return call_body(f, args, nullptr);
  return bind_and_run(f, args, nargs, names, args + nargs, nkw);
}

// Calls with a keyword dict keep its keys as they are, so a key that is not a text reaches
// the binding rules (which report it with the function's name).
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  PyObject* const* positional = nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr;
  if (!kwargs || PyDict_GET_SIZE(kwargs) == 0) {
    Function& f = *as_function(self);
    if (all_by_position(f, nargs, 0)) return call_body(f, positional, nullptr);
    return bind_and_run(f, positional, nargs, nullptr, nullptr, 0);
  }
  std::vector<PyObject*> names, values;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    names.push_back(key);
    values.push_back(value);
  }
  return bind_and_run(*as_function(self), positional, nargs, names.data(), values.data(),
                      static_cast<Py_ssize_t>(names.size()));
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Function* f = as_function(self);
  Py_VISIT(f->globals);
  Py_VISIT(f->defaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->dict);
  Py_VISIT(f->signature);
  Py_VISIT(f->doc);
  Py_VISIT(f->module);
  Py_VISIT(f->closure);
  Py_VISIT(f->entry);
  return 0;
}

int function_clear(PyObject* self) {
  Function* f = as_function(self);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->module);
  Py_CLEAR(f->closure);
  Py_CLEAR(f->entry);
  return 0;
}

void function_dealloc(PyObject* self) {
  Function* f = as_function(self);
  PyObject_GC_UnTrack(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  for (PyObject* n : f->param_names) Py_DECREF(n);
  f->param_names.~vector();
  Py_TYPE(self)->tp_free(self);
}

// inspect.Signature of the parameters, so frameworks that introspect callables see them.
PyObject* get_signature(PyObject* self, void*) {
  Function* f = as_function(self);
  if (f->signature) return Py_NewRef(f->signature);
  try {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list params;
    const FunctionDef& def = *f->def;
    for (size_t i = 0; i < def.params.size(); ++i) {
      py::dict kw;
      kw["name"] = py::reinterpret_borrow<py::object>(f->param_names[i]);
      kw["kind"] = kind;
      if (i >= def.required) kw["default"] = py::reinterpret_borrow<py::tuple>(f->defaults)[i - def.required];
      params.append(parameter(**kw));
    }
    if (def.varkw) params.append(parameter(def.varkw, parameter.attr("VAR_KEYWORD")));
    f->signature = inspect.attr("Signature")(params).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
  return Py_NewRef(f->signature);
}

PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// `__module__` and `__doc__` may be replaced by any value; deleting one leaves None, as for the
// host's functions, so that the slot is never empty.
int set_or_none(PyObject*& slot, PyObject* value) {
  Py_XSETREF(slot, Py_NewRef(value ? value : Py_None));
  return 0;
}

PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_function(self)->module); }
int set_module(PyObject* self, PyObject* value, void*) { return set_or_none(as_function(self)->module, value); }
PyObject* get_doc(PyObject* self, void*) { return Py_NewRef(as_function(self)->doc); }
int set_doc(PyObject* self, PyObject* value, void*) { return set_or_none(as_function(self)->doc, value); }

// Copies and pickles refer to the function by its qualified name in its module, as for the host's
// functions: `copy` gives back the function itself, `pickle` stores a global reference (and refuses
// a function made inside another one, whose name cannot be looked up).
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(Function, defaults), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(Function, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef function_getset[] = {
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// One type for the functions of all four modules. It is a static type, as the host's function
// type is: it has no constructor (so it cannot be instantiated from Python, only made by
// `make_function`) and its `__module__` is the text before the last dot of its name. The module
// that loads first readies it and publishes it in the interpreter's dict; the others use that one.
// The key names the layout, so modules of another build never share a type they cannot read.
PyTypeObject function_type_object{};

constexpr const char* kSharedTypeKey = "brisova_ai_sdk.function.v1";

PyTypeObject* ready_own_type() {
  PyTypeObject& t = function_type_object;
  Py_SET_REFCNT(&t, 1);  // static: never freed
  t.tp_name = "brisova_ai_sdk.function";
  t.tp_basicsize = sizeof(Function);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_call = function_call;
  t.tp_descr_get = function_descr_get;
  t.tp_repr = function_repr;
  t.tp_traverse = function_traverse;
  t.tp_clear = function_clear;
  t.tp_dealloc = function_dealloc;
  t.tp_members = function_members;
  t.tp_getset = function_getset;
  t.tp_methods = function_methods;
  t.tp_dictoffset = offsetof(Function, dict);
  t.tp_weaklistoffset = offsetof(Function, weakrefs);
  t.tp_vectorcall_offset = offsetof(Function, vectorcall);
  check(PyType_Ready(&t));
  return &t;
}

PyTypeObject* the_type() {
  if (function_type) return function_type;
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  if (!shared) {
    PyErr_SetString(PyExc_RuntimeError, "the interpreter has no dict for extension modules");
    throw error{};
  }
  py::str key(kSharedTypeKey);
  PyObject* published = PyDict_GetItemWithError(shared, key.ptr());  // borrowed
  if (!published && PyErr_Occurred()) throw error{};
  // The entry holds the size of a function object next to the type, checked before use.
  if (published) {
    auto* type = static_cast<PyTypeObject*>(PyCapsule_GetPointer(published, kSharedTypeKey));
    if (!type) throw error{};
    if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(Function))) {
      PyErr_SetString(PyExc_ImportError, "brisova_ai_sdk modules of different builds cannot be loaded together");
      throw error{};
    }
    function_type = type;
    return function_type;
  }
  PyTypeObject* type = ready_own_type();
  py::object capsule = check(PyCapsule_New(type, kSharedTypeKey, nullptr));
  check(PyDict_SetItem(shared, key.ptr(), capsule.ptr()));
  function_type = type;
  return function_type;
}

}  // namespace

bool is_function(py::handle object) {
  return function_type && Py_TYPE(object.ptr()) == function_type;
}

py::object make_function(const FunctionDef& def, ModuleState& state, py::handle globals,
                         py::handle module_name, py::tuple defaults, py::tuple closure) {
  PyTypeObject* type = the_type();
  if (defaults.size() != def.params.size() - def.required)
    throw std::logic_error(std::string("defaults do not match the parameters of ") + def.name);
  auto* f = PyObject_GC_New(Function, type);
  if (!f) throw error{};
  f->vectorcall = function_vectorcall;
  f->def = &def;
  f->state = &state;
  f->name = f->qualname = f->module = f->doc = f->globals = f->defaults = nullptr;
  f->annotations = f->dict = f->signature = f->entry = f->closure = f->weakrefs = nullptr;
  new (&f->param_names) std::vector<PyObject*>();
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  f->name = check(PyUnicode_InternFromString(def.name)).release().ptr();
  f->qualname = check(PyUnicode_FromString(def.qualname ? def.qualname : def.name)).release().ptr();
  f->module = Py_NewRef(module_name.ptr());
  f->doc = def.doc ? check(PyUnicode_FromString(def.doc)).release().ptr() : Py_NewRef(Py_None);
  f->globals = Py_NewRef(globals.ptr());
  f->defaults = defaults.size() ? defaults.release().ptr() : Py_NewRef(Py_None);
  f->annotations = check(PyDict_New()).release().ptr();
  f->closure = closure.release().ptr();
  for (const char* param : def.params)
    f->param_names.push_back(check(PyUnicode_InternFromString(param)).release().ptr());
  PyObject_GC_Track(f);
  return result;
}

py::object Call::global(const Name& name) const {
  PyObject* value = PyDict_GetItemWithError(function_.globals, name.get());
  if (!value) {
    if (PyErr_Occurred()) throw error{};
    value = PyDict_GetItemWithError(function_.state->builtins_dict, name.get());
    if (!value) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
      throw error{};
    }
  }
  return py::reinterpret_borrow<py::object>(value);
}

void Call::set_global(const Name& name, py::handle value) const {
  check(PyDict_SetItem(function_.globals, name.get(), value.ptr()));
}

py::handle Call::builtin(const char* name) const { return function_.state->builtin(name); }

py::handle Call::closure(std::size_t index) const { return PyTuple_GET_ITEM(function_.closure, index); }

py::object Call::function(const FunctionDef& def, py::tuple defaults, py::tuple closure) const {
  // Named after the module, not after the maker's `__module__`, which the application may change.
  return make_function(def, *function_.state, function_.globals, py::str(function_.state->full_name),
                       std::move(defaults), std::move(closure));
}

py::dict Call::globals() const { return py::reinterpret_borrow<py::dict>(function_.globals); }

}  // namespace frame
