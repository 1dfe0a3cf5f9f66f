// sandbox.cpp - the confinement of one program, set up in the child between fork and exec with
// raw system calls (a vfork child shares the parent's memory: no allocation, no libc wrapper
// that talks to other threads).
#include "sandbox.h"

#include "empty_network.h"
#include "isolation.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace codedesk {
namespace {

// Landlock's interface (linux/landlock.h of older systems lacks the later parts).
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};
constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr uint64_t kFsExecute = 1ULL << 0, kFsWriteFile = 1ULL << 1, kFsReadFile = 1ULL << 2,
                   kFsReadDir = 1ULL << 3, kFsTruncate = 1ULL << 14, kFsIoctlDev = 1ULL << 15;
constexpr uint64_t kFsAbi1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t kFsRefer = 1ULL << 13;
// Making a device, a socket, a FIFO or a symbolic link, refused everywhere: in the media folder,
// which the host reads later, each is a trap (a link to the host's own secrets read back as a
// chart, a FIFO that blocks its reader), and a folder made in the private one could carry
// them there by a rename.
constexpr uint64_t kFsMakeSpecial = 1ULL << 6 | 1ULL << 9 | 1ULL << 10 | 1ULL << 11 | 1ULL << 12;
constexpr uint64_t kNetBindTcp = 1ULL << 0, kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0, kScopeSignal = 1ULL << 1;
constexpr int kNeededAbi = 6;  // signal and abstract-socket scoping

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;  // no filter written for this architecture
#endif

// Run as root, the program gets a user id of its own (this base plus its process id as the host
// sees it), so that the kernel counts its processes and no other process shares it; it keeps only the right to pass file permission checks,
// which Landlock still confines to its folders.
constexpr uid_t kRunIdBase = 0x70000000;

enum Step { kCgroup = 1, kNetwork, kView, kDisk, kIdentity, kLimits, kInput, kNoNewPrivs, kLandlock, kSeccomp };

const char* step_text(int step) {
  switch (step) {
    case kCgroup: return "the run's control group could not be joined";
    case kNetwork: return "the empty network namespace could not be entered";
    case kView: return "the read-only view of the file system could not be made";
    case kDisk: return "the run's bounded disk (settings.sandbox_disk_mib) could not be made";
    case kIdentity: return "the program's own user id could not be set";
    case kLimits: return "the resource limits could not be set";
    case kInput: return "standard input could not be closed to the program";
    case kNoNewPrivs: return "no-new-privileges could not be set";
    case kLandlock: return "Landlock refused the rules";
    case kSeccomp: return "the seccomp filter was refused";
    default: return "an unknown step failed";
  }
}

// Refused system calls and the error each gives: sockets of every family (the network, the
// database servers' Unix sockets), io_uring (which can make sockets past this filter), leaving
// the program's process group (so that the group kill reaches everything), key rings, BPF and
// performance counters.
struct Refusal {
  long number;
  int error;
};
const Refusal kRefused[] = {
    {SYS_socket, EACCES},         {SYS_io_uring_setup, ENOSYS}, {SYS_io_uring_enter, ENOSYS},
    {SYS_io_uring_register, ENOSYS}, {SYS_setsid, EPERM},        {SYS_setpgid, EPERM},
    {SYS_keyctl, EPERM},          {SYS_add_key, EPERM},         {SYS_request_key, EPERM},
    {SYS_bpf, EPERM},             {SYS_perf_event_open, EPERM},
    // Watches would show the names of files the application touches in folders the program
    // may not list.
#ifdef SYS_inotify_init
    {SYS_inotify_init, EPERM},
#endif
    {SYS_inotify_init1, EPERM},   {SYS_inotify_add_watch, EPERM}, {SYS_fanotify_init, EPERM},
};

struct Filter {
  sock_filter code[6 + 2 * (sizeof(kRefused) / sizeof(kRefused[0])) + kArgumentRulesMax * 7 + 1];
  unsigned short length;
};

constexpr sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
constexpr sock_filter jump(uint16_t code, uint32_t k, uint8_t yes, uint8_t no) { return sock_filter{code, yes, no, k}; }

// `isolated`: for a program in namespaces of its own; otherwise with the rules that stand in
// for them.
Filter build_filter(bool isolated) {
  Filter filter{};
  std::size_t i = 0;
  const uint32_t refuse_all = SECCOMP_RET_ERRNO | ENOSYS;
  filter.code[i++] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  filter.code[i++] = jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0);
  filter.code[i++] = statement(BPF_RET | BPF_K, refuse_all);  // another calling convention
  filter.code[i++] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // The x32 calls share the architecture with their own numbers: none of them is let through.
  filter.code[i++] = jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1);
  filter.code[i++] = statement(BPF_RET | BPF_K, refuse_all);
#endif
  for (const Refusal& refusal : kRefused) {
    filter.code[i++] = jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(refusal.number), 0, 1);
    filter.code[i++] = statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(refusal.error));
  }
  i = append_argument_rules(filter.code, i, isolated);
  filter.code[i++] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  filter.length = static_cast<unsigned short>(i);
  return filter;
}

const Filter kIsolatedFilter = build_filter(true);
const Filter kUnisolatedFilter = build_filter(false);

// For tests only: BRISOVA_SANDBOX_PRETEND_MISSING=landlock|seccomp makes that part
// fail as on a kernel without it. It can only make a run refused, never less confined.
const char* pretended_missing() {
  const char* value = ::getenv("BRISOVA_SANDBOX_PRETEND_MISSING");
  return value ? value : "";
}

int landlock_abi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return abi < 0 ? -errno : static_cast<int>(abi);
}

// Adds one path's rule; a path that does not exist, or is not absolute, is left out.
int add_rule(int ruleset, const std::string& path, uint64_t directory_access, uint64_t handled) {
  if (path.empty() || path[0] != '/') return 0;
  FileDescriptor fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.open()) return errno == ENOENT || errno == ENOTDIR || errno == EACCES ? 0 : errno;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return errno;
  uint64_t file_rights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;
  PathBeneathAttr rule{directory_access & handled, fd.get()};
  if (!S_ISDIR(info.st_mode)) rule.allowed_access &= file_rights;
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0) return errno;
  return 0;
}

int set_limit(int resource, rlim_t soft, rlim_t hard) {
  struct rlimit limit{soft, hard};
  return ::setrlimit(resource, &limit) == 0 ? 0 : errno;
}

// Raw calls: glibc's wrappers would signal every thread of the process, and a vfork child has
// the parent's threads in its memory.
// `home` becomes the run user's own, so that checks by the real user id (access(2), as
// matplotlib makes of its cache folder) find it writable.
int become_run_user(const std::string& home, pid_t pid) {
  uid_t id = kRunIdBase + static_cast<uid_t>(pid);
  if (!home.empty() && ::syscall(SYS_fchownat, AT_FDCWD, home.c_str(), id, id, 0) != 0) return errno;
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) return errno;
  if (::syscall(SYS_setresgid, id, id, id) != 0) return errno;
  if (::syscall(SYS_setresuid, id, id, id) != 0) return errno;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = data[0].inheritable = 1U << CAP_DAC_OVERRIDE;
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_OVERRIDE, 0, 0) != 0) return errno;
  return 0;
}

}  // namespace

Sandbox::Sandbox(const SandboxPaths& paths, const SandboxLimits& limits) : limits_(limits) {
  std::string missing = pretended_missing();
  if (missing == "seccomp") pretend_missing_step_ = kSeccomp;
  if (kAuditArch == 0) {
    problem_ = "no seccomp filter is written for this processor architecture";
    return;
  }
  int abi = missing == "landlock" ? -EOPNOTSUPP : landlock_abi();
  if (abi < 0) {
    problem_ = std::string("Landlock is not available (") + std::strerror(-abi) + ")";
    return;
  }
  if (abi < kNeededAbi) {
    problem_ = "Landlock ABI " + std::to_string(kNeededAbi) + " is needed, this kernel has " + std::to_string(abi);
    return;
  }
  uint64_t fs = kFsAbi1 | kFsRefer | kFsTruncate | kFsIoctlDev;
  RulesetAttr attr{fs, kNetBindTcp | kNetConnectTcp, kScopeAbstractUnixSocket | kScopeSignal};
  ruleset_ = FileDescriptor(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof(attr), 0)));
  if (!ruleset_.open()) {
    problem_ = std::string("Landlock refused a rule set (") + std::strerror(errno) + ")";
    return;
  }
  auto allow = [&](const std::vector<std::string>& list, uint64_t access) {
    for (const std::string& path : list) {
      if (int error = add_rule(ruleset_.get(), path, access, fs)) {
        problem_ = "Landlock refused a rule for " + path + " (" + std::strerror(error) + ")";
        return false;
      }
    }
    return true;
  };
  writable_access_ = fs & ~kFsMakeSpecial;
  if (!allow(paths.read_only, kFsExecute | kFsReadFile | kFsReadDir) || !allow(paths.read_write, writable_access_))
    return;
  null_device_ = FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_device_.open()) problem_ = std::string("/dev/null cannot be opened (") + std::strerror(errno) + ")";
  // Root inside a user namespace that maps only itself (rootless containers) cannot give a
  // run id: its program takes a user namespace of its own, as any other user's does.
  as_root_ = ::geteuid() == 0 && run_ids_mapped(kRunIdBase);
  if (as_root_) network_ = empty_network_namespace();
  home_ = paths.home;
  writable_ = writable_directories(paths.read_write);
  for (const std::string& path : writable_) writable_paths_.push_back(path.c_str());
  writable_paths_.push_back(nullptr);
  if (limits.disk_bytes && !home_.empty()) {
    disk_ = std::make_unique<BoundedDisk>(limits.disk_bytes, home_, writable_);
    uid_line_ = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    gid_line_ = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    if (problem_.empty()) problem_ = disk_->problem();
  }
}

int Sandbox::namespace_flags() const { return isolation_flags(!as_root_, network_ < 0); }

int Sandbox::namespace_failure() const { return failed_step_ == kView ? failed_errno_ : 0; }

void Sandbox::clear_failure() const { failed_step_ = failed_errno_ = 0; }

bool Sandbox::fail(int step, int error) const noexcept {
  failed_step_ = step;
  failed_errno_ = error;
  return false;
}

bool Sandbox::enter(bool isolated, pid_t pid) const noexcept {
  // "0": the writer itself, whatever its id in its PID namespace.
  for (const int* fd = join_; fd && *fd >= 0; ++fd)
    if (::syscall(SYS_write, *fd, "0", 1) != 1) return fail(kCgroup, errno);
  if (isolated) {
    if (network_ >= 0 && ::syscall(SYS_setns, network_, CLONE_NEWNET) != 0) return fail(kNetwork, errno);
    // Before the view: /proc is read-only in it.
    if (disk_ && !as_root_) {
      if (int error = map_own_ids(uid_line_, gid_line_)) return fail(kDisk, error);
    }
    if (int error = make_read_only_view(writable_paths_.data())) return fail(kView, error);
    if (disk_) {
      if (int error = disk_->make(ruleset_.get(), writable_access_)) return fail(kDisk, error);
    }
  }
  if (as_root_) {
    if (int error = become_run_user(home_, pid)) return fail(kIdentity, error);
  }

  int error = set_limit(RLIMIT_CORE, 0, 0);
  // Private writable memory, and all of the address space: shared mappings too, which RLIMIT_DATA leaves out.
  if (!error && limits_.memory_bytes) error = set_limit(RLIMIT_DATA, limits_.memory_bytes, limits_.memory_bytes);
  if (!error && limits_.address_space_bytes)
    error = set_limit(RLIMIT_AS, limits_.address_space_bytes, limits_.address_space_bytes);
  if (!error && limits_.processes) error = set_limit(RLIMIT_NPROC, limits_.processes, limits_.processes);
  if (!error && limits_.file_bytes) error = set_limit(RLIMIT_FSIZE, limits_.file_bytes, limits_.file_bytes);
  // The soft bound sends SIGXCPU, which ends the program; the hard one a second later kills it.
  if (!error && limits_.cpu_seconds) error = set_limit(RLIMIT_CPU, limits_.cpu_seconds, limits_.cpu_seconds + 1);
  if (error) return fail(kLimits, error);

  if (::dup2(null_device_.get(), 0) < 0) return fail(kInput, errno);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(kNoNewPrivs, errno);
  if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) return fail(kLandlock, errno);

  if (pretend_missing_step_ == kSeccomp) return fail(kSeccomp, EINVAL);
  const Filter& filter = isolated ? kIsolatedFilter : kUnisolatedFilter;
  sock_fprog program{filter.length, const_cast<sock_filter*>(filter.code)};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return fail(kSeccomp, errno);
  return true;
}

std::string Sandbox::failure() const {
  if (!failed_step_) return std::string();
  return std::string(step_text(failed_step_)) + " (" + std::strerror(failed_errno_) + ")";
}

Confinement probe_confinement() {
  Sandbox sandbox(SandboxPaths{}, SandboxLimits{});
  if (!sandbox.problem().empty()) return {sandbox.problem(), std::string()};
  Launch probe;  // no program: the child ends once it is confined
  probe.sandbox = &sandbox;
  Program child(probe);
  Confinement result;
  if (child.start_errno()) {
    result.problem = sandbox.failure();
    if (result.problem.empty())
      result.problem = std::string("no process could be started (") + std::strerror(child.start_errno()) + ")";
  }
  if (child.namespace_error()) result.shortfall = without_namespaces_text(child.namespace_error());
  return result;
}

}  // namespace codedesk
