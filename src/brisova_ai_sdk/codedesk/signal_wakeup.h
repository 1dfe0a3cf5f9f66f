// signal_wakeup.h - while a program is waited for, the interpreter's signal wake-up descriptor
// is a pipe of ours, so that a signal taken by any thread of the host wakes the wait.
#pragma once

#include "frame.h"
#include "process.h"

#include <string>

namespace codedesk {

/// Made and destroyed with the interpreter lock held. On the main thread of the main
/// interpreter (the only thread whose wait a signal handler can end) the interpreter's
/// handlers write each signal's number into the pipe behind `fd()`, from whichever thread took
/// the signal, until this goes; elsewhere `fd()` is -1 and nothing changes. A wake-up
/// descriptor the host had set is put back afterwards and given the numbers that came
/// meanwhile.
class SignalWakeup {
 public:
  SignalWakeup();
  SignalWakeup(const SignalWakeup&) = delete;
  SignalWakeup& operator=(const SignalWakeup&) = delete;
  ~SignalWakeup();

  int fd() const { return read_end_.get(); }
  /// Empties the pipe, keeping what came for the host's own descriptor.
  void drain();

 private:
  FileDescriptor read_end_, write_end_;
  py::object set_wakeup_fd_;
  int previous_ = -1;
  std::string received_;
};

}  // namespace codedesk
