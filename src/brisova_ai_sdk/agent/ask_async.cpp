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

// The worker's future is copied into the future the coroutine waits on, unless that is done.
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

// Who runs the question: the worker that takes it, or the loop when its bound passes first (or
// the coroutine is cancelled) while it still waits for a worker. `claim` = {"lock", "taken"}.
bool take(py::handle claim) {
  bool taken = false;
  frame::with(claim[py::str("lock")], [&](py::handle) {
    if (claim[py::str("taken")].cast<bool>()) return;
    claim[py::str("taken")] = py::bool_(true);
    taken = true;
  });
  return taken;
}

// args = (agent, brisova_api_key, question, timeout, cancel, start, identity, the caller's span or
// None, where): `where` = {"loop": the loop that awaits it, filled by start}, whose loop runs the
// coroutines of async hooks.
py::object ask_with(const frame::Call& call, py::handle args, bool expired) {
  py::dict scope;
  scope["loop"] = args[py::int_(8)].attr("get")("loop");
  frame::scope::Enter entered(scope);
  py::handle parent = args[py::int_(7)];
  return embedding::ask_from(call, args[py::int_(0)], args[py::int_(1)], args[py::int_(2)], args[py::int_(3)],
                             args[py::int_(4)], args[py::int_(5)].cast<double>(), args[py::int_(6)],
                             parent.is_none() ? py::handle() : parent, expired);
}

// On the worker: ask with the arguments of the call, its bound counted from the call; nothing
// when the loop has already given the caller its record.
py::object work_body(frame::Call& call) {
  if (!take(call.closure(1))) return py::none();
  return ask_with(call, call.closure(0), false);
}
const frame::FunctionDef kWork{"work", "ask_async.<locals>.work", nullptr, {}, 0, nullptr, work_body};

// On the loop at the bound: a question still waiting for a worker is answered here, stopped,
// and its work left to do nothing.
py::object expire_body(frame::Call& call) {
  py::handle outer = call.closure(2);
  if (outer.attr("done")().cast<bool>() || !take(call.closure(1))) return py::none();
  outer.attr("set_result")(ask_with(call, call.closure(0), true));
  call.closure(3).attr("cancel")();  // the worker's future: the executor drops the work if it can
  return py::none();
}
const frame::FunctionDef kExpire{"expire", "AskCoroutine.send.<locals>.expire", nullptr, {}, 0, nullptr, expire_body};

// Once the caller's future is done: the bound's call is dropped; cancelling it cancels the
// token, which ends a run on its worker, and a run still queued never starts.
py::object settle_body(frame::Call& call) {
  if (!call.closure(3).is_none()) call.closure(3).attr("cancel")();
  if (!call[0].attr("cancelled")().cast<bool>()) return py::none();
  call.closure(0).attr("cancel")();
  if (take(call.closure(1))) call.closure(2).attr("cancel")();
  return py::none();
}

const frame::FunctionDef kCopyOutcome{"copy_outcome", "AskCoroutine.send.<locals>.copy_outcome", nullptr, {"future"},
                                      1, nullptr, copy_outcome_body};
const frame::FunctionDef kSettle{"settle", "AskCoroutine.send.<locals>.settle", nullptr, {"future"}, 1, nullptr,
                                 settle_body};

// The coroutine's state: {"args": the call's arguments (ask_with), "claim": see take(),
// "executor": where it runs (None: the loop's default executor), "token", "future": None until
// started, "finished": bool}.
py::object state_of(py::handle self) { return self.attr("_state"); }

// Starts the work on the chosen executor of the running loop, and the bound's call on the loop;
// the future of its record.
py::object start(const frame::Call& call, py::handle state) {
  py::object loop = import("asyncio").attr("get_running_loop")();
  py::object args = state[py::str("args")], claim = state[py::str("claim")];
  args[py::int_(8)][py::str("loop")] = loop;
  py::object work = call.function(kWork, py::tuple(), py::make_tuple(args, claim));
  py::object inner = loop.attr("run_in_executor")(state[py::str("executor")], work);
  py::object outer = loop.attr("create_future")();
  inner.attr("add_done_callback")(call.function(kCopyOutcome, py::tuple(), py::make_tuple(outer)));
  py::object bound = py::none();
  py::handle timeout = args[py::int_(3)];
  if (!timeout.is_none()) {
    double left = args[py::int_(5)].cast<double>() + timeout.cast<double>() - embedding::now();
    bound = loop.attr("call_later")(left > 0 ? left : 0.0,
                                    call.function(kExpire, py::tuple(), py::make_tuple(args, claim, outer, inner)));
  }
  outer.attr("add_done_callback")(
      call.function(kSettle, py::tuple(), py::make_tuple(state[py::str("token")], claim, inner, bound)));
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
  py::object timeout = embedding::checked_timeout(call[3]);
  py::object identity = embedding::checked_identity(call[6]);
  py::object parent = tracing::current_context();  // the caller's span is the question's parent
  py::dict state;
  py::object executor = py::reinterpret_borrow<py::object>(call[5]);
  if (!executor.is_none() && !py::hasattr(executor, "submit"))
    frame::raise(PyExc_TypeError, "ask_async: executor must be None or a concurrent.futures executor");
  state["args"] = py::make_tuple(call[0], call[1], call[2], timeout, token, py::float_(embedding::now()), identity,
                                 parent ? parent : py::none(), py::dict());
  py::dict claim;
  claim["lock"] = import("threading").attr("Lock")();
  claim["taken"] = py::bool_(false);
  state["claim"] = claim;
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
    "    and returns its Record. `timeout` counts from this call, time waiting for a worker included: a\n"
    "    question still waiting for a worker at its bound is given its stopped record then.\n"
    "    Cancelling it (task cancellation, asyncio.wait_for) stops the run as CancelToken.cancel() does.\n    ",
    {"agent", "brisova_api_key", "question", "timeout", "cancel", "executor", "identity"}, 3, nullptr, ask_async_body};

}  // namespace agent
