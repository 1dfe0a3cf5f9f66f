// approval.cpp - the approval hooks: the request a hook sees, its answer read as a decision, and
// the wait for it within the run's time bound.
#include "approval.h"

#include "embedding.h"

#include <algorithm>
#include <string>
#include <utility>

namespace agent {
namespace {

// Puts a statement or program to an application's hook and turns the answer into a Decision.
// ask_hook builds a ToolRequest, starts hook_thread_body on a thread of its own and waits in short
// slices, so that a stop or a deadline in the run dict can end the wait. The thread leaves its
// outcome in the dict `box` and then sets `event`; ask_hook reads `box` only after its wait is
// over. define_approval_classes has to run first, because ask_hook looks up ToolRequest and Deny
// as module globals.
const frame::Name kToolRequest{"ToolRequest"};
const frame::Name kDeny{"Deny"};
// How often the wait for a hook looks at the run's stop request and time bound.
constexpr double kSlice = 0.05;

py::object import(const char* name) { return frame::check(PyImport_ImportModule(name)); }

// On the hook's own thread: closure (context, hook, request, box, event, loop). The answer or
// the exception lands in `box`; `event` says it is there.
py::object hook_thread_body(frame::Call& call) {
  py::handle context = call.closure(0), hook = call.closure(1), request = call.closure(2), box = call.closure(3),
             event = call.closure(4), loop = call.closure(5);
  // BaseException also covers SystemExit and KeyboardInterrupt. If one escaped, the event would
  // never be set, and a run without a deadline or stop would wait for good.
  frame::try_except(
      PyExc_BaseException,
      [&] {
        py::object answer = context.attr("run")(hook, request);
        py::object asyncio = import("asyncio");
        // Calling an async hook only creates its coroutine; the hook's code runs in one of the two
        // branches below.
        if (asyncio.attr("iscoroutine")(answer).cast<bool>()) {
          if (loop.is_none()) {
            // Without a loop from the run, asyncio.run makes one on this thread and closes it
            // afterwards.
            answer = asyncio.attr("run")(answer);
          } else {
            py::object future = asyncio.attr("run_coroutine_threadsafe")(answer, loop);
            // Stored before the blocking result() call, so that ask_hook can cancel the coroutine
            // if the run stops meanwhile.
            box["future"] = future;
            answer = future.attr("result")();
          }
        }
        box["answer"] = answer;
      },
      [&](py::handle e) { box["error"] = e; });
  // Set last and after either outcome, so a waiter that sees the event finds `box` already filled.
  event.attr("set")();
  return py::none();
}
const frame::FunctionDef kHookThread{"approve", "create_agent_for.<locals>.approve", nullptr, {}, 0, nullptr,
                                     hook_thread_body};

// A null run, a run that is not a dict and an absent key all read as None, so callers need no
// separate case for a question outside ask.
py::object entry(py::handle run, const char* key) {
  if (!run || !PyDict_Check(run.ptr())) return py::none();
  PyObject* value = PyDict_GetItemString(run.ptr(), key);  // borrowed
  return value ? py::reinterpret_borrow<py::object>(value) : py::none();
}

// The database as the hook sees it: the same value with an empty password.
py::object without_password(py::handle database) {
  // A new object is built through the value's own class, so the agent's database keeps its
  // password.
  return database.attr("__class__")(database.attr("engine"), database.attr("name"), database.attr("user"), py::str(""),
                                    database.attr("host"), database.attr("port"),
                                    py::arg("schemas") = database.attr("schemas"));
}

std::string what(const std::string& kind) { return kind == "code" ? "code" : "statement"; }

py::str refusal_text(const std::string& kind, const std::string& why) {
  return py::str("Error: the " + what(kind) + " was not run: " + why);
}

// Deny ------------------------------------------------------------------------------------

py::object deny_init(frame::Call& call) {
  if (!PyUnicode_Check(call[1].ptr())) frame::raise(PyExc_TypeError, "Deny: reason must be a text (str)");
  // The generic setter writes the slot directly, past any __setattr__ that a subclass defines.
  frame::check(PyObject_GenericSetAttr(call[0].ptr(), py::str("reason").ptr(), call[1].ptr()));
  return py::none();
}
py::object deny_repr(frame::Call& call) {
  return frame::concat({py::str("Deny("), py::repr(call[0].attr("reason")), py::str(")")});
}
const frame::FunctionDef kDenyInit{"__init__", "Deny.__init__", nullptr, {"self", "reason"}, 1, nullptr, deny_init};
const frame::FunctionDef kDenyRepr{"__repr__", "Deny.__repr__", nullptr, {"self"}, 1, nullptr, deny_repr};

}  // namespace

void define_approval_classes(frame::Module& m) {
  py::dict deny;
  deny["__doc__"] = py::str(
      "Deny(reason=''): an approval hook's answer that refuses the statement or code; the model reads the reason.");
  // With __slots__ a Deny has no instance dict, so setting an attribute other than reason on it
  // fails.
  deny["__slots__"] = py::make_tuple(py::str("reason"));
  // The tuple holds the default of `reason`, the only parameter after the one required:
  // bind_arguments reads defaults[1 - 1] for index 1. The tuple's length has to follow any change
  // to kDenyInit's parameters.
  deny["__init__"] = m.function(kDenyInit, py::make_tuple(py::str("")));
  deny["__repr__"] = m.function(kDenyRepr);
  m.define_class("Deny", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                 deny);
  py::dict request;
  request["__doc__"] = py::str(
      "What an approval hook is asked about: tool (the tool's name), kind ('sql' or 'code'), text (the SQL or code "
      "the model wrote), question (the question of the run, or None outside ask) and database (the agent's "
      "querydesk.Database, its password empty).");
  // SimpleNamespace turns whatever keywords it is called with into attributes, so the fields of a
  // request are set by the call in ask_hook alone.
  m.define_class("ToolRequest", py::make_tuple(import("types").attr("SimpleNamespace")), request);
}

namespace approval {

void check_hooks(py::handle on_sql, py::handle on_code, const char* function) {
  for (auto [hook, keyword] : {std::pair<py::handle, const char*>{on_sql, "on_sql"}, {on_code, "on_code"}})
    if (!hook.is_none() && !PyCallable_Check(hook.ptr()))
      frame::raise(PyExc_TypeError, (std::string(function) + ": " + keyword + " must be None or a callable").c_str());
}

Decision ask_hook(const frame::Call& call, py::handle hook, const char* keyword, py::handle run, py::handle tool,
                  const std::string& kind, py::handle database, py::handle text) {
  py::object request = call.global(kToolRequest)(py::arg("tool") = tool, py::arg("kind") = kind,
                                                 py::arg("text") = text, py::arg("question") = entry(run, "question"),
                                                 py::arg("database") = without_password(database));
  py::dict box;
  py::object threading = import("threading");
  py::object event = threading.attr("Event")();
  // The copy lets the hook see the caller's context variables, while changes it makes to them stay
  // in the copy.
  py::object context = import("contextvars").attr("copy_context")();
  py::object target =
      call.function(kHookThread, py::tuple(), py::make_tuple(context, hook, request, box, event, entry(run, "loop")));
  // The thread is never joined, and as a daemon it does not keep the process alive if the hook
  // hangs.
  threading.attr("Thread")(py::arg("target") = target, py::arg("name") = "brisova-approval", py::arg("daemon") = true)
      .attr("start")();

  // The wait ends with the answer, or when the run is asked to stop or reaches its time bound.
  py::object deadline = entry(run, "deadline");
  py::object stopped = py::none();
  for (;;) {
    stopped = entry(run, "stop");
    double wait = kSlice;
    if (!deadline.is_none()) {
      double left = deadline.cast<double>() - embedding::now();
      // A stop request already found keeps its own reason, even if the deadline has passed too.
      if (left <= 0 && stopped.is_none()) stopped = py::str("timeout");
      // With 0.02 s left the wait is 0.02 and not the full slice of 0.05; the max keeps a passed
      // deadline from giving a negative wait.
      wait = std::min(wait, std::max(left, 0.0));
    }
    if (!stopped.is_none() || event.attr("wait")(wait).cast<bool>()) break;
  }
  if (stopped.is_none()) {
    // The stop is read once more after an answer, since it may have been set during the last
    // slice; the answer is then ignored and the text does not run.
    stopped = entry(run, "stop");
  } else if (entry(run, "stop").is_none()) {
    embedding::stop_run(call, run, stopped);  // the bound passed before the run's timer said so
  }

  Decision decision;
  // Denied is the starting point, so only the branches that recognise a permission change it.
  decision.verdict = Verdict::denied;
  const std::string name = keyword;
  PyObject* error = PyDict_GetItemString(box.ptr(), "error");    // borrowed
  PyObject* answer = PyDict_GetItemString(box.ptr(), "answer");  // borrowed
  if (!stopped.is_none()) {
    // This reaches only a coroutine handed to the run's loop. Otherwise no future is stored, and
    // the hook's thread runs on with its answer unused.
    if (PyObject* future = PyDict_GetItemString(box.ptr(), "future")) py::handle(future).attr("cancel")();
    decision.reason = frame::concat({py::str(name + " had not answered when the run was stopped: "), frame::text(stopped)});
    decision.told = refusal_text(kind, "its approval did not come in time.");
  } else if (error) {
    // The exception text goes into the reason for the record; the model is told only that the
    // approval failed.
    decision.reason = frame::concat({py::str(name + " raised " + Py_TYPE(error)->tp_name + ": "), frame::text(error)});
    decision.told = refusal_text(kind, "its approval failed.");
  } else if (!answer || answer == Py_None || answer == Py_True) {
    // None allows as well, so a hook that simply returns lets the text run.
    decision.verdict = Verdict::allowed;
  } else if (answer == Py_False) {
    decision.reason = py::str(name + " denied it");
    decision.told = refusal_text(kind, "it was not approved.");
  } else if (frame::check(PyObject_IsInstance(answer, call.global(kDeny).ptr())) == 1) {
    // Here the hook's own words do reach the model, through `told`, as well as the record.
    py::object why = frame::text(py::handle(answer).attr("reason"));
    decision.reason = frame::concat({py::str(name + " denied it: "), why});
    decision.told = frame::concat({refusal_text(kind, "it was not approved: "), why});
  } else if (PyUnicode_Check(answer)) {
    py::object edited = frame::check(PyUnicode_FromObject(answer));  // an exact str, whatever the subclass
    // Text handed back unchanged counts as allowed, and decision.text is filled only for a real
    // edit.
    decision.verdict = frame::equals(edited, text) ? Verdict::allowed : Verdict::edited;
    if (decision.verdict == Verdict::edited) decision.text = edited;
  } else {
    // True and False are matched by identity above, so an answer of 1 or 0 ends here and is
    // denied.
    decision.reason = py::str(name + " answered with " + Py_TYPE(answer)->tp_name +
                              ", not True, None, False, a Deny or a str");
    decision.told = refusal_text(kind, "its approval failed.");
  }
  return decision;
}

// Naming the text that ran keeps the model from reading the result as that of its own version.
py::str edited_result(const std::string& kind, py::handle text, py::handle result_read) {
  return frame::concat({py::str("The approval hook ran this " + what(kind) + " instead of yours:\n"), text,
                        py::str("\nIts result:\n"), result_read});
}

}  // namespace approval
}  // namespace agent
