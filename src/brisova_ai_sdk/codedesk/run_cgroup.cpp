// run_cgroup.cpp - finding where this process may make control groups (its mounts and its own
// groups), making one per run with its bounds, and removing it once its processes are gone.
#include "run_cgroup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

namespace codedesk {
namespace {

constexpr const char* kPrefix = "brisova-run-";

struct Hierarchy {
  std::string directory;  // the host's own group in it, as a folder
  bool memory = false, pids = false;
  bool root = false;  // the host's group is the hierarchy's root: nothing above it
};

bool has_word(const std::string& list, const std::string& word, char separator) {
  std::stringstream words(list);
  std::string item;
  while (std::getline(words, item, separator))
    if (item == word) return true;
  return false;
}

// The folder of the group `path` (as /proc/self/cgroup names it) of a hierarchy mounted at
// `mount` from its `root`; empty when this mount does not show it.
std::string group_folder(const std::string& mount, const std::string& root, const std::string& path) {
  if (root == "/") return path == "/" ? mount : mount + path;
  if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
    return std::string();
  return mount + path.substr(root.size());
}

// The v2 hierarchy (controllers empty) and the v1 ones holding memory or pids, each as the
// folder of this process's own group.
std::vector<Hierarchy> hierarchies(Hierarchy& v2) {
  std::vector<std::pair<std::string, std::string>> own;  // controllers, path
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    own.emplace_back(line.substr(first + 1, second - first - 1), line.substr(second + 1));
  }
  std::vector<Hierarchy> v1;
  std::ifstream mounts("/proc/self/mountinfo");
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, field;
    fields >> id >> parent >> device >> root >> point >> options;
    while (fields >> field && field != "-") {
    }
    std::string type, source, super_options;
    fields >> type >> source >> super_options;
    for (const auto& group : own) {
      if (type == "cgroup2" && group.first.empty()) {
        // Only a mount that shows this process's group; another (a bind of a subtree) is passed over.
        std::string folder = group_folder(point, root, group.second);
        if (folder.empty()) continue;
        v2.directory = folder;
        v2.root = group.second == root;
      } else if (type == "cgroup" && !group.first.empty()) {
        bool memory = has_word(group.first, "memory", ','), pids = has_word(group.first, "pids", ',');
        if ((memory || pids) && has_word(super_options, memory ? "memory" : "pids", ',')) {
          Hierarchy found{group_folder(point, root, group.second), memory, pids};
          if (!found.directory.empty()) v1.push_back(found);
        }
      }
    }
  }
  return v1;
}

std::string parent_folder(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

bool write_text(const std::string& path, const std::string& text) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.open() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Groups left by a host that died before it removed them (empty ones: others are busy).
void remove_stale(const std::string& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, kPrefix, std::strlen(kPrefix)) != 0) continue;
    long pid = std::strtol(entry->d_name + std::strlen(kPrefix), nullptr, 10);
    if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      ::rmdir((parent + "/" + entry->d_name).c_str());
  }
  ::closedir(dir);
}

// A new group's folder beneath `parent`, or an empty text.
std::string new_group(const std::string& parent) {
  static std::atomic<unsigned> count{0};
  remove_stale(parent);
  std::string path = parent + "/" + kPrefix + std::to_string(::getpid()) + "-" + std::to_string(++count);
  return ::mkdir(path.c_str(), 0755) == 0 ? path : std::string();
}

std::vector<pid_t> members(const std::string& group) {
  std::vector<pid_t> pids;
  std::ifstream procs(group + "/cgroup.procs");
  long pid;
  while (procs >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// SIGKILL to every process in the group; a process id is signalled through a pidfd opened
// while it was listed and only if it is listed still, so that a reused id is never hit.
void kill_members(const std::string& group, bool v2) {
  if (v2 && write_text(group + "/cgroup.kill", "1")) return;
#ifdef SYS_pidfd_open
  std::vector<std::pair<pid_t, FileDescriptor>> opened;
  for (pid_t pid : members(group)) opened.emplace_back(pid, FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
  std::vector<pid_t> still = members(group);
  for (auto& member : opened) {
    bool listed = false;
    for (pid_t pid : still) listed = listed || pid == member.first;
    if (listed && member.second.open()) ::syscall(SYS_pidfd_send_signal, member.second.get(), SIGKILL, nullptr, 0);
  }
#endif
}

}  // namespace

RunCgroup::RunCgroup(rlim_t memory_bytes, rlim_t processes) : memory_bytes_(memory_bytes), processes_(processes) {
  if (memory_bytes || processes) {
    Hierarchy v2;
    std::vector<Hierarchy> v1 = hierarchies(v2);
    // v2: beneath the host's own group only where that is the root (a group with processes can
    // have no children with controllers), else beside it, in its parent, where that is delegated.
    if (!v2.directory.empty()) {
      for (const std::string& parent : {v2.directory, v2.root ? std::string() : parent_folder(v2.directory)}) {
        if (parent.empty()) continue;
        std::string controllers = read_text(parent + "/cgroup.subtree_control");
        bool memory = memory_bytes && has_word(controllers, "memory", ' ');
        bool pids = processes && has_word(controllers, "pids", ' ');
        if ((memory || pids) && make(parent, true, memory, pids)) break;
      }
    }
    for (const Hierarchy& hierarchy : v1) {
      if (hierarchy.memory && memory_bytes && memory_ < 0) make_v1(hierarchy.directory, true);
      if (hierarchy.pids && processes && pids_ < 0) make_v1(hierarchy.directory, false);
    }
  }
  for (const Group& group : groups_) join_.push_back(group.join.get());
  join_.push_back(-1);
}

bool RunCgroup::make(const std::string& parent, bool v2, bool memory, bool pids) {
  std::string path = new_group(parent);
  if (path.empty()) return false;
  bool set = true;
  if (memory && v2) {
    set = write_text(path + "/memory.max", std::to_string(memory_bytes_));
    if (set && exists(path + "/memory.swap.max")) set = write_text(path + "/memory.swap.max", "0");
  } else if (memory) {
    set = write_text(path + "/memory.limit_in_bytes", std::to_string(memory_bytes_));
    // Bounds memory and swap together (none at all where swap is not counted).
    if (set && exists(path + "/memory.memsw.limit_in_bytes"))
      set = write_text(path + "/memory.memsw.limit_in_bytes", std::to_string(memory_bytes_));
  }
  if (set && pids) set = write_text(path + "/pids.max", std::to_string(processes_));
  // The child joins by writing "0" while it is its own only thread. In v1 that goes to `tasks`,
  // which moves the writer alone and so passes over the kernel's lock of all thread groups:
  // taking that lock after an idle moment waits for an RCU grace period, tens of milliseconds.
  // A v2 domain group takes whole processes only (`cgroup.procs`).
  FileDescriptor join(set ? ::open((path + (v2 ? "/cgroup.procs" : "/tasks")).c_str(), O_WRONLY | O_CLOEXEC) : -1);
  if (!join.open()) {
    ::rmdir(path.c_str());
    return false;
  }
  groups_.push_back(Group{path, std::move(join), v2});
  if (memory) memory_ = static_cast<int>(groups_.size() - 1);
  if (pids) pids_ = static_cast<int>(groups_.size() - 1);
  return true;
}

bool RunCgroup::make_v1(const std::string& parent, bool memory) { return make(parent, false, memory, !memory); }

RunCgroup::~RunCgroup() { remove(); }

void RunCgroup::remove() {
  for (Group& group : groups_) {
    group.join.reset();
    // Processes killed as a group a moment ago may not have left yet: about two seconds at most.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      if (::rmdir(group.path.c_str()) == 0 || errno != EBUSY) break;
      kill_members(group.path, group.v2);
      timespec pause{0, 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
  groups_.clear();
  join_.assign(1, -1);
}

bool RunCgroup::out_of_memory() const {
  if (memory_ < 0) return false;
  const Group& group = groups_[static_cast<std::size_t>(memory_)];
  std::istringstream events(read_text(group.path + (group.v2 ? "/memory.events" : "/memory.oom_control")));
  std::string name;
  long long count;
  while (events >> name >> count)
    if (name == "oom_kill") return count > 0;
  return false;
}

std::string RunCgroup::memory_text() const {
  if (!memory_bytes_) return "no bound (settings.sandbox_memory_mib is None)";
  std::string per_process = "per process: RLIMIT_DATA " + mib(memory_bytes_) + " and RLIMIT_AS";
  if (memory_ < 0) return per_process + " (no control group can be made here)";
  const Group& group = groups_[static_cast<std::size_t>(memory_)];
  return mib(memory_bytes_) + " for all processes of a run together (" +
         (group.v2 ? "cgroup v2 memory.max, memory.swap.max 0"
                   : "cgroup v1 memory.limit_in_bytes" +
                         std::string(exists(group.path + "/memory.memsw.limit_in_bytes")
                                         ? " and memory.memsw.limit_in_bytes" : "")) +
         "), and " + per_process;
}

std::string RunCgroup::processes_text() const {
  if (!processes_) return "no bound (settings.sandbox_processes is None)";
  std::string count = std::to_string(processes_) + " processes and threads of a run together (";
  if (pids_ < 0) return count + "RLIMIT_NPROC)";
  return count + (groups_[static_cast<std::size_t>(pids_)].v2 ? "cgroup v2" : "cgroup v1") + " pids.max, and RLIMIT_NPROC)";
}

}  // namespace codedesk
