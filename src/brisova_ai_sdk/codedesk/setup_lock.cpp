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
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace codedesk {

const char* const kSetupLockName = ".brisova-setup.lock";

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

// Whether a process other than this one runs one of `interpreters`. Processes of other users,
// whose executables cannot be looked at, are not counted.
bool any_running(const std::vector<FileId>& interpreters) {
  DIR* processes = ::opendir("/proc");
  if (!processes) return false;
  const std::string self = std::to_string(::getpid());
  bool running = false;
  while (dirent* entry = ::readdir(processes)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])) || self == entry->d_name) continue;
    struct stat info;
    if (::stat((std::string("/proc/") + entry->d_name + "/exe").c_str(), &info) != 0) continue;
    for (const FileId& id : interpreters) running = running || (id == FileId(info.st_dev, info.st_ino));
    if (running) break;
  }
  ::closedir(processes);
  return running;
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

void wait_for_programs_of(const frame::Call& call, py::handle env) {
  std::string bin = file_system_path(call, call.global(names::os).attr("path").attr("join")(env, "bin"));
  for (;;) {
    bool running;
    {
      py::gil_scoped_release released;
      running = any_running(own_interpreters(bin));
    }
    if (!running) return;
    pause_unlocked();
    run_signal_handlers();
  }
}

}  // namespace codedesk
