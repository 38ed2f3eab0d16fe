// The Linux files' own wrappers of the system calls they make: the system's contract,
// failing as a test armed them to (see inject.h). Only the platform layer's Linux files
// include this header.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/inject.h"

namespace pelorin::platform::sys {

// Each wrapper first asks injected_failure for its call's key; when a test has armed that key, the
// system call is skipped and the wrapper returns the call's own failure value (MAP_FAILED or -1),
// so callers take their usual failure path.
inline void* mmap(void* addr, std::size_t len, int prot, int flags, int fd, off_t off) {
  return injected_failure(Syscall::Mmap) ? MAP_FAILED : ::mmap(addr, len, prot, flags, fd, off);
}
inline int munmap(void* addr, std::size_t len) {
  return injected_failure(Syscall::Munmap) ? -1 : ::munmap(addr, len);
}
inline int madvise(void* addr, std::size_t len, int advice) {
  return injected_failure(Syscall::Madvise) ? -1 : ::madvise(addr, len, advice);
}
inline int mprotect(void* addr, std::size_t len, int prot) {
  return injected_failure(Syscall::Mprotect) ? -1 : ::mprotect(addr, len, prot);
}
inline void* mremap(void* from, std::size_t old_len, std::size_t len, int flags, void* to) {
  // A refused move, whether injected or real, skips after_move.
  if (injected_failure(Syscall::Mremap)) return MAP_FAILED;
  void* r = ::mremap(from, old_len, len, flags, to);
  // after_move gets the source range and its length, only after the kernel has moved the pages.
  if (r != MAP_FAILED) after_move(from, old_len);
  return r;
}
inline ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t off) {
  return injected_failure(Syscall::Pwrite) ? -1 : ::pwrite(fd, buf, n, off);
}
inline ssize_t pread(int fd, void* buf, std::size_t n, off_t off) {
  return injected_failure(Syscall::Pread) ? -1 : ::pread(fd, buf, n, off);
}
inline ssize_t read(int fd, void* buf, std::size_t n) {
  return injected_failure(Syscall::Read) ? -1 : ::read(fd, buf, n);
}
inline ssize_t write(int fd, const void* buf, std::size_t n) {
  return injected_failure(Syscall::Write) ? -1 : ::write(fd, buf, n);
}
// `mode` is handed to the system only as open's third argument; it defaults to 0 for calls that
// pass none.
inline int open(const char* path, int flags, mode_t mode = 0) {
  return injected_failure(Syscall::Open) ? -1 : ::open(path, flags, mode);
}
inline int openat(int dir, const char* name, int flags, mode_t mode = 0) {
  // openat shares the Open key with open, and fstatat shares Stat with fstat, so arming one key
  // fails both calls of the pair.
  return injected_failure(Syscall::Open) ? -1 : ::openat(dir, name, flags, mode);
}
inline int fstat(int fd, struct stat* st) {
  return injected_failure(Syscall::Stat) ? -1 : ::fstat(fd, st);
}
inline int fstatat(int dir, const char* name, struct stat* st, int flags) {
  return injected_failure(Syscall::Stat) ? -1 : ::fstatat(dir, name, st, flags);
}
inline int unlinkat(int dir, const char* name, int flags) {
  return injected_failure(Syscall::Unlink) ? -1 : ::unlinkat(dir, name, flags);
}
inline int ftruncate(int fd, off_t len) {
  return injected_failure(Syscall::Truncate) ? -1 : ::ftruncate(fd, len);
}
inline int poll(struct pollfd* fds, nfds_t n, int timeout) {
  return injected_failure(Syscall::Poll) ? -1 : ::poll(fds, n, timeout);
}
inline int pipe2(int fds[2], int flags) {
  return injected_failure(Syscall::Pipe) ? -1 : ::pipe2(fds, flags);
}

// The argument type is forwarded unchanged, so a request that takes a pointer (UFFDIO_API) and one
// that takes an int (USERFAULTFD_IOC_NEW) both go through.
template <typename Arg>
int ioctl(int fd, unsigned long request, Arg arg) {
  return injected_failure(Syscall::Ioctl) ? -1 : ::ioctl(fd, request, arg);
}

}  // namespace pelorin::platform::sys
