// bounded_disk.h - a total bound on what a confined run writes: inside its mount namespace one
// tmpfs of that size holds its private folder, and each writable folder becomes an overlay
// whose upper layer is on that tmpfs (so the program still sees what the folder held). The
// tmpfs reaches the host through a descriptor the child sends before exec; once the run is
// over the host moves what the program wrote into the real folders (copy_out.h).
#pragma once

#include "process.h"

#include <stdint.h>
#include <sys/resource.h>

#include <string>
#include <vector>

namespace codedesk {

class BoundedDisk {
 public:
  /// Prepares the mounts of a run whose private folder is `home` and whose other writable
  /// folders are `folders` (directories), bounded to `bytes` together.
  BoundedDisk(rlim_t bytes, const std::string& home, const std::vector<std::string>& folders);
  BoundedDisk(const BoundedDisk&) = delete;
  BoundedDisk& operator=(const BoundedDisk&) = delete;

  /// `problem` is not empty when the host end could not be prepared.
  const std::string& problem() const { return problem_; }
  /// In the child, in its new mount namespace: makes the mounts, gives each of them the rights
  /// `access` in the Landlock rule set `ruleset` (a rule on a folder does not reach a mount
  /// over it), and sends the tmpfs to the host. 0 or the errno of the step that failed. Raw
  /// calls only.
  int make(int ruleset, uint64_t access) const noexcept;
  /// In the host once every process of the run is gone: moves what the program wrote into
  /// the real folders, at most the bound in all. Returns a note for the model when something
  /// was not kept (empty otherwise). Plain system calls: call it without the interpreter lock.
  std::string keep_files();
  rlim_t bytes() const { return bytes_; }
  /// Whether the run had its bounded disk (known once `keep_files` ran).
  bool held() const { return held_; }

 private:
  rlim_t bytes_;
  std::string options_;  // of the tmpfs
  std::string home_, home_inside_;  // the private folder, and where it is on the tmpfs
  std::vector<std::string> folders_, uppers_, works_;
  FileDescriptor host_end_, child_end_;
  std::string problem_;
  bool kept_ = false, held_ = false;
};

}  // namespace codedesk
