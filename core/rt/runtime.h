// The buffer runtime's handle, and the thread-owning record behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/error.h"
#include "error/text.h"  // mib, for the runtime's messages
#include "rt/buf.h"
#include "rt/options.h"
#include "rt/pin.h"
#include "rt/shared.h"
#include "rt/stats.h"

namespace pelorin::rt {

// What `state()` reports of a buffer.
enum class State : std::uint8_t { Resident, Compressed, Dropped, Unloaded, Spilled };
const char* state_name(State s);

// Owns the service thread; the last Owner stops and joins it (in a forked child, where the
// thread does not exist, it leaves both the thread and the state alone instead).
class Owner {
 public:
  explicit Owner(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner();

  // Starts the service thread. Fails with the system's refusal as an Io error.
  Result<void> start_service();

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex thread_mu_;
  std::optional<std::thread> thread_;  // guarded by thread_mu_
};

// Bytes of one piece's compression bound, rounded up to whole pages.
std::uint64_t headroom_bytes();

// The handle of one runtime. Copies share the state and the service thread.
class Runtime {
 public:
  // Validates the options, builds the state and starts the service thread if asked.
  static Result<Runtime> create(const Options& opts);

  // Bytes buffers may occupy: budget minus headroom minus what is held back. No lock.
  std::uint64_t limit() const { return limit_of(*shared_); }
  static std::uint64_t limit_of(const Shared& s) {
    return s.opts.budget - s.headroom - s.held_back.load(std::memory_order_relaxed);
  }

  const std::shared_ptr<Shared>& shared() const { return shared_; }

  // Whether the runtime can be used here: InvalidArgument in a child forked after the
  // runtime was made (see Shared). Every method that returns a Result fails so there;
  // stats() then holds the budget and reserve alone, predict() is empty and
  // for_each_lineage_func calls nothing. limit() still answers. No lock.
  Result<void> usable() const { return shared_->check_process(); }

  // A new resident, zero-filled buffer of `nbytes` bytes of `elem`-byte elements; its id.
  Result<std::uint64_t> alloc(std::uint64_t nbytes, std::uint64_t elem) const;
  // Removes an unpinned buffer and gives its memory back.
  Result<void> free(std::uint64_t id) const;
  // Does not wait for busy buffers: one being worked on may read as dropped or unloaded.
  Result<State> state(std::uint64_t id) const;
  Result<std::uint64_t> nbytes(std::uint64_t id) const;
  // The counters, with the figures computed from the table filled in.
  Stats stats() const;
  // A recorded, non-strict pin; brings the buffer's bytes back first.
  Result<Pin> pin(std::uint64_t id, bool write) const;
  // Compresses or drops an unpinned buffer now; whether memory was freed.
  Result<bool> evict(std::uint64_t id) const;

  // A buffer computed by `func` from `inputs` now, and computed again whenever a pin finds
  // its data dropped; the result is checked against the digest of this first computation.
  Result<std::uint64_t> derive(std::vector<std::uint64_t> inputs, std::uint64_t nbytes,
                               std::uint64_t elem, std::shared_ptr<LineageFunc> func) const;
  // A buffer of the `nbytes` bytes at `offset` of the file at `path`, read by its first
  // pin. Opens the file but reads nothing; buffers of a path that still names the same
  // unchanged file share one open file.
  Result<std::uint64_t> add_file(const std::string& path, std::uint64_t offset,
                                 std::uint64_t nbytes, std::uint64_t elem) const;
  // Queues the buffer for the service thread (nothing when prefetching is off).
  Result<void> prefetch(std::uint64_t id) const;
  // Keeps `nbytes` of the budget for memory outside the runtime (replacing the amount held
  // back before) and makes room for the smaller limit at once.
  Result<void> hold_back(std::uint64_t nbytes) const;
  // The cost of one more repetition of the last recorded cycle; nothing until the last
  // pinned buffer was pinned before.
  std::optional<Prediction> predict() const;

  // Calls `fn` with the callback of every lineage in the table, under the runtime mutex:
  // `fn` must not pin, free or wait.
  void for_each_lineage_func(const std::function<void(LineageFunc&)>& fn) const;

 private:
  Runtime(std::shared_ptr<Shared> shared, std::shared_ptr<Owner> owner)
      : shared_(std::move(shared)), owner_(std::move(owner)) {}

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Owner> owner_;
};

}  // namespace pelorin::rt
