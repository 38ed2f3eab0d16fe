// How pager chunks change access: the part of the pager that depends on how a fault
// reaches it. The signal backend makes inaccessible pages fault with a signal; another
// backend (a kernel fault queue) would fill pages by copying instead.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "error/error.h"

namespace pelorin::rt::pager {

class Backend {
 public:
  virtual ~Backend() = default;

  // Sets up the process's fault path (once per process); nullptr or the failure text.
  virtual const char* install() = 0;
  // Keeps the fault path working after other code changed it. Any thread.
  virtual void refresh() = 0;
  // Reserves `len` bytes of address space, every chunk inaccessible. nullptr with errno.
  virtual void* reserve(std::size_t len, std::size_t align, bool huge) = 0;
  // Gives the reservation back.
  virtual void release_reservation(void* p, std::size_t len) = 0;
  // Opens a never-touched chunk: readable, writable, zero, its pages present.
  virtual Result<void> open_zero(std::byte* p, std::size_t len) = 0;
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
};

// The backend of memory-protection signals for one pager of `chunk`-byte chunks; `huge`
// when chunks are whole, aligned huge pages. Its calls other than install and refresh come
// with the pager's mutex held.
std::unique_ptr<Backend> make_signal_backend(std::size_t chunk, bool huge);

}  // namespace pelorin::rt::pager
