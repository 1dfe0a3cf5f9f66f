// confined_run.h - one code run in the sandbox: the settings read, a private temporary folder
// (removed afterwards), the environment's allow-list, the folders the program may reach, and
// the texts the model reads when the run is refused or a limit ends it.
#pragma once

#include "frame.h"
#include "process.h"
#include "run_cgroup.h"
#include "sandbox.h"

#include <memory>
#include <string>

namespace codedesk {

class ConfinedRun {
 public:
  /// Prepares the run of `launch` (the interpreter and the script): replaces its environment
  /// and sets its sandbox. The writable folders are the agent's media folder of this call
  /// and the `sandbox_folders` setting.
  ConfinedRun(const frame::Call& call, Launch& launch);
  ConfinedRun(const ConfinedRun&) = delete;
  ConfinedRun& operator=(const ConfinedRun&) = delete;
  ~ConfinedRun();

  /// Why the program cannot run confined: the kernel lacks a part (known before the start) or
  /// refused a step in the child (known once it failed to start). Empty when it ran.
  std::string refusal() const;
  /// The one line the model reads instead of the program's output when the run is refused
  /// (the kernel cannot confine it, or a folder to give it is protected).
  py::object refusal_text() const;
  /// A line naming the limit that ended a failed program (its wait status and the CPU time
  /// it used), or an empty text.
  py::str limit_note(int status, double cpu_seconds, py::handle error_output) const;
  /// Once the program and everything it started are gone: moves what it wrote on its bounded
  /// disk into the real folders. Returns a note for the model when something was not kept.
  py::str keep_files();

 private:
  struct RemovedFolder {  // a folder removed with everything in it when this goes
    std::string path;
    ~RemovedFolder();
  };

  bool disk_held() const;

  RemovedFolder temp_folder_;
  std::string refused_folder_;  // a folder the program may not be given: the run is refused
  SandboxLimits limits_;
  std::unique_ptr<RunCgroup> cgroup_;  // removed before the private folder
  std::unique_ptr<Sandbox> sandbox_;
};

/// True when code runs are to be confined (the `sandbox_code` setting).
bool sandbox_on();

}  // namespace codedesk
