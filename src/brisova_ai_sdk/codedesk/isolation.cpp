// isolation.cpp - the program's namespaces, its read-only view of the file system, and what
// stands in for them where the kernel refuses namespaces.
#include "isolation.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ioprio.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif
#ifndef SYS_setxattrat
#define SYS_setxattrat 463
#define SYS_removexattrat 466
#endif

namespace codedesk {
namespace {

// linux/mount.h of older systems lacks these.
struct MountAttr {
  uint64_t attr_set, attr_clr, propagation, userns_fd;
};
constexpr uint64_t kMountReadOnly = 0x00000001;
constexpr unsigned kAtRecursive = 0x8000;

// The largest process id the kernel can give (PID_MAX_LIMIT on 64-bit systems).
constexpr uint32_t kPidLimit = 1U << 22;

// Whether the map at `path` (/proc/self/uid_map or gid_map) maps `first` .. `first + count - 1`
// with one of its ranges.
bool maps_range(const char* path, uint32_t first, uint32_t count) {
  std::ifstream map(path);
  uint64_t inside, outside, length;
  while (map >> inside >> outside >> length)
    if (inside <= first && uint64_t{first} + count <= inside + length) return true;
  return false;
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr uint32_t low_word(int argument) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * argument); }
#else
constexpr uint32_t low_word(int argument) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * argument + 4);
}
#endif

constexpr uint32_t errno_return(int error) { return SECCOMP_RET_ERRNO | static_cast<uint32_t>(error); }

// Writes the rules one by one; every rule starts by comparing the call's number, which the
// accumulator holds, and loads an argument only once that matched (and then returns).
class RuleWriter {
 public:
  RuleWriter(sock_filter* code, std::size_t length) : code_(code), length_(length) {}
  std::size_t length() const { return length_; }

  // `number` refused.
  void refuse(long number, int error) {
    jump_if_not(number, 1);
    put(BPF_RET | BPF_K, errno_return(error));
  }
  // `number` refused unless its argument `argument` is 0 (the caller itself, or no flags).
  void refuse_unless_zero(long number, int argument, int error) {
    jump_if_not(number, 4);
    put(BPF_LD | BPF_W | BPF_ABS, low_word(argument));
    put_jump(0, 0, 1);
    put(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    put(BPF_RET | BPF_K, errno_return(error));
  }
  // setpriority and ioprio_set (which, who): only the caller itself or its own process group
  // (who 0), never every process of a user.
  void refuse_other_processes(long number, uint32_t user_kind) {
    jump_if_not(number, 6);
    put(BPF_LD | BPF_W | BPF_ABS, low_word(1));
    put_jump(0, 0, 3);
    put(BPF_LD | BPF_W | BPF_ABS, low_word(0));
    put_jump(user_kind, 1, 0);
    put(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    put(BPF_RET | BPF_K, errno_return(EPERM));
  }

 private:
  void put(uint16_t op, uint32_t k) { code_[length_++] = sock_filter{op, 0, 0, k}; }
  void put_jump(uint32_t k, uint8_t yes, uint8_t no) {
    code_[length_++] = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, yes, no, k};
  }
  void jump_if_not(long number, uint8_t body) { put_jump(static_cast<uint32_t>(number), 0, body); }

  sock_filter* code_;
  std::size_t length_;
};

// Calls that change another process once it can be named: its limits, its priority, its
// scheduling, where its memory lies. (Those that read or write its memory are ptrace checks,
// which Landlock confines to the program's own processes.)
const long kNamingAProcess[] = {SYS_prlimit64,      SYS_sched_setaffinity, SYS_sched_setscheduler,
                                SYS_sched_setparam, SYS_sched_setattr,     SYS_migrate_pages,
                                SYS_move_pages};

// SysV IPC and POSIX message queues, which are not files: without an IPC namespace of its own
// the program would reach the host's.
const long kMessageIpc[] = {SYS_shmget,     SYS_shmat,      SYS_shmctl,       SYS_shmdt,
                            SYS_msgget,     SYS_msgsnd,     SYS_msgrcv,       SYS_msgctl,
                            SYS_semget,     SYS_semop,      SYS_semctl,       SYS_semtimedop,
                            SYS_mq_open,    SYS_mq_unlink,  SYS_mq_timedsend, SYS_mq_timedreceive,
                            SYS_mq_notify,  SYS_mq_getsetattr};

// Changes of modes, times and extended attributes, which Landlock does not confine: without a
// read-only view they would reach every file the program may read.
const long kMetadataChanges[] = {
#ifdef SYS_chmod
    SYS_chmod,
#endif
#ifdef SYS_utime
    SYS_utime,
#endif
#ifdef SYS_utimes
    SYS_utimes,
#endif
#ifdef SYS_futimesat
    SYS_futimesat,
#endif
    SYS_fchmod,    SYS_fchmodat,    SYS_fchmodat2,    SYS_utimensat,    SYS_setxattr,   SYS_lsetxattr,
    SYS_fsetxattr, SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr, SYS_setxattrat, SYS_removexattrat,
};

}  // namespace

int isolation_flags(bool own_user, bool own_network) {
  return (own_network ? CLONE_NEWNET : 0) | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNS | (own_user ? CLONE_NEWUSER : 0);
}

bool namespaces_refused(int error) {
  return error == EPERM || error == EACCES || error == ENOSPC || error == EUSERS || error == EINVAL ||
         error == ENOSYS;
}

bool run_ids_mapped(uid_t first) {
  return maps_range("/proc/self/uid_map", first, kPidLimit) && maps_range("/proc/self/gid_map", first, kPidLimit);
}

std::vector<std::string> writable_directories(const std::vector<std::string>& read_write) {
  std::vector<std::string> directories;
  for (const std::string& path : read_write) {
    struct stat info;
    if (!path.empty() && path[0] == '/' && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      directories.push_back(path);
  }
  return directories;
}

int make_read_only_view(const char* const* writable) noexcept {
  // Nothing done here reaches the host's mounts, nor comes from them later.
  if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  for (const char* const* path = writable; *path; ++path)
    if (::syscall(SYS_mount, *path, *path, nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  MountAttr read_only{kMountReadOnly, 0, 0, 0};
  if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", kAtRecursive, &read_only, sizeof(read_only)) != 0) return errno;
  // Only the folder's own bind mount: a mount beneath it stays read-only.
  MountAttr writable_again{0, kMountReadOnly, 0, 0};
  for (const char* const* path = writable; *path; ++path)
    if (::syscall(SYS_mount_setattr, AT_FDCWD, *path, 0, &writable_again, sizeof(writable_again)) != 0)
      return errno;
  return 0;
}

namespace {

int write_file(const char* path, const std::string& text) noexcept {
  int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC));
  if (fd < 0) return errno;
  int error = ::syscall(SYS_write, fd, text.data(), text.size()) == static_cast<long>(text.size()) ? 0 : errno;
  ::syscall(SYS_close, fd);
  return error;
}

}  // namespace

int map_own_ids(const std::string& uid_line, const std::string& gid_line) noexcept {
  static const std::string deny = "deny";
  if (int error = write_file("/proc/self/uid_map", uid_line)) return error;
  if (int error = write_file("/proc/self/setgroups", deny)) return error;
  return write_file("/proc/self/gid_map", gid_line);
}

std::string without_namespaces_text(int error) {
  return std::string("namespaces are refused here (") + std::strerror(error) +
         "), so runs are confined without them: the program shares the host's network namespace (the filter "
         "still refuses every socket); instead of an IPC namespace the filter refuses SysV IPC and POSIX message "
         "queues; instead of a read-only view it refuses changes of modes, times and extended attributes "
         "everywhere (in its own folders too, so shutil.copy2 fails); instead of a PID namespace it refuses calls "
         "that change another process, and what the program leaves running is killed as a group when it exits; "
         "there is no total disk bound (settings.sandbox_disk_mib needs the mount namespace)";
}

std::size_t append_argument_rules(sock_filter* code, std::size_t length, bool isolated) {
  RuleWriter rules(code, length);
  // FALLOC_FL_KEEP_SIZE and the other modes reserve blocks without growing the size, which
  // RLIMIT_FSIZE bounds; glibc's posix_fallocate uses mode 0.
  rules.refuse_unless_zero(SYS_fallocate, 1, EOPNOTSUPP);
  if (!isolated) {
    for (long number : kNamingAProcess) rules.refuse_unless_zero(number, 0, EPERM);
    rules.refuse_other_processes(SYS_setpriority, PRIO_USER);
    rules.refuse_other_processes(SYS_ioprio_set, IOPRIO_WHO_USER);
    for (long number : kMessageIpc) rules.refuse(number, EPERM);
    for (long number : kMetadataChanges) rules.refuse(number, EPERM);
  }
  return rules.length();
}

}  // namespace codedesk
