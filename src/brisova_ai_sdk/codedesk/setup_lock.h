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

/// How long a set-up waits for programs of other applications on the folder's interpreter.
extern const int kProgramsWaitSeconds;

/// Waits while another application's process runs one of the interpreters that the folder's bin
/// holds as files of its own (a pip left running by a host that died during a set-up): a set-up
/// copies over them, and pip must not run beside pip. The wait is said in one line, and bounded
/// by kProgramsWaitSeconds; signal handlers run between looks. False (with a line saying why)
/// when the set-up is to be put off: the bound passed, or a process this one started (its code
/// run, a worker) runs the interpreter, which is never waited for.
bool wait_for_programs_of(const frame::Call& call, py::handle env);

}  // namespace codedesk
