// folder_removal.cpp - a walk that holds one folder open at a time: it goes down by name and
// back up through "..", checked to be the very folder it came from.
#include "folder_removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

namespace codedesk {
namespace {

// One folder on the way down: who it is, its name in the folder above, and the entries of it
// that could not be removed (skipped when it is read again).
struct Level {
  dev_t device;
  ino_t inode;
  std::string name;
  std::set<std::string> kept;
};

// Opens the folder `name` in `parent` without following a link; one the program made
// unreadable is opened up first.
int open_folder(int parent, const char* name) {
  int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name, flags);
  struct stat info;
  if (fd < 0 && errno == EACCES && ::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    ::fchmodat(parent, name, 0700, 0);
    fd = ::openat(parent, name, flags);
  }
  if (fd >= 0) ::fchmod(fd, 0700);
  return fd;
}

bool same_folder(int fd, const Level& level) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && info.st_dev == level.device && info.st_ino == level.inode;
}

// The next entry of `dir` other than ".", ".." and those kept; null at the end.
const char* next_entry(DIR* dir, const Level& level) {
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || level.kept.count(name)) continue;
    return name;
  }
  return nullptr;
}

}  // namespace

void remove_folder(const std::string& path) {
  if (path.empty()) return;
  std::string parent_path = path.substr(0, path.find_last_of('/') + 1);
  std::string name = path.substr(parent_path.size());
  int top = ::open(parent_path.empty() ? "." : parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  int fd = open_folder(top, name.c_str());
  std::vector<Level> levels;
  struct stat info;
  if (fd >= 0 && ::fstat(fd, &info) == 0) levels.push_back(Level{info.st_dev, info.st_ino, name, {}});
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir && fd >= 0) ::close(fd);
  while (dir) {
    Level& here = levels.back();
    if (const char* entry = next_entry(dir, here)) {
      std::string child = entry;
      if (::unlinkat(::dirfd(dir), child.c_str(), 0) == 0) continue;
      if (errno != EISDIR && errno != EPERM) {
        if (errno != ENOENT) here.kept.insert(child);
        continue;
      }
      int below = open_folder(::dirfd(dir), child.c_str());
      if (below < 0 || ::fstat(below, &info) != 0) {
        if (below >= 0) ::close(below);
        here.kept.insert(child);
        continue;
      }
      levels.push_back(Level{info.st_dev, info.st_ino, child, {}});
      ::closedir(dir);
      dir = ::fdopendir(below);
      if (!dir) ::close(below);
      continue;
    }
    // This folder is empty but for what could not go: back up and remove it there.
    std::string done = here.name;
    levels.pop_back();
    if (levels.empty()) {
      ::closedir(dir);
      break;
    }
    int up = ::openat(::dirfd(dir), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::closedir(dir);
    dir = nullptr;
    if (up < 0) break;
    if (!same_folder(up, levels.back())) {  // moved away meanwhile: nothing outside is touched
      ::close(up);
      break;
    }
    if (::unlinkat(up, done.c_str(), AT_REMOVEDIR) != 0) levels.back().kept.insert(done);
    dir = ::fdopendir(up);
    if (!dir) ::close(up);
  }
  ::unlinkat(top, name.c_str(), AT_REMOVEDIR);
  ::close(top);
}

}  // namespace codedesk
