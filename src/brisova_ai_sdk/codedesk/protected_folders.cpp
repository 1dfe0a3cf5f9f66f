// protected_folders.cpp - comparing resolved paths with the protected folders.
#include "protected_folders.h"

#include <dirent.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace codedesk {
namespace {

// Resolves the working directory and the home folders once, at construction, and compares other
// paths with them as text, which only works between resolved paths. add_readable grants a path
// whole unless held_by finds a protected folder in it; then add_around walks down and grants the
// entries beside that folder. started_program stands apart and uses no protected folder.
std::string resolved(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

// True when `path` is `folder` or lies beneath it (both resolved).
bool within(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  // The character after the prefix must be a slash: "/srv/app2" begins with "/srv/app" but is not
  // beneath it.
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string joined(const std::string& folder, const char* name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

}  // namespace

ProtectedFolders::ProtectedFolders() {
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd))) folders_.push_back(resolved(cwd));
  if (const char* home = ::getenv("HOME")) folders_.push_back(resolved(home));
  if (const passwd* entry = ::getpwuid(::getuid())) folders_.push_back(resolved(entry->pw_dir));
  std::vector<std::string> known;
  for (const std::string& folder : folders_)
    if (!folder.empty()) known.push_back(folder);
  folders_ = known;
}

bool ProtectedFolders::held_by(const std::string& path) const {
  std::string real = resolved(path);
  if (real.empty()) real = path;
  if (real == "/") return true;
  // The protected folder is the inner path here: with "/srv/app" protected, "/srv" is held and
  // "/srv/app/data" is not.
  for (const std::string& folder : folders_)
    if (within(folder, real)) return true;
  return false;
}

void ProtectedFolders::add_readable(const std::string& path, std::vector<std::string>& grants) const {
  if (path.empty() || path[0] != '/') return;
  std::string real = resolved(path);
  if (real.empty()) {  // missing: left out of the rules anyway
    grants.push_back(path);
    return;
  }
  if (real == "/") return;
  // Must come before held_by, which is also true for the folder itself: add_around would then
  // grant its contents.
  for (const std::string& folder : folders_)
    if (folder == real) return;
  if (held_by(real)) return add_around(real, grants);
  grants.push_back(path);
}

void ProtectedFolders::add_around(const std::string& folder, std::vector<std::string>& grants) const {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = joined(folder, entry->d_name);
    struct stat info;
    // The parent is resolved, so a child that is no link can be compared as it stands; a link's
    // target would go unchecked.
    if (::lstat(child.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) continue;
    bool protected_child = false, holds = false;
    for (const std::string& protected_folder : folders_) {
      if (protected_folder == child) protected_child = true;
      else if (within(protected_folder, child)) holds = true;
    }
    if (protected_child) continue;
    // With "/srv/team/app" protected, a walk of "/srv" grants "/srv/logs" whole but descends into
    // "/srv/team".
    if (holds && S_ISDIR(info.st_mode)) add_around(child, grants);
    else if (!holds) grants.push_back(child);
  }
  ::closedir(dir);
}

std::string started_program(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    struct stat info;
    // Folders can pass the X_OK test too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(candidate.c_str(), X_OK) != 0)
      continue;
    if (!candidate.empty() && candidate[0] == '/') return candidate;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof(cwd))) return std::string();
    return std::string(cwd) + "/" + candidate;
  }
  return std::string();
}

}  // namespace codedesk
