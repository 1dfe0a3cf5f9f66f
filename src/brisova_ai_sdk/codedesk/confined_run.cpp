// confined_run.cpp - what a sandboxed code run needs around the program itself.
#include "confined_run.h"

#include "folder_removal.h"
#include "functions.h"
#include "names.h"
#include "protected_folders.h"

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

// `programs` (the interpreter's folder) leads the search path unless it is empty.
std::vector<std::string> allowed_environment(const std::string& programs, const std::string& temp) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry)
    if (kept(*entry)) entries.emplace_back(*entry);
  const std::string set[][2] = {
      {"PATH", (programs.empty() ? "" : programs + ":") + "/usr/local/bin:/usr/bin:/bin"},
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
// Returns the folder when it may not be given to the program (a protected folder or one
// holding one), else an empty text.
std::string add_folder(const frame::Call& call, py::handle folder, const ProtectedFolders& protected_folders,
                       std::vector<std::string>& folders) {
  if (!PyUnicode_Check(folder.ptr()) && !PyBytes_Check(folder.ptr()) && !py::hasattr(folder, "__fspath__"))
    return std::string();
  py::object os = call.global(names::os);
  py::object path = os.attr("path").attr("abspath")(os.attr("fsdecode")(folder));
  std::string encoded = py::bytes(os.attr("fsencode")(path));
  if (protected_folders.held_by(encoded)) return encoded;
  os.attr("makedirs")(path, py::arg("exist_ok") = true);
  if (protected_folders.held_by(encoded)) return encoded;  // made through a link
  folders.push_back(encoded);
  return std::string();
}

// A path's bytes as the host's text (undecodable bytes as os.fsdecode gives them).
py::str path_text(const std::string& path) {
  return py::reinterpret_steal<py::str>(
      frame::check(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()))).release());
}

// The last line of a text that is not empty.
std::string last_line(const std::string& text) {
  std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return std::string();
  std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Address space that threads reserve without using it (a malloc arena, a BLAS buffer): 64 MiB
// for each processor, so that the default packages' thread pools start at any bound.
rlim_t thread_reserve() {
  long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<rlim_t>(processors > 0 ? processors : 1) * (64 << 20);
}

}  // namespace

bool sandbox_on() { return frame::sdk_setting_on("sandbox_code"); }

ConfinedRun::ConfinedRun(const frame::Call& call, Launch& launch) {
  limits_.memory_bytes = limit_setting("sandbox_memory_mib", 1 << 20);
  if (limits_.memory_bytes) limits_.address_space_bytes = limits_.memory_bytes + thread_reserve();
  limits_.processes = limit_setting("sandbox_processes", 1);
  limits_.file_bytes = limit_setting("sandbox_file_mib", 1 << 20);
  limits_.cpu_seconds = limit_setting("sandbox_cpu_seconds", 1);
  limits_.disk_bytes = limit_setting("sandbox_disk_mib", 1 << 20);

  SandboxPaths paths;
  ProtectedFolders protected_folders;
  py::object os = call.global(names::os);
  // The interpreter the runner's search would start, and only that one is started.
  std::string interpreter = started_program(launch.candidates);
  if (!interpreter.empty()) launch.candidates = {interpreter};
  std::string programs = parent_of(interpreter);
  std::string environment = parent_of(programs);
  if (!programs.empty() && protected_folders.held_by(programs)) programs.clear();
  std::vector<std::string> readable = {parent_of(parent_of(real_path(interpreter))),
                                       parent_of(parent_of(link_target(interpreter))), launch.arguments.at(1)};
  // The environment's own folder only when it is a virtual environment: a system interpreter's
  // installation is the one its links lead to.
  struct stat config;
  if (!environment.empty() && ::stat((environment + "/pyvenv.cfg").c_str(), &config) == 0) {
    if (protected_folders.held_by(environment)) refused_folder_ = environment;
    readable.push_back(environment);
    readable.push_back(base_installation(environment));
  }
  for (const char* path : kSystemPaths) readable.emplace_back(path);
  for (const std::string& path : readable) protected_folders.add_readable(path, paths.read_only);

  py::object settings = frame::sdk_settings();
  auto add = [&](py::handle folder) {
    std::string refused = add_folder(call, folder, protected_folders, paths.read_write);
    if (refused_folder_.empty()) refused_folder_ = refused;
  };
  add(py::getattr(settings.attr("_sandbox_media"), "folder", py::none()));
  py::object extra = settings.attr("sandbox_folders");
  // One folder (a text, bytes or a path object) or a collection of them.
  if (PyUnicode_Check(extra.ptr()) || PyBytes_Check(extra.ptr()) || py::hasattr(extra, "__fspath__"))
    extra = py::make_tuple(extra);
  for (py::handle folder : extra) add(folder);
  if (!refused_folder_.empty()) return;
  temp_folder_.path = py::bytes(os.attr("fsencode")(call.global(names::tempfile).attr("mkdtemp")(
      py::arg("prefix") = "brisova-code-")));
  paths.read_write.push_back(temp_folder_.path);
  paths.home = temp_folder_.path;
  paths.read_write.emplace_back("/dev/null");

  launch.environment = allowed_environment(programs, temp_folder_.path);
  sandbox_ = std::make_unique<Sandbox>(paths, limits_);
  if (sandbox_->problem().empty()) {
    py::gil_scoped_release released;
    cgroup_ = std::make_unique<RunCgroup>(limits_.memory_bytes, limits_.processes);
    sandbox_->join(cgroup_->join_descriptors());
  }
  launch.sandbox = sandbox_->problem().empty() ? sandbox_.get() : nullptr;
}

// The run's processes are gone; a group still busy for a moment is waited for unlocked.
ConfinedRun::~ConfinedRun() {
  BoundedDisk* disk = sandbox_ ? sandbox_->disk() : nullptr;
  if (!disk && !cgroup_) return;
  auto finish = [&] {
    if (disk) disk->keep_files();  // a run left by an exception keeps its files too
    cgroup_.reset();
  };
  if (!PyGILState_Check()) {
    finish();
    return;
  }
  py::gil_scoped_release released;
  finish();
}

py::str ConfinedRun::keep_files() {
  BoundedDisk* disk = sandbox_ ? sandbox_->disk() : nullptr;
  if (!disk) return py::str("");
  std::string note;
  {
    py::gil_scoped_release released;
    note = disk->keep_files();
  }
  return py::str(note);
}

// A program may leave many files: the interpreter's other threads go on meanwhile.
ConfinedRun::RemovedFolder::~RemovedFolder() {
  if (path.empty()) return;
  if (!PyGILState_Check()) {
    remove_folder(path);
    return;
  }
  py::gil_scoped_release released;
  remove_folder(path);
}

std::string ConfinedRun::refusal() const {
  if (!sandbox_) return "the folder " + refused_folder_ + " is given";
  return sandbox_->problem().empty() ? sandbox_->failure() : sandbox_->problem();
}

py::object ConfinedRun::refusal_text() const {
  if (!refused_folder_.empty()) {
    py::str folder = path_text(refused_folder_);
    return frame::concat({py::str(kErrorPrefix), py::str("the code was not run: the sandbox never gives a program "),
                          folder, py::str(", which is the working directory, the home folder, / or a folder holding "
                                          "one of them; name a folder of its own (settings.sandbox_folders, the "
                                          "agent's media folder).")});
  }
  return py::str(std::string(kErrorPrefix) +
                 "the code was not run: code runs only confined (settings.sandbox_code) and this system cannot "
                 "confine it: " + refusal() + ".");
}

bool ConfinedRun::disk_held() const { return sandbox_ && sandbox_->disk() && sandbox_->disk()->held(); }

py::str ConfinedRun::limit_note(int status, double cpu_seconds, py::handle error_output) const {
  std::string note;
  // The first process of a PID namespace ignores SIGXCPU: the hard bound's SIGKILL ends it.
  bool out_of_time = WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU ||
                                             (WTERMSIG(status) == SIGKILL && cpu_seconds >= limits_.cpu_seconds));
  if (out_of_time && limits_.cpu_seconds) {
    note = "it used its " + std::to_string(limits_.cpu_seconds) + " CPU seconds";
  } else if (cgroup_ && cgroup_->out_of_memory()) {
    note = "it reached its memory limit of " + mib(limits_.memory_bytes) + " for all its processes together";
  } else if (WIFEXITED(status)) {
    std::string line = last_line(py::str(error_output));
    if (limits_.memory_bytes &&
        (line.find("MemoryError") != std::string::npos || line.find("[Errno 12]") != std::string::npos))
      note = "it reached its memory limit of " + mib(limits_.memory_bytes) + " per process";
    else if (disk_held() && line.find("[Errno 28]") != std::string::npos)
      note = "it reached its disk bound of " + mib(limits_.disk_bytes) + " for all it writes together";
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
  std::string problem = probe_confinement().problem;
  if (problem.empty()) return py::none();
  return py::str(problem);
}

py::object sandbox_shortfall_body(frame::Call&) {
  Confinement confinement = probe_confinement();
  if (!confinement.problem.empty() || confinement.shortfall.empty()) return py::none();
  return py::str(confinement.shortfall);
}

py::object sandbox_bounds_body(frame::Call&) {
  rlim_t memory = limit_setting("sandbox_memory_mib", 1 << 20), processes = limit_setting("sandbox_processes", 1);
  std::string memory_text, processes_text;
  {
    py::gil_scoped_release released;
    RunCgroup probe(memory, processes);
    memory_text = probe.memory_text();
    processes_text = probe.processes_text();
  }
  rlim_t disk = limit_setting("sandbox_disk_mib", 1 << 20);
  std::string disk_text = "no total bound (settings.sandbox_disk_mib is None)";
  if (disk) {
    Confinement confinement = probe_confinement();
    disk_text = confinement.shortfall.empty()
                    ? mib(disk) + " for all a run writes together (one private tmpfs of that size beneath overlays of "
                                  "its writable folders; moved into them when the run ends)"
                    : "no total bound here (namespaces are refused)";
  }
  if (limit_setting("sandbox_file_mib", 1 << 20)) disk_text += "; each file: RLIMIT_FSIZE (settings.sandbox_file_mib)";
  py::dict bounds;
  bounds["memory"] = py::str(memory_text);
  bounds["processes"] = py::str(processes_text);
  bounds["disk"] = py::str(disk_text);
  return std::move(bounds);
}

}  // namespace

// Private (not star-imported into agent and master); settings.sandbox_problem() calls it.
const frame::FunctionDef sandbox_problem{
    "_sandbox_problem", nullptr,
    "None when this system can confine the code runs (settings.sandbox_code); otherwise why not.", {}, 0, nullptr,
    sandbox_problem_body};

const frame::FunctionDef sandbox_shortfall{
    "_sandbox_shortfall", nullptr,
    "None when confined runs get the whole sandbox here (or none at all); otherwise what they go without.",
    {}, 0, nullptr, sandbox_shortfall_body};

const frame::FunctionDef sandbox_bounds{
    "_sandbox_bounds", nullptr, "Which bound holds for each resource of a confined run here, with the settings now.",
    {}, 0, nullptr, sandbox_bounds_body};

}  // namespace codedesk
