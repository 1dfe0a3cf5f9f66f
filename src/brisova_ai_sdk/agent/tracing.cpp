// tracing.cpp - the OpenTelemetry spans of a question, with the GenAI and database
// semantic-convention attributes. Every text on a span is one the record holds (masked), and
// children are parented on their run's question explicitly, so that questions on many threads
// never mix.
#include "tracing.h"

#include "embedding.h"

#include <cctype>
#include <string>

namespace agent::tracing {
namespace {

// opentelemetry.trace when the application has imported it (borrowed from sys.modules), or null.
PyObject* loaded_trace() {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* trace = PyDict_GetItemString(modules, "opentelemetry.trace");  // borrowed
  // A None entry in sys.modules is Python's way of blocking an import, so it counts as not loaded.
  return trace && trace != Py_None ? trace : nullptr;
}

py::object module(const char* name) { return frame::check(PyImport_ImportModule(name)); }

// opentelemetry.trace when the application has set a tracer provider (the framework may import
// the package by itself, and leaves the default provider, which records nothing), or null.
py::object configured_trace() {
  PyObject* loaded = loaded_trace();
  if (!loaded) return py::object();
  py::object trace = py::reinterpret_borrow<py::object>(loaded);
  // While the application has set no provider, this call gives one of the API's own default types,
  // tested below.
  py::object provider = trace.attr("get_tracer_provider")();
  py::tuple defaults = py::make_tuple(trace.attr("ProxyTracerProvider"), trace.attr("NoOpTracerProvider"));
  if (frame::check(PyObject_IsInstance(provider.ptr(), defaults.ptr())) == 1) return py::object();
  return trace;
}

py::object span_of(py::handle run) {
  if (!run || !PyDict_Check(run.ptr())) return py::object();
  // Borrowed from the run's dictionary, so the return below takes a reference of its own. A null
  // run, one that is no dictionary and one without a span all give a null object, which callers
  // read as "not traced".
  PyObject* span = PyDict_GetItemString(run.ptr(), "span");  // borrowed
  return span && span != Py_None ? py::reinterpret_borrow<py::object>(span) : py::object();
}

py::object attach(py::handle span) {
  // Needs opentelemetry.trace to be loaded, which it was when `span` was started. The token
  // returned must go back to detach, or the span stays current on this thread after its end.
  py::object trace = py::reinterpret_borrow<py::object>(loaded_trace());
  return module("opentelemetry.context").attr("attach")(trace.attr("set_span_in_context")(span));
}

// Detaches and ends, on every way out, keeping a pending exception.
void close(py::object& span, py::object& token) noexcept {
  PyObject *type, *value, *trace;
  // Python code must not be run with an exception pending, so it is set aside here and put back as
  // the last step.
  PyErr_Fetch(&type, &value, &trace);
  try {
    // Detaching and ending have a try block each, so that a failed detach still leaves the span to
    // be ended. The PyErr_Clear after each block drops what a failed call left pending.
    if (token) module("opentelemetry.context").attr("detach")(token);
  } catch (...) {
  }
  PyErr_Clear();
  try {
    if (span) span.attr("end")();
  } catch (...) {
  }
  PyErr_Clear();
  // Emptied so that a second close does nothing: Question::finish closes, and the destructor
  // closes again. This comes before the restore because dropping the last reference can run Python
  // code.
  span = py::object();
  token = py::object();
  PyErr_Restore(type, value, trace);
}

void set_error(py::handle span, py::handle error_type, py::handle description) {
  py::object trace = py::reinterpret_borrow<py::object>(loaded_trace());
  span.attr("set_attribute")("error.type", error_type);
  py::object status = trace.attr("Status")(trace.attr("StatusCode").attr("ERROR"),
                                           description.is_none() ? py::object(py::none()) : frame::text(description));
  span.attr("set_status")(status);
}

// The name of the model the executor's chat model asks for, or None.
py::object model_name(py::handle agent) {
  py::object name = py::getattr(embedding::chat_model(agent), "model_name", py::none());
  // A name that is not a string becomes None, and put then leaves the attribute out.
  return PyUnicode_Check(name.ptr()) ? name : py::object(py::none());
}

const char* db_system(const std::string& engine) {
  if (engine == "PostgreSQL") return "postgresql";
  if (engine == "MsSQL") return "microsoft.sql_server";
  // Any engine other than the two exact names above is reported as mysql.
  return "mysql";
}

// The statement's first word in upper case (SELECT, WITH, SHOW), or None.
py::object operation(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return py::none();
  std::string s = py::reinterpret_borrow<py::str>(text);
  // Worked example: "  select id" skips two blanks, collects "select" and gives SELECT. "(SELECT
  // 1)" starts with a bracket, so no letter is collected and the result is None. The casts are
  // needed because isspace and its kin are undefined for negative char values.
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  std::string word;
  // Stops at 16 letters, so a text that is one long run of letters cannot become a long attribute
  // value.
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i])) && word.size() < 16)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++])));
  return word.empty() ? py::object(py::none()) : py::object(py::str(word));
}

void put(py::dict& attributes, const char* key, py::handle value) {
  // A span attribute cannot hold None, so a value that is null or None is left out altogether.
  if (value && !value.is_none()) attributes[key] = value;
}

}  // namespace

bool traced(py::handle run) { return static_cast<bool>(span_of(run)); }

py::object current_context() {
  // The null object returned here is accepted as the `parent` of a Question, which then starts in
  // its own thread's current context.
  if (!configured_trace()) return py::object();
  return module("opentelemetry.context").attr("get_current")();
}

py::str type_name(py::handle exception) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()));
  py::object where = py::getattr(type, "__module__", py::none());
  py::str name = py::getattr(type, "__qualname__");
  // Built-in types go without their module: a ValueError gives "ValueError", not
  // "builtins.ValueError".
  if (!PyUnicode_Check(where.ptr()) || frame::equals(where, py::str("builtins"))) return name;
  return frame::concat({where, py::str("."), name});
}

Question::Question(py::handle run, py::handle agent, py::handle parent) {
  py::object trace = configured_trace();
  // Leaves both members empty, and finish and the destructor then have nothing to do.
  if (!trace) return;
  py::object tracer = trace.attr("get_tracer")("brisova_ai_sdk");
  py::dict attributes;
  attributes["gen_ai.operation.name"] = "invoke_agent";
  attributes["gen_ai.agent.name"] = "brisova_ai_sdk";
  attributes["gen_ai.provider.name"] = "openai";
  if (!agent.is_none()) put(attributes, "gen_ai.request.model", model_name(agent));
  // Read back from the attributes, so it is None when put left the name out. chat_attributes takes
  // it from the run for the spans of the model calls.
  py::object model = attributes.attr("get")("gen_ai.request.model");
  run["model"] = model;
  py::object context = parent ? py::reinterpret_borrow<py::object>(parent) : py::object(py::none());
  span_ = tracer.attr("start_span")("invoke_agent brisova_ai_sdk", py::arg("context") = context,
                                    py::arg("attributes") = attributes);
  // Step finds its parent and its tracer under these two keys, so both must be in the run before a
  // child is started.
  run["span"] = span_;
  run["tracer"] = tracer;
  token_ = attach(span_);
}

// Ends the span of a run that left without finish, with no status set. After finish both members
// are empty and this does nothing.
Question::~Question() { close(span_, token_); }

void Question::finish(py::handle record, py::handle error_type) {
  if (!span_) return;
  py::object span = span_;
  for (const char* field : {"prompt_tokens", "completion_tokens"}) {
    py::object value = record.attr(field);
    if (!value.is_none())
      span.attr("set_attribute")(field[0] == 'p' ? "gen_ai.usage.input_tokens" : "gen_ai.usage.output_tokens", value);
  }
  span.attr("set_attribute")("brisova.steps", py::len(record.attr("steps")));
  py::object stopped = record.attr("stopped");
  if (!stopped.is_none()) span.attr("set_attribute")("brisova.stopped", stopped);
  if (record.attr("failed").cast<bool>()) {
    py::object type = py::reinterpret_borrow<py::object>(error_type);
    // A stop reason outranks everything, then the type the caller passed; the record's flags count
    // only when that type is None. With both flags set and no type the result is
    // "connection_failed", and with neither it is "_OTHER".
    if (!stopped.is_none()) type = stopped;
    else if (type.is_none() && record.attr("connection_failed").cast<bool>()) type = py::str("connection_failed");
    else if (type.is_none() && record.attr("sql_failed").cast<bool>()) type = py::str("sql_failed");
    else if (type.is_none()) type = py::str("_OTHER");
    set_error(span, type, record.attr("error"));  // masked, as the record holds it
  }
  // Ends the span now, at the end of the question, without waiting for the guard to be destroyed.
  close(span_, token_);
}

Step::Step(py::handle run, py::str name, py::dict attributes) {
  py::object parent = span_of(run);
  if (!parent) return;
  py::object trace = py::reinterpret_borrow<py::object>(loaded_trace());
  if (!trace) return;
  // The context is built from the question's span, so the step becomes its child even when another
  // span is current on this thread.
  span_ = run[py::str("tracer")].attr("start_span")(name, py::arg("context") = trace.attr("set_span_in_context")(parent),
                                                    py::arg("attributes") = attributes);
  // Makes the step current, so that spans started by libraries during it become its children.
  token_ = attach(span_);
}

Step::~Step() { close(span_, token_); }

void Step::set(const char* key, py::handle value) {
  if (span_ && value && !value.is_none()) span_.attr("set_attribute")(key, value);
}

void Step::fail(py::handle error_type, py::handle description) {
  if (span_) set_error(span_, error_type, description);
}

py::dict chat_attributes(py::handle run) {
  py::dict attributes;
  attributes["gen_ai.operation.name"] = "chat";
  attributes["gen_ai.provider.name"] = "openai";
  put(attributes, "gen_ai.request.model", run.attr("get")("model"));
  return attributes;
}

py::dict tool_attributes(py::handle name, const char* kind, py::handle database) {
  py::dict attributes;
  attributes["gen_ai.operation.name"] = "execute_tool";
  attributes["gen_ai.tool.name"] = name;
  // Compared as a std::string because `kind` is a char pointer, and == on pointers would compare
  // addresses. For the code tool `database` is not read.
  if (std::string(kind) != "code") {
    attributes["db.system.name"] = db_system(py::str(database.attr("engine")));
    attributes["db.namespace"] = database.attr("name");
    attributes["server.address"] = database.attr("host");
    attributes["server.port"] = database.attr("port");
  }
  return attributes;
}

void end_tool_step(Step& span, const char* kind, py::handle shown_input, py::handle rows, py::handle why,
                   bool connection_failed, py::handle exception, py::handle stopped) {
  if (!span) return;
  // Only an SQL statement goes on the span; the input of a schema or code step does not.
  if (std::string(kind) == "sql" && shown_input && PyUnicode_Check(shown_input.ptr())) {
    span.set("db.query.text", shown_input);
    span.set("db.operation.name", operation(shown_input));
  }
  // Rows of another type are not counted, and an empty list is recorded as 0.
  if (rows && (PyList_Check(rows.ptr()) || PyTuple_Check(rows.ptr())))
    span.set("db.response.returned_rows", py::int_(py::len(rows)));
  if (stopped) span.set("brisova.stopped", stopped);
  // None means success, and the span's status stays unset. `why` must therefore be a real object,
  // whereas `rows`, `exception` and `stopped` may be null handles.
  if (why.is_none()) return;
  py::object type;
  // The first match wins, from the most specific cause to the least. A reason starting with
  // "identity:" gives "refused" only when there was no stop, no exception and no failed
  // connection.
  if (stopped) type = py::reinterpret_borrow<py::object>(stopped);
  else if (exception) type = type_name(exception);
  else if (connection_failed) type = py::str("connection_failed");
  else if (frame::text(why).attr("startswith")(py::make_tuple("read-only session:", "identity:")).cast<bool>())
    type = py::str("refused");
  else type = py::str(std::string(kind) == "code" ? "code_error" : "sql_error");
  span.fail(type, why);
}

}  // namespace agent::tracing
