// Fault injection: every system call the core makes goes through a platform function,
// and each of those that can fail for reasons outside the core's control asks this seam
// first. A test build can make a kind of call fail its next N calls with a chosen errno,
// then check that the failure path frees what it took and reports the error. Without
// PELORIN_FAULT_INJECTION in the build nothing can be armed and every call is the plain
// one. Only the platform layer's own files and tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelorin::platform {

enum class Syscall : std::uint8_t {
  Mmap,      // new mappings and mappings replaced in place
  Mprotect,  // access changes
  Mremap,    // page moves
  Pwrite,    // positioned writes to files
  Pread,     // positioned reads of files
  Open,      // opening files and directories, by path or inside a directory
  Fsync,     // flushing a file to its device
  Thread,    // starting a thread
  Munmap,    // giving address space back
  Madvise,   // dropping pages
  Stat,      // a file's or a file system's status
  Unlink,    // removing a file
  Truncate,  // setting a file's length
  Read,      // reads of pipes and queues
  Write,     // writes to pipes
  Poll,      // waiting for descriptors
  Pipe,      // making a pipe
  List,      // listing a directory
  Ioctl,     // requests to a fault queue
};
inline constexpr int kSyscallKinds = 19;

// True, with errno set to the armed error, when this call of `kind` is to fail. Any
// thread; async-signal-safe (it takes no lock). Always false in a build without fault
// injection.
bool injected_failure(Syscall kind);

// Called right after a page move succeeded, [from, from + len) being its source: runs the
// hook a test set, if any. Nothing in a build without fault injection.
void after_move(void* from, std::size_t len);

// Test builds only (a link error elsewhere). Any thread; arm before the calls meant to
// fail start, not while other threads are in them.
namespace inject {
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
}  // namespace inject

}  // namespace pelorin::platform
