// Memory from the system: pages, anonymous and file mappings, access changes and page
// moves. Part of the platform layer; each OS provides these in one file. Every call may be
// made from any thread and fails as documented (with errno set) when the system refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pelorin::platform {

// The system's page size, computed once (4096 if the system reports none).
std::size_t page_size();

// Rounds `n` up to a multiple of the page size; wraps to a small value on overflow.
inline std::uint64_t round_up_to_pages(std::uint64_t n) {
  const std::uint64_t p = page_size();
  return (n + p - 1) / p * p;
}

// How the pages of a new anonymous mapping become present.
enum class Populate : std::uint8_t {
  OnTouch,   // each page on its first access
  Now,       // all at once, backed by huge pages where the system offers them on request:
             // far cheaper than a fault per page for a caller about to write all of them
  ByFiller,  // huge pages where offered; the caller makes each piece present just before
             // filling it (populate_for_write), so the zeroing overlaps with waiting on I/O
};

// Maps `len` bytes of private, zero-filled, readable and writable anonymous memory.
// nullptr with errno set on failure.
void* map_anonymous(std::size_t len, Populate how);

// Maps `len` bytes of private anonymous memory that read as zero and cannot be written
// (taking no memory: every page is the system's zero page). nullptr with errno set.
void* map_zeros(std::size_t len);

// Maps the first `len` bytes of the open file `fd`, shared and read-only. nullptr with
// errno set on failure.
void* map_file_readonly(int fd, std::size_t len);

// Makes the pages of [p, p + len) present and writable now, in one call. Advice: failure
// (an old kernel, memory that cannot be written) is ignored.
void populate_for_write(void* p, std::size_t len);

// Which pages of the mapped range [p, p + len) are in memory: one byte per page, bit 0 set
// for a present page, written to `out`. False with errno set.
bool pages_in_memory(void* p, std::size_t len, unsigned char* out);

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

// Gives [p, p + len) back to the system. False with errno set when the system refuses;
// the range then stays mapped as it was (its memory is lost to the process, not its
// contents: nothing else may be placed there).
bool unmap(void* p, std::size_t len);

// Drops the pages of writable private memory; it reads as zero afterwards and stays
// mapped. False with errno set when the system refuses; the pages then keep their bytes.
bool discard(void* p, std::size_t len);

// The number of memory mappings the process has now, and how many of them lie inside
// [lo, hi); nothing when the system does not tell.
struct MappingCount {
  std::uint64_t total = 0;
  std::uint64_t inside = 0;
};
std::optional<MappingCount> count_mappings(std::uintptr_t lo, std::uintptr_t hi);

// The most mappings the system lets a process have; nothing when it does not tell.
std::optional<std::uint64_t> max_mappings();

}  // namespace pelorin::platform
