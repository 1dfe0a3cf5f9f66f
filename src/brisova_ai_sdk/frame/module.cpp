// module.cpp - module definition, the create and exec slots with their guards, and the
// statements a module body runs (imports, assignments, definitions).
#include "function.h"
#include "module_state.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace frame {
namespace {

// Builds importable modules by multi-phase initialisation. init_module makes one ModuleState per
// spec and returns its def; the host's import then calls create_slot and exec_slot, which find
// that state again by the def's address. exec_slot runs the spec's body with a Module, whose
// statements write into the module's own dict. Inside, `throw error{}` goes with a pending host
// exception, and the slots turn whatever is thrown into null or -1. States sit behind unique_ptr
// because the host keeps pointers to the def and slots inside them, which must not move when the
// vector grows.
std::vector<std::unique_ptr<ModuleState>>& all_states() {
  static std::vector<std::unique_ptr<ModuleState>> states;
  return states;
}

// Compares addresses: init_module hands out the def that lies inside the state, not a copy.
ModuleState* state_of_def(PyModuleDef* def) {
  for (auto& state : all_states())
    if (&state->def == def) return state.get();
  return nullptr;
}

// Copies one spec attribute into the module namespace; a missing attribute is skipped.
void copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none) {
  PyObject* value = PyObject_GetAttrString(spec, from);
  if (!value) {
    // Only AttributeError counts as missing; any other failure stays pending and stops the
    // creation.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error{};
    PyErr_Clear();
    return;
  }
  py::object owned = py::reinterpret_steal<py::object>(value);
  // A plain module's spec has None for its search locations. Setting `__path__` even to None would
  // make the module look like a package, so the attribute is left out.
  if (skip_none && value == Py_None) return;
  check(PyObject_SetAttrString(module, to, value));
}

// Returns a new reference for the caller, while the state keeps one of its own for later imports.
PyObject* create_slot(PyObject* spec, PyModuleDef* def) {
  ModuleState* state = state_of_def(def);
  PyInterpreterState* current = PyInterpreterState_Get();
  // pybind11 keeps its state for the main interpreter only, and making it from another one waits
  // for ever on the main interpreter's lock: so the main interpreter is the one, also when a
  // subinterpreter imports a module first. Checked before anything of pybind11 is touched.
  bool other = state->interpreter ? state->interpreter != current : current != PyInterpreterState_Main();
  if (other) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  // Stays set when creation or execution fails later, since forget() does not clear it.
  if (!state->interpreter) state->interpreter = current;
  // A repeated import, say after the entry was deleted from sys.modules, gets the same object;
  // exec_slot then sees it as executed and does not run the body again.
  if (state->module) return Py_NewRef(state->module);
  try {
    py::object name = check(PyObject_GetAttrString(spec, "name"));
    py::object module = check(PyModule_NewObject(name.ptr()));
    copy_spec_attribute(spec, module.ptr(), "loader", "__loader__", false);
    copy_spec_attribute(spec, module.ptr(), "origin", "__file__", false);
    copy_spec_attribute(spec, module.ptr(), "parent", "__package__", false);
    copy_spec_attribute(spec, module.ptr(), "submodule_search_locations", "__path__", true);
    // Stored only once all attributes are copied, so a failure above leaves `module` null and the
    // next import starts afresh. release() passes the owned reference to the state.
    state->module = module.release().ptr();
    return Py_NewRef(state->module);
  } catch (...) {
    set_pending_from_current_exception();
  }
  return nullptr;
}

// Leading major and minor numbers of the running host's version text.
void running_version(int& major, int& minor) {
  // Text such as "3.11.4" gives 3 and 11; unreadable text leaves zeros, which check_version
  // reports as a mismatch.
  major = minor = 0;
  std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor);
}

// Compares major and minor only, so a different micro release passes. A mismatch is just a
// warning, but a warnings filter that turns it into an error makes the import fail here. The name
// is cut at 100 characters to leave room in the buffer for the numbers.
void check_version(const ModuleState& state) {
  int major, minor;
  running_version(major, minor);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
  char message[300];
  std::snprintf(message, sizeof message, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, state.full_name.c_str(), "does not match", major, minor);
  check(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
}

// Files the module under its full name, whatever name the spec carried. An entry already there is
// left alone.
void register_in_sys_modules(const ModuleState& state, PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* present = PyDict_GetItemString(modules, state.full_name.c_str());  // borrowed
  if (!present) check(PyDict_SetItemString(modules, state.full_name.c_str(), module));
}

// Looks up the spec's builtins once at load, so a missing one fails the import instead of a later
// call. The name pointers are stored as they are, so the spec's strings must outlive the state.
void resolve_builtins(ModuleState& state) {
  for (const char* name : state.spec->builtins) {
    PyObject* value = PyDict_GetItemString(state.builtins_dict, name);  // borrowed
    if (!value) {
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", py::str(name).ptr());
      throw error{};
    }
    state.builtins.emplace_back(name, Py_NewRef(value));
  }
}

// Undoes a failed execution so that the module can be imported again. The builtins list must be
// emptied, or the next resolve_builtins would append every name a second time; `interpreter` and
// `builtins_dict` stay for the retry.
void forget(ModuleState& state) {
  Py_CLEAR(state.module);
  state.executed = false;
  for (auto& entry : state.builtins) Py_DECREF(entry.second);
  state.builtins.clear();
}

// Executes a module object at most once while it succeeds: the same object again is a quiet
// success, a second object a RuntimeError. On failure it makes sure an exception is set, adds a
// traceback entry, resets the state and returns -1.
int exec_slot(PyObject* module) {
  ModuleState* state = state_of_def(PyModule_GetDef(module));
  if (state->executed) {
    if (module == state->module) return 0;
    PyErr_SetString(PyExc_RuntimeError, state->reinit_text.c_str());
    return -1;
  }
  try {
    // After forget() the state holds no module, so an object executed then is adopted here with a
    // reference of its own.
    if (module != state->module) {
      Py_XSETREF(state->module, Py_NewRef(module));
    }
    // Set before the body runs: if an import inside the body leads back here with the same module,
    // it returns 0 above instead of running the body twice.
    state->executed = true;
    // pybind11 makes its process-wide state on first need, which may come at the recursion limit
    // where making it fails; made now, it is there before any of our code runs.
    py::detail::get_internals();
    py::dict ns = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module));
    py::object builtins = check(PyImport_ImportModule("builtins"));
    if (!state->builtins_dict) state->builtins_dict = Py_NewRef(PyModule_GetDict(builtins.ptr()));
    check(PyObject_SetAttrString(module, "__builtins__", builtins.ptr()));
    check_version(*state);
    // Comes before the body, so that modules the body imports can import this one back and find
    // it, partly filled, in sys.modules.
    register_in_sys_modules(*state, module);
    resolve_builtins(*state);
    Module body(*state, module);
    state->spec->body(body);
    check(PyObject_SetAttrString(module, "__test__", check(PyDict_New()).ptr()));
    return 0;
  } catch (error&) {
    // A step that failed without an exception reports the init text below.
  } catch (...) {
    set_pending_from_current_exception();
  }
  // For master the text is "init brisova_ai_sdk.master", which also names the traceback entry.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, state->init_text.c_str());
  add_traceback(state->init_text.c_str(), PyModule_GetDict(module));
  forget(*state);
  return -1;
}

}  // namespace

// Returns a borrowed reference, owned by the state. Only names listed in the spec are found; any
// other raises NameError even if the host has such a builtin.
PyObject* ModuleState::builtin(const char* name) const {
  for (const auto& entry : builtins)
    if (std::strcmp(entry.first, name) == 0) return entry.second;
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw error{};
}

// Specs are told apart by address, so a spec must live as long as the process. A second call with
// the same one returns the existing def and makes no new state.
PyObject* init_module(const ModuleSpec& spec) {
  for (auto& state : all_states())
    if (state->spec == &spec) return PyModuleDef_Init(&state->def);
  auto state = std::make_unique<ModuleState>();
  state->spec = &spec;
  state->full_name = std::string("brisova_ai_sdk.") + spec.short_name;
  state->reinit_text = std::string("Module '") + spec.short_name +
                       "' has already been imported. Re-initialisation is not supported.";
  state->init_text = "init " + state->full_name;
  // The host reads the slots until the zero entry, so that one must stay last.
  state->slots[0] = {Py_mod_create, reinterpret_cast<void*>(create_slot)};
  state->slots[1] = {Py_mod_exec, reinterpret_cast<void*>(exec_slot)};
  state->slots[2] = {0, nullptr};
  state->def = {PyModuleDef_HEAD_INIT, spec.short_name, nullptr, 0, nullptr, state->slots, nullptr, nullptr, nullptr};
  // Taken before the move, which leaves `state` null; the ModuleState itself stays where it is.
  PyModuleDef* def = &state->def;
  all_states().push_back(std::move(state));
  return PyModuleDef_Init(def);
}

// --- statements of a module body ---------------------------------------------------------

Module::Module(ModuleState& state, py::handle module)
    : state_(state), ns_(py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()))) {}

const char* Module::full_name() const { return state_.full_name.c_str(); }

// Binds what `import a.b` binds: with no fromlist the host returns the top package, so "os.path"
// is cut at the dot and `os` is set.
void Module::import(const char* dotted) {
  py::object top = check(PyImport_ImportModuleLevel(dotted, ns_.ptr(), nullptr, nullptr, 0));
  std::string first(dotted, std::strcspn(dotted, "."));
  set(first.c_str(), top);
}

void Module::from_import(const char* package, std::initializer_list<const char*> names) {
  py::list fromlist;
  for (const char* name : names) fromlist.append(name);
  // A fromlist that is not empty makes the host return the module `package` names, not its top
  // package.
  py::object module = check(PyImport_ImportModuleLevel(package, ns_.ptr(), nullptr, fromlist.ptr(), 0));
  for (const char* name : names) {
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error{};
      PyErr_Clear();
      // In a circular import a submodule may already be in sys.modules but not yet be an attribute
      // of its package, so it is looked up there as "package.name".
      std::string submodule = std::string(package) + "." + name;
      value = PyDict_GetItemString(PyImport_GetModuleDict(), submodule.c_str());  // borrowed
      if (!value) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", py::str(name).ptr());
        throw error{};
      }
      // The dict lookup gave a borrowed reference; with this both ways own `value`, as the steal
      // below needs.
      Py_INCREF(value);
    }
    set(name, py::reinterpret_steal<py::object>(value));
  }
}

// As the host's `from package import *`: the names of `__all__`, or else the keys of the module's
// `__dict__` that do not begin with an underscore, each read as an attribute of the module.
void Module::import_star(const char* package) {
  py::list fromlist;
  // For a package, "*" also makes the host import the submodules named in its `__all__`.
  fromlist.append("*");
  py::object module = check(PyImport_ImportModuleLevel(package, ns_.ptr(), nullptr, fromlist.ptr(), 0));
  bool from_dict = false;
  py::object names = py::reinterpret_steal<py::object>(PyObject_GetAttrString(module.ptr(), "__all__"));
  if (!names) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error{};
    PyErr_Clear();
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GetAttrString(module.ptr(), "__dict__"));
    if (!dict) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error{};
      PyErr_Clear();
      PyErr_SetString(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
      throw error{};
    }
    names = check(PyMapping_Keys(dict.ptr()));
    from_dict = true;
  }
  // Runs until IndexError instead of asking for a length, so `__all__` may be any sequence; an
  // empty one binds nothing.
  for (Py_ssize_t i = 0;; ++i) {
    py::object name = py::reinterpret_steal<py::object>(PySequence_GetItem(names.ptr(), i));
    if (!name) {
      if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw error{};
      PyErr_Clear();
      return;
    }
    if (!PyUnicode_Check(name.ptr())) {
      py::object module_name = check(PyObject_GetAttrString(module.ptr(), "__name__"));
      // %U needs a real str, so `__name__` is checked before it goes into the message.
      if (!PyUnicode_Check(module_name.ptr()))
        PyErr_Format(PyExc_TypeError, "module __name__ must be a string, not %.100s", Py_TYPE(module_name.ptr())->tp_name);
      else
        PyErr_Format(PyExc_TypeError, from_dict ? "Key in %U.__dict__ must be str, not %.100s" : "Item in %U.__all__ must be str, not %.100s",
                     module_name.ptr(), Py_TYPE(name.ptr())->tp_name);
      throw error{};
    }
    // The underscore rule holds for `__dict__` keys only: a `_x` listed in `__all__` is bound. The
    // length test keeps an empty key from being read at index 0.
    if (from_dict && PyUnicode_GetLength(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') continue;
    py::object value = check(PyObject_GetAttr(module.ptr(), name.ptr()));
    check(PyDict_SetItem(ns_.ptr(), name.ptr(), value.ptr()));
  }
}

void Module::set(const char* name, py::handle value) { check(PyDict_SetItemString(ns_.ptr(), name, value.ptr())); }

// Looks in the module's namespace only, not in the builtins, and returns an owned reference.
py::object Module::get(const char* name) const {
  PyObject* value = PyDict_GetItemString(ns_.ptr(), name);  // borrowed
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw error{};
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object Module::function(const FunctionDef& def, py::tuple defaults) const {
  return make_function(def, state_, ns_, py::str(state_.full_name), std::move(defaults));
}

void Module::def(const FunctionDef& def, py::tuple defaults) { set(def.name, function(def, std::move(defaults))); }

// Metaclasses that validate a class body (pydantic's models) accept only the host's own
// function type there, so our functions are attached once the class exists.
py::object make_class(const char* qualname, py::tuple bases, py::dict attributes, py::handle module_name) {
  // Picks the most derived metaclass: with bases of types `type` and `M`, where M derives from
  // `type`, it ends as M. Unrelated metaclasses leave the earlier choice standing.
  PyObject* meta = reinterpret_cast<PyObject*>(&PyType_Type);
  for (auto base : bases) {
    PyObject* base_meta = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
    if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(base_meta), reinterpret_cast<PyTypeObject*>(meta))) meta = base_meta;
  }
  // "Outer.Inner" gives the class name "Inner", while `__qualname__` keeps the whole text.
  const char* dot = std::strrchr(qualname, '.');
  py::str name(dot ? dot + 1 : qualname);
  py::object metaclass = py::reinterpret_borrow<py::object>(meta);
  py::object class_ns = py::hasattr(metaclass, "__prepare__") ? metaclass.attr("__prepare__")(name, bases) : py::dict();
  // Set before the attributes are copied, so an entry of the same name in `attributes` wins.
  class_ns["__module__"] = module_name;
  class_ns["__qualname__"] = py::str(qualname);
  std::vector<std::pair<py::object, py::object>> functions;
  for (auto item : attributes) {
    if (is_function(item.second))
      functions.emplace_back(py::reinterpret_borrow<py::object>(item.first), py::reinterpret_borrow<py::object>(item.second));
    else
      class_ns[item.first] = item.second;
  }
  py::object cls = metaclass(name, bases, class_ns);
  // Goes through the metaclass's own attribute setting. Hooks that run while the class is made,
  // such as `__init_subclass__`, do not see these functions yet.
  for (auto& entry : functions) check(PyObject_SetAttr(cls.ptr(), entry.first.ptr(), entry.second.ptr()));
  return cls;
}

// Uses the bound name as the qualified name too, as fits a class at module level.
void Module::define_class(const char* name, py::tuple bases, py::dict attributes) {
  set(name, make_class(name, std::move(bases), std::move(attributes), py::str(state_.full_name)));
}

}  // namespace frame
