// confined_run.cpp - what a sandboxed code run needs around the program itself.
#include "confined_run.h"

#include "functions.h"
#include "names.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

extern char** environ;

namespace codedesk {
namespace {

const char* const kErrorPrefix = "An error occurred--: ";

// Read-only system paths a Python program, matplotlib and the default packages need: the
// system's programs and libraries (and the time zones, locales and fonts under /usr), the
// loader's cache, and the few files of /etc they read. Nothing else of /etc, /home, /root,
// /run, /var or /proc.
const char* const kSystemPaths[] = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/etc/ld.so.cache", "/etc/ld.so.preload",
    "/etc/localtime", "/etc/timezone", "/etc/locale.alias", "/etc/nsswitch.conf", "/etc/passwd", "/etc/group",
    "/etc/fonts", "/etc/os-release", "/etc/mime.types", "/dev/urandom", "/dev/random", "/dev/zero",
    "/sys/devices/system/cpu",
};

// Settings of the host's environment passed on as they are; everything else is left behind.
const char* const kKeptVariables[] = {"LANG", "LANGUAGE", "TZ", "PYTHONUTF8", "PYTHONIOENCODING", "PYTHONHASHSEED",
                                      "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"};

// The folder holding an absolute path; empty for anything else (never the working directory).
std::string parent_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) return std::string();
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path with its links resolved; as written when a folder on the way cannot be searched.
std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Where a link points (an absolute target), else the path itself.
std::string link_target(const std::string& path) {
  char target[PATH_MAX];
  ssize_t length = ::readlink(path.c_str(), target, sizeof(target) - 1);
  if (length <= 0 || target[0] != '/') return real_path(path);
  return std::string(target, static_cast<std::size_t>(length));
}

// The installation the environment's interpreter belongs to: `home` of pyvenv.cfg names its
// programs' folder, whose parent is the installation.
std::string base_installation(const std::string& environment) {
  std::ifstream config(environment + "/pyvenv.cfg");
  std::string line;
  while (std::getline(config, line)) {
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, line.find_last_not_of(" \t", equals - 1) + 1);
    if (key != "home") continue;
    std::size_t start = line.find_first_not_of(" \t", equals + 1);
    if (start == std::string::npos) return std::string();
    return parent_of(real_path(line.substr(start)));
  }
  return std::string();
}

bool kept(const char* entry) {
  if (std::strncmp(entry, "LC_", 3) == 0) return true;
  for (const char* name : kKeptVariables) {
    std::size_t length = std::strlen(name);
    if (std::strncmp(entry, name, length) == 0 && entry[length] == '=') return true;
  }
  return false;
}

std::vector<std::string> allowed_environment(const std::string& programs, const std::string& temp) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry)
    if (kept(*entry)) entries.emplace_back(*entry);
  const std::string set[][2] = {
      {"PATH", programs + ":/usr/local/bin:/usr/bin:/bin"},
      {"HOME", temp},
      {"TMPDIR", temp},
      {"MPLCONFIGDIR", temp + "/.matplotlib"},
      {"XDG_CACHE_HOME", temp + "/.cache"},
      {"XDG_CONFIG_HOME", temp + "/.config"},
      {"JOBLIB_TEMP_FOLDER", temp},
      {"MPLBACKEND", "Agg"},
  };
  for (const auto& pair : set) entries.push_back(pair[0] + "=" + pair[1]);
  return entries;
}

// A limit setting in whole units: None for no bound, otherwise an int of at least 1.
rlim_t limit_setting(const char* name, rlim_t unit) {
  py::object value = frame::sdk_setting(name);
  if (value.is_none()) return 0;
  PyObject* object = value.ptr();
  if (PyBool_Check(object) || !PyLong_Check(object)) {
    std::string message = std::string("settings.") + name + " must be None or an int";
    frame::raise(PyExc_TypeError, message.c_str());
  }
  unsigned long long count = PyLong_AsUnsignedLongLong(object);
  if (PyErr_Occurred() || count < 1 || count > RLIM_INFINITY / unit / 2) {
    PyErr_Clear();
    std::string message = std::string("settings.") + name + " must be at least 1";
    frame::raise(PyExc_ValueError, message.c_str());
  }
  return static_cast<rlim_t>(count) * unit;
}

// A folder given as a text, made when missing and resolved against the working directory.
void add_folder(const frame::Call& call, py::handle folder, std::vector<std::string>& folders) {
  if (!PyUnicode_Check(folder.ptr()) && !PyBytes_Check(folder.ptr()) && !py::hasattr(folder, "__fspath__")) return;
  py::object os = call.global(names::os);
  py::object path = os.attr("path").attr("abspath")(os.attr("fsdecode")(folder));
  os.attr("makedirs")(path, py::arg("exist_ok") = true);
  folders.push_back(py::bytes(os.attr("fsencode")(path)));
}

// Removes `name` in the folder `parent` and everything beneath it; folders the program made
// unreadable are opened up first.
void remove_beneath(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::fchmodat(parent, name, 0700, 0);
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd >= 0) {
    ::fchmod(fd, 0700);
    if (DIR* dir = ::fdopendir(fd)) {
      while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        remove_beneath(::dirfd(dir), entry->d_name);
      }
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The last line of a text that is not empty.
std::string last_line(const std::string& text) {
  std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return std::string();
  std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::string mib(rlim_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

bool sandbox_on() { return frame::sdk_setting_on("sandbox_code"); }

ConfinedRun::ConfinedRun(const frame::Call& call, Launch& launch) {
  limits_.memory_bytes = limit_setting("sandbox_memory_mib", 1 << 20);
  limits_.processes = limit_setting("sandbox_processes", 1);
  limits_.file_bytes = limit_setting("sandbox_file_mib", 1 << 20);
  limits_.cpu_seconds = limit_setting("sandbox_cpu_seconds", 1);

  SandboxPaths paths;
  py::object os = call.global(names::os);
  const std::string& interpreter = launch.arguments.at(0);
  std::string programs = parent_of(py::bytes(os.attr("fsencode")(os.attr("path").attr("abspath")(
      os.attr("fsdecode")(py::bytes(interpreter))))));
  std::string environment = parent_of(programs);
  paths.read_only = {environment, parent_of(parent_of(real_path(interpreter))),
                     parent_of(parent_of(link_target(interpreter))), base_installation(environment),
                     launch.arguments.at(1)};  // the script itself
  for (const char* path : kSystemPaths) paths.read_only.emplace_back(path);

  py::object settings = frame::sdk_settings();
  add_folder(call, py::getattr(settings.attr("_sandbox_media"), "folder", py::none()), paths.read_write);
  py::object extra = settings.attr("sandbox_folders");
  // One folder (a text, bytes or a path object) or a collection of them.
  if (PyUnicode_Check(extra.ptr()) || PyBytes_Check(extra.ptr()) || py::hasattr(extra, "__fspath__"))
    extra = py::make_tuple(extra);
  for (py::handle folder : extra) add_folder(call, folder, paths.read_write);
  temp_folder_.path = py::bytes(os.attr("fsencode")(call.global(names::tempfile).attr("mkdtemp")(
      py::arg("prefix") = "brisova-code-")));
  paths.read_write.push_back(temp_folder_.path);
  paths.home = temp_folder_.path;
  paths.read_write.emplace_back("/dev/null");

  launch.environment = allowed_environment(programs, temp_folder_.path);
  sandbox_ = std::make_unique<Sandbox>(paths, limits_);
  launch.sandbox = sandbox_->problem().empty() ? sandbox_.get() : nullptr;
}

ConfinedRun::~ConfinedRun() = default;

ConfinedRun::RemovedFolder::~RemovedFolder() {
  if (!path.empty()) remove_beneath(AT_FDCWD, path.c_str());
}

std::string ConfinedRun::refusal() const {
  return sandbox_->problem().empty() ? sandbox_->failure() : sandbox_->problem();
}

py::object ConfinedRun::refusal_text() const {
  return py::str(std::string(kErrorPrefix) +
                 "the code was not run: code runs only confined (settings.sandbox_code) and this system cannot "
                 "confine it: " + refusal() + ".");
}

py::str ConfinedRun::limit_note(int status, py::handle error_output) const {
  std::string note;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU && limits_.cpu_seconds) {
    note = "it used its " + std::to_string(limits_.cpu_seconds) + " CPU seconds";
  } else if (WIFEXITED(status)) {
    std::string line = last_line(py::str(error_output));
    if (limits_.memory_bytes && line.find("MemoryError") != std::string::npos)
      note = "it reached its memory limit of " + mib(limits_.memory_bytes) + " per process";
    else if (limits_.file_bytes && line.find("[Errno 27]") != std::string::npos)
      note = "it reached the limit of " + mib(limits_.file_bytes) + " for one file";
    else if (limits_.processes && (line.find("[Errno 11]") != std::string::npos ||
                                   line.find("can't start new thread") != std::string::npos))
      note = "it reached its limit of " + std::to_string(limits_.processes) + " processes and threads";
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ && limits_.file_bytes) {
    note = "it reached the limit of " + mib(limits_.file_bytes) + " for one file";
  }
  if (note.empty()) return py::str("");
  return py::str("\nThe sandbox ended the program: " + note + ".");
}

namespace {

py::object sandbox_problem_body(frame::Call&) {
  std::string problem = confinement_problem();
  if (problem.empty()) return py::none();
  return py::str(problem);
}

}  // namespace

// Private (not star-imported into agent and master); settings.sandbox_problem() calls it.
const frame::FunctionDef sandbox_problem{
    "_sandbox_problem", nullptr,
    "None when this system can confine the code runs (settings.sandbox_code); otherwise why not.", {}, 0, nullptr,
    sandbox_problem_body};

}  // namespace codedesk
