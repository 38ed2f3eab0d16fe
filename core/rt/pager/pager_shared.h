// What the pager handle, its thread and the process's fault path share: the chunk state
// bytes the fault path reads, the chunk table, and the functions the pager's files call
// each other by. Not for the pager's users.
#pragma once

#include <atomic>
#include <condition_variable>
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
#include "spill/target.h"

namespace pelorin::rt::pager {

// Chunk state bytes: the only per-chunk information the fault path reads.
inline constexpr std::uint8_t UNMAPPED = 0;    // not part of a region: not the pager's fault
inline constexpr std::uint8_t ZERO = 1;        // mapped, never touched: opens as zeros
inline constexpr std::uint8_t COMPRESSED = 2;  // held compressed, or in a spill file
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

enum class ChunkData : std::uint8_t { Zero, Resident, Stored, Spilled };

inline constexpr std::uint64_t kNoChunk = ~std::uint64_t{0};

struct Chunk {
  ChunkData data = ChunkData::Zero;
  std::vector<std::byte> stored;  // the compressed piece when Stored, exactly sized
  codec::CodecId codec = codec::DEFAULT_CODEC;  // what made `stored`
  // When Spilled: the file holding one piece, compressed or the chunk's bytes as they are.
  // Removed from disk when the record goes.
  std::shared_ptr<spill::File> file;
  std::uint64_t last = 0;         // tick of the last served fault
  // Ticks between faults, smoothed by turns: `interval` for the next gap (0 = no estimate
  // yet), `other` for the one after it. A chunk used twice in a row and then left (an array
  // reduced, then updated in place, pass after pass) has a short gap and a long one by
  // turns; one figure for both would predict neither.
  double interval = 0.0;
  double other = 0.0;
  std::uint64_t faults = 0;
  bool incompressible = false;    // never chosen for eviction again
  bool raw = false;               // did not compress: spilled as it is, not tried again
  std::uint64_t evicted = 0;      // tick of its last eviction; 0 = never
};

// What one codec has cost on a pager's chunks, decaying so that it follows the data.
struct CodecFigures {
  double packed = 0, pack_out = 0, pack_seconds = 0;  // chunk bytes in, piece bytes out
  double unpacked = 0, unpack_seconds = 0;
  void add_pack(double in, double out, double seconds) {
    packed = 0.95 * packed + in;
    pack_out = 0.95 * pack_out + out;
    pack_seconds = 0.95 * pack_seconds + seconds;
  }
  void add_unpack(double bytes, double seconds) {
    unpacked = 0.95 * unpacked + bytes;
    unpack_seconds = 0.95 * unpack_seconds + seconds;
  }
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
  std::uint64_t spilled = 0;     // bytes in the spill files of Spilled chunks (not budgeted)
  // After a spill write failed: the spill directory's count of removed files then. No
  // write is tried again until a file has gone (a full disk or limit may have room again).
  std::optional<std::uint64_t> spill_blocked;
  std::vector<std::byte> spill_buf;  // compressed pieces read back, reused by every restore
  std::uint64_t mapped_chunks = 0;
  // Chunks [hold_lo, hold_hi) are being made resident together: never evicted while
  // `hold_firm`. After that, while the caller's system call writes into them, room made
  // ahead of need leaves them alone until the fault clock reaches `hold_until`.
  std::uint64_t hold_lo = 0, hold_hi = 0;
  std::uint64_t hold_until = 0;
  bool hold_firm = false;
  // Chunks the reclaimer is compressing with the lock released: MOVING, still counted as
  // resident, out of the eviction order. Their table entries stay until they are settled.
  // The sequential pass restores run ahead of: the chunk of the last fault served, and the
  // chunks [ahead_next, ahead_end) still to restore ahead of it.
  std::uint64_t last_served = kNoChunk;
  std::uint64_t ahead_next = 0, ahead_end = 0;
  CodecFigures figures[codec::CODEC_COUNT];  // with Params::choose_codec
  std::uint64_t choices = 0;                  // codecs chosen so far
  std::uint64_t in_flight = 0;
  bool stopping = false;  // the reclaimer is to end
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
  std::condition_variable reclaim;  // the reclaimer waits here for work or the end
  std::condition_variable settled;  // notified when chunks in flight are settled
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

// Serves the chunk requests in `ids` under the lock (one batch). Given the caller's hold
// of the lock, it waits for chunks in flight instead of making room by compressing itself
// where they will make it, and for a requested chunk that is in flight.
void serve_batch(PagerShared& s, State& st, const std::uint64_t* ids, std::size_t n,
                 std::unique_lock<std::mutex>* lock = nullptr);

// Gives chunk `c`'s data up (its region goes, or the chunk opens again as zeros) and
// takes it out of the counters. In a forked child a spill file stays: it is the parent's.
void drop_data(const PagerShared& s, State& st, Chunk& c);

// Records the fault served at tick `t` on chunk `i`, which has just become resident: its
// interval between faults, its last fault, and its place in the eviction order.
void note_fault(State& st, std::uint64_t i, Chunk& c, std::uint64_t t);
// Takes chunk `i` out of the eviction order and the interval mean, before it is reset or
// erased.
void forget_chunk(State& st, std::uint64_t i, const Chunk& c);

// How many ticks a chunk just faulted counts as in use for the victim choice, when the
// ceiling leaves room for `room_chunks` chunks beside the compressed pieces.
std::uint64_t grace_ticks(std::uint64_t room_chunks);

// The chunk evict_to_fit would evict next under the ceiling `ceiling`, if any. Under mu.
std::optional<std::uint64_t> pick_victim(const PagerShared& s, State& st, std::uint64_t ceiling,
                                         std::optional<std::uint64_t> exclude, bool ahead);

// Keeps resident plus compressed bytes plus `need` under the effective limit by evicting
// chunks; never `exclude`. True when the limit holds at the end. Pager thread, under mu.
// `ahead` (room made before it is needed) leaves recently faulted chunks alone.
bool evict_to_fit(PagerShared& s, State& st, std::uint64_t need,
                  std::optional<std::uint64_t> exclude, bool ahead = false);

// Whether `need` more bytes fit under the ceiling eviction keeps to (the process budget
// aside). Under mu.
bool has_room(const PagerShared& s, const State& st, std::uint64_t need);
// Whether the reclaimer has work: less than its headroom is left under the ceiling. Under mu.
bool reclaim_wanted(const PagerShared& s, const State& st);
// The room the reclaimer keeps free under the ceiling.
std::uint64_t reclaim_headroom(const PagerShared& s);

// A chunk on its way in: its piece (or spill file) taken from the table under the lock,
// restored into a buffer without it, and placed under it again.
struct Arriving {
  std::uint64_t i = 0;
  std::uint64_t tick = 0;  // the fault clock of the fault it serves; 0: restored ahead
  std::vector<std::byte> stored;
  std::shared_ptr<spill::File> file;  // when it comes from a spill file
  std::vector<std::byte> read;        // the file's piece, read back
  codec::CodecId codec = codec::DEFAULT_CODEC;
  Result<void> restored;
  double seconds = 0;
};

// Takes stored or spilled chunk `i` on its way in: resident in the table and the counters,
// out of the eviction order, MOVING, and counted in flight, so that a thread that touches
// it waits for it without asking and no region goes while it is out. Under mu.
Arriving take_arriving(PagerShared& s, State& st, std::uint64_t i, Chunk& c, std::uint64_t tick);
// Restores `batch` (taken by take_arriving) on the pool with the lock `l` released, then
// places each chunk under it and settles it; `buffers` are kept from call to call. Bytes
// that are not the ones stored never reach a chunk: the process ends instead.
void restore_arriving(PagerShared& s, std::unique_lock<std::mutex>& l,
                      std::vector<Arriving>& batch, std::vector<codec::Bytes>& buffers);

// Records that a fault on chunk `i` was served, which starts or moves on the chunks to
// restore ahead when it follows the last one. Under mu.
void note_sequence(State& st, std::uint64_t i);
// Whether chunks wait to be restored ahead and there is room for one. Under mu.
bool ahead_wanted(const PagerShared& s, const State& st);
// Restores the next chunks ahead (a few at once, on the pool, with the lock `l` released
// meanwhile); `buffers` are kept from call to call. Reclaimer's thread, under mu.
void restore_ahead(PagerShared& s, std::unique_lock<std::mutex>& l,
                   std::vector<codec::Bytes>& buffers);
// Takes the next chunks of the sequential pass the latest fault belongs to on their way in
// beside it, up to `most`, into `batch`, while they fit without evicting: restored on the
// other processors while the faulting thread waits for its own, they spare the pass its
// next faults. Pager thread, under mu.
void take_ahead_with_fault(PagerShared& s, State& st, std::vector<Arriving>& batch,
                           std::size_t most);
// Reads a spilled chunk's one piece back into `dst` (a chunk), verified against the file's
// digest, and decompresses it there (through `buf`) unless it was written as it is. On the
// calling thread alone; the lock need not be held.
Result<void> read_spilled(const PagerShared& s, const spill::File& f, std::span<std::byte> dst,
                          std::vector<std::byte>& buf);
// Ends the process with a line on standard error: a thread waits for a chunk that cannot
// come.
[[noreturn]] void pager_fatal(const char* what, const std::string& cause);

// The reclaimer's body: keeps room for the next faults by compressing chunks ahead of need,
// several at once on the pool at low priority, with the lock released meanwhile, until
// State::stopping.
void reclaimer_main(std::shared_ptr<PagerShared> s);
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
