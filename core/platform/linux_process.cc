// Linux implementation of the platform's process and thread calls.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/host.h"
#include "platform/linux_sys.h"
#include "platform/memory.h"

namespace pelorin::platform {

namespace {

// From the kernel's ioprio interface; not every C library exports them.
constexpr int kIoprioWhoProcess = 1;  // with who = 0: the calling thread
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassNone = 0;
constexpr int kIoprioClassBe = 2;

constexpr int ioprio_value(int cls, int data) { return (cls << kIoprioClassShift) | data; }

void set_io_priority(int value) {
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value);
}

// What process_stamp() returns: the forks since the library was loaded in the high half,
// the process id in the low half. Set at load and again in each forked child by the
// handler below, which the C library runs in the child before fork() returns there (only
// the forking thread exists then, so plain stores are enough). Counting the forks keeps a
// descendant apart from its ancestors even should it be given the id of one that ended.
std::atomic<std::uint64_t> g_stamp{0};

std::uint64_t pid_bits() { return static_cast<std::uint32_t>(::getpid()); }

void forked_child() {
  const std::uint64_t forks = (g_stamp.load(std::memory_order_relaxed) >> 32) + 1;
  g_stamp.store(forks << 32 | pid_bits(), std::memory_order_relaxed);
}

const bool g_fork_watch = [] {
  g_stamp.store(pid_bits(), std::memory_order_relaxed);
  // On failure (ENOMEM) the stamp is not kept up to date; process_stamp() then asks the
  // system for the id every time.
  return ::pthread_atfork(nullptr, nullptr, forked_child) == 0;
}();

}  // namespace

std::uint64_t process_stamp() {
  // Zero only when asked before this file's initialisation ran (from another static
  // initialiser).
  const std::uint64_t stamp = g_stamp.load(std::memory_order_relaxed);
  return g_fork_watch && stamp != 0 ? stamp : pid_bits();
}

int process_id() { return static_cast<int>(::getpid()); }

unsigned online_cpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0u;
}

void set_thread_name(const char* name) {
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

std::string get_thread_name() {
  char buf[16];
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::string process_name() {
  // /proc/self is the thread group, so this is the main thread's name.
  std::FILE* f = std::fopen("/proc/self/comm", "re");
  if (f == nullptr) return {};
  char buf[32];
  std::string name;
  if (std::fgets(buf, sizeof buf, f) != nullptr) name = buf;
  std::fclose(f);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void lower_io_priority() { set_io_priority(ioprio_value(kIoprioClassBe, 7)); }

void restore_io_priority() { set_io_priority(ioprio_value(kIoprioClassNone, 0)); }

std::optional<std::uint64_t> process_footprint() {
  // One descriptor per process, opened on first use. A forked child inherits its parent's
  // (and only the forking thread survives a fork), so it closes that one and opens its own.
  static std::atomic<int> fd{-1};
  static std::atomic<pid_t> owner{0};
  static std::mutex open_mu;
  const pid_t pid = ::getpid();
  int f = fd.load(std::memory_order_acquire);
  if (f < 0 || owner.load(std::memory_order_acquire) != pid) {
    std::lock_guard<std::mutex> l(open_mu);
    f = fd.load(std::memory_order_acquire);
    if (f < 0 || owner.load(std::memory_order_acquire) != pid) {
      if (f >= 0) ::close(f);
      f = sys::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
      fd.store(f, std::memory_order_release);
      owner.store(pid, std::memory_order_release);
      if (f < 0) return std::nullopt;
    }
  }
  char buf[128];
  const ssize_t n = sys::pread(f, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "size resident shared ...": the second field, in pages.
  const char* p = buf;
  while (*p != '\0' && *p != ' ') ++p;
  if (*p != ' ') return std::nullopt;
  std::uint64_t pages = 0;
  for (++p; *p >= '0' && *p <= '9'; ++p) pages = pages * 10 + static_cast<std::uint64_t>(*p - '0');
  return pages * page_size();
}

bool process_exists(std::int64_t pid) {
  if (pid <= 0 || pid != static_cast<pid_t>(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return ::pthread_atfork(prepare, parent, child) == 0;
}

void may_start_thread() {
  if (injected_failure(Syscall::Thread))
    throw std::system_error(errno, std::generic_category(), "thread creation");
}

void write_error_text(const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) break;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

void die(const char* text) {
  write_error_text(text, std::strlen(text));
  std::abort();
}

}  // namespace pelorin::platform
