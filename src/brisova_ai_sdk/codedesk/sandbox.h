// sandbox.h - confining a program between fork and exec with the kernel's own mechanisms:
// namespaces made when it is cloned (isolation.h: no network, no shared IPC, no other process
// nameable, a read-only file system but for its folders), Landlock (files, TCP, signals,
// abstract sockets), a seccomp filter (no sockets at all), no new privileges and resource limits.
#pragma once

#include "bounded_disk.h"
#include "process.h"

#include <stdint.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

namespace codedesk {

/// What the confined program may reach in the file system. Paths that do not exist are left out.
struct SandboxPaths {
  std::vector<std::string> read_only;   // read and execute, files or directories (absolute paths)
  std::vector<std::string> read_write;  // files and folders beneath, directories (no links, FIFOs, devices)
  std::string home;                     // the run's private folder (HOME), made the program's own
};

/// Bounds for the program and each process it starts (0: no bound of that kind).
struct SandboxLimits {
  rlim_t memory_bytes = 0;         // memory of one process, as the setting gives it
  rlim_t address_space_bytes = 0;  // its bound on all mappings (shared ones too)
  rlim_t processes = 0;     // processes and threads of the run together
  rlim_t file_bytes = 0;    // size of one written file
  rlim_t cpu_seconds = 0;   // CPU time of one process
  rlim_t disk_bytes = 0;    // all the run writes, its folders together (in its namespaces only)
};

/// Everything the confinement needs, prepared in the parent before the child exists, so that
/// the child only makes system calls. `problem()` is not empty when this kernel cannot do it.
class Sandbox {
 public:
  Sandbox(const SandboxPaths& paths, const SandboxLimits& limits);
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& problem() const { return problem_; }
  /// The clone flags of the program's namespaces (isolation.h).
  int namespace_flags() const;
  /// In the child, after its standard streams are in place and before exec: confines the
  /// calling process for good. `isolated`: it was cloned with `namespace_flags()`; otherwise
  /// the filter stands in for them. `pid`: its process id as the host sees it. False when a
  /// step failed; `failure()` says which.
  bool enter(bool isolated, pid_t pid) const noexcept;
  /// Why `enter` failed in the child (read in the parent once the child is gone).
  std::string failure() const;
  /// The errno when `enter` failed in a step of the namespaces (the read-only view), after
  /// which the program is to be started without them; 0 otherwise.
  int namespace_failure() const;
  /// Forgets a failure of `enter`, before the program is started again.
  void clear_failure() const;
  /// The process lists of control groups (-1 ended, owned by the caller) the program joins
  /// first, before anything it starts exists.
  void join(const int* descriptors) { join_ = descriptors; }
  /// The run's bounded disk (null without a disk bound); used only when the program got its
  /// namespaces.
  BoundedDisk* disk() const { return disk_.get(); }

 private:
  bool fail(int step, int error) const noexcept;

  SandboxLimits limits_;
  FileDescriptor ruleset_, null_device_;
  bool as_root_ = false;   // the program gets a run id of its own
  int network_ = -1;       // the shared empty network namespace it enters (-1: it gets its own)
  std::string home_;
  std::vector<std::string> writable_;
  std::vector<const char*> writable_paths_;  // writable_'s texts, null-terminated, for the child
  const int* join_ = nullptr;
  std::unique_ptr<BoundedDisk> disk_;
  std::string uid_line_, gid_line_;  // the own ids mapped in its user namespace (with a disk bound)
  uint64_t writable_access_ = 0;  // the Landlock rights in the writable folders
  int pretend_missing_step_ = 0;  // for tests: a step that fails as if the kernel refused it
  std::string problem_;
  mutable volatile int failed_step_ = 0;
  mutable volatile int failed_errno_ = 0;
};

/// What a program started here can be: `problem` is empty when it can be confined, otherwise
/// why not; `shortfall` is empty when it gets everything, otherwise what it goes without.
struct Confinement {
  std::string problem, shortfall;
};
/// Tries every step in a short-lived child started as a program is.
Confinement probe_confinement();

}  // namespace codedesk
