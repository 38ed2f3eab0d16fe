// Linux implementation of the platform's memory calls.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/faults.h"
#include "platform/linux_sys.h"
#include "platform/memory.h"

namespace pelorin::platform {

namespace {

// Private anonymous memory with MAP_NORESERVE, which asks the kernel not to reserve swap for the
// range, so large reservations from reserve() and decommit() do not count against the commit
// limit.
constexpr int kAnon = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

int prot_of(Access a) {
  switch (a) {
    case Access::None: return PROT_NONE;
    case Access::Read: return PROT_READ;
    case Access::ReadWrite: return PROT_READ | PROT_WRITE;
  }
  // Reached only for a value outside the three enumerators, which then gets no access.
  return PROT_NONE;
}

// Huge pages are only a hint, so a refused madvise is dropped.
void advise_huge(void* p, std::size_t len) { (void)sys::madvise(p, len, MADV_HUGEPAGE); }

// Reads a whole small /proc file into `buf` (NUL-terminated); the byte count or -1.
ssize_t read_small(const char* path, char* buf, std::size_t cap) {
  int fd = sys::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // One read of at most cap - 1 bytes leaves room for the terminator: with cap 64, up to 63 bytes
  // are read and anything past them is not.
  ssize_t n = sys::read(fd, buf, cap - 1);
  ::close(fd);
  if (n >= 0) buf[n] = '\0';
  return n;
}

}  // namespace

std::size_t page_size() {
  // A function-local static, initialised once on first call even when several threads call at the
  // same time.
  static const std::size_t size = [] {
    long v = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell, so a non-positive answer falls back to 4096.
    return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
  }();
  return size;
}

void* map_anonymous(std::size_t len, Populate how) {
  // Unlike reserve(), no MAP_NORESERVE here: this memory is meant to be used at once.
  void* p = sys::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  if (how != Populate::OnTouch) {
    // Memory about to be filled whole: huge pages where the system offers them on request.
    // Advice; failure is ignored.
    constexpr std::size_t kHuge = 2u << 20;
    if (len >= kHuge) (void)::madvise(p, len, MADV_HUGEPAGE);
  }
  // Only Now makes the pages present here; ByFiller leaves that to the caller, piece by piece.
  if (how == Populate::Now) populate_for_write(p, len);
  return p;
}

void* map_zeros(std::size_t len) {
  void* p = sys::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* map_file_readonly(int fd, std::size_t len) {
  void* p = sys::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void populate_for_write(void* p, std::size_t len) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(page_size());
  // madvise needs a page-aligned start, so p is rounded down and the length grows to match: with
  // 4096-byte pages and p at 0x1234, start is 0x1000 and the length is len + 0x234.
  const auto start = reinterpret_cast<std::uintptr_t>(p) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(p) + len;
  if (len != 0) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)len;
#endif
}

bool pages_in_memory(void* p, std::size_t len, unsigned char* out) {
  // `out` must hold one byte per page of the range, and mincore rejects a p that is not
  // page-aligned.
  return ::mincore(p, len, out) == 0;
}

void* reserve(std::size_t len, std::size_t align, bool huge) {
  if (align < page_size()) align = page_size();
  // len + align wrapped past the top of the address space; no mapping can be that large.
  if (len + align < len) {
    errno = ENOMEM;
    return nullptr;
  }
  // Over-reserving by `align` guarantees that an aligned run of `len` bytes lies inside the
  // mapping, whatever address the kernel picks.
  void* raw = sys::mmap(nullptr, len + align, PROT_NONE, kAnon, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  // Rounds up with a mask, which relies on align being a power of two: a raw start at offset
  // 0x101000 with align 0x200000 gives 0x200000.
  const std::uintptr_t aligned = (start + align - 1) & ~(std::uintptr_t{align} - 1);
  // The trimmed ends stay reserved, unused, should the system refuse to give them back.
  if (aligned > start) (void)sys::munmap(raw, aligned - start);
  const std::uintptr_t end = start + len + align;
  // In that example, with len 0x400000 the mapping ends at 0x701000, so 0xff000 bytes go before
  // the aligned start and 0x101000 after its end: together exactly `align`.
  if (end > aligned + len)
    (void)sys::munmap(reinterpret_cast<void*>(aligned + len), end - aligned - len);
  void* p = reinterpret_cast<void*>(aligned);
  if (huge) advise_huge(p, len);
  return p;
}

bool decommit(void* p, std::size_t len, bool huge) {
  // MAP_FIXED swaps the old pages for fresh inaccessible ones in a single call, so the range is
  // never left unmapped where another thread's mmap could land.
  void* r = sys::mmap(p, len, PROT_NONE, kAnon | MAP_FIXED, -1, 0);
  if (r == MAP_FAILED) return false;
  if (huge) advise_huge(p, len);
  return true;
}

bool protect(void* p, std::size_t len, Access access) {
  return sys::mprotect(p, len, prot_of(access)) == 0;
}

namespace {

bool remap_to(void* from, void* to, std::size_t len, int flags) {
  // Old and new lengths are equal; MREMAP_FIXED puts the pages exactly at `to`, unmapping whatever
  // was mapped there.
  void* r = sys::mremap(from, len, len, MREMAP_MAYMOVE | MREMAP_FIXED | flags, to);
  if (r == MAP_FAILED) return false;
  if (r != to) {
    // Cannot happen with MREMAP_FIXED; treated as a refusal.
    ::munmap(r, len);
    errno = EFAULT;
    return false;
  }
  return true;
}

}  // namespace

bool move_pages(void* from, void* to, std::size_t len) { return remap_to(from, to, len, 0); }

bool move_pages_keeping_source(void* from, void* to, std::size_t len) {
#ifndef MREMAP_DONTUNMAP
  constexpr int MREMAP_DONTUNMAP = 4;
#endif
  return remap_to(from, to, len, MREMAP_DONTUNMAP);
}

bool unmap(void* p, std::size_t len) { return sys::munmap(p, len) == 0; }

// For private anonymous memory, MADV_DONTNEED makes the range read as zero on its next access.
bool discard(void* p, std::size_t len) { return sys::madvise(p, len, MADV_DONTNEED) == 0; }

// Same call as discard().
bool release_pages(void* p, std::size_t len) { return sys::madvise(p, len, MADV_DONTNEED) == 0; }

std::optional<MappingCount> count_mappings(std::uintptr_t lo, std::uintptr_t hi) {
  int fd = sys::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  MappingCount c;
  // The buffer holds one chunk of the file plus the unfinished start field of a line carried over
  // from the previous read.
  char buf[65536];
  std::size_t have = 0;
  bool at_line_start = true;
  for (;;) {
    ssize_t n = sys::read(fd, buf + have, sizeof buf - have);
    // End of file, or a failed read, ends the scan with the counts gathered so far.
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    std::size_t i = 0;
    // Each line starts with "start-end"; only complete starts are parsed.
    while (i < have) {
      if (at_line_start) {
        std::size_t j = i;
        std::uintptr_t start = 0;
        while (j < have && buf[j] != '-') {
          const char ch = buf[j];
          // Addresses are lowercase hex: 'a' to 'f' give 10 to 15, so "7f3a" parses to 0x7f3a.
          const int d = ch >= 'a' ? ch - 'a' + 10 : ch - '0';
          start = start * 16 + static_cast<std::uintptr_t>(d);
          ++j;
        }
        if (j >= have) break;  // the rest of this line comes with the next read
        ++c.total;
        // A mapping is counted by its start address alone; one that begins below lo and reaches
        // into the range is not counted as inside.
        if (start >= lo && start < hi) ++c.inside;
        at_line_start = false;
        i = j;
      }
      const char* nl = static_cast<const char*>(std::memchr(buf + i, '\n', have - i));
      // The rest of the line is in a later read; at_line_start stays false, so that read keeps
      // skipping until the newline.
      if (nl == nullptr) {
        i = have;
        break;
      }
      i = static_cast<std::size_t>(nl - buf) + 1;
      at_line_start = true;
    }
    // Moves the unparsed bytes to the front, where the next read appends to them.
    std::memmove(buf, buf + i, have - i);
    have -= i;
  }
  ::close(fd);
  return c;
}

std::optional<std::uint64_t> max_mappings() {
  char buf[64];
  if (read_small("/proc/sys/vm/max_map_count", buf, sizeof buf) <= 0) return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(buf, &end, 10);
  // Text with no leading digits gives no limit.
  if (end == buf) return std::nullopt;
  return v;
}

}  // namespace pelorin::platform
