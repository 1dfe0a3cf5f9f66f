// signal_wakeup.cpp - the interpreter's signal wake-up descriptor lent to a wait.
#include "signal_wakeup.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace codedesk {
namespace {

// Whether this thread is the one the interpreter runs signal handlers on, as the interpreter
// itself knows it (threading.main_thread() names the thread that first imported threading).
bool handles_signals() {
  return PyInterpreterState_Get() == PyInterpreterState_Main() && _PyOS_IsMainThread();
}

}  // namespace

SignalWakeup::SignalWakeup() {
  if (!handles_signals()) return;
  int fds[2];
  // Without a pipe the wait is still ended by the signals this thread takes itself.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  FileDescriptor read_end(fds[0]), write_end(fds[1]);
  py::object set_wakeup_fd = py::module_::import("signal").attr("set_wakeup_fd");
  PyObject* previous = PyObject_Call(set_wakeup_fd.ptr(), py::make_tuple(write_end.get()).ptr(),
                                     py::dict(py::arg("warn_on_full_buffer") = false).ptr());
  if (!previous) {
    // Not the thread the interpreter takes for its main one after all: no pipe, as elsewhere.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw frame::error{};
    PyErr_Clear();
    return;
  }
  previous_ = py::reinterpret_steal<py::object>(previous).cast<int>();
  set_wakeup_fd_ = std::move(set_wakeup_fd);
  read_end_ = std::move(read_end);
  write_end_ = std::move(write_end);
}

SignalWakeup::~SignalWakeup() {
  if (!set_wakeup_fd_) return;
  // An exception may be on its way out (Ctrl-C's KeyboardInterrupt): kept aside meanwhile.
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  // The interpreter hands back no warn_on_full_buffer flag with the descriptor: one put back
  // with the default flag would warn on a full buffer where the host asked it not to (and a
  // host that wants the warning rarely fills its buffer), so it comes back without warnings.
  PyObject* put_back = PyObject_Call(set_wakeup_fd_.ptr(), py::make_tuple(previous_).ptr(),
                                     py::dict(py::arg("warn_on_full_buffer") = false).ptr());
  if (!put_back) {
    // The host's descriptor is no longer valid: none rather than our pipe, about to close.
    PyErr_Clear();
    previous_ = -1;
    put_back = PyObject_CallFunction(set_wakeup_fd_.ptr(), "i", -1);
    if (!put_back) PyErr_Clear();
  }
  Py_XDECREF(put_back);
  PyErr_Restore(type, value, trace);
  drain();
  if (previous_ >= 0 && !received_.empty()) {
    // Best effort, like the interpreter's own writes from its handler.
    ssize_t written = ::write(previous_, received_.data(), received_.size());
    (void)written;
  }
}

void SignalWakeup::drain() {
  if (!read_end_.open()) return;
  char numbers[256];
  for (;;) {
    ssize_t n = ::read(read_end_.get(), numbers, sizeof numbers);
    if (n > 0) {
      if (previous_ >= 0) received_.append(numbers, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace codedesk
