// Fault injection: the system calls the core makes that can fail for reasons outside its
// control, each behind a thin wrapper that a test build can make fail on purpose. Tests arm
// a kind of call to fail its next N calls with a chosen errno, then check that the failure
// path frees what it took and reports the error. Without PELORIN_FAULT_INJECTION in the
// build nothing can be armed and every wrapper is the plain call.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace pelorin::platform {

enum class Syscall : std::uint8_t { Mmap, Mprotect, Mremap, Pwrite, Pread, Open, Fsync, Thread };
inline constexpr int kSyscallKinds = 8;

// True, with errno set to the armed error, when this call of `kind` is to fail. Any thread.
// Always false in a build without fault injection.
bool injected_failure(Syscall kind);

// Called right after a page move succeeded, [from, from + len) being its source: runs the
// hook a test set, if any. Nothing in a build without fault injection.
void after_move(void* from, std::size_t len);

// Test builds only (a link error elsewhere). Any thread.
namespace fault_injection {
// Lets the next `skip` calls of `kind` through, then fails the `count` after them with `err`.
void fail_next(Syscall kind, int count, int err, int skip = 0);
// Disarms every kind.
void clear();
// The calls of `kind` failed on purpose since the last clear().
std::uint64_t failures(Syscall kind);
// Runs `hook(from, len)` on the moving thread right after each page move that succeeded,
// with the move's source range: the moment at which another thread's mmap could take a
// range the move left unmapped. nullptr removes it; clear() does too.
void on_move(void (*hook)(void* from, std::size_t len));
}  // namespace fault_injection

// The wrapped calls: the system's own contract, failing as armed.
namespace sys {
inline void* mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
  return injected_failure(Syscall::Mmap) ? MAP_FAILED : ::mmap(addr, len, prot, flags, fd, off);
}
inline int mprotect(void* addr, std::size_t len, int prot) {
  return injected_failure(Syscall::Mprotect) ? -1 : ::mprotect(addr, len, prot);
}
inline void* mremap(void* from, std::size_t old_len, std::size_t len, int flags, void* to) {
  if (injected_failure(Syscall::Mremap)) return MAP_FAILED;
  void* r = ::mremap(from, old_len, len, flags, to);
  if (r != MAP_FAILED) after_move(from, old_len);
  return r;
}
inline ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t off) {
  return injected_failure(Syscall::Pwrite) ? -1 : ::pwrite(fd, buf, n, off);
}
inline ssize_t pread(int fd, void* buf, std::size_t n, off_t off) {
  return injected_failure(Syscall::Pread) ? -1 : ::pread(fd, buf, n, off);
}
inline int open(const char* path, int flags, mode_t mode = 0) {
  return injected_failure(Syscall::Open) ? -1 : ::open(path, flags, mode);
}
inline int fsync(int fd) { return injected_failure(Syscall::Fsync) ? -1 : ::fsync(fd); }
// Called just before a std::thread is made: throws what a refused thread creation throws.
inline void may_start_thread() {
  if (injected_failure(Syscall::Thread))
    throw std::system_error(errno, std::generic_category(), "thread creation");
}
}  // namespace sys

}  // namespace pelorin::platform
