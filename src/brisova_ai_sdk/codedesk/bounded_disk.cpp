// bounded_disk.cpp - the run's tmpfs and overlays, made in the child with raw calls, and the
// host's end of the descriptor that keeps the tmpfs once the run's namespace is gone.
#include "bounded_disk.h"

#include "copy_out.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#ifndef SYS_fsopen
#define SYS_move_mount 429
#define SYS_fsopen 430
#define SYS_fsconfig 431
#define SYS_fsmount 432
#endif

namespace codedesk {
namespace {

// linux/mount.h of older systems lacks the new mount interface.
constexpr unsigned kFsopenCloexec = 0x1, kFsmountCloexec = 0x1, kMoveMountEmptyPath = 0x4;
constexpr unsigned kSetFlag = 0, kSetString = 1, kCreate = 6;
constexpr unsigned kMountAttrNosuid = 0x2, kMountAttrNodev = 0x4;

#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif

struct __attribute__((packed)) PathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
};

// The rights `access` beneath the folder at `path` (the mount now on it).
int allow_beneath(int ruleset, const char* path, uint64_t access) noexcept {
  int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return errno;
  PathBeneath rule{access, fd};
  int error = ::syscall(SYS_landlock_add_rule, ruleset, 1, &rule, 0) == 0 ? 0 : errno;
  ::syscall(SYS_close, fd);
  return error;
}

std::string upper_name(std::size_t i) { return "u" + std::to_string(i); }

// Mounts an overlay on `folder`: the folder below, `upper` and `work` on the tmpfs above.
int mount_overlay(const char* folder, const char* upper, const char* work) noexcept {
  int fs = static_cast<int>(::syscall(SYS_fsopen, "overlay", kFsopenCloexec));
  if (fs < 0) return errno;
  int error = 0;
  // "lowerdir+" takes one path as it is (no ':' or ',' read as separators).
  if (::syscall(SYS_fsconfig, fs, kSetString, "lowerdir+", folder, 0) != 0 ||
      ::syscall(SYS_fsconfig, fs, kSetString, "upperdir", upper, 0) != 0 ||
      ::syscall(SYS_fsconfig, fs, kSetString, "workdir", work, 0) != 0 ||
      ::syscall(SYS_fsconfig, fs, kSetFlag, "userxattr", nullptr, 0) != 0 ||
      ::syscall(SYS_fsconfig, fs, kCreate, nullptr, nullptr, 0) != 0) {
    error = errno;
  } else {
    int mounted = static_cast<int>(::syscall(SYS_fsmount, fs, kFsmountCloexec, kMountAttrNosuid | kMountAttrNodev));
    if (mounted < 0) {
      error = errno;
    } else {
      if (::syscall(SYS_move_mount, mounted, "", AT_FDCWD, folder, kMoveMountEmptyPath) != 0) error = errno;
      ::syscall(SYS_close, mounted);
    }
  }
  ::syscall(SYS_close, fs);
  return error;
}

// One byte with room for one descriptor beside it, on the caller's stack (no allocation).
struct DescriptorMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  DescriptorMessage() noexcept {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

int send_descriptor(int socket, int fd) noexcept {
  DescriptorMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  return ::syscall(SYS_sendmsg, socket, &sent.message, 0) == 1 ? 0 : errno;
}

FileDescriptor receive_descriptor(int socket) {
  DescriptorMessage received;
  if (::recvmsg(socket, &received.message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return FileDescriptor();
  cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (!header || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int))) return FileDescriptor();
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return FileDescriptor(fd);
}

}  // namespace

BoundedDisk::BoundedDisk(rlim_t bytes, const std::string& home, const std::vector<std::string>& folders)
    : bytes_(bytes), home_(home), home_inside_(home + "/home") {
  // One inode per 4 KiB of the bound (at least 1024), so that empty files cannot flood the
  // real folders either.
  rlim_t inodes = bytes / 4096 < 1024 ? 1024 : bytes / 4096;
  options_ = "size=" + std::to_string(bytes) + ",nr_inodes=" + std::to_string(inodes) + ",mode=0700";
  for (const std::string& folder : folders) {
    if (folder == home) continue;
    bool seen = false;
    for (const std::string& other : folders_) seen = seen || other == folder;
    if (seen) continue;
    uppers_.push_back(home + "/" + upper_name(folders_.size()));
    works_.push_back(home + "/w" + std::to_string(folders_.size()));
    folders_.push_back(folder);
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
    problem_ = std::string("no socket pair for the run's disk (") + std::strerror(errno) + ")";
    return;
  }
  host_end_ = FileDescriptor(ends[0]);
  child_end_ = FileDescriptor(ends[1]);
}

int BoundedDisk::make(int ruleset, uint64_t access) const noexcept {
  if (::syscall(SYS_mount, "tmpfs", home_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) != 0) return errno;
  int root = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, home_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root < 0) return errno;
  int error = 0;
  if (::syscall(SYS_mkdirat, AT_FDCWD, home_inside_.c_str(), 0700) != 0) error = errno;
  for (std::size_t i = 0; !error && i < folders_.size(); ++i) {
    if (::syscall(SYS_mkdirat, AT_FDCWD, uppers_[i].c_str(), 0700) != 0 ||
        ::syscall(SYS_mkdirat, AT_FDCWD, works_[i].c_str(), 0700) != 0)
      error = errno;
    else
      error = mount_overlay(folders_[i].c_str(), uppers_[i].c_str(), works_[i].c_str());
    if (!error) error = allow_beneath(ruleset, folders_[i].c_str(), access);
  }
  // The private folder shows only its own part of the tmpfs: the layers stay out of reach.
  if (!error && ::syscall(SYS_mount, home_inside_.c_str(), home_.c_str(), nullptr, MS_BIND, nullptr) != 0) error = errno;
  if (!error) error = allow_beneath(ruleset, home_.c_str(), access);
  if (!error) error = send_descriptor(child_end_.get(), root);
  ::syscall(SYS_close, root);
  return error;
}

std::string BoundedDisk::keep_files() {
  if (kept_) return std::string();
  kept_ = true;
  FileDescriptor root = receive_descriptor(host_end_.get());
  if (!root.open()) return std::string();
  held_ = true;
  Kept kept(bytes_);
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    FileDescriptor upper(::openat(root.get(), upper_name(i).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    FileDescriptor folder(::open(folders_[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (upper.open() && folder.open()) copy_tree(upper.get(), folder.get(), kept, 0);
  }
  return kept.note();
}

}  // namespace codedesk
