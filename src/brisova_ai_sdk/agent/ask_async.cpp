// ask_async.cpp - ask_async: ask() on a worker thread for asyncio. It returns a coroutine (an
// AskCoroutine, made here), so that both `await ask_async(...)` and `asyncio.run(ask_async(...))`
// work: the work starts when the coroutine is first run, on the loop that runs it.
#include "embedding.h"
#include "tool_scope.h"
#include "tracing.h"

namespace agent {
namespace {

const frame::Name kCancelToken{"CancelToken"};
const frame::Name kAskCoroutine{"AskCoroutine"};

py::object import(const char* name) { return frame::check(PyImport_ImportModule(name)); }

// The worker's future is copied into the future the coroutine waits on; cancelling that one
// cancels the token, which ends the run on the worker.
py::object copy_outcome_body(frame::Call& call) {
  py::handle outer = call.closure(0), inner = call[0];
  if (outer.attr("done")().cast<bool>()) return py::none();
  if (inner.attr("cancelled")().cast<bool>()) {
    outer.attr("cancel")();
  } else {
    py::object exception = inner.attr("exception")();
    if (!exception.is_none())
      outer.attr("set_exception")(exception);
    else
      outer.attr("set_result")(inner.attr("result")());
  }
  return py::none();
}

py::object cancel_on_cancel_body(frame::Call& call) {
  if (call[0].attr("cancelled")().cast<bool>()) call.closure(0).attr("cancel")();
  return py::none();
}

const frame::FunctionDef kCopyOutcome{"copy_outcome", "AskCoroutine.send.<locals>.copy_outcome", nullptr, {"future"},
                                      1, nullptr, copy_outcome_body};
const frame::FunctionDef kCancelOnCancel{"cancel_on_cancel", "AskCoroutine.send.<locals>.cancel_on_cancel", nullptr,
                                         {"future"}, 1, nullptr, cancel_on_cancel_body};

// On the worker: ask with the arguments of the call (closures 0-4), its bound counted from the
// call (5), the end user's identity (6) and the caller's span (7, None: none); the loop that
// awaits it (closure 8: {"loop": ...}, filled by start) runs the coroutines of async hooks.
py::object work_body(frame::Call& call) {
  py::dict scope;
  scope["loop"] = call.closure(8).attr("get")("loop");
  frame::scope::Enter entered(scope);
  return embedding::ask_from(call, call.closure(0), call.closure(1), call.closure(2), call.closure(3), call.closure(4),
                             call.closure(5).cast<double>(), call.closure(6),
                             call.closure(7).is_none() ? py::handle() : call.closure(7));
}
const frame::FunctionDef kWork{"work", "ask_async.<locals>.work", nullptr, {}, 0, nullptr, work_body};

// The coroutine's state: {"work": ask with its arguments, "executor": where it runs (None: the
// loop's default executor), "token", "future": None until started,
// "finished": bool}.
py::object state_of(py::handle self) { return self.attr("_state"); }

// Starts the work on the chosen executor of the running loop; the future of its record.
py::object start(const frame::Call& call, py::handle state) {
  py::object loop = import("asyncio").attr("get_running_loop")();
  state[py::str("where")][py::str("loop")] = loop;
  py::object inner = loop.attr("run_in_executor")(state[py::str("executor")], state[py::str("work")]);
  py::object outer = loop.attr("create_future")();
  inner.attr("add_done_callback")(call.function(kCopyOutcome, py::tuple(), py::make_tuple(outer)));
  outer.attr("add_done_callback")(call.function(kCancelOnCancel, py::tuple(), py::make_tuple(state[py::str("token")])));
  state[py::str("future")] = outer;
  return outer;
}

// send(value): yields the future to the task until it is done, then returns its record (by
// StopIteration, as a coroutine returns).
py::object send_body(frame::Call& call) {
  py::object state = state_of(call[0]);
  if (state[py::str("finished")].cast<bool>()) frame::raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
  py::object future = state[py::str("future")];
  if (future.is_none()) future = start(call, state);
  if (!future.attr("done")().cast<bool>()) {
    future.attr("_asyncio_future_blocking") = py::bool_(true);  // as a future's own __await__ does
    return future;
  }
  state[py::str("finished")] = py::bool_(true);
  py::object record = future.attr("result")();  // raises the run's exception, or CancelledError
  py::object stop = py::reinterpret_borrow<py::object>(PyExc_StopIteration)(record);
  PyErr_SetObject(PyExc_StopIteration, stop.ptr());
  throw frame::error{};
}

const frame::Name kSendName{"send"};
py::object next_body(frame::Call& call) { return frame::call_method(call[0], kSendName, py::none()); }

// Abandons the work: the run is cancelled if it started and has not ended.
void abandon(py::handle state) {
  state[py::str("finished")] = py::bool_(true);
  py::object future = state[py::str("future")];
  if (!future.is_none() && !future.attr("done")().cast<bool>()) future.attr("cancel")();
}

// throw(type[, value[, traceback]]): the exception is raised at the await, which ends the run.
py::object throw_body(frame::Call& call) {
  abandon(state_of(call[0]));
  py::handle type = call[1], value = call[2];
  if (PyExceptionInstance_Check(type.ptr())) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type.ptr())), type.ptr());
  } else if (PyExceptionClass_Check(type.ptr())) {
    PyErr_SetObject(type.ptr(), value.ptr());
  } else {
    frame::raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
  throw frame::error{};
}

py::object close_body(frame::Call& call) {
  abandon(state_of(call[0]));
  return py::none();
}

py::object await_body(frame::Call& call) { return py::reinterpret_borrow<py::object>(call[0]); }

const frame::FunctionDef kSend{"send", "AskCoroutine.send", nullptr, {"self", "value"}, 2, nullptr, send_body};
const frame::FunctionDef kNext{"__next__", "AskCoroutine.__next__", nullptr, {"self"}, 1, nullptr, next_body};
const frame::FunctionDef kThrow{"throw", "AskCoroutine.throw", nullptr, {"self", "type", "value", "traceback"}, 2,
                                nullptr, throw_body};
const frame::FunctionDef kClose{"close", "AskCoroutine.close", nullptr, {"self"}, 1, nullptr, close_body};
const frame::FunctionDef kAwait{"__await__", "AskCoroutine.__await__", nullptr, {"self"}, 1, nullptr, await_body};

py::object ask_async_body(frame::Call& call) {
  py::object token = py::reinterpret_borrow<py::object>(call[4]);
  if (token.is_none()) token = call.global(kCancelToken)();
  embedding::checked_timeout(call[3]);
  py::object identity = embedding::checked_identity(call[6]);
  py::object parent = tracing::current_context();  // the caller's span is the question's parent
  py::dict state;
  py::object executor = py::reinterpret_borrow<py::object>(call[5]);
  if (!executor.is_none() && !py::hasattr(executor, "submit"))
    frame::raise(PyExc_TypeError, "ask_async: executor must be None or a concurrent.futures executor");
  py::dict where;
  state["where"] = where;
  state["work"] = call.function(kWork, py::tuple(),
                                py::make_tuple(call[0], call[1], call[2], call[3], token, py::float_(embedding::now()),
                                               identity, parent ? parent : py::none(), where));
  state["executor"] = executor;
  state["token"] = token;
  state["future"] = py::none();
  state["finished"] = py::bool_(false);
  py::object coroutine = call.global(kAskCoroutine)();
  frame::check(PyObject_GenericSetAttr(coroutine.ptr(), py::str("_state").ptr(), state.ptr()));
  return coroutine;
}

}  // namespace

void define_ask_coroutine(frame::Module& m) {
  py::dict body;
  body["__doc__"] = py::str("The coroutine of one ask_async call: await it, or give it to asyncio.run.");
  body["__slots__"] = py::make_tuple(py::str("_state"));
  body["send"] = m.function(kSend);
  body["__next__"] = m.function(kNext);
  body["throw"] = m.function(kThrow, py::make_tuple(py::none(), py::none()));
  body["close"] = m.function(kClose);
  body["__await__"] = m.function(kAwait);
  m.define_class("AskCoroutine", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                 body);
  // Registered, so that asyncio (and inspect.isawaitable) take it as the coroutine it is.
  import("collections.abc").attr("Coroutine").attr("register")(m.get("AskCoroutine"));
}

const frame::FunctionDef ask_async{
    "ask_async", nullptr,
    "\n    A coroutine of ask(): `await ask_async(...)` or `asyncio.run(ask_async(...))` runs the question on a\n"
    "    worker thread of `executor` (a concurrent.futures executor; None: the running loop's default one)\n"
    "    and returns its Record. `timeout` counts from this call, time waiting for a worker included.\n"
    "    Cancelling it (task cancellation, asyncio.wait_for) stops the run as CancelToken.cancel() does.\n    ",
    {"agent", "brisova_api_key", "question", "timeout", "cancel", "executor", "identity"}, 3, nullptr, ask_async_body};

}  // namespace agent
