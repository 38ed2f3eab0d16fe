// How pager chunks change access: the part of the pager that depends on how a fault
// reaches it. The signal backend makes inaccessible pages fault with a signal; the fault
// queue backend (Linux userfaultfd) has the kernel hold the faulting thread, or system
// call, and report the fault on a descriptor, and fills pages by copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "error/error.h"
#include "platform/faults.h"
#include "platform/memory.h"

namespace pelorin::rt::pager {

// Set in a request's chunk index when the fault was a write.
inline constexpr std::uint64_t kWriteRequest = 1ull << 63;

class Backend {
 public:
  virtual ~Backend() = default;

  // What `stats()` calls it: "signals", "userfaultfd" or "userfaultfd-user".
  virtual const char* name() const = 0;
  // True when a system call that writes into a chunk that is not resident waits for it
  // instead of failing with EFAULT.
  virtual bool serves_system_calls() const = 0;
  // True when chunks of differing access cost the kernel a memory mapping each.
  virtual bool mapping_per_chunk() const = 0;
  // The descriptor the kernel reports faults on, or -1 (faults come through the pipe).
  virtual int fault_fd() const { return -1; }
  // Reads up to `max` reported faults as chunk indices (kWriteRequest set for writes).
  virtual std::size_t take_faults(std::uint64_t* /*ids*/, std::size_t /*max*/) { return 0; }
  // Lets threads waiting on a fault in [p, p + len) try again. Pager thread, no lock needed.
  virtual void wake(std::byte* /*p*/, std::size_t /*len*/) {}

  // Sets up the process's fault path (once per process); nullptr or the failure text.
  virtual const char* install() = 0;
  // Keeps the fault path working after other code changed it. Any thread.
  virtual void refresh() = 0;
  // Reserves `len` bytes of address space, every chunk inaccessible. nullptr with errno.
  virtual void* reserve(std::size_t len, std::size_t align, bool huge) = 0;
  // Gives the reservation back.
  virtual void release_reservation(void* p, std::size_t len) = 0;
  // Makes [p, p + len) a region: its chunks fault when touched. Under the pager's mutex.
  virtual bool open_region(std::byte* p, std::size_t len) = 0;
  // Gives a region's memory back; any later touch ends like an invalid access. False with
  // errno set.
  virtual bool close_region(std::byte* p, std::size_t len) = 0;
  // Opens a never-touched chunk: readable and writable (after `write`, at least readable),
  // reading zero.
  virtual Result<void> open_zero(std::byte* p, std::size_t len, bool write) = 0;
  // Fills a chunk with what `write` produces into a scratch chunk; the chunk becomes
  // readable and writable with all of it at once, never half written.
  virtual Result<void> fill(std::byte* p, std::size_t len,
                            const std::function<Result<void>(std::span<std::byte>)>& write) = 0;
  // Stops writes to a resident chunk while it is compressed; reads go on. False on refusal.
  virtual bool freeze(std::byte* p, std::size_t len) = 0;
  // Makes a frozen chunk writable again (its eviction did not pay).
  virtual void thaw(std::byte* p, std::size_t len) = 0;
  // Takes the memory of [p, p + len) away; any access faults afterwards. With `reuse` (one
  // evicted chunk) the pages may be kept for a later open or fill instead of being given
  // back to the system. False on refusal.
  virtual bool release(std::byte* p, std::size_t len, bool reuse) = 0;
  // The chunks of pages kept so, at most kMaxSpares: memory the pager holds, in no chunk.
  // A borrowed one counts until it is placed or given back.
  virtual std::size_t spares() const = 0;
  // Lends a chunk of kept pages, readable and writable, to be filled with the pager's mutex
  // released and then placed (place_borrowed) or given back (give_back) under it; nullptr
  // when none is kept. No other call touches it meanwhile.
  virtual std::byte* borrow_spare() = 0;
  // Moves a borrowed chunk of pages, holding a chunk's final bytes, onto the chunk at `p`,
  // as fill places a chunk: whole, never half written. The pages are the chunk's afterwards,
  // or given back on failure.
  virtual Result<void> place_borrowed(std::byte* spare, std::byte* p) = 0;
  // Takes a borrowed chunk of pages back unused, kept for a later open or fill.
  virtual void give_back(std::byte* spare) = 0;
  // Gives kept pages back to the system until `keep` chunks of them are left.
  virtual void drop_spares(std::size_t keep) = 0;
  // In a forked child, which has no pager thread: makes [p, p + len), chunks that were not
  // resident at the fork, fault into the signal path (which ends the child with a message)
  // instead of reading zeros. False when the system refused.
  virtual bool hide_in_child(std::byte* /*p*/, std::size_t /*len*/) { return true; }
};

// The most chunks of pages a backend keeps from evictions for later opens and fills.
inline constexpr std::size_t kMaxSpares = 32;

// Which of a backend's kMaxSpares spare chunks, `chunk` bytes each from `area`, hold kept
// pages, which are lent out to be filled, and which are empty. Plain data under the
// pager's mutex; the backend moves the pages.
class SpareSlots {
 public:
  void set_area(std::byte* area, std::size_t chunk) {
    area_ = area;
    chunk_ = chunk;
  }
  std::byte* area() const { return area_; }

  // A slot that holds pages, no longer counted as holding them (until put_back); nullptr
  // when none does.
  std::byte* take() {
    for (std::size_t i = 0; area_ != nullptr && i < kMaxSpares; ++i)
      if (held_[i]) {
        held_[i] = false;
        --count_;
        return slot(i);
      }
    return nullptr;
  }
  // Counts a slot as holding pages (again).
  void put_back(std::byte* s) {
    held_[index(s)] = true;
    ++count_;
  }
  // An empty slot, not lent out, to keep pages in; nullptr when there is none.
  std::byte* empty() const {
    for (std::size_t i = 0; area_ != nullptr && i < kMaxSpares; ++i)
      if (!held_[i] && !lent_[i]) return slot(i);
    return nullptr;
  }
  // A taken slot lent out to be filled, and its return.
  void lend(std::byte* s) {
    lent_[index(s)] = true;
    ++lent_count_;
  }
  void end_loan(std::byte* s) {
    lent_[index(s)] = false;
    --lent_count_;
  }
  // Chunks of kept pages, lent ones included.
  std::size_t count() const { return count_ + lent_count_; }
  // Empties slots holding pages, each through drop(slot), until `keep` are left.
  template <class Drop>
  void drop(std::size_t keep, Drop&& drop_pages) {
    for (std::size_t i = 0; area_ != nullptr && i < kMaxSpares && count() > keep; ++i)
      if (held_[i]) {
        drop_pages(slot(i));
        held_[i] = false;
        --count_;
      }
  }

 private:
  std::byte* slot(std::size_t i) const { return area_ + i * chunk_; }
  std::size_t index(std::byte* s) const { return static_cast<std::size_t>(s - area_) / chunk_; }

  std::byte* area_ = nullptr;
  std::size_t chunk_ = 0;
  bool held_[kMaxSpares] = {};
  bool lent_[kMaxSpares] = {};
  std::size_t count_ = 0, lent_count_ = 0;
};

// The backend of memory-protection signals for one pager of `chunk`-byte chunks; `huge`
// when chunks are whole, aligned huge pages. Its calls other than install and refresh come
// with the pager's mutex held.
std::unique_ptr<Backend> make_signal_backend(std::size_t chunk, bool huge);

// The backend of a kernel fault queue in `mode`, or why the kernel refused it.
Result<std::unique_ptr<Backend>> make_queue_backend(std::size_t chunk, platform::QueueMode mode);

}  // namespace pelorin::rt::pager
