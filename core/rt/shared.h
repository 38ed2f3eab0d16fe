// The runtime's state: its table of buffers and everything else that changes, behind one
// mutex, and what the handle, every pin and the service thread share.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "error/error.h"
#include "rt/buf.h"
#include "rt/options.h"
#include "rt/seeded_hash.h"
#include "rt/stats.h"

namespace pelorin::spill {
struct Dir;  // the directory spill files go to
}  // namespace pelorin::spill

namespace pelorin::rt {

struct SourceFile;  // a backing file of file-backed buffers

// A region that making room for a restore would unmap, handed to the restore instead: its
// pages are present, so the restore skips the system's zeroing of fresh ones.
struct RegionReuse {
  std::uint64_t size = 0;  // the restore's size in bytes: only a region of this size will do
  std::optional<Region> region;
};

// All mutable runtime state; guarded by Shared::mu.
struct Inner {
  std::optional<std::uint64_t> last;  // id of the most recent recorded pin
  std::optional<std::uint64_t> prev;  // the recorded pin before `last`
  std::deque<std::pair<std::uint64_t, double>> queue;  // (id, pins until use) for the service thread
  std::deque<Trace> trace;                             // recorded pins, oldest first
  std::unordered_map<std::uint64_t, Buf, SeededHash> bufs;
  // Open files by path key; a file closes when its last buffer goes.
  std::unordered_map<std::string, std::weak_ptr<SourceFile>, SeededHash> files;
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t, SeededHash>
      transitions;  // (a, b) -> the id pinned after a then b
  std::unordered_set<std::uint64_t, SeededHash> queued;  // ids in `queue`
  std::uint64_t next_id = 1;
  std::uint64_t tick = 0;  // recorded pins so far
  std::uint64_t used = 0;  // bytes accounted to buffer data
  // Set by make_room while a tier takes an offer for a caller that can reuse a region.
  RegionReuse* reuse = nullptr;
  Stats stats;
  Rate read_rate{16777216.0, 0.011184810666666666};
  // Per codec, by id: zstd starts at 400 MB/s and 1.2 GB/s, LZ4 (either layout) at 500 MB/s
  // and 2.4 GB/s.
  std::array<Rate, codec::CODEC_COUNT> compress_rates{Rate{16777216.0, 0.04194304},
                                                      Rate{16777216.0, 0.033554432},
                                                      Rate{16777216.0, 0.033554432}};
  std::array<Rate, codec::CODEC_COUNT> decompress_rates{Rate{16777216.0, 0.013981013333333334},
                                                        Rate{16777216.0, 0.0069905066666666},
                                                        Rate{16777216.0, 0.0069905066666666}};
  Rate& compress_rate(codec::CodecId c) { return compress_rates.at(c); }
  const Rate& compress_rate(codec::CodecId c) const { return compress_rates.at(c); }
  Rate& decompress_rate(codec::CodecId c) { return decompress_rates.at(c); }
  const Rate& decompress_rate(codec::CodecId c) const { return decompress_rates.at(c); }
  // Spill file writes and verified reads, per byte of file: 500 MB/s to start with, a
  // modest disk, so data that compresses well is compressed until the disk proves faster.
  Rate spill_write_rate{16777216.0, 0.033554432};
  Rate spill_read_rate{16777216.0, 0.033554432};
  // After a spill failed, no spill is tried until this time (monotonic seconds) or until
  // a spill file is removed; `spill_error` says why for the budget message.
  double spill_blocked_until = 0;
  std::uint64_t spill_removed_mark = 0;  // spill::Dir::removed when the block began
  std::string spill_error;
  bool stop = false;  // set once when the runtime shuts down
  // Callbacks of lineages that ended while the mutex was held. They may call back into
  // their own language to be destroyed, so they go only once the mutex is released.
  std::vector<std::shared_ptr<LineageFunc>> retired;
  // Threads asleep on the condition variable, each with the count of wake-ups
  // (Shared::wakes) it went to sleep at: it stays asleep until that count moves on.
  std::unordered_map<std::thread::id, std::uint64_t> asleep;
  // Tickets of the re-computations under way (see give_way), and the next one.
  std::set<std::uint64_t> computations;
  std::uint64_t next_computation = 1;
};

class Shared;

// Locked access to Inner. Holds the runtime mutex for its lifetime.
class Guard {
 public:
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  Inner* operator->() const { return inner_; }
  Inner& operator*() const { return *inner_; }
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  friend class Shared;
  Guard(std::mutex& mu, Inner* inner) : lock_(mu), inner_(inner) {}
  std::unique_lock<std::mutex> lock_;
  Inner* inner_;
};

// State shared by the runtime handle, every pin and the service thread.
//
// A runtime belongs to the process that made it. In a child forked from that process only
// the forking thread exists: the service thread is gone, the mutex may be held by a thread
// that is gone, and buffers may be marked busy by work that will never finish. There the
// runtime refuses every use (check_process) and is never locked, waited on, joined or
// destroyed: whatever holds it in the child leaks its reference instead, so nothing can
// hang or crash on the state it inherited. The child can make and use a runtime of its own.
class Shared {
 public:
  Shared(const Options& opts, std::uint64_t headroom,
         std::shared_ptr<spill::Dir> spill_dir = nullptr);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Locks `inner`. std::mutex is never poisoned: a locked section that ends early
  // leaves the state as it was for the next locker.
  Guard lock() { return Guard(mu_, &inner_); }

  // Wakes every waiter on `cond`.
  void broadcast() {
    wakes_.fetch_add(1, std::memory_order_relaxed);
    cond_.notify_all();
  }
  // Waits on `cond` with the guard's lock, recorded in `asleep` meanwhile.
  void wait(Guard& g) { (void)wait_for(g, -1.0); }
  // The same for at most `seconds` (a negative value: no bound); false when the time ran
  // out without a broadcast.
  bool wait_for(Guard& g, double seconds);
  // Broadcasts so far.
  std::uint64_t wakes() const { return wakes_.load(std::memory_order_relaxed); }
  // Whether `thread` sleeps in `wait` and no broadcast has come since it went to sleep
  // (with the guard held).
  bool sleeping(const Inner& in, std::thread::id thread) const {
    auto it = in.asleep.find(thread);
    return it != in.asleep.end() && it->second == wakes();
  }

  // Whether this is a forked child of the process that made the runtime. No lock.
  bool foreign() const;
  // Nothing in the process that made the runtime; in a forked child, InvalidArgument
  // "this runtime belongs to process P; ...". No lock.
  Result<void> check_process() const;

  const Options opts;
  const std::uint64_t headroom;  // compression bound of one piece, in whole pages
  const std::uint64_t stamp;     // platform::process_stamp() of the process that made it
  const int pid;                 // and its id
  std::atomic<std::uint64_t> held_back{0};  // read without the lock
  const std::shared_ptr<spill::Dir> spill;  // null without a spill directory

 private:
  std::mutex mu_;
  std::condition_variable cond_;  // used only with mu_
  std::atomic<std::uint64_t> wakes_{0};  // broadcasts so far
  Inner inner_;                   // guarded by mu_
};

}  // namespace pelorin::rt
