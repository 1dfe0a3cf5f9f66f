// process.cpp - starting the program with vfork, and collecting its two streams with ppoll
// on the pipes and a pidfd, so that the wait wakes on output, end of stream, exit or the
// caller's wake-up descriptor only.
#include "process.h"
#include "isolation.h"
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <system_error>

namespace codedesk {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Output::read_from(int fd) {
  constexpr std::size_t kChunk = 64 * 1024;
  const std::size_t most = keep_ ? 2 * keep_ : ~std::size_t{0};
  if (capacity_ < most && capacity_ - size_ < kChunk) {
    // realloc moves large blocks by remapping their pages, so growing copies nothing.
    std::size_t capacity = std::min(std::max(capacity_ * 2, size_ + kChunk), most);
    void* grown = std::realloc(data_, capacity);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  for (;;) {
    // Once the buffer holds its bound, a read overwrites the oldest bytes of the kept end.
    bool full = size_ == most;
    char* at = full ? data_ + keep_ + ring_ : data_ + size_;
    std::size_t room = full ? std::min(keep_ - ring_, kChunk) : capacity_ - size_;
    ssize_t n = ::read(fd, at, room);
    if (n > 0) {
      if (full) {
        left_out_ += static_cast<std::size_t>(n);
        ring_ = (ring_ + static_cast<std::size_t>(n)) % keep_;
      } else {
        size_ += static_cast<std::size_t>(n);
      }
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void Output::finish() {
  if (left_out_) std::rotate(data_ + keep_, data_ + keep_ + ring_, data_ + size_);
  ring_ = 0;
}

void Output::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = left_out_ = ring_ = 0;
}

namespace {

// Everything the child uses, laid out before it exists: between clone and exec it shares the
// host's memory (the starting thread waits, as for vfork) and may only make system calls.
struct ChildPlan {
  const std::vector<const char*>* candidates;
  char* const* argv;
  char* const* envp;
  int out_fd;
  int err_fd;
  pid_t parent;
  int parent_fd;           // a pidfd of the host, to see it is gone from a PID namespace (-1: none)
  sigset_t mask;           // the starting thread's signal mask, restored before exec
  const Sandbox* sandbox;
  bool isolated;           // cloned into the sandbox's namespaces
  pid_t pid;               // the child's process id as the host sees it, written by the kernel
  volatile int exec_errno;  // written by the child when it cannot become the program
};

[[noreturn]] void give_up(ChildPlan& plan, int error) {
  plan.exec_errno = error ? error : ENOEXEC;
  ::_exit(127);
}

void close_from_3() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  long last = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 3; fd < last; ++fd) ::close(fd);
}

[[noreturn]] void become_program(ChildPlan& plan) {
  // The host's handlers would run in this copy of its memory: back to the defaults first.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_IGN || action.sa_handler == SIG_DFL) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
  }
  // The interpreter ignores these two; a program starts with their defaults.
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);

  if (::setsid() < 0) give_up(plan, errno);
  // Dies with the host: the kernel kills it when the starting thread ends, however it ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(plan, errno);
  // The host is already gone? (In a PID namespace of its own, its parent has no id.)
  if (plan.isolated) {
    pollfd host{plan.parent_fd, POLLIN, 0};
    if (plan.parent_fd >= 0 && ::poll(&host, 1, 0) != 0) ::_exit(127);
  } else if (::getppid() != plan.parent) {
    ::_exit(127);
  }

  if (::dup2(plan.out_fd, 1) < 0 || ::dup2(plan.err_fd, 2) < 0) give_up(plan, errno);
  if (plan.sandbox && !plan.sandbox->enter(plan.isolated, plan.pid)) give_up(plan, EPERM);
  if (plan.candidates->empty()) ::_exit(0);  // a probe of the confinement
  close_from_3();
  ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);

  int first_error = 0;
  for (const char* path : *plan.candidates) {
    ::execve(path, plan.argv, plan.envp);
    if (errno != ENOENT && errno != ENOTDIR && first_error == 0) first_error = errno;
  }
  give_up(plan, first_error ? first_error : errno);
}

int child_main(void* plan) { become_program(*static_cast<ChildPlan*>(plan)); }

// The child runs on a stack of its own in the host's memory until it execs or exits, while the
// starting thread waits; `namespaces` are clone flags of new namespaces for it.
pid_t start_child(ChildPlan& plan, int namespaces) {
  constexpr std::size_t kStackBytes = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  int flags = CLONE_VM | CLONE_VFORK | CLONE_PARENT_SETTID | SIGCHLD | namespaces;
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStackBytes, flags, &plan, &plan.pid);
  int error = errno;
  ::munmap(stack, kStackBytes);
  errno = error;
  return pid;
}

// A pipe whose two ends are above the standard descriptors and closed on exec.
int make_pipe(FileDescriptor& read_end, FileDescriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  FileDescriptor ends[2] = {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
  for (FileDescriptor& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    end = FileDescriptor(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return 0;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (const std::string& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

// What is left until `deadline`; false when nothing is.
bool time_left(const timespec& deadline, timespec& left) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  left.tv_sec = deadline.tv_sec - now.tv_sec;
  left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
  if (left.tv_nsec < 0) {
    left.tv_nsec += 1000000000L;
    left.tv_sec -= 1;
  }
  return left.tv_sec > 0 || (left.tv_sec == 0 && left.tv_nsec > 0);
}

// Every signal blocked in the calling thread while it lives, the thread's mask put back
// however the scope is left.
class AllSignalsHeld {
 public:
  AllSignalsHeld() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  AllSignalsHeld(const AllSignalsHeld&) = delete;
  AllSignalsHeld& operator=(const AllSignalsHeld&) = delete;
  ~AllSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

  const sigset_t& saved() const { return saved_; }

 private:
  sigset_t saved_;
};

}  // namespace

Program::Program(const Launch& launch) {
  FileDescriptor out_write, err_write;
  start_errno_ = make_pipe(out_pipe_, out_write);
  if (!start_errno_) start_errno_ = make_pipe(err_pipe_, err_write);
  if (start_errno_) return;

  std::vector<const char*> candidates;
  for (const std::string& path : launch.candidates) candidates.push_back(path.c_str());
  std::vector<char*> argv = pointers(launch.arguments);
  std::vector<char*> envp = pointers(launch.environment);
  FileDescriptor host;
#ifdef SYS_pidfd_open
  if (launch.sandbox) host = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
#endif
  ChildPlan plan{&candidates, argv.data(), envp.data(), out_write.get(), err_write.get(), ::getpid(), host.get(),
                 {}, launch.sandbox, false, 0, 0};
  end_group_at_exit_ = launch.sandbox != nullptr;

  // A confined program is cloned into its namespaces; where the kernel refuses them (or the
  // read-only view in them), it is started again without them.
  bool isolated = launch.sandbox != nullptr;
  for (;;) {
    plan.isolated = isolated;
    plan.exec_errno = 0;
    pid_t pid;
    int fork_errno;
    {
      // No handler of the host may run in the child before it has reset them.
      AllSignalsHeld held;
      plan.mask = held.saved();
      pid = start_child(plan, isolated ? launch.sandbox->namespace_flags() : 0);
      fork_errno = errno;
    }
    if (pid < 0 && isolated && namespaces_refused(fork_errno)) {
      namespace_error_ = fork_errno;
      isolated = false;
      continue;
    }
    if (pid < 0) {
      start_errno_ = fork_errno;
      return;
    }
    pid_ = pid;
    if (!plan.exec_errno) break;
    int view_error = isolated ? launch.sandbox->namespace_failure() : 0;
    start_errno_ = plan.exec_errno;
    reap();
    if (!view_error) return;
    launch.sandbox->clear_failure();
    namespace_error_ = view_error;
    isolated = false;
    pid_ = -1;
    start_errno_ = 0;
    reaped_ = false;
  }
#ifdef SYS_pidfd_open
  pidfd_ = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
#endif
}

Program::~Program() {
  if (pid_ > 0 && !reaped_) stop();
}

// The thread's signal mask is left as it is: a signal that the host's handler takes on this
// thread interrupts the wait (or, when it comes between two waits, reaches the caller through
// `wake_fd`), and one taken by another thread of the host wakes it through `wake_fd`.
Waited Program::collect(const timespec* deadline, int wake_fd) {
  for (;;) {
    if (!out_pipe_.open() && !err_pipe_.open() && exited_) {
      reap();
      return Waited::finished;
    }
    timespec left;
    timespec* timeout = nullptr;
    if (deadline) {
      if (!time_left(*deadline, left)) return Waited::deadline;
      timeout = &left;
    }
    pollfd fds[4];
    nfds_t count = 0;
    if (wake_fd >= 0) fds[count++] = {wake_fd, POLLIN, 0};
    if (out_pipe_.open()) fds[count++] = {out_pipe_.get(), POLLIN, 0};
    if (err_pipe_.open()) fds[count++] = {err_pipe_.get(), POLLIN, 0};
    if (!exited_ && pidfd_.open()) fds[count++] = {pidfd_.get(), POLLIN, 0};
    timespec tick{0, 10 * 1000 * 1000};
    if (!exited_ && !pidfd_.open()) {
      // A kernel without pidfds: the exit is looked for between short waits.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
        note_exit();
        continue;
      }
      if (!timeout || left.tv_sec > 0 || left.tv_nsec > tick.tv_nsec) timeout = &tick;
    }
    int ready = ::ppoll(fds, count, timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) return Waited::interrupted;
      throw std::system_error(errno, std::generic_category(), "waiting for the program");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == wake_fd) return Waited::interrupted;
      if (fds[i].fd == out_pipe_.get()) {
        if (!out_.read_from(fds[i].fd)) out_pipe_.reset();
      } else if (fds[i].fd == err_pipe_.get()) {
        if (!err_.read_from(fds[i].fd)) err_pipe_.reset();
      } else {
        note_exit();
      }
    }
  }
}

void Program::stop() {
  out_pipe_.reset();
  err_pipe_.reset();
  if (pid_ <= 0 || reaped_) return;
  // Not reaped yet, so the group's id cannot have been given to anyone else.
  ::killpg(pid_, SIGKILL);
  reap();
}

// Not reaped yet, so the group's id is still the program's: whatever a confined program left
// running (outside a PID namespace, which its exit has emptied already) goes now.
void Program::note_exit() {
  exited_ = true;
  if (end_group_at_exit_) ::killpg(pid_, SIGKILL);
}

void Program::reap() {
  if (end_group_at_exit_) {
    // A confined program's CPU time, read before the reap leaves it (the raw call takes one).
    siginfo_t info{};
    struct rusage usage {};
    while (::syscall(SYS_waitid, P_PID, pid_, &info, WEXITED | WNOWAIT, &usage) < 0 && errno == EINTR) {
    }
    cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR) continue;
    status = 0;  // ECHILD: collected elsewhere (SIGCHLD ignored by the host), like the host's own runs
    break;
  }
  status_ = status;
  reaped_ = true;
  pidfd_.reset();
}

}  // namespace codedesk
