// The transparent pager: regions of ordinary-looking memory whose chunks are made resident
// on touch (a fault served by the pager thread) and compressed out of memory to keep the
// pager within its budget.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "codec/codec.h"
#include "error/error.h"

namespace pelorin::spill {
struct Dir;  // spill/target.h
}

namespace pelorin::rt::pager {

// The largest chunk a pager takes.
inline constexpr std::uint64_t kMaxChunk = 4194304;

struct PagerShared;  // pager_shared.h

// How faults reach the pager. Auto: a kernel fault queue in kernel mode where the system
// grants one, else one in user mode only, else memory-protection signals.
enum class BackendKind : std::uint8_t { Auto, Userfaultfd, Signals };

// What the pager does while it thrashes (the data in use does not fit the budget). Keep:
// stays within the budget. RunOver: runs over it, by up to the budget again, until the
// program moves on. Refuse: stays within it, and map fails while it lasts.
enum class Overrun : std::uint8_t { Keep, RunOver, Refuse };

struct Params {
  std::optional<std::uint64_t> process_budget;  // enables the periodic trim
  std::uint64_t budget = 0;  // bytes the pager's chunks may occupy, resident plus compressed
  std::uint64_t chunk = 1048576;
  std::uint64_t elem = 4;  // element size for the codec's byte shuffle
  double min_saving = 0.15;
  std::int32_t compress_level = 1;
  codec::CodecId codec = codec::DEFAULT_CODEC;  // what compresses chunks
  // Chunk by chunk, the codec that has cost least time per byte saved on this pager's
  // chunks (codec::price), each tried now and then; `codec` until they have been measured.
  bool choose_codec = false;
  BackendKind backend = BackendKind::Auto;
  // Compress ahead of need on a thread of its own, so that a fault finds room. Off, room is
  // made only when a fault needs it (and for the next two, by the pager thread).
  bool reclaimer = true;
  // Where chunks go when memory cannot hold them (the disk tier): chunks that do not
  // compress, and compressed pieces beyond half the limit. Null: no disk tier; chunks that
  // do not compress then stay resident.
  std::shared_ptr<spill::Dir> spill;
  // Restore the next chunks of a sequential pass before they fault: the chunk after a
  // fault's beside it, and (with the reclaimer) the next few on the reclaimer's thread.
  bool read_ahead = true;
  Overrun overrun = Overrun::Keep;
};

struct PagerStats {
  std::uint64_t budget = 0, limit = 0, used = 0, peak_used = 0, regions = 0, mapped_bytes = 0;
  std::uint64_t resident_bytes = 0, compressed_bytes = 0, faults = 0, zero_fills = 0;
  std::uint64_t restores = 0;
  std::uint64_t restored_ahead = 0;  // of the restores, those made before a fault asked
  double restore_seconds = 0;
  std::uint64_t evictions = 0, compress_in = 0, compress_out = 0;
  double compress_seconds = 0;
  std::uint64_t incompressible = 0, overruns = 0, spurious = 0, outside_peak = 0;
  std::uint64_t limit_low = 0, trims = 0;
  std::uint64_t victims_examined = 0;  // chunks looked at to choose victims, over all choices
  // The disk tier: bytes in spill files now (not counted against the budget), chunks
  // written out and read back, and writes that failed (a full disk or spill limit among
  // them); after a failure the chunk stays in memory, over the budget if need be.
  std::uint64_t spilled_bytes = 0, spills = 0, spill_reads = 0, spill_failures = 0;
  std::uint64_t written_bytes = 0;  // written to spill files, over the pager's life
  const char* backend = "";  // the backend's name (static text)
  // Thrashing episodes begun, the largest working set one saw (what the pager would hold
  // with the chunks in use resident, beside its compressed pieces), and the most the pager
  // held over its budget during one.
  std::uint64_t thrashing = 0, working_set = 0, over_budget_bytes = 0;
};

// The address space one pager reserves for `chunk`-byte chunks on a host with `total` bytes
// of memory (0 when unknown), before halving on refusal.
std::uint64_t reservation_len(std::uint64_t total, std::uint64_t chunk);

// One pager. Held by shared reference (the Python object and every NumPy handler made from
// it); the last reference tears it down: stops the thread, frees its SLOTS entry and gives
// the address space back.
class Pager {
 public:
  // Validates, installs the process's fault path on first use, reserves the address space,
  // claims a SLOTS entry and starts the pager thread.
  static Result<std::shared_ptr<Pager>> create(const Params& params);
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  // A zero-filled region of at least `nbytes`, in whole chunks; its start address.
  Result<std::uintptr_t> map(std::uint64_t nbytes) const;
  // Gives a region back; its length. Nothing may touch it afterwards.
  Result<std::uint64_t> unmap(std::uintptr_t address) const;
  // The length of the region starting exactly at `address`, if it is one of this pager's.
  std::optional<std::uint64_t> owns(std::uintptr_t address) const;
  PagerStats stats() const;
  // Makes the chunks of [address, address + nbytes) resident, as many as the budget holds,
  // in ascending order, so that system calls may write into them (they cannot fault). The
  // bytes made resident from `address` on.
  Result<std::uint64_t> prefault(std::uintptr_t address, std::uint64_t nbytes) const;

  // The working set, in bytes, of the pager's first thrashing episode, to the first caller
  // after it began; nullopt otherwise. Any thread.
  std::optional<std::uint64_t> take_thrash_notice() const;

  std::uint64_t limit() const;
  std::uintptr_t base() const;
  std::uint64_t reserved() const;
  std::uint64_t chunk() const;
  const char* backend() const;
  // True when system calls may write into chunks that are not resident (they wait).
  bool serves_system_calls() const;
  // The state the pager's thread and its fault path share (pager_shared.h).
  const std::shared_ptr<PagerShared>& shared() const { return shared_; }

 private:
  explicit Pager(std::shared_ptr<PagerShared> s) : shared_(std::move(s)) {}

  std::shared_ptr<PagerShared> shared_;
  std::optional<std::thread> thread_;
  std::optional<std::thread> reclaimer_;
};

}  // namespace pelorin::rt::pager
