// ask_timer.cpp - the one timer thread that ends the timed questions of ask: a heap of
// deadlines, each stopping its run unless the run ended first.
#include "embedding.h"

namespace agent {
namespace {

const frame::Name kTimer{"_ask_timer"};

py::object import(const char* name) { return frame::check(PyImport_ImportModule(name)); }

// {"lock": Condition, "heap": [(deadline, number, [run or None])], "thread": Thread or None,
// "count": n}. A run holds its one-item list as run["timer"] and empties it when it ends, so that
// the heap keeps no ended run (its steps, rows and secrets) until the deadline.
void reset(py::handle state) {
  state[py::str("lock")] = import("threading").attr("Condition")();
  state[py::str("heap")] = py::list();
  state[py::str("thread")] = py::none();
  state[py::str("count")] = py::int_(0);
}

// In a forked child: the timer thread is gone and its lock may be held.
py::object reset_in_child_body(frame::Call& call) {
  reset(call.global(kTimer));
  return py::none();
}
const frame::FunctionDef kResetInChild{"reset_in_child", "ask.<locals>.reset_in_child", nullptr, {}, 0, nullptr,
                                       reset_in_child_body};

py::object timer_loop_body(frame::Call& call) {
  py::handle state = call.closure(0);
  py::object heapq = import("heapq");
  py::object condition = state[py::str("lock")];
  py::list heap = state[py::str("heap")];
  for (;;) {
    py::object due;
    frame::with(condition, [&](py::handle) {
      while (!due) {
        if (heap.size() == 0) {
          condition.attr("wait")();
          continue;
        }
        double left = heap[0][py::int_(0)].cast<double>() - embedding::now();
        if (left > 0) {
          condition.attr("wait")(left);
          continue;
        }
        due = heapq.attr("heappop")(heap)[py::int_(2)][py::int_(0)];
        if (due.is_none()) due = py::object();  // ended already
      }
    });
    if (due.attr("get")("done").is_none()) embedding::stop_run(call, due, py::str("timeout"));
  }
}
const frame::FunctionDef kTimerLoop{"timer", "ask.<locals>.timer", nullptr, {}, 0, nullptr, timer_loop_body};

}  // namespace

namespace embedding {

void stop_at(const frame::Call& call, py::handle run, double deadline) {
  py::object state = call.global(kTimer);
  py::object condition = state[py::str("lock")];
  frame::with(condition, [&](py::handle) {
    py::int_ number(state[py::str("count")].cast<long long>() + 1);
    state[py::str("count")] = number;
    py::list holder;
    holder.append(run);
    run[py::str("timer")] = holder;
    import("heapq").attr("heappush")(state[py::str("heap")], py::make_tuple(deadline, number, holder));
    condition.attr("notify")();
    if (state[py::str("thread")].is_none()) {
      py::object thread = import("threading").attr("Thread")(
          py::arg("target") = call.function(kTimerLoop, py::tuple(), py::make_tuple(state)),
          py::arg("name") = "brisova-ask-timer", py::arg("daemon") = true);
      thread.attr("start")();
      state[py::str("thread")] = thread;
    }
  });
}

void define_timer(frame::Module& m) {
  py::dict state;
  reset(state);
  m.set("_ask_timer", state);
  import("os").attr("register_at_fork")(py::arg("after_in_child") = m.function(kResetInChild));
}

}  // namespace embedding
}  // namespace agent
