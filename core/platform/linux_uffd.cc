// Linux implementation of kernel fault queues: userfaultfd.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/faults.h"
#include "platform/linux_sys.h"

// Moving pages between registered ranges (Linux 6.8); older headers lack it.
#ifndef UFFD_FEATURE_MOVE
#define UFFD_FEATURE_MOVE (1 << 16)
#define _UFFDIO_MOVE (0x05)
struct uffdio_move {
  __u64 dst;
  __u64 src;
  __u64 len;
  __u64 mode;
  __s64 move;
};
#define UFFDIO_MOVE _IOWR(UFFDIO, _UFFDIO_MOVE, struct uffdio_move)
#endif

namespace pelorin::platform {

namespace {

std::atomic<bool> g_refuse_kernel{false};
std::atomic<bool> g_refuse_user{false};

// Asks the kernel for the features the pager needs, and `extra` ones; false with errno set.
bool handshake(int fd, std::uint64_t extra) {
  uffdio_api api{};
  api.api = UFFD_API;
  api.features = extra;
  if (sys::ioctl(fd, UFFDIO_API, &api) != 0) return false;
  constexpr std::uint64_t kNeeded = (1ull << _UFFDIO_REGISTER) | (1ull << _UFFDIO_UNREGISTER);
  if ((api.ioctls & kNeeded) != kNeeded) {
    errno = ENOTSUP;
    return false;
  }
  return true;
}

// A bounded wait before retrying a call the kernel asked to retry (EAGAIN while the
// address space changes): about two seconds in all, never forever.
constexpr int kRetries = 20000;
void pause_briefly() {
  const timespec ts{0, 100000};  // 100 µs
  (void)::nanosleep(&ts, nullptr);
}

// Issues step(done) for the rest of `len` bytes until all are done. Each step is one
// ioctl that returns its result and the bytes it did; a partial one goes on from there,
// and EAGAIN (the address space is changing under it) is retried for about 2 s while
// nothing gets done. Returns the bytes done.
template <class Step>
std::size_t until_done(std::size_t len, Step step) {
  std::size_t done = 0;
  for (int tries = 0; done < len;) {
    const auto [r, did] = step(done);
    if (did > 0) done += static_cast<std::size_t>(did);
    if (r == 0) return len;
    if (errno != EAGAIN) return done;
    if (did <= 0) {
      if (++tries >= kRetries) return done;
      pause_briefly();
    }
  }
  return done;
}

}  // namespace

void refuse_fault_queue(bool kernel, bool user_only) {
  g_refuse_kernel.store(kernel);
  g_refuse_user.store(user_only);
}

namespace {

int open_queue(QueueMode mode, std::uint64_t extra) {
  const bool user = mode == QueueMode::UserOnly;
  if (user ? g_refuse_user.load() : g_refuse_kernel.load()) {
    errno = EPERM;
    return -1;
  }
  const int flags = O_CLOEXEC | O_NONBLOCK | (user ? UFFD_USER_MODE_ONLY : 0);
  int fd = static_cast<int>(::syscall(SYS_userfaultfd, flags));
  if (fd < 0 && (errno == EPERM || errno == ENOSYS)) {
    // The device grants what the system call may not (its own permissions decide).
    const int first = errno;
    const int dev = sys::open("/dev/userfaultfd", O_RDWR | O_CLOEXEC);
    if (dev >= 0) {
      fd = sys::ioctl(dev, USERFAULTFD_IOC_NEW, flags);
      const int e = errno;
      ::close(dev);
      errno = e;
    }
    if (fd < 0) errno = first;
  }
  if (fd < 0) return -1;
  if (!handshake(fd, extra)) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int open_fault_queue(QueueMode mode, bool* can_move) {
  // The handshake is made once per descriptor: a kernel without moves needs a fresh one.
  int fd = open_queue(mode, UFFD_FEATURE_MOVE);
  *can_move = fd >= 0;
  if (fd < 0 && errno == EINVAL) fd = open_queue(mode, 0);
  return fd;
}

std::size_t move_filled(int fd, void* from, void* to, std::size_t len) {
  const auto s = reinterpret_cast<std::uintptr_t>(from);
  const auto d = reinterpret_cast<std::uintptr_t>(to);
  return until_done(len, [&](std::size_t done) {
    uffdio_move m{};
    m.dst = d + done;
    m.src = s + done;
    m.len = len - done;
    m.mode = 0;  // every source page must be present
    const int r = sys::ioctl(fd, UFFDIO_MOVE, &m);
    return std::pair<int, std::int64_t>(r, m.move);
  });
}

bool register_fault_range(int fd, void* p, std::size_t len) {
  uffdio_register reg{};
  reg.range.start = reinterpret_cast<std::uintptr_t>(p);
  reg.range.len = len;
  reg.mode = UFFDIO_REGISTER_MODE_MISSING | UFFDIO_REGISTER_MODE_WP;
  if (sys::ioctl(fd, UFFDIO_REGISTER, &reg) != 0) return false;
  constexpr std::uint64_t kNeeded =
      (1ull << _UFFDIO_COPY) | (1ull << _UFFDIO_ZEROPAGE) | (1ull << _UFFDIO_WRITEPROTECT) |
      (1ull << _UFFDIO_WAKE);
  if ((reg.ioctls & kNeeded) != kNeeded) {
    errno = ENOTSUP;
    return false;
  }
  return true;
}

std::size_t read_faults(int fd, QueuedFault* out, std::size_t max) {
  constexpr std::size_t kBatch = 64;
  uffd_msg msgs[kBatch];
  if (max > kBatch) max = kBatch;
  const ssize_t got = sys::read(fd, msgs, max * sizeof(uffd_msg));
  if (got <= 0) return 0;
  std::size_t n = 0;
  for (std::size_t k = 0; k < static_cast<std::size_t>(got) / sizeof(uffd_msg); ++k) {
    if (msgs[k].event != UFFD_EVENT_PAGEFAULT) continue;
    const auto& f = msgs[k].arg.pagefault;
    out[n++] = {static_cast<std::uintptr_t>(f.address),
                (f.flags & (UFFD_PAGEFAULT_FLAG_WRITE | UFFD_PAGEFAULT_FLAG_WP)) != 0};
  }
  return n;
}

bool fill_copy(int fd, void* dst, const void* src, std::size_t len) {
  const auto d = reinterpret_cast<std::uintptr_t>(dst);
  const auto s = reinterpret_cast<std::uintptr_t>(src);
  return until_done(len, [&](std::size_t done) {
    uffdio_copy c{};
    c.dst = d + done;
    c.src = s + done;
    c.len = len - done;
    const int r = sys::ioctl(fd, UFFDIO_COPY, &c);
    return std::pair<int, std::int64_t>(r, c.copy);
  }) == len;
}

bool fill_zero(int fd, void* dst, std::size_t len) {
  const auto d = reinterpret_cast<std::uintptr_t>(dst);
  return until_done(len, [&](std::size_t done) {
    uffdio_zeropage z{};
    z.range.start = d + done;
    z.range.len = len - done;
    const int r = sys::ioctl(fd, UFFDIO_ZEROPAGE, &z);
    return std::pair<int, std::int64_t>(r, z.zeropage);
  }) == len;
}

bool write_protect(int fd, void* p, std::size_t len, bool on) {
  for (int tries = 0;;) {
    uffdio_writeprotect w{};
    w.range.start = reinterpret_cast<std::uintptr_t>(p);
    w.range.len = len;
    w.mode = on ? UFFDIO_WRITEPROTECT_MODE_WP : 0;
    if (sys::ioctl(fd, UFFDIO_WRITEPROTECT, &w) == 0) return true;
    if (errno != EAGAIN || ++tries >= kRetries) return false;
    pause_briefly();
  }
}

void wake_range(int fd, void* p, std::size_t len) {
  uffdio_range r{};
  r.start = reinterpret_cast<std::uintptr_t>(p);
  r.len = len;
  (void)sys::ioctl(fd, UFFDIO_WAKE, &r);
}

}  // namespace pelorin::platform
