// database.cpp - Database: one database's engine and connection settings as a value, which an
// agent made by agent.create_agent_for uses instead of the module variables.
#include "database.h"

#include "tool_scope.h"

namespace querydesk {
namespace {

const char* const kFields[] = {"engine", "name", "user", "password", "host", "port", "schemas"};
constexpr std::size_t kFieldCount = sizeof kFields / sizeof kFields[0];
const char* const kEngines[] = {"MySQL", "PostgreSQL", "MsSQL"};

py::object field(py::handle self, const char* name) { return self.attr(name); }

py::tuple fields(py::handle self) {
  py::tuple values(kFieldCount);
  for (std::size_t i = 0; i < kFieldCount; ++i) values[i] = field(self, kFields[i]);
  return values;
}

// The engine's own spelling of `engine`, a name written in any case; a null object otherwise.
py::object engine_named(py::handle engine) {
  if (!PyUnicode_Check(engine.ptr())) return py::object();
  py::object folded = engine.attr("casefold")();
  for (const char* name : kEngines)
    if (frame::equals(folded, py::str(name).attr("casefold")())) return py::str(name);
  return py::object();
}

// The schemas a PostgreSQL or SQL Server database lists: None, or a tuple of distinct names in
// the order given.
py::object schemas_of(py::handle engine, py::handle given) {
  if (given.is_none()) return py::none();
  if (frame::equals(engine, py::str("MySQL")))
    frame::raise(PyExc_ValueError, "Database: schemas apply to PostgreSQL and MsSQL only (a MySQL database is one schema)");
  if (PyUnicode_Check(given.ptr()) || !(PyTuple_Check(given.ptr()) || PyList_Check(given.ptr())))
    frame::raise(PyExc_TypeError, "Database: schemas must be a tuple or list of schema names");
  py::list names;
  for (py::handle name : given) {
    if (!PyUnicode_Check(name.ptr())) frame::raise(PyExc_TypeError, "Database: each schema name must be a text");
    if (PyUnicode_GetLength(name.ptr()) == 0 || py::str(name).attr("__contains__")(py::str("\0", 1)).cast<bool>())
      frame::raise(PyExc_ValueError, "Database: a schema name must be a non-empty text without NUL characters");
    if (!names.contains(name)) names.append(name);
  }
  if (names.size() == 0) frame::raise(PyExc_ValueError, "Database: schemas must name at least one schema");
  return py::tuple(names);
}

py::object init_body(frame::Call& call) {
  py::handle self = call[0];
  py::object engine = engine_named(call[1]);
  if (!engine) {
    PyErr_Format(PyExc_ValueError, "engine must be 'MySQL', 'PostgreSQL' or 'MsSQL' (in any case), not %R",
                 call[1].ptr());
    throw frame::error{};
  }
  for (std::size_t i = 2; i <= 5; ++i)
    if (!PyUnicode_Check(call[i].ptr()))
      frame::raise(PyExc_TypeError, "Database: name, user, password and host must be texts");
  if (!PyLong_Check(call[6].ptr()) || PyBool_Check(call[6].ptr()))
    frame::raise(PyExc_TypeError, "Database: port must be an integer");
  py::object schemas = schemas_of(engine, call[7]);
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    py::handle value = i == 0 ? engine : i == 6 ? schemas : call[i + 1];
    frame::check(PyObject_GenericSetAttr(self.ptr(), py::str(kFields[i]).ptr(), value.ptr()));
  }
  return py::none();
}

// The password is left out, so a value can be printed or logged as it is.
py::object repr_body(frame::Call& call) {
  py::handle self = call[0];
  return frame::concat({py::str("Database(engine="), py::repr(field(self, "engine")), py::str(", name="),
                        py::repr(field(self, "name")), py::str(", user="), py::repr(field(self, "user")),
                        py::str(", host="), py::repr(field(self, "host")), py::str(", port="),
                        py::repr(field(self, "port")),
                        field(self, "schemas").is_none() ? py::str("")
                                                         : frame::concat({py::str(", schemas="), py::repr(field(self, "schemas"))}),
                        py::str(")")});
}

py::object eq_body(frame::Call& call) {
  py::handle self = call[0], other = call[1];
  if (!PyObject_TypeCheck(other.ptr(), Py_TYPE(self.ptr())))
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  return py::bool_(fields(self).equal(fields(other)));
}

py::object hash_body(frame::Call& call) { return py::int_(py::hash(fields(call[0]))); }

py::object reduce_body(frame::Call& call) {
  py::handle self = call[0];
  return py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
                        fields(self));
}

py::object frozen_body(frame::Call&) { frame::raise(PyExc_AttributeError, "a Database value cannot be changed"); }

const frame::FunctionDef kInit{"__init__", "Database.__init__", nullptr,
                               {"self", "engine", "name", "user", "password", "host", "port", "schemas"}, 7,
                               nullptr, init_body};
const frame::FunctionDef kRepr{"__repr__", "Database.__repr__", nullptr, {"self"}, 1, nullptr, repr_body};
const frame::FunctionDef kEq{"__eq__", "Database.__eq__", nullptr, {"self", "other"}, 2, nullptr, eq_body};
const frame::FunctionDef kHash{"__hash__", "Database.__hash__", nullptr, {"self"}, 1, nullptr, hash_body};
const frame::FunctionDef kReduce{"__reduce__", "Database.__reduce__", nullptr, {"self"}, 1, nullptr, reduce_body};
const frame::FunctionDef kSetattr{"__setattr__", "Database.__setattr__", nullptr, {"self", "name", "value"}, 3,
                                  nullptr, frozen_body};
const frame::FunctionDef kDelattr{"__delattr__", "Database.__delattr__", nullptr, {"self", "name"}, 2, nullptr,
                                  frozen_body};

const char* const kDoc =
    "Database(engine, name, user, password, host, port, schemas=None)\n\n"
    "One database: the engine ('MySQL', 'PostgreSQL' or 'MsSQL', in any case) and the settings to log in\n"
    "with. Database.from_url(url) reads them from a connection URL.\n"
    "schemas (PostgreSQL, SQL Server): the schemas the agent's schema tools list, each table under its\n"
    "schema-qualified name as SQL writes it; PostgreSQL sessions search them (search_path). None lists\n"
    "the tables of public (PostgreSQL) or of every schema by bare name (SQL Server).\n"
    "An immutable value; its repr leaves the password out. agent.create_agent_for binds an agent\n"
    "to one, whatever the module's db_* variables say.";

}  // namespace

void define_database(frame::Module& m) {
  py::tuple slots(kFieldCount);
  for (std::size_t i = 0; i < kFieldCount; ++i) slots[i] = py::str(kFields[i]);
  py::dict attributes;
  attributes["__slots__"] = slots;
  attributes["__doc__"] = py::str(kDoc);
  for (const frame::FunctionDef* def : {&kInit, &kRepr, &kEq, &kHash, &kReduce, &kSetattr, &kDelattr})
    attributes[def->name] = def == &kInit ? m.function(*def, py::make_tuple(py::none())) : m.function(*def);
  attributes["from_url"] = database_from_url(m);
  m.define_class("Database", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                 attributes);
}

py::object bound_settings() {
  py::object database = frame::scope::get("database");
  if (!database || database.is_none()) return py::object();
  return py::make_tuple(field(database, "user"), field(database, "password"), field(database, "host"),
                        field(database, "port"), field(database, "name"));
}

py::object bound_schemas() {
  py::object database = frame::scope::get("database");
  if (!database || database.is_none()) return py::object();
  py::object schemas = py::getattr(database, "schemas", py::none());
  return schemas.is_none() ? py::object() : schemas;
}

void note_rows(py::handle rows) { frame::scope::note("rows", rows); }

namespace {

// Runs `change` on the run's entries under the run's lock, keeping an exception that is on its
// way out (the lock makes a cancel sent from another thread end before its target is closed).
template <class Change>
void change_under_run_lock(py::handle run, Change&& change) noexcept {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  try {
    PyObject* lock = PyDict_GetItemString(run.ptr(), "lock");  // borrowed
    if (lock)
      frame::with(lock, [&](py::handle) { change(); });
    else
      change();
  } catch (...) {
    frame::set_pending_from_current_exception();
    PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
}

constexpr Py_ssize_t kCursorSlot = 3;

// A run already asked to stop starts no statement.
void raise_if_stopped() {
  py::object reason = frame::scope::stop_reason();
  if (!reason) return;
  PyErr_SetObject(PyExc_TimeoutError, frame::concat({py::str("the run was stopped: "), frame::text(reason)}).ptr());
  throw frame::error{};
}

}  // namespace

StatementWatch::StatementWatch(Engine engine, py::handle connection, py::handle settings) {
  py::object run = frame::scope::get("run");
  if (!run || !PyDict_Check(run.ptr())) return;
  raise_if_stopped();
  const char* name = engine == Engine::mysql ? "MySQL" : engine == Engine::postgres ? "PostgreSQL" : "MsSQL";
  py::list entry;
  entry.append(py::str(name));
  entry.append(connection);
  entry.append(settings);
  entry.append(py::none());  // the cursor, while a CursorWatch names it
  frame::check(PyDict_SetItemString(run.ptr(), "statement", entry.ptr()));
  entry_ = entry;
  run_ = run;
}

StatementWatch::~StatementWatch() {
  if (!run_) return;
  change_under_run_lock(run_, [&] {
    PyObject* current = PyDict_GetItemString(run_.ptr(), "statement");  // borrowed
    if (current == entry_.ptr()) frame::check(PyDict_DelItemString(run_.ptr(), "statement"));
  });
}

CursorWatch::CursorWatch(py::handle cursor) {
  py::object run = frame::scope::get("run");
  if (!run || !PyDict_Check(run.ptr())) return;
  PyObject* entry = PyDict_GetItemString(run.ptr(), "statement");  // borrowed
  if (!entry || !PyList_Check(entry)) return;
  frame::check(PyList_SetItem(entry, kCursorSlot, py::reinterpret_borrow<py::object>(cursor).release().ptr()));
  entry_ = py::reinterpret_borrow<py::object>(entry);
  run_ = run;
  // A stop that came before the cursor was named could not cancel it.
  if (frame::scope::stop_reason()) {
    forget();
    raise_if_stopped();
  }
}

CursorWatch::~CursorWatch() { forget(); }

void CursorWatch::forget() noexcept {
  if (!run_) return;
  change_under_run_lock(run_, [&] {
    frame::check(PyList_SetItem(entry_.ptr(), kCursorSlot, py::none().release().ptr()));
  });
  run_ = py::object();
}

}  // namespace querydesk
