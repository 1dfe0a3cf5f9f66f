// copy_out.cpp - the walk of the upper layer, one folder level per call.
#include "copy_out.h"

#include "folder_removal.h"
#include "process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace codedesk {
namespace {

// Caps the recursion between copy_folder and copy_tree, where each level keeps two descriptors
// open. A folder met at depth 127 is still made, but its contents are left out and it counts once
// in too_deep.
constexpr int kDeepest = 128;

// Removes the entry `name` of the folder `to`, a folder with everything beneath it.
void remove_entry(int to, const char* name) {
  struct stat info;
  // Links are not followed, so a link goes and its target stays; a missing entry is nothing to do.
  if (::fstatat(to, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    ::unlinkat(to, name, 0);
    return;
  }
  // remove_folder takes a path, so the open descriptor is turned into one through /proc, which
  // leads to that same folder even if it was renamed.
  remove_folder("/proc/self/fd/" + std::to_string(to) + "/" + name);
}

// The overlay marks a folder that replaced one below it (removed and made again) as opaque.
bool opaque(int folder) {
  char value = 0;
  // Overlayfs uses the user. name when mounted with userxattr and the trusted. name otherwise.
  for (const char* name : {"user.overlay.opaque", "trusted.overlay.opaque"})
    if (::fgetxattr(folder, name, &value, 1) == 1 && value == 'y') return true;
  return false;
}

bool copy_bytes(int in, int out, off_t size) {
  off_t left = size;
  while (left > 0) {
    // A null offset advances the file position of `in`, so the read loop below resumes exactly
    // where sendfile stopped. One call moves at most 1 GiB, so 3 GiB take at least three.
    ssize_t sent = ::sendfile(out, in, nullptr, static_cast<std::size_t>(left < (1 << 30) ? left : (1 << 30)));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    left -= sent;
  }
  if (left == 0) return true;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t written = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      done += written;
    }
  }
}

// A new file beside `name` in `to`, filled and then renamed over it: nothing already there
// (a link, a file with other names) is ever written through.
void copy_file(int from, int to, const char* name, const struct stat& info) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the type and inode are then compared with
  // what copy_tree saw under this name.
  FileDescriptor in(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened;
  if (!in.open() || ::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != info.st_ino) return;
  static std::atomic<unsigned> count{0};
  std::string temp;
  FileDescriptor out;
  for (int attempt = 0; attempt < 100 && !out.open(); ++attempt) {
    temp = ".brisova-kept-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    out = FileDescriptor(::openat(to, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.open() && errno != EEXIST) return;
  }
  if (!out.open()) return;
  bool copied = copy_bytes(in.get(), out.get(), opened.st_size);
  const timespec times[2] = {opened.st_atim, opened.st_mtim};
  // The mask drops the setuid, setgid and sticky bits. The times come after the bytes, since
  // writing would change them again.
  copied = copied && ::fchmod(out.get(), opened.st_mode & 0777) == 0 && ::futimens(out.get(), times) == 0;
  out.reset();
  struct stat there;
  // A rename cannot put a file over a folder, so the folder goes first, and only once the copy is
  // complete.
  if (copied && ::fstatat(to, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode)) remove_entry(to, name);
  if (!copied || ::renameat(to, temp.c_str(), to, name) != 0) ::unlinkat(to, temp.c_str(), 0);
}

// Merges into a real folder of the same name: entries the upper layer does not mention stay. An
// opaque folder, or a real entry that is not a folder, is replaced whole. The mode is set last
// with the owner's bits added, so 0555 becomes 0755.
void copy_folder(int from, int to, const char* name, const struct stat& info, Kept& kept, int depth) {
  FileDescriptor in(::openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.open()) return;
  struct stat there;
  bool exists = ::fstatat(to, name, &there, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && (!S_ISDIR(there.st_mode) || opaque(in.get()))) {
    remove_entry(to, name);
    exists = false;
  }
  if (!exists && ::mkdirat(to, name, 0700) != 0) return;
  FileDescriptor out(::openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.open()) return;
  if (depth + 1 < kDeepest)
    copy_tree(in.get(), out.get(), kept, depth + 1);
  else
    ++kept.too_deep;
  ::fchmod(out.get(), (info.st_mode & 0777) | S_IRWXU);
}

}  // namespace

void copy_tree(int from, int to, Kept& kept, int depth) {
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller's `from`
  // stays open.
  int listed = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!dir) {
    if (listed >= 0) ::close(listed);
    return;
  }
  // The names are gathered first so that no directory stream stays open during the recursion.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& entry : names) {
    const char* name = entry.c_str();
    struct stat info;
    if (::fstatat(from, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Tested before the other kinds, or a whiteout would be counted in not_files and the real
    // entry would stay.
    if (S_ISCHR(info.st_mode) && info.st_rdev == 0) {  // a whiteout: the program removed it
      remove_entry(to, name);
    } else if (S_ISDIR(info.st_mode)) {
      copy_folder(from, to, name, info, kept, depth);
    } else if (!S_ISREG(info.st_mode)) {
      ++kept.not_files;
    } else if (static_cast<uint64_t>(info.st_size) > kept.budget - kept.bytes) {
      ++kept.over_budget;
    } else {
      // Charged before copying, for all levels together. With a budget of 100 and 70 used, a file
      // of 31 is skipped and counted, while a later one of 30 still fits.
      kept.bytes += static_cast<uint64_t>(info.st_size);
      copy_file(from, to, name, info);
    }
  }
}

// Counts of zero are left out, and the text is empty when all are zero.
std::string Kept::note() const {
  std::string parts;
  auto add = [&](std::size_t count, const char* what) {
    if (!count) return;
    parts += (parts.empty() ? "" : ", ") + std::to_string(count) + " " + what;
  };
  add(over_budget, "files past the disk bound (hard links and sparse files count in full each time)");
  add(not_files, "entries that are not regular files or folders");
  add(too_deep, "folders nested too deep");
  if (parts.empty()) return parts;
  return "\nThe sandbox did not keep everything the program wrote: " + parts + ".";
}

}  // namespace codedesk
