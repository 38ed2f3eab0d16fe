// What the pager handle, its thread and the process's fault path share: the chunk state
// bytes the fault path reads, the chunk table, and the functions the pager's files call
// each other by. Not for the pager's users.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "codec/codec.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "rt/pager/backend.h"
#include "rt/pager/pager.h"
#include "rt/pager/thrash.h"
#include "rt/pager/victims.h"
#include "rt/seeded_hash.h"

namespace pelorin::rt::pager {

// Chunk state bytes: the only per-chunk information the fault path reads.
inline constexpr std::uint8_t UNMAPPED = 0;    // not part of a region: not the pager's fault
inline constexpr std::uint8_t ZERO = 1;        // mapped, never touched: opens as zeros
inline constexpr std::uint8_t COMPRESSED = 2;  // held compressed in the chunk table
inline constexpr std::uint8_t MOVING = 3;      // being evicted: read-only, then no access
inline constexpr std::uint8_t RESIDENT = 4;    // readable and writable in place

inline constexpr int kSlots = 64;  // pagers that may exist at once in a process

// What the fault path knows of a pager. One record per SLOTS entry, reused by the pagers
// that take the entry in turn: written before it is published in SLOTS; while published
// only `states`, `epoch` and `users` change. A fault handler pins the record (`users`)
// before it reads anything else of it, and a pager gives its descriptor and state bytes
// back only once no handler is pinned.
struct Slot {
  std::uint8_t* states;  // one per chunk; accessed through std::atomic_ref only
  std::uintptr_t base;
  std::uint64_t len;
  std::uint64_t chunk;
  std::atomic<std::uint64_t> epoch{0};  // request batches the pager thread has answered
  int request_fd;                       // write end of the request pipe
  int pid;                              // the process the pager thread serves
  std::atomic<std::uint32_t> users{0};  // fault handlers looking at the record now
  bool held = false;  // `states` and `request_fd` are still to be given back; g_slots_mu

  // Faulting threads that wait for a chunk sleep on `changes` (see wait_for_chunk): it
  // moves on with every state change and every answered batch, and those wake them.
  std::atomic<std::uint32_t> changes{0};
  std::atomic<std::uint32_t> sleepers{0};  // threads asleep on `changes` now

  std::uint8_t state(std::uint64_t i) const {
    return std::atomic_ref<std::uint8_t>(states[i]).load(std::memory_order_acquire);
  }
  void set_state(std::uint64_t i, std::uint8_t v) {
    std::atomic_ref<std::uint8_t>(states[i]).store(v, std::memory_order_release);
    changed();
  }
  // Moves `changes` on, and wakes the threads asleep on it.
  void changed() {
    changes.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0) platform::wake_word_waiters(changes);
  }
};

// The process-wide table the fault path finds pagers in.
extern std::atomic<Slot*> SLOTS[kSlots];

enum class ChunkData : std::uint8_t { Zero, Resident, Stored };

struct Chunk {
  ChunkData data = ChunkData::Zero;
  std::vector<std::byte> stored;  // the compressed piece when Stored, exactly sized
  codec::CodecId codec = codec::DEFAULT_CODEC;  // what made `stored`
  std::uint64_t last = 0;         // tick of the last served fault
  double interval = 0.0;          // smoothed ticks between faults; 0 = no estimate yet
  std::uint64_t faults = 0;
  bool incompressible = false;    // never chosen for eviction again
  std::uint64_t evicted = 0;      // tick of its last eviction; 0 = never
};

// Everything that changes after construction; guarded by PagerShared::mu.
struct State {
  codec::Bytes scratch;  // compression output, reused by every eviction
  std::unordered_map<std::uint64_t, Chunk, SeededHash> chunks;
  Victims victims;  // the chunks of `chunks` that may be evicted, in eviction order
  std::map<std::uint64_t, std::uint64_t> regions_map;  // start chunk -> chunk count
  std::map<std::uint64_t, std::uint64_t> free_ranges;  // start chunk -> count; never adjacent
  std::uint64_t tick = 0;        // fault clock: +1 per request served
  std::uint64_t resident = 0;    // chunk bytes of Resident chunks
  std::uint64_t compressed = 0;  // bytes of all stored pieces
  std::uint64_t kept = 0;        // chunk bytes of incompressible chunks (always resident)
  std::uint64_t mapped_chunks = 0;
  // Chunks [hold_lo, hold_hi) are being made resident together: never evicted meanwhile.
  std::uint64_t hold_lo = 0, hold_hi = 0;
  PagerStats stats;
  // Thrashing: the watch; while an episode lets the pager run over, the limit it runs over
  // to (0: none) and the most that may be.
  ThrashWatch thrash;
  std::uint64_t over_limit = 0, over_cap = 0;
};

// What the pager handle and its thread share; immutable but for `state`.
struct PagerShared {
  PagerShared(const Params& p, Slot* sl, int index, std::unique_ptr<Backend> b,
              platform::UniqueFd req, platform::UniqueFd stop_r, platform::UniqueFd stop_w);
  PagerShared(const PagerShared&) = delete;
  PagerShared& operator=(const PagerShared&) = delete;

  const Params params;
  Slot* const slot;
  const std::uint64_t limit;  // budget - chunk
  const int index;            // entry in SLOTS
  const std::unique_ptr<Backend> backend;
  const platform::UniqueFd request_read;
  const platform::UniqueFd stop_read;
  const platform::UniqueFd stop_write;

  std::mutex mu;
  State state;  // guarded by mu
  // The working set, in bytes, of the first thrashing episode until take_thrash_notice
  // hands it out (0: none). Read without mu, on every allocation of a NumPy handler.
  std::atomic<std::uint64_t> notice{0};

  std::byte* chunk_ptr(std::uint64_t i) const {
    return reinterpret_cast<std::byte*>(slot->base + i * params.chunk);
  }
};

// Hides the calling thread's memory accesses from ThreadSanitizer while it lives (nothing in
// other builds). The pager hands chunks between threads by page protection and remapping,
// ordering ThreadSanitizer cannot see: it would report the compression's reads, and the
// pages' replacement, as races with the application's accesses before and after.
class UnseenByTsan {
 public:
  UnseenByTsan();
  ~UnseenByTsan();
  UnseenByTsan(const UnseenByTsan&) = delete;
  UnseenByTsan& operator=(const UnseenByTsan&) = delete;
};

// The fault path's side: resolves a fault at `address` if it lies in a pager's region.
// Runs in the signal handler: no lock, no allocation.
bool serve_fault(void* address);

// The pager thread's body.
void pager_main(std::shared_ptr<PagerShared> s);

// Serves the chunk requests in `ids` under the lock (one batch).
void serve_batch(PagerShared& s, State& st, const std::uint64_t* ids, std::size_t n);

// Records the fault served at tick `t` on chunk `i`, which has just become resident: its
// interval between faults, its last fault, and its place in the eviction order.
void note_fault(State& st, std::uint64_t i, Chunk& c, std::uint64_t t);
// Takes chunk `i` out of the eviction order and the interval mean, before it is reset or
// erased.
void forget_chunk(State& st, std::uint64_t i, const Chunk& c);

// The chunk evict_to_fit would evict next under the ceiling `ceiling`, if any. Under mu.
std::optional<std::uint64_t> pick_victim(const PagerShared& s, State& st, std::uint64_t ceiling,
                                         std::optional<std::uint64_t> exclude, bool ahead);

// Keeps resident plus compressed bytes plus `need` under the effective limit by evicting
// chunks; never `exclude`. True when the limit holds at the end. Pager thread, under mu.
// `ahead` (room made before it is needed) leaves recently faulted chunks alone.
bool evict_to_fit(PagerShared& s, State& st, std::uint64_t need,
                  std::optional<std::uint64_t> exclude, bool ahead = false);

// What the pager would hold with the chunks in use by its latest thrashing episode resident,
// beside the compressed pieces it holds now: the memory that would end the episode. Under mu.
std::uint64_t working_set_bytes(const PagerShared& s, const State& st);
// Records the fault served at tick `t` that makes chunk `c` resident (`restored`: from its
// compressed piece), before note_fault: starts or ends a thrashing episode, and sets the
// limit the pager runs over to while one lasts, where its params allow. Under mu.
void watch_thrashing(PagerShared& s, State& st, const Chunk& c, std::uint64_t t,
                     bool restored);
// The error a map gets while the pager thrashes and its params say to refuse then; the
// watch then starts afresh. Under mu.
std::optional<Error> refuse_while_thrashing(const PagerShared& s, State& st);

}  // namespace pelorin::rt::pager
