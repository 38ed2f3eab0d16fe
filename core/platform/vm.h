// Address-space control and memory-fault signals: what the transparent pager asks of the
// operating system. Part of the platform layer; each OS provides these in one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pelorin::platform {

enum class Access : std::uint8_t { None, Read, ReadWrite };

// Reserves `len` bytes of inaccessible address space aligned to `align` (a power of two, at
// least the page size); no memory is committed. With `huge`, the range is advised for
// transparent huge pages. nullptr with errno set on failure.
void* reserve(std::size_t len, std::size_t align, bool huge);

// Replaces [p, p + len) by fresh, inaccessible, zero-filled pages, giving the memory back
// (re-advised for huge pages with `huge`). False with errno set on failure.
bool decommit(void* p, std::size_t len, bool huge);

// Changes the access of [p, p + len). False with errno set on failure.
bool protect(void* p, std::size_t len, Access access);

// Moves the pages of [from, from + len) onto `to`, replacing what is there; `from` is no
// longer mapped afterwards. The pages appear at `to` all at once. False with errno set
// on failure (`from` is then still mapped).
bool move_pages(void* from, void* to, std::size_t len);

// As move_pages, but `from` stays mapped, with its access and no pages: a range that is
// given up and mapped again leaves a moment in which another thread's mmap may take it,
// and mapping over it then would destroy that thread's memory. False with errno set on
// failure (EINVAL: the system cannot keep the source; nothing moved).
bool move_pages_keeping_source(void* from, void* to, std::size_t len);

// Gives [p, p + len) back to the system; failure is ignored.
void unmap(void* p, std::size_t len);

// Drops the pages of writable private memory; it reads as zero afterwards. Advice only.
void discard(void* p, std::size_t len);

// The number of memory mappings the process has now, and how many of them lie inside
// [lo, hi); nothing when the system does not tell.
struct MappingCount {
  std::uint64_t total = 0;
  std::uint64_t inside = 0;
};
std::optional<MappingCount> count_mappings(std::uintptr_t lo, std::uintptr_t hi);

// The most mappings the system lets a process have; nothing when it does not tell.
std::optional<std::uint64_t> max_mappings();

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

// Puts the fault handler back in front when something replaced it by the default or ignore
// action (for example `faulthandler.disable()` putting back what it found). Any thread.
void reassert_fault_handler();

// Writes `text` to standard error and aborts. Async-signal-safe.
[[noreturn]] void die(const char* text);

}  // namespace pelorin::platform
