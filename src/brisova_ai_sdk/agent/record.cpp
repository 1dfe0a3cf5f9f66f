// record.cpp - what a run records and logs: masked texts, what the model read, Step and Record.
#include "embedding.h"

#include <chrono>
#include <cmath>
#include <string>

namespace agent::embedding {

// Gathers the texts to mask, in this order: the database's password, the querydesk module's
// db_password, then the entries of the run's "secrets" list. Each call builds a new list, so a
// secret added to the run later is seen by the next call; a text found in two places is listed
// twice.
py::list secrets(py::handle database, py::handle run) {
  py::list texts;
  auto add = [&](py::handle value) {
    // Empty texts are left out because an empty text occurs at every position of any other text,
    // so as something to mask it would match everywhere.
    if (value && PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0) texts.append(value);
  };
  // A null handle and None both stand for no database. An object that is passed must have a
  // password attribute, since this read has no default.
  if (database && !database.is_none()) add(database.attr("password"));
  py::object querydesk = frame::check(PyImport_ImportModule("brisova_ai_sdk.querydesk"));
  // The None default is dropped by add, so a module that has no db_password contributes nothing
  // instead of raising.
  add(py::getattr(querydesk, "db_password", py::none()));
  if (run && PyDict_Check(run.ptr())) {
    // A missing key gives a null pointer rather than an exception, which is why the result is
    // tested before its type.
    PyObject* listed = PyDict_GetItemString(run.ptr(), "secrets");  // borrowed
    if (listed && PyList_Check(listed))
      for (py::handle value : py::reinterpret_borrow<py::list>(listed)) add(value);
  }
  return texts;
}

// Registers one more text for secrets() to return. It never creates the list: a run that is not a
// dict, or has no "secrets" list yet, is left as it is, so the list must be in place before the
// first call.
void add_secret(py::handle run, py::handle secret) {
  if (!run || !PyDict_Check(run.ptr()) || !secret || !PyUnicode_Check(secret.ptr())) return;
  PyObject* listed = PyDict_GetItemString(run.ptr(), "secrets");  // borrowed
  // Membership goes by equality, not identity, so registering the same text twice keeps one entry.
  if (listed && PyList_Check(listed) && !frame::check(PySequence_Contains(listed, secret.ptr())))
    frame::check(PyList_Append(listed, secret.ptr()));
}

// Finds the chat model by walking the steps of the executor's pipeline and taking the first whose
// bound object has an openai_api_key other than None. The result is None when no step qualifies or
// the pipeline has another shape.
py::object chat_model(py::handle executor) {
  py::object model = py::none();
  // An executor without these attributes raises inside the walk; the handler drops the exception,
  // and model is still None then because it is assigned only right before the return.
  frame::try_except(
      frame::Exception(),
      [&] {
        for (py::handle step : executor.attr("agent").attr("runnable").attr("steps")) {
          // A step without bound yields None, and None has no openai_api_key, so such steps are
          // passed over without a test of their own.
          py::object bound = py::getattr(step, "bound", py::none());
          if (!py::getattr(bound, "openai_api_key", py::none()).is_none()) {
            model = bound;
            return;
          }
        }
      },
      [](py::handle) {});
  return model;
}

// Unwraps the key of the model that chat_model finds. Failure is not reported: no model, or a key
// object without get_secret_value, gives None, so callers must accept None.
py::object model_key(py::handle executor) {
  py::object model = chat_model(executor);
  if (model.is_none()) return model;
  py::object key = py::none();
  frame::try_except(
      frame::Exception(), [&] { key = model.attr("openai_api_key").attr("get_secret_value")(); }, [](py::handle) {});
  return key;
}

// Gives an observation as text: a str unchanged, anything else as JSON with non-ASCII characters
// kept. What json.dumps refuses, such as a dict holding a datetime, falls back to the value's
// plain text.
py::str read_text(py::handle observation) {
  if (PyUnicode_Check(observation.ptr())) return py::reinterpret_borrow<py::str>(observation);
  py::object json = frame::check(PyImport_ImportModule("json"));
  py::str content;
  frame::try_except(
      frame::Exception(),
      [&] { content = json.attr("dumps")(observation, py::arg("ensure_ascii") = false); },
      [&](py::handle) { content = frame::text(observation); });
  return content;
}

void log(int level, py::handle text) {
  py::object logger = frame::check(PyImport_ImportModule("logging")).attr("getLogger")("brisova_ai_sdk");
  // Asked before the text is masked, so a disabled level costs no masking work.
  if (!logger.attr("isEnabledFor")(level).cast<bool>()) return;
  // The text goes in as an argument of a fixed "%s" format, so a percent sign in it is printed and
  // not taken as a directive.
  logger.attr("log")(level, "%s", frame::without_passwords(text, frame::kShortestPrinted));
}

// Seconds on a monotonic clock. Only the difference of two readings means anything: the starting
// point is arbitrary, but a change of the system time cannot make a duration negative.
double now() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace agent::embedding

namespace agent {
namespace {

const char* const kStepDoc =
    "One tool call of a run: tool (its name), input (the SQL or code it received, None for a "
    "schema tool), read (the text the model read), rows (the rows a statement returned, or None), "
    "failed, connection_failed, why (the error text, secrets masked, or None) and seconds; where the tool "
    "has an approval hook also approval ('allowed', 'denied' or 'edited'), approval_reason and edited (the "
    "text run instead of input, or None).";
const char* const kRecordDoc =
    "What agent.ask observed: text (the answer as run_agent returns it), answer (text parsed as "
    "JSON, or None), steps, prompt_tokens, completion_tokens, tokens, cost, seconds, error (why the "
    "run failed, or None), connection_failed (a database connection failed), sql_failed (every "
    "SQL call failed), stopped (None, 'timeout' or 'cancelled') and failed (any of these); files (each "
    "file the run's code wrote in the media folder: a SavedFile) and image_missing (the answer's "
    "image_url names no file of files; None for an agent of create_agent, which records no files).";
const char* const kSavedFileDoc =
    "A file a run's code wrote in the agent's media folder: path (absolute), size (bytes) and type "
    "(the MIME type guessed from its name, or None).";

// to_dict: the JSON form of a Step or Record, under the fixed field names below (steps and files
// are filled in by record_to_dict).
const char* const kStepFields[] = {"tool", "input", "read", "rows", "failed", "connection_failed", "why", "seconds"};
const char* const kRecordFields[] = {"text", "answer", "steps", "files", "image_missing", "prompt_tokens", "completion_tokens", "tokens", "cost",
                                     "seconds", "error", "connection_failed", "sql_failed", "stopped", "failed"};

py::object import(const char* name) { return frame::check(PyImport_ImportModule(name)); }

bool is_instance(py::handle value, const char* module, const char* type) {
  return frame::check(PyObject_IsInstance(value.ptr(), import(module).attr(type).ptr())) == 1;
}

// `value` as JSON takes it: a Decimal as its exact text, a date, time or datetime in ISO 8601,
// a timedelta in seconds, bytes as hexadecimal text, a float that is not finite as None, a
// UUID and any other value as its text; lists, tuples, rows and dicts value by value.
py::object json_value(py::handle value) {
  // These go through as the same object. None, booleans, integers of any size and texts already
  // have a JSON form.
  if (value.is_none() || PyBool_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyUnicode_Check(value.ptr()))
    return py::reinterpret_borrow<py::object>(value);
  if (PyFloat_Check(value.ptr())) {
    double number = PyFloat_AsDouble(value.ptr());
    // json.dumps would write NaN or Infinity here, which are not JSON, so they become None.
    return std::isfinite(number) ? py::reinterpret_borrow<py::object>(value) : py::none();
  }
  // A row of the SQL Server driver is a sequence of its own type.
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || py::hasattr(value, "cursor_description")) {
    py::list items;
    for (py::handle item : value) items.append(json_value(item));
    return items;
  }
  if (PyDict_Check(value.ptr())) {
    py::dict items;
    // Keys become texts because JSON has no others: {1: x} turns into {"1": x}. If two keys have
    // the same text, as 1 and "1" do, the later value replaces the earlier.
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(value))
      items[PyUnicode_Check(key.ptr()) ? py::reinterpret_borrow<py::object>(key) : py::object(frame::text(key))] =
          json_value(item);
    return items;
  }
  // The copy into bytes gives all three types the same hex method. The two bytes 1 and 255 become
  // "01ff", without the 0x that value_text puts in front.
  if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr()))
    return frame::check(PyBytes_FromObject(value.ptr())).attr("hex")();
  if (is_instance(value, "datetime", "timedelta")) return value.attr("total_seconds")();
  // datetime is a subclass of date, so the first test covers both.
  if (is_instance(value, "datetime", "date") || is_instance(value, "datetime", "time")) return value.attr("isoformat")();
  return frame::text(value);  // Decimal (exactly as written), UUID and the rest
}

// Reads the named attributes of self into a dict whose key order is that of the names. A missing
// attribute reads as None, so a partly filled object still yields every key. The array's length is
// deduced, so adding a name to a table needs no count changed.
template <std::size_t N>
py::dict fields_of(py::handle self, const char* const (&names)[N]) {
  py::dict form;
  for (const char* name : names)  // steps: a place kept, filled by Step.to_dict
    form[name] = std::string(name) == "steps" || std::string(name) == "files"
                     ? py::none()
                     : json_value(py::getattr(self, name, py::none()));
  return form;
}

// A step of an agent with approval hooks also holds their decision.
const char* const kApprovalFields[] = {"approval", "approval_reason", "edited"};

py::object step_to_dict(frame::Call& call) {
  py::dict form = fields_of(call[0], kStepFields);
  // What counts is that the attribute exists, not its value: a step whose approval is None still
  // gets the three keys, while a step without the attribute gets none of them.
  if (py::hasattr(call[0], "approval")) form.attr("update")(fields_of(call[0], kApprovalFields));
  return form;
}
py::object record_to_dict(frame::Call& call) {
  py::dict form = fields_of(call[0], kRecordFields);
  py::list steps;
  // Goes through the step's Python method, so each step adds its own approval fields where it has
  // them.
  for (py::handle step : py::getattr(call[0], "steps", py::list())) steps.append(step.attr("to_dict")());
  // Assigning to a key that exists keeps its position, so steps and files stay where kRecordFields
  // puts them.
  form["steps"] = steps;
  py::list files;
  for (py::handle file : py::getattr(call[0], "files", py::list())) {
    py::dict entry;
    for (const char* field : {"path", "size", "type"}) entry[field] = json_value(py::getattr(file, field, py::none()));
    files.append(entry);
  }
  form["files"] = files;
  return form;
}

const char* const kStepToDictDoc =
    "The JSON form: the fields above by these names, rows as lists (see Record.to_dict).";
const char* const kRecordToDictDoc =
    "The JSON form (json.dumps takes it): the fields above by these names, steps by Step.to_dict, files as\n"
    "dicts of path, size and type;\n"
    "a Decimal as its exact text, dates and times in ISO 8601, a timedelta in seconds, bytes as\n"
    "hexadecimal text, a float that is not finite as None, any other value as its text.";
const frame::FunctionDef kStepToDict{"to_dict", "Step.to_dict", kStepToDictDoc, {"self"}, 1, nullptr, step_to_dict};
const frame::FunctionDef kRecordToDict{"to_dict", "Record.to_dict", kRecordToDictDoc, {"self"}, 1, nullptr, record_to_dict};

// CancelToken: a stop request for the runs it is given to, from any thread.
py::object token_init(frame::Call& call) {
  // The shared state of a token: "stop" is None until cancel sets it, and "runs" lists the runs
  // that cancel has to stop.
  py::dict state;
  state["stop"] = py::none();
  state["runs"] = py::list();
  frame::check(PyObject_GenericSetAttr(call[0].ptr(), py::str("_state").ptr(), state.ptr()));
  return py::none();
}

py::object token_cancel(frame::Call& call) {
  py::object state = call[0].attr("_state");
  // Set before the runs are visited, so a run that checks the token from here on finds it
  // cancelled. A second cancel keeps the first value but visits the listed runs again.
  if (state[py::str("stop")].is_none()) state[py::str("stop")] = py::str("cancelled");
  // A copy: a run that ends meanwhile leaves the list.
  for (py::handle run : py::list(state[py::str("runs")])) embedding::stop_run(call, run, py::str("cancelled"));
  return py::none();
}

py::object token_cancelled(frame::Call& call) {
  return py::bool_(!call[0].attr("_state")[py::str("stop")].is_none());
}

py::object token_repr(frame::Call& call) {
  bool cancelled = !call[0].attr("_state")[py::str("stop")].is_none();
  return py::str(cancelled ? "CancelToken(cancelled=True)" : "CancelToken(cancelled=False)");
}

const frame::FunctionDef kTokenInit{"__init__", "CancelToken.__init__", nullptr, {"self"}, 1, nullptr, token_init};
const frame::FunctionDef kTokenCancel{"cancel", "CancelToken.cancel",
                                      "Stops every run given this token, now and later; the running tool ends "
                                      "(statement cancelled, program killed).",
                                      {"self"}, 1, nullptr, token_cancel};
const frame::FunctionDef kTokenCancelled{"cancelled", "CancelToken.cancelled", nullptr, {"self"}, 1, nullptr,
                                         token_cancelled};
const frame::FunctionDef kTokenRepr{"__repr__", "CancelToken.__repr__", nullptr, {"self"}, 1, nullptr, token_repr};

}  // namespace

// Builds the four Python classes in the module. Step, Record and SavedFile derive from
// SimpleNamespace, which turns keyword arguments into attributes and supplies equality and repr;
// hence they have no __init__ here, and a field left out at construction does not exist at all.
void define_embedding_classes(frame::Module& m) {
  py::object namespace_type = frame::check(PyImport_ImportModule("types")).attr("SimpleNamespace");
  py::dict step;
  step["__doc__"] = py::str(kStepDoc);
  step["to_dict"] = m.function(kStepToDict);
  m.define_class("Step", py::make_tuple(namespace_type), step);
  py::dict record;
  record["__doc__"] = py::str(kRecordDoc);
  record["to_dict"] = m.function(kRecordToDict);
  m.define_class("Record", py::make_tuple(namespace_type), record);
  py::dict saved_file;
  saved_file["__doc__"] = py::str(kSavedFileDoc);
  m.define_class("SavedFile", py::make_tuple(namespace_type), saved_file);

  py::dict token;
  token["__doc__"] = py::str("CancelToken(): pass it to ask or ask_async; cancel() stops those runs from any thread.");
  // With this single slot and object as the base, an instance has no __dict__, so setting any
  // other attribute on a token raises AttributeError.
  token["__slots__"] = py::make_tuple(py::str("_state"));
  token["__init__"] = m.function(kTokenInit);
  token["cancel"] = m.function(kTokenCancel);
  token["__repr__"] = m.function(kTokenRepr);
  m.define_class("CancelToken", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), token);
  // The property is attached after define_class because it is set on the finished class, which has
  // to be fetched first.
  py::object cls = m.get("CancelToken");
  py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
  // Only a getter is given, so cancelled is read without parentheses and cannot be assigned.
  frame::check(PyObject_SetAttrString(cls.ptr(), "cancelled", property(m.function(kTokenCancelled)).ptr()));
}

}  // namespace agent
