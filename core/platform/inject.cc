#include "platform/inject.h"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace pelorin::platform {

#ifdef PELORIN_FAULT_INJECTION

namespace {

// Read and counted down without a lock, so that calls made inside a signal handler (the
// pager's fault path) can ask too.
struct Armed {
  std::atomic<int> skip{0};
  std::atomic<int> count{0};
  std::atomic<int> err{0};
  std::atomic<std::uint64_t> failed{0};
};

// Checked first on every call, so an unarmed build pays one relaxed load.
std::atomic<bool> any_armed{false};
std::mutex arm_mu;  // serialises the test's arming and clearing
Armed armed[kSyscallKinds];
std::atomic<void (*)(void*, std::size_t)> move_hook{nullptr};

// Takes one from `n` unless it is 0; whether it did.
bool take_one(std::atomic<int>& n) {
  int v = n.load(std::memory_order_acquire);
  while (v > 0)
    if (n.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) return true;
  return false;
}

}  // namespace

bool injected_failure(Syscall kind) {
  if (!any_armed.load(std::memory_order_acquire)) return false;
  Armed& a = armed[static_cast<int>(kind)];
  if (a.count.load(std::memory_order_acquire) == 0) return false;
  if (take_one(a.skip)) return false;
  if (!take_one(a.count)) return false;
  a.failed.fetch_add(1, std::memory_order_relaxed);
  errno = a.err.load(std::memory_order_relaxed);
  return true;
}

void after_move(void* from, std::size_t len) {
  if (auto hook = move_hook.load(std::memory_order_acquire)) {
    const int e = errno;
    hook(from, len);
    errno = e;
  }
}

namespace inject {

void fail_next(Syscall kind, int count, int err, int skip) {
  std::lock_guard<std::mutex> l(arm_mu);
  Armed& a = armed[static_cast<int>(kind)];
  a.err.store(err, std::memory_order_relaxed);
  a.skip.store(skip, std::memory_order_relaxed);
  a.count.store(count, std::memory_order_release);
  any_armed.store(true, std::memory_order_release);
}

void clear() {
  std::lock_guard<std::mutex> l(arm_mu);
  any_armed.store(false, std::memory_order_release);
  for (Armed& a : armed) {
    a.count.store(0, std::memory_order_relaxed);
    a.skip.store(0, std::memory_order_relaxed);
    a.err.store(0, std::memory_order_relaxed);
    a.failed.store(0, std::memory_order_relaxed);
  }
  move_hook.store(nullptr, std::memory_order_release);
}

void on_move(void (*hook)(void* from, std::size_t len)) {
  move_hook.store(hook, std::memory_order_release);
}

std::uint64_t failures(Syscall kind) {
  return armed[static_cast<int>(kind)].failed.load(std::memory_order_relaxed);
}

}  // namespace inject

#else

bool injected_failure(Syscall) { return false; }

void after_move(void*, std::size_t) {}

#endif

}  // namespace pelorin::platform
