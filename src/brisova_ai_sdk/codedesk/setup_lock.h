// setup_lock.h - one set-up of an environment folder at a time, across processes, and none
// beside a program still running on the folder's own interpreter.
#pragma once

#include "frame.h"
#include "process.h"

namespace codedesk {

/// The name of the lock file in an environment folder; it stays there once made.
extern const char* const kSetupLockName;

/// An exclusive `flock` on the folder's lock file, taken on construction (waiting as long as
/// another process holds it, with the interpreter lock released and signal handlers run
/// between tries) and released when this goes. The file is closed on exec, so no program
/// started meanwhile keeps it.
class SetupLock {
 public:
  SetupLock(const frame::Call& call, py::handle env);

 private:
  FileDescriptor file_;
};

/// Waits while any other process runs one of the interpreters that the folder's bin holds as
/// files of its own (a pip left running by a host that died during a set-up): a set-up copies
/// over them, and pip must not run beside pip. Signal handlers run between looks.
void wait_for_programs_of(const frame::Call& call, py::handle env);

}  // namespace codedesk
