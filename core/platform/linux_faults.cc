// Linux implementation of the memory-fault signal path.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/faults.h"
#include "platform/host.h"

namespace pelorin::platform {

namespace {

// ---- the fault signal path -------------------------------------------------------------

// Process id kept current across forks, so the fault path needs no system call for it.
std::atomic<int> g_pid{0};

void refresh_pid() { g_pid.store(static_cast<int>(::getpid()), std::memory_order_release); }

FaultServer g_server = nullptr;  // written once, before the handler is installed

// The actions faults that are not the pager's go to, [0] SIGBUS, [1] SIGSEGV: `g_chain`,
// what was installed before the pager (or the default or ignore action put back over it
// since), and `g_later`, a handler installed after it and moved behind it, which is asked
// first. Each entry points into `g_saved`, whose records are written before they are
// published and never changed or freed afterwards, so the handler may read them at any
// time; an action seen again reuses its record.
constexpr int kSavedRecords = 64;
struct sigaction g_saved[kSavedRecords];
int g_saved_used = 0;  // guarded by g_install_mu
std::atomic<const struct sigaction*> g_chain[2] = {nullptr, nullptr};
std::atomic<const struct sigaction*> g_later[2] = {nullptr, nullptr};
std::mutex g_install_mu;

// The last fault handed to a later handler: the thread, the address and when it returned.
// The same fault on the same thread again at once means the handler did not resolve it
// (or handed it back), so it goes on to the earlier action instead of round and round.
std::atomic<long> g_back_tid{0};
std::atomic<std::uintptr_t> g_back_addr{0};
std::atomic<std::int64_t> g_back_ns{0};
constexpr std::int64_t kComesBackNs = 50000000;  // 50 ms

std::int64_t monotonic_ns() {
  timespec ts{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void note_handed(long tid, std::uintptr_t addr) {
  g_back_tid.store(tid, std::memory_order_relaxed);
  g_back_addr.store(addr, std::memory_order_relaxed);
  g_back_ns.store(monotonic_ns(), std::memory_order_relaxed);
}

bool came_back(long tid, std::uintptr_t addr) {
  return g_back_tid.load(std::memory_order_relaxed) == tid &&
         g_back_addr.load(std::memory_order_relaxed) == addr &&
         monotonic_ns() - g_back_ns.load(std::memory_order_relaxed) < kComesBackNs;
}

void call_action(const struct sigaction& a, int sig, siginfo_t* info, void* ctx) {
  if ((a.sa_flags & SA_SIGINFO) != 0)
    a.sa_sigaction(sig, info, ctx);
  else
    a.sa_handler(sig);
}
bool g_installed = false;               // guarded by g_install_mu
const char* g_outcome = nullptr;        // guarded by g_install_mu
char g_outcome_text[160];               // guarded by g_install_mu

int index_of(int sig) { return sig == SIGBUS ? 0 : 1; }

bool is_ours(const struct sigaction& a);

// Takes a fault that is not the pager's the way the process would have without it: a
// handler installed after the pager gets it first; what it does not resolve goes to the
// action from before.
void pass_on(int sig, siginfo_t* info, void* ctx) {
  const bool fault = info != nullptr && info->si_code > 0;
  if (const struct sigaction* later = g_later[index_of(sig)].load(std::memory_order_acquire)) {
    const long tid = fault ? ::syscall(SYS_gettid) : 0;
    const auto addr = fault ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    if (!fault || !came_back(tid, addr)) {
      if (fault) note_handed(tid, addr);  // a handler that calls this one back comes back
      call_action(*later, sig, info, ctx);
      if (fault) note_handed(tid, addr);
      return;
    }
  }
  const struct sigaction* prev = g_chain[index_of(sig)].load(std::memory_order_acquire);
  if (prev == nullptr) return;
  const bool sent = info == nullptr || info->si_code <= 0;
  if ((prev->sa_flags & SA_SIGINFO) == 0 &&
      (prev->sa_handler == SIG_DFL || prev->sa_handler == SIG_IGN)) {
    (void)::sigaction(sig, prev, nullptr);
    // A fault happens again when the instruction is retried; a sent signal would not, so
    // it is sent once more and the restored action applies as soon as this returns.
    if (sent && prev->sa_handler == SIG_DFL) (void)::raise(sig);
    return;
  }
  call_action(*prev, sig, info, ctx);
}

void on_fault(int sig, siginfo_t* info, void* ctx) {
  const int saved_errno = errno;
  if (info != nullptr && info->si_code > 0) {
    if (g_server != nullptr && g_server(info->si_addr)) {
      errno = saved_errno;
      return;
    }
  } else if (info != nullptr && info->si_code == SI_TKILL &&
             info->si_pid == g_pid.load(std::memory_order_acquire)) {
    // Raised by a thread of this process at itself: a handler installed after this one
    // (faulthandler enabled after a pager) passing on a fault, after putting back the
    // action it found. Returning lets the faulting instruction run again, and its fault
    // then comes here.
    errno = saved_errno;
    return;
  }
  pass_on(sig, info, ctx);
  errno = saved_errno;
}

bool is_ours(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == on_fault;
}

bool same_action(const struct sigaction& a, const struct sigaction& b) {
  return a.sa_flags == b.sa_flags &&
         reinterpret_cast<void*>(a.sa_sigaction) == reinterpret_cast<void*>(b.sa_sigaction) &&
         std::memcmp(&a.sa_mask, &b.sa_mask, sizeof a.sa_mask) == 0;
}

// A published record equal to `a`, or nullptr when all are used. Under g_install_mu.
const struct sigaction* record(const struct sigaction& a) {
  for (int i = 0; i < g_saved_used; ++i)
    if (same_action(g_saved[i], a)) return &g_saved[i];
  if (g_saved_used >= kSavedRecords) return nullptr;
  g_saved[g_saved_used] = a;
  return &g_saved[g_saved_used++];
}

// Publishes `a` as the action faults of `sig` go to, from before the pager's handler
// (`later` false) or from after it. Under g_install_mu.
void save_chain(int sig, const struct sigaction& a, bool later = false) {
  const struct sigaction* rec = record(a);
  if (rec == nullptr) return;  // keeps the last one
  if (later) {
    g_later[index_of(sig)].store(rec, std::memory_order_release);
  } else {
    g_chain[index_of(sig)].store(rec, std::memory_order_release);
    g_later[index_of(sig)].store(nullptr, std::memory_order_release);
  }
}

struct sigaction our_action() {
  struct sigaction a;
  std::memset(&a, 0, sizeof a);
  a.sa_sigaction = on_fault;
  sigemptyset(&a.sa_mask);
  a.sa_flags = SA_SIGINFO | SA_ONSTACK;
  return a;
}

const char* remember_failure(const char* what, int errnum) {
  char buf[96];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::snprintf(g_outcome_text, sizeof g_outcome_text, "%s: %s (os error %d)", what, text,
                errnum);
  return g_outcome_text;
}

}  // namespace

int current_pid() {
  int pid = g_pid.load(std::memory_order_acquire);
  return pid != 0 ? pid : static_cast<int>(::getpid());
}

void yield_thread() { (void)::sched_yield(); }

void sleep_for_ns(long ns) {
  const timespec ts{ns / 1000000000, ns % 1000000000};
  (void)::nanosleep(&ts, nullptr);
}

// A lock-free std::atomic<std::uint32_t> is the 32-bit word itself, which futex needs.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  long timeout_ns) {
  const timespec ts{timeout_ns / 1000000000, timeout_ns % 1000000000};
  (void)::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE,
                  expected, &ts, nullptr, 0);
}

void wake_word_waiters(const std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE,
                  INT32_MAX, nullptr, nullptr, 0);
}

const char* install_fault_handler(FaultServer server) {
  std::lock_guard<std::mutex> l(g_install_mu);
  if (g_installed) return g_outcome;
  g_installed = true;
  refresh_pid();
  (void)::pthread_atfork(nullptr, nullptr, refresh_pid);
  g_server = server;
  struct sigaction prev_bus, prev_segv;
  if (::sigaction(SIGBUS, nullptr, &prev_bus) != 0)
    return g_outcome = remember_failure("sigaction", errno);
  if (::sigaction(SIGSEGV, nullptr, &prev_segv) != 0)
    return g_outcome = remember_failure("sigaction", errno);
  save_chain(SIGBUS, prev_bus);
  save_chain(SIGSEGV, prev_segv);
  const struct sigaction ours = our_action();
  for (int sig : {SIGBUS, SIGSEGV})
    if (::sigaction(sig, &ours, nullptr) != 0)
      return g_outcome = remember_failure("sigaction", errno);
  return g_outcome = nullptr;
}

void reassert_fault_handler() {
  std::lock_guard<std::mutex> l(g_install_mu);
  if (!g_installed || g_outcome != nullptr) return;
  const struct sigaction ours = our_action();
  for (int sig : {SIGBUS, SIGSEGV}) {
    struct sigaction now;
    if (::sigaction(sig, nullptr, &now) != 0 || is_ours(now)) continue;
    // Swapped in one call, so an action installed meanwhile is not lost.
    struct sigaction old;
    if (::sigaction(sig, &ours, &old) != 0 || is_ours(old)) continue;
    const bool plain = (old.sa_flags & SA_SIGINFO) == 0 &&
                       (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN);
    // The default or ignore action put back (faulthandler.disable() restoring what it
    // found, signal.signal(SIG_DFL)) is what faults go to from now on; a handler function
    // installed later goes behind this one and gets the faults that are not the pager's.
    save_chain(sig, old, !plain);
  }
}

}  // namespace pelorin::platform
