// empty_network.cpp - the shared empty network namespace, made on a thread of its own: unshare
// moves only the calling thread, which opens the namespace and ends.
#include "empty_network.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace codedesk {
namespace {

std::mutex made_lock;
// The descriptor and the file it was made as: in the child of a fork that closed its
// descriptors, the number may since name another file.
int made = -1;
struct stat made_info;
bool refused = false;  // unshare was refused here (a container's filter): it is not tried again

bool still_made() {
  struct stat info;
  return made >= 0 && ::fstat(made, &info) == 0 && info.st_dev == made_info.st_dev && info.st_ino == made_info.st_ino;
}

}  // namespace

int empty_network_namespace() {
  std::lock_guard<std::mutex> hold(made_lock);
  if (refused) return -1;
  if (still_made()) return made;
  int descriptor = -1;
  std::thread maker([&descriptor] {
    if (::unshare(CLONE_NEWNET) != 0)
      refused = true;
    else
      descriptor = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  });
  maker.join();
  if (descriptor >= 0 && ::fstat(descriptor, &made_info) != 0) {
    ::close(descriptor);
    descriptor = -1;
  }
  made = descriptor;
  return made;
}

}  // namespace codedesk
