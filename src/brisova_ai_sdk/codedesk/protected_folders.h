// protected_folders.h - the folders a confined program is never given, whatever the settings
// name: the working directory (the application's .env, its logs), the home folder, the folders
// holding either, and `/`; and the interpreter the runner really starts.
#pragma once

#include <string>
#include <vector>

namespace codedesk {

class ProtectedFolders {
 public:
  /// The working directory and the home folder of this moment, links resolved.
  ProtectedFolders();

  /// True when granting `path` would grant a protected folder: it is `/`, one of them, or
  /// holds one of them (links resolved).
  bool held_by(const std::string& path) const;
  /// Adds `path` to the readable `grants`; when it holds a protected folder, instead the
  /// entries beside the way down to it (links among them left out); `/` and a protected
  /// folder itself never. What lies beneath a protected folder may be granted.
  void add_readable(const std::string& path, std::vector<std::string>& grants) const;

 private:
  void add_around(const std::string& folder, std::vector<std::string>& grants) const;

  std::vector<std::string> folders_;
};

/// The path the runner's search over `candidates` starts: the first that is an executable
/// file, made absolute against the working directory; empty when none is.
std::string started_program(const std::vector<std::string>& candidates);

}  // namespace codedesk
