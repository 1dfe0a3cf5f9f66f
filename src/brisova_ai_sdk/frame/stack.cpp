// stack.cpp - how much of the calling thread's stack is left, so that re-entry through our
// functions ends in RecursionError, not in a crash, however small the thread's stack is.
#include "function.h"

#include <algorithm>
#include <cstddef>

#if defined(__linux__)
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace frame {
namespace {

// What is kept free below the deepest call we let in: room for the host's and the drivers' own
// frames beneath it (a quarter of the stack where that is less).
constexpr std::size_t kReserve = 128 * 1024;

struct StackBounds {
  const char* lowest = nullptr;   // null: bounds unknown, nothing is refused
  const char* highest = nullptr;
  const char* limit = nullptr;    // a call whose frame lies below this is refused
  bool known = false;
};

// The main thread's stack lives as long as the process, so a frame inside it is known to be the
// main thread's without a look at thread-local storage. Written once, under the interpreter lock.
StackBounds main_thread;
// Every other thread's own. Plain data, so that no guard is needed on each access.
thread_local StackBounds this_thread;

StackBounds bounds_of_this_thread() {
  StackBounds bounds;
  bounds.known = true;
#if defined(__linux__)
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return bounds;
  void* lowest = nullptr;
  std::size_t size = 0;
  int status = pthread_attr_getstack(&attributes, &lowest, &size);
  pthread_attr_destroy(&attributes);
  if (status != 0 || !lowest || size == 0) return bounds;
  bounds.lowest = static_cast<const char*>(lowest);
  bounds.highest = bounds.lowest + size;
  bounds.limit = bounds.lowest + std::min(kReserve, size / 4);
#endif
  return bounds;
}

bool is_main_thread() {
#if defined(__linux__)
  return syscall(SYS_gettid) == getpid();
#else
  return false;
#endif
}

// A frame outside the thread's own stack (a stack of another kind) is not judged.
bool below_limit(const StackBounds& bounds, const char* position) {
  return position >= bounds.lowest && position < bounds.limit;
}

__attribute__((noinline)) bool judged_by_this_thread(const char* position) {
  StackBounds& bounds = this_thread;
  if (!bounds.known) {
    bounds = bounds_of_this_thread();
    if (!main_thread.known && is_main_thread()) main_thread = bounds;
  }
  return below_limit(bounds, position);
}

}  // namespace

bool stack_nearly_exhausted() {
  const char* position = static_cast<const char*>(__builtin_frame_address(0));
  if (position >= main_thread.lowest && position < main_thread.highest) return position < main_thread.limit;
  return judged_by_this_thread(position);
}

}  // namespace frame
