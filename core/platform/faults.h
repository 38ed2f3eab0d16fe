// Page faults: the signal path that serves faults on inaccessible memory, and the kernel's
// fault queues. What the transparent pager asks of the operating system beyond plain
// memory. Part of the platform layer; each OS provides these in one file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pelorin::platform {

// ---- the fault signal path ---------------------------------------------------------------

// The process id, kept up to date across forks without a system call. Async-signal-safe.
int current_pid();

// Serves one memory fault at `address`. Runs inside the signal handler: it must take no
// lock and allocate nothing. Returns true when the fault is resolved and the faulting
// instruction may run again; false when the address is not the caller's.
using FaultServer = bool (*)(void* address);

// Installs the process's handler for memory-fault signals, once per process; later calls
// return the first outcome. Faults the server does not take go to the actions that were
// installed before. nullptr on success, else a static text describing the failure.
const char* install_fault_handler(FaultServer server);

// Puts the fault handler back in front when something replaced it. The default or ignore
// action put in its place (`faulthandler.disable()` putting back what it found) becomes the
// action faults that are not a pager's go to; a handler function installed later
// (`signal.signal`, `faulthandler.enable()`) is asked first about those faults, and what it
// does not resolve goes on to the earlier action. Any thread.
void reassert_fault_handler();

// Lets the calling thread's time slice go to another thread. Async-signal-safe.
void yield_thread();

// Sleeps the calling thread for about `ns` nanoseconds (less when a signal comes).
// Async-signal-safe.
void sleep_for_ns(long ns);

// Sleeps the calling thread while `word` holds `expected`, for at most `timeout_ns`:
// returns at once when it holds another value, and early when wake_word_waiters is called
// on it or a signal comes. Only threads of this process wait and wake on a word.
// Async-signal-safe.
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  long timeout_ns);

// Wakes every thread sleeping in wait_on_word on `word`. Async-signal-safe.
void wake_word_waiters(const std::atomic<std::uint32_t>& word);

// ---- kernel fault queues (Linux userfaultfd) ---------------------------------------------
// A fault queue makes the kernel hold a thread that touches a missing or write-protected
// page of a registered range and report the fault on a descriptor, until the range is
// filled or woken. In kernel mode it also holds system calls that write into the range.

enum class QueueMode : std::uint8_t { Kernel, UserOnly };

// Opens a fault queue (close-on-exec, non-blocking) with missing-page and write-protect
// support; `can_move` tells whether move_filled works on it. The descriptor, or -1 with
// errno set (EPERM when the system refuses the mode).
int open_fault_queue(QueueMode mode, bool* can_move);

// Moves the pages of [from, from + len) onto the missing pages at `to` (both registered
// with `fd`), without copying, and wakes the threads waiting on what was moved. Every
// source page must be present. The bytes moved: `len`, or fewer with errno set (the rest
// is still at `from`).
std::size_t move_filled(int fd, void* from, void* to, std::size_t len);

// For tests: makes open_fault_queue refuse the modes whose flag is set, with EPERM, as a
// system that does not grant them would.
void refuse_fault_queue(bool kernel, bool user_only);

// Registers [p, p + len) with queue `fd` for missing pages and write protection. False
// with errno set.
bool register_fault_range(int fd, void* p, std::size_t len);

// One reported fault: the page address and whether it was a write (or a write to a
// write-protected page).
struct QueuedFault {
  std::uintptr_t address = 0;
  bool write = false;
};

// Reads up to `max` reported faults without waiting; other events are skipped. The count.
std::size_t read_faults(int fd, QueuedFault* out, std::size_t max);

// Fills the missing pages of [dst, dst + len) with a copy of `src`, or with zero pages
// (read-only until written, taking no memory until then); wakes the threads waiting on
// the range. A kernel asking to retry while the address space changes is retried for a
// bounded time. False with errno set.
bool fill_copy(int fd, void* dst, const void* src, std::size_t len);
bool fill_zero(int fd, void* dst, std::size_t len);

// Write-protects [p, p + len) (its pages must be present), or lifts the protection and
// wakes the writers waiting on it. False with errno set.
bool write_protect(int fd, void* p, std::size_t len, bool on);

// Wakes threads waiting on faults in [p, p + len); they touch the pages again.
void wake_range(int fd, void* p, std::size_t len);

// Drops the pages of [p, p + len) but keeps the range and its registration with a fault
// queue: the next touch of each page is a missing page again. False with errno set.
bool release_pages(void* p, std::size_t len);

}  // namespace pelorin::platform
