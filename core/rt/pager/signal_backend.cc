// The signal backend: inaccessible pages fault with a memory-protection signal, whose
// handler asks the pager thread for the chunk and waits for it.
#include <cerrno>
#include <cstring>

#include "platform/faults.h"
#include "platform/memory.h"
#include "rt/pager/backend.h"
#include "rt/pager/pager_shared.h"

namespace pelorin::rt::pager {

namespace {

// Chunks of pages kept from evictions for the next opens and fills (as many as the pager
// allows, up to kMaxSpares): reusing pages that are already present skips what dominates a
// fresh chunk, the kernel finding and zeroing a page for every 4 KiB.

class SignalBackend final : public Backend {
 public:
  SignalBackend(std::size_t chunk, bool huge) : chunk_(chunk), huge_(huge) {}
  ~SignalBackend() override {
    if (slots_.area() != nullptr) platform::unmap(slots_.area(), kMaxSpares * chunk_);
  }

  const char* name() const override { return "signals"; }
  bool serves_system_calls() const override { return false; }
  bool mapping_per_chunk() const override { return true; }

  const char* install() override { return platform::install_fault_handler(serve_fault); }

  void refresh() override { platform::reassert_fault_handler(); }

  void* reserve(std::size_t len, std::size_t align, bool huge) override {
    return platform::reserve(len, align, huge);
  }

  void release_reservation(void* p, std::size_t len) override { platform::unmap(p, len); }

  // Chunks outside regions are already inaccessible.
  bool open_region(std::byte*, std::size_t) override { return true; }

  bool close_region(std::byte* p, std::size_t len) override {
    return platform::decommit(p, len, huge_);
  }

  Result<void> open_zero(std::byte* p, std::size_t len, bool) override {
    if (len == chunk_) {
      if (std::byte* spare = take_spare()) {
        std::memset(spare, 0, len);
        if (place(spare, p)) return {};
      }
    }
    if (!platform::protect(p, len, platform::Access::ReadWrite)) return fail(Error::last_os());
    // One call makes every page present, instead of a kernel fault per page later.
    platform::populate_for_write(p, len);
    return {};
  }

  Result<void> fill(std::byte* p, std::size_t len,
                    const std::function<Result<void>(std::span<std::byte>)>& write) override {
    std::byte* scratch = len == chunk_ ? take_spare() : nullptr;
    const bool spare = scratch != nullptr;
    if (!spare) {
      scratch = static_cast<std::byte*>(platform::map_anonymous(len, platform::Populate::Now));
      if (scratch == nullptr) return fail(Error::last_os());
    }
    if (auto ok = write({scratch, len}); !ok) {
      if (spare) {
        put_back(scratch);
      } else {
        platform::unmap(scratch, len);
      }
      return ok;
    }
    // The filled pages move into place whole: no thread sees the chunk half written. A
    // spare's slot stays mapped, so nothing else can be placed there meanwhile.
    if (!(spare ? platform::move_pages_keeping_source(scratch, p, len)
                : platform::move_pages(scratch, p, len))) {
      const int e = errno;
      if (spare) {
        put_back(scratch);
      } else {
        platform::unmap(scratch, len);
      }
      return fail(Error::io("mremap: " + os_error_text(e)));
    }
    return {};
  }

  bool freeze(std::byte* p, std::size_t len) override {
    return platform::protect(p, len, platform::Access::Read);
  }

  void thaw(std::byte* p, std::size_t len) override {
    (void)platform::protect(p, len, platform::Access::ReadWrite);
  }

  bool release(std::byte* p, std::size_t len, bool reuse) override {
    if (reuse && len == chunk_ && keeps_source_) {
      if (std::byte* slot = free_slot()) {
        // Inaccessible first, so no thread can read the range empty; then the pages move
        // out whole and the range stays mapped (its pages gone), never a hole that another
        // thread's mmap could take. The slot takes the range's access: none.
        if (platform::protect(p, len, platform::Access::None)) {
          if (platform::move_pages_keeping_source(p, slot, len)) {
            slots_.put_back(slot);
            return true;
          }
          if (errno == EINVAL) keeps_source_ = false;
        }
      }
    }
    return platform::decommit(p, len, huge_);
  }

  std::size_t spares() const override { return slots_.count(); }

  std::byte* borrow_spare() override {
    std::byte* spare = take_spare();
    if (spare != nullptr) slots_.lend(spare);
    return spare;
  }

  Result<void> place_borrowed(std::byte* spare, std::byte* p) override {
    slots_.end_loan(spare);
    if (!place(spare, p)) return fail(Error::io("mremap: " + os_error_text(errno)));
    return {};
  }

  void give_back(std::byte* spare) override {
    slots_.end_loan(spare);
    slots_.put_back(spare);
  }

  void drop_spares(std::size_t keep) override {
    // A slot stays mapped and inaccessible, its pages gone.
    slots_.drop(keep, [&](std::byte* slot) { (void)platform::decommit(slot, chunk_, huge_); });
  }

 private:
  // A kept chunk of pages, readable and writable, or nullptr.
  std::byte* take_spare() {
    std::byte* s = slots_.take();
    if (s != nullptr && !platform::protect(s, chunk_, platform::Access::ReadWrite)) {
      slots_.put_back(s);
      return nullptr;
    }
    return s;
  }

  void put_back(std::byte* s) { slots_.put_back(s); }

  // Moves a spare's pages onto `p`; the spare's slot stays mapped, empty.
  bool place(std::byte* spare, std::byte* p) {
    if (!platform::move_pages_keeping_source(spare, p, chunk_)) {
      put_back(spare);
      return false;
    }
    return true;
  }

  // An empty slot of the spare area (made on first use), or nullptr.
  std::byte* free_slot() {
    if (slots_.area() == nullptr) {
      constexpr std::size_t kHugePage = 2097152;
      void* a = platform::reserve(kMaxSpares * chunk_, huge_ ? kHugePage : platform::page_size(),
                                  huge_);
      if (a == nullptr) return nullptr;
      slots_.set_area(static_cast<std::byte*>(a), chunk_);
    }
    return slots_.empty();
  }

  const std::size_t chunk_;
  const bool huge_;
  SpareSlots slots_;  // in kMaxSpares chunks of reserved address space, made on first use
  bool keeps_source_ = true;         // the system moves pages without unmapping their source
};

}  // namespace

std::unique_ptr<Backend> make_signal_backend(std::size_t chunk, bool huge) {
  return std::make_unique<SignalBackend>(chunk, huge);
}

}  // namespace pelorin::rt::pager
