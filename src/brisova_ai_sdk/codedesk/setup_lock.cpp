// setup_lock.cpp - the set-up lock file and the look for programs still running on the
// environment's interpreter.
#include "setup_lock.h"

#include "names.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace codedesk {

const char* const kSetupLockName = ".brisova-setup.lock";
const int kProgramsWaitSeconds = 30;

namespace {

// The gap between two tries: a set-up takes minutes, so a few hundredths of a second go unseen.
void pause_unlocked() {
  py::gil_scoped_release released;
  timespec gap{0, 50 * 1000 * 1000};
  ::nanosleep(&gap, nullptr);
}

void run_signal_handlers() {
  if (PyErr_CheckSignals() < 0) throw frame::error{};
}

std::string file_system_path(const frame::Call& call, py::handle path) {
  py::bytes encoded = call.global(names::os).attr("fsencode")(path);
  return encoded;
}

using FileId = std::pair<dev_t, ino_t>;

// The interpreters in `bin` that are files of the folder's own (links to another
// interpreter are left out: that one is shared with every program of its installation).
std::vector<FileId> own_interpreters(const std::string& bin) {
  std::vector<FileId> found;
  DIR* directory = ::opendir(bin.c_str());
  if (!directory) return found;
  while (dirent* entry = ::readdir(directory)) {
    if (std::string(entry->d_name).rfind("python", 0) != 0) continue;
    struct stat info;
    if (::lstat((bin + "/" + entry->d_name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
      found.emplace_back(info.st_dev, info.st_ino);
  }
  ::closedir(directory);
  return found;
}

// The parent of `pid`, or 0 when it cannot be read (gone, or another user's).
pid_t parent_of(pid_t pid) {
  int file = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return 0;
  char text[1024];
  ssize_t n = ::read(file, text, sizeof text - 1);
  ::close(file);
  if (n <= 0) return 0;
  std::string stat(text, static_cast<std::size_t>(n));
  std::size_t name_end = stat.rfind(')');  // "pid (name) state ppid ...": a name may hold ") "
  if (name_end == std::string::npos || name_end + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::atol(stat.c_str() + name_end + 4));
}

// Whether `pid` was started by this process, or by a process it started.
bool descends_from_this(pid_t pid) {
  const pid_t self = ::getpid();
  for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
    pid = parent_of(pid);
    if (pid == self) return true;
  }
  return false;
}

struct Running {
  std::vector<pid_t> others;  // a pip left behind, another application
  std::vector<pid_t> own;     // this application's code runs and workers
};

// The processes other than this one that run one of `interpreters`. Processes of other users,
// whose executables cannot be looked at, are not counted.
Running running_on(const std::vector<FileId>& interpreters) {
  Running found;
  DIR* processes = ::opendir("/proc");
  if (!processes) return found;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(processes)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    struct stat info;
    if (pid == self || ::stat((std::string("/proc/") + entry->d_name + "/exe").c_str(), &info) != 0) continue;
    bool runs = false;
    for (const FileId& id : interpreters) runs = runs || (id == FileId(info.st_dev, info.st_ino));
    if (runs) (descends_from_this(pid) ? found.own : found.others).push_back(pid);
  }
  ::closedir(processes);
  return found;
}

py::str pid_list(const std::vector<pid_t>& pids) {
  std::string text = pids.size() == 1 ? "pid " : "pids ";
  for (std::size_t i = 0; i < pids.size(); ++i) text += (i ? ", " : "") + std::to_string(pids[i]);
  return py::str(text);
}

void say_put_off(const frame::Call& call, py::handle env, py::handle why) {
  frame::print(call, {frame::concat({py::str("The code environment "), frame::text(env),
                                     py::str(" is used as it is and set up again at a later start: "), why})});
}

}  // namespace

SetupLock::SetupLock(const frame::Call& call, py::handle env) {
  py::object path = call.global(names::os).attr("path").attr("join")(env, kSetupLockName);
  std::string name = file_system_path(call, path);
  file_ = FileDescriptor(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file_.open()) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw frame::error{};
  }
  for (;;) {
    if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
      throw frame::error{};
    }
    pause_unlocked();
    run_signal_handlers();
  }
}

bool wait_for_programs_of(const frame::Call& call, py::handle env) {
  std::string bin = file_system_path(call, call.global(names::os).attr("path").attr("join")(env, "bin"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kProgramsWaitSeconds);
  bool said = false;
  for (;;) {
    Running running;
    {
      py::gil_scoped_release released;
      running = running_on(own_interpreters(bin));
    }
    if (!running.own.empty()) {
      say_put_off(call, env, frame::concat({py::str("this application's own programs run on its interpreter ("),
                                            pid_list(running.own), py::str(").")}));
      return false;
    }
    if (running.others.empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      say_put_off(call, env, frame::concat({py::str("other programs still run on its interpreter ("),
                                            pid_list(running.others), py::str(") after "),
                                            py::str(std::to_string(kProgramsWaitSeconds)), py::str(" s.")}));
      return false;
    }
    if (!said) {
      frame::print(call, {frame::concat({py::str("Waiting for the programs running on the interpreter of "),
                                         frame::text(env), py::str(" to end before setting it up ("),
                                         pid_list(running.others), py::str("; at most "),
                                         py::str(std::to_string(kProgramsWaitSeconds)), py::str(" s).")})});
      said = true;
    }
    pause_unlocked();
    run_signal_handlers();
  }
}

}  // namespace codedesk
