// stack.cpp - how much of the calling thread's stack is left, so that re-entry through our
// functions ends in RecursionError, not in a crash, however small the thread's stack is.
#include "function.h"

#include <algorithm>
#include <cstddef>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace frame {
namespace {

// What is kept free below the deepest call we let in: room for the host's and the drivers' own
// frames beneath it (a quarter of the stack where that is less).
constexpr std::size_t kReserve = 128 * 1024;

struct ThreadStack {
  const char* lowest;  // the stack's lowest address; null: bounds unknown, never refused
  const char* limit;   // a call whose frame lies below this is refused
  bool known;
};

// Plain data, so that no guard is needed on each access.
thread_local ThreadStack this_thread{nullptr, nullptr, false};

// Made once per thread, on its first call.
__attribute__((noinline)) void find_bounds(ThreadStack& stack) {
  stack.known = true;
#if defined(__linux__)
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* lowest = nullptr;
  std::size_t size = 0;
  int status = pthread_attr_getstack(&attributes, &lowest, &size);
  pthread_attr_destroy(&attributes);
  if (status != 0 || !lowest || size == 0) return;
  stack.lowest = static_cast<const char*>(lowest);
  stack.limit = stack.lowest + std::min(kReserve, size / 4);
#endif
}

}  // namespace

bool stack_nearly_exhausted() {
  ThreadStack* stack = &this_thread;  // one look-up of the thread's storage
  if (__builtin_expect(!stack->known, 0)) find_bounds(*stack);
  const char* position = static_cast<const char*>(__builtin_frame_address(0));
  // A frame outside the thread's own stack (a stack of another kind) is not judged.
  return position >= stack->lowest && position < stack->limit;
}

}  // namespace frame
