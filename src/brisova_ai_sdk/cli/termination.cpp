// termination.cpp - SIGTERM while the command runs: it ends the run as Ctrl-C does, and the
// command says "terminated" and exits 143.
//
// A handler of the host's own runs only when the interpreter's main thread gets back to Python
// code, and the signal may be delivered to another thread, leaving the main thread blocked in a
// call that never returns with EINTR. So a C handler sits in front of the host's: wherever it runs
// it trips the host's handler (which raises KeyboardInterrupt on the main thread), sends the signal
// on to the main thread so that its blocking call is interrupted, and wakes a watcher thread. If
// the run has not ended kGraceSeconds after that (the exception was lost, or the main thread waits
// in a call that does not give up), the watcher writes the line and ends the process with 143.
#include "functions.h"
#include "names.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace cli {
namespace {

constexpr int kGraceSeconds = 5;
constexpr char kTerminated = 't', kEnded = 'e';

std::atomic<bool> terminated_flag{false};  // lock-free: set in the signal handler
std::atomic<bool> watcher_woken{false};
pthread_t main_thread;
pid_t owner;  // the process that installed the handler
struct sigaction host_action;  // the host's handler of SIGTERM, which runs _on_sigterm
int wake_fd = -1;              // the write end of the watcher's pipe

void on_signal(int signum) {
  if (::getpid() != owner) {  // a child forked by the run, before it runs its program: ended as by default
    ::signal(signum, SIG_DFL);
    ::raise(signum);
    return;
  }
  const int saved = errno;
  terminated_flag = true;
  if (!watcher_woken.exchange(true)) {
    ssize_t written = ::write(wake_fd, &kTerminated, 1);
    (void)written;
  }
  if (host_action.sa_handler != SIG_DFL && host_action.sa_handler != SIG_IGN) host_action.sa_handler(signum);
  if (!pthread_equal(pthread_self(), main_thread)) pthread_kill(main_thread, signum);
  errno = saved;
}

// Reads one byte; kEnded when the pipe says nothing more.
char next_byte(int fd) {
  char byte;
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return kEnded;
  }
}

// Whether kEnded came within `seconds`.
bool ended_within(int fd, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && next_byte(fd) == kEnded) return true;
  }
}

void watch(int fd, std::string line) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals go to the other threads
  if (next_byte(fd) == kEnded || ended_within(fd, kGraceSeconds)) return;
  ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  (void)written;
  ::_exit(143);
}

}  // namespace

bool terminated() { return terminated_flag; }

void with_sigterm_as_interrupt(const frame::Call& call, py::handle prog, const std::function<void()>& body) {
  terminated_flag = false;
  watcher_woken = false;
  // Made first: from here to the try_finally below no Python code runs, so nothing raises.
  std::string line = frame::text(prog).cast<std::string>() + ": terminated\n";
  py::object signal = py::module_::import("signal");
  py::object previous;
  frame::try_except(
      PyExc_ValueError,  // not the interpreter's main thread: signals stay as they are
      [&] { previous = signal.attr("signal")(signal.attr("SIGTERM"), call.global(names::on_sigterm)); },
      [&](py::handle) {});
  if (!previous) {
    body();
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    signal.attr("signal")(signal.attr("SIGTERM"), previous);
    PyErr_SetFromErrno(PyExc_OSError);
    throw frame::error{};
  }
  main_thread = pthread_self();
  owner = ::getpid();
  wake_fd = ends[1];
  ::sigaction(SIGTERM, nullptr, &host_action);
  struct sigaction ours = host_action;
  ours.sa_handler = on_signal;
  ours.sa_flags &= ~SA_SIGINFO;
  std::thread watcher(watch, ends[0], std::move(line));
  ::sigaction(SIGTERM, &ours, nullptr);
  frame::try_finally(body, [&] {
    ::sigaction(SIGTERM, &host_action, nullptr);
    ssize_t written = ::write(ends[1], &kEnded, 1);
    (void)written;
    {
      py::gil_scoped_release released;
      watcher.join();
    }
    ::close(ends[0]);
    ::close(ends[1]);
    wake_fd = -1;
    signal.attr("signal")(signal.attr("SIGTERM"), previous);
  });
}

// The host's handler while the command runs: Ctrl-C's way out, told apart by terminated().
py::object on_sigterm_body(frame::Call&) {
  terminated_flag = true;
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw frame::error{};
}

const frame::FunctionDef on_sigterm{"_on_sigterm", nullptr, nullptr, {"signum", "frame"}, 2, nullptr, on_sigterm_body};

}  // namespace cli
