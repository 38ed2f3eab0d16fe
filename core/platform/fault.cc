/*
 * In fault-injection builds, keeps one arming record per syscall kind under a mutex, plus an
 * atomic flag that lets calls skip the lock while nothing is armed. injected_failure spends the
 * skips first, then the count, setting errno on each failure. The move hook is stored atomically
 * and runs after each page move with errno kept. Without the build flag both entry points do
 * nothing.
 */
#include "platform/fault.h"

#include <atomic>
#include <mutex>

namespace pelorin::platform {

#ifdef PELORIN_FAULT_INJECTION

namespace {

// skip is the calls left to pass, count the failures left, err the errno to set, and failed a
// running tally until clear().
struct Armed {
  int skip = 0;
  int count = 0;
  int err = 0;
  std::uint64_t failed = 0;
};

// Checked without the lock on every call, so an unarmed build pays one relaxed load.
std::atomic<bool> any_armed{false};
std::mutex mu;
Armed armed[kSyscallKinds];  // guarded by mu
std::atomic<void (*)(void*, std::size_t)> move_hook{nullptr};

}  // namespace

bool injected_failure(Syscall kind) {
  if (!any_armed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> l(mu);
  Armed& a = armed[static_cast<int>(kind)];
  // A zero count disarms the kind, and skips are only spent while count > 0. fail_next(kind, 1,
  // EIO, 2) lets calls 1 and 2 pass, fails call 3 and passes call 4 onward.
  if (a.count == 0) return false;
  if (a.skip > 0) {
    --a.skip;
    return false;
  }
  --a.count;
  ++a.failed;
  errno = a.err;
  return true;
}

void after_move(void* from, std::size_t len) {
  if (auto hook = move_hook.load(std::memory_order_acquire)) {
    // errno is saved and restored, so a hook cannot change what the caller sees after its move.
    const int e = errno;
    hook(from, len);
    errno = e;
  }
}

namespace fault_injection {

void fail_next(Syscall kind, int count, int err, int skip) {
  std::lock_guard<std::mutex> l(mu);
  Armed& a = armed[static_cast<int>(kind)];
  a.skip = skip;
  a.count = count;
  a.err = err;
  // Stays true until clear(), even after every count runs out; calls in between still take the
  // lock.
  any_armed.store(true, std::memory_order_release);
}

void clear() {
  std::lock_guard<std::mutex> l(mu);
  // Also resets each failed tally to 0.
  for (Armed& a : armed) a = Armed{};
  any_armed.store(false, std::memory_order_release);
  move_hook.store(nullptr, std::memory_order_release);
}

void on_move(void (*hook)(void* from, std::size_t len)) {
  move_hook.store(hook, std::memory_order_release);
}

std::uint64_t failures(Syscall kind) {
  std::lock_guard<std::mutex> l(mu);
  return armed[static_cast<int>(kind)].failed;
}

}  // namespace fault_injection

#else

bool injected_failure(Syscall) { return false; }

void after_move(void*, std::size_t) {}

#endif

}  // namespace pelorin::platform
