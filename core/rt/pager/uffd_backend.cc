// The fault queue backend (Linux userfaultfd): the kernel holds a thread, or a system call
// in kernel mode, that touches a missing or write-protected page of the reservation and
// reports the fault on a descriptor the pager thread reads. Chunks are filled in one call,
// evicted by write-protecting and then dropping their pages; the whole reservation is one
// registration, so chunks cost no memory mappings of their own.

#include <cerrno>
#include <cstring>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "rt/pager/backend.h"
#include "rt/pager/pager_shared.h"

namespace pelorin::rt::pager {

namespace {

Error os_failure(const char* what, int e) { return Error::io(std::string(what) + ": " + os_error_text(e)); }

// Chunks of pages kept from evictions (up to kMaxSpares, past the end of the reservation)
// serve the next fills: a restore decompresses into kept pages and moves them into place,
// so it neither copies nor makes the kernel find and clear a page for every 4 KiB.
class QueueBackend final : public Backend {
 public:
  QueueBackend(std::size_t chunk, platform::QueueMode mode, int fd, bool can_move)
      : chunk_(chunk), mode_(mode), fd_(fd), can_move_(can_move) {}
  ~QueueBackend() override {
    if (zeros_ != nullptr) platform::unmap(zeros_, chunk_);
    if (scratch_ != nullptr) platform::unmap(scratch_, chunk_);
  }

  const char* name() const override {
    return mode_ == platform::QueueMode::Kernel ? "userfaultfd" : "userfaultfd-user";
  }
  bool serves_system_calls() const override { return mode_ == platform::QueueMode::Kernel; }
  bool mapping_per_chunk() const override { return false; }
  int fault_fd() const override { return fd_.get(); }

  std::size_t take_faults(std::uint64_t* ids, std::size_t max) override {
    platform::QueuedFault f[64];
    const std::size_t got = platform::read_faults(fd_.get(), f, std::min<std::size_t>(max, 64));
    std::size_t n = 0;
    for (std::size_t k = 0; k < got; ++k) {
      if (f[k].address < base_ || f[k].address - base_ >= len_) continue;  // not registered
      ids[n++] = (f[k].address - base_) / chunk_ | (f[k].write ? kWriteRequest : 0);
    }
    return n;
  }

  void wake(std::byte* p, std::size_t len) override { platform::wake_range(fd_.get(), p, len); }

  // The signal path still serves what the queue cannot: a forked child's touches, and
  // touches outside regions, which go on to the previous action.
  const char* install() override { return platform::install_fault_handler(serve_fault); }
  void refresh() override { platform::reassert_fault_handler(); }

  void* reserve(std::size_t len, std::size_t align, bool) override {
    // Small pages: a fill places small pages whatever the advice. The spare chunks follow
    // the pager's range, in the same registration (pages move only between such ranges).
    const std::size_t spare = can_move_ ? kMaxSpares * chunk_ : 0;
    void* p = platform::reserve(len + spare, align, false);
    if (p == nullptr) return nullptr;
    if (!platform::register_fault_range(fd_.get(), p, len + spare)) {
      const int e = errno;
      platform::unmap(p, len + spare);
      errno = e;
      return nullptr;
    }
    base_ = reinterpret_cast<std::uintptr_t>(p);
    len_ = len;
    if (can_move_) {
      std::byte* area = static_cast<std::byte*>(p) + len;
      if (platform::protect(area, spare, platform::Access::ReadWrite)) slots_.set_area(area, chunk_);
    }
    return p;
  }

  void release_reservation(void* p, std::size_t len) override {
    platform::unmap(p, len + (can_move_ ? kMaxSpares * chunk_ : 0));
  }

  // A region is accessible memory whose pages are missing; outside regions the range stays
  // inaccessible, so a stray touch ends the process as it would without the pager.
  bool open_region(std::byte* p, std::size_t len) override {
    return platform::protect(p, len, platform::Access::ReadWrite);
  }

  bool close_region(std::byte* p, std::size_t len) override {
    return platform::release_pages(p, len) && platform::protect(p, len, platform::Access::None);
  }

  Result<void> open_zero(std::byte* p, std::size_t len, bool write) override {
    if (!write) {
      // Zero pages: reading a fresh chunk takes no memory.
      if (!platform::fill_zero(fd_.get(), p, len)) return fail(os_failure("UFFDIO_ZEROPAGE", errno));
      return {};
    }
    if (len > chunk_) return fail(Error::io("a fill larger than a chunk"));
    const auto clear = [](std::span<std::byte> dst) -> Result<void> {
      std::memset(dst.data(), 0, dst.size());
      return {};
    };
    if (std::byte* spare = len == chunk_ ? slots_.take() : nullptr) return place(spare, p, len, clear);
    if (zeros_ == nullptr) {
      // Reads as zeros through the shared zero page: the copy's source stays in the cache.
      zeros_ = static_cast<std::byte*>(platform::map_zeros(chunk_));
      if (zeros_ == nullptr) return fail(Error::last_os());
    }
    if (!platform::fill_copy(fd_.get(), p, zeros_, len)) return fail(os_failure("UFFDIO_COPY", errno));
    return {};
  }

  Result<void> fill(std::byte* p, std::size_t len,
                    const std::function<Result<void>(std::span<std::byte>)>& write) override {
    if (len > chunk_) return fail(Error::io("a fill larger than a chunk"));
    if (std::byte* spare = len == chunk_ ? slots_.take() : nullptr) return place(spare, p, len, write);
    if (scratch_ == nullptr) {
      scratch_ = static_cast<std::byte*>(platform::map_anonymous(chunk_, platform::Populate::Now));
      if (scratch_ == nullptr) return fail(Error::last_os());
    }
    if (auto ok = write({scratch_, len}); !ok) return ok;
    // The copy places every page before any waiting thread is woken: never half written.
    if (!platform::fill_copy(fd_.get(), p, scratch_, len)) return fail(os_failure("UFFDIO_COPY", errno));
    return {};
  }

  bool freeze(std::byte* p, std::size_t len) override {
    return platform::write_protect(fd_.get(), p, len, true);
  }

  void thaw(std::byte* p, std::size_t len) override {
    (void)platform::write_protect(fd_.get(), p, len, false);
  }

  bool release(std::byte* p, std::size_t len, bool reuse) override {
    if (reuse && len == chunk_) {
      if (std::byte* slot = slots_.empty()) {
        const std::size_t moved = platform::move_filled(fd_.get(), p, slot, len);
        // Kept only whole, and writable: the pager thread writes these pages, and must
        // never fault on them itself.
        if (moved == len && platform::write_protect(fd_.get(), slot, len, false)) {
          slots_.put_back(slot);
        } else {
          (void)platform::release_pages(slot, len);
        }
      }
    }
    return platform::release_pages(p, len);
  }

  std::size_t spares() const override { return slots_.count(); }

  std::byte* borrow_spare() override {
    std::byte* spare = slots_.take();
    if (spare != nullptr) slots_.lend(spare);
    return spare;
  }

  Result<void> place_borrowed(std::byte* spare, std::byte* p) override {
    slots_.end_loan(spare);
    return place(spare, p, chunk_, [](std::span<std::byte>) -> Result<void> { return {}; });
  }

  void give_back(std::byte* spare) override {
    slots_.end_loan(spare);
    slots_.put_back(spare);
  }

  void drop_spares(std::size_t keep) override {
    slots_.drop(keep, [&](std::byte* slot) { (void)platform::release_pages(slot, chunk_); });
  }

  bool hide_in_child(std::byte* p, std::size_t len) override {
    return platform::protect(p, len, platform::Access::None);
  }

 private:
  // Writes a chunk into kept pages and moves them onto `p`.
  Result<void> place(std::byte* spare, std::byte* p, std::size_t len,
                     const std::function<Result<void>(std::span<std::byte>)>& write) {
    if (auto ok = write({spare, len}); !ok) {
      slots_.put_back(spare);
      return ok;
    }
    const std::size_t moved = platform::move_filled(fd_.get(), spare, p, len);
    if (moved == len) return {};
    // What did not move (pages shared with a forked child, say) is copied; no page is
    // placed twice, and a thread sees only pages that hold their final bytes.
    const int e = errno;
    const bool ok = platform::fill_copy(fd_.get(), p + moved, spare + moved, len - moved);
    const int copy_errno = errno;
    (void)platform::release_pages(spare, len);
    if (!ok) return fail(os_failure("UFFDIO_MOVE, then UFFDIO_COPY", moved > 0 ? copy_errno : e));
    return {};
  }

  const std::size_t chunk_;
  const platform::QueueMode mode_;
  const platform::UniqueFd fd_;
  const bool can_move_;
  // After the reservation (none without page moves); a chunk kept holds every page, writable.
  SpareSlots slots_;
  std::uintptr_t base_ = 0;  // the registered reservation
  std::uint64_t len_ = 0;
  std::byte* zeros_ = nullptr;    // a chunk reading as zeros, the source of zero fills
  std::byte* scratch_ = nullptr;  // a restore decompresses here, then copies into place
};

}  // namespace

Result<std::unique_ptr<Backend>> make_queue_backend(std::size_t chunk, platform::QueueMode mode) {
  bool can_move = false;
  const int fd = platform::open_fault_queue(mode, &can_move);
  if (fd < 0) return fail(Error::last_os());
  return std::unique_ptr<Backend>(std::make_unique<QueueBackend>(chunk, mode, fd, can_move));
}

}  // namespace pelorin::rt::pager
