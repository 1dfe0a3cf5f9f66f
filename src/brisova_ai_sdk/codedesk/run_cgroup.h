// run_cgroup.h - a control group of one code run, so that its memory and its processes are
// bounded for all of its processes together: cgroup v2 (memory.max, memory.swap.max 0,
// pids.max) where this host may make one (root, or a delegated subtree), else the cgroup v1
// memory and pids hierarchies where they are writable. Plain POSIX: nothing here touches the
// interpreter.
#pragma once

#include "process.h"

#include <sys/resource.h>

#include <string>
#include <vector>

namespace codedesk {

/// `bytes` in whole MiB, as the bounds' texts write them ("64 MiB").
inline std::string mib(rlim_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

class RunCgroup {
 public:
  /// Makes the run's groups for the bounds that are not 0; where this host can make none, the
  /// run goes without (the per-process limits still hold) and `memory_text()` says so.
  RunCgroup(rlim_t memory_bytes, rlim_t processes);
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;
  /// Kills whatever is still in the groups and removes them.
  ~RunCgroup();

  bool bounds_memory() const { return memory_ >= 0; }
  bool bounds_processes() const { return pids_ >= 0; }
  /// The descriptors of the groups' join files (-1 ended) that the child writes "0" into
  /// before exec, while it has one thread, so that everything it starts is in them.
  const int* join_descriptors() const { return join_.data(); }
  /// Whether the kernel killed a process of the run for the group's memory bound.
  bool out_of_memory() const;
  /// Which mechanism bounds the run's memory here, in one sentence.
  std::string memory_text() const;
  std::string processes_text() const;
  /// Removes the groups now (they are empty once the run's processes are gone).
  void remove();

 private:
  struct Group {
    std::string path;
    FileDescriptor join;  // where the child writes "0"
    bool v2 = false;
  };
  bool make(const std::string& parent, bool v2, bool memory, bool pids);
  bool make_v1(const std::string& parent, bool memory);

  rlim_t memory_bytes_, processes_;
  std::vector<Group> groups_;
  int memory_ = -1, pids_ = -1;  // the index of the group holding that bound
  std::vector<int> join_;
};

}  // namespace codedesk
