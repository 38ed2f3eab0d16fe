// What a runtime measures and reports: its speed estimates, the record of its pins, its
// counters and its prediction of the next cycle of pins.
#pragma once

#include <cstdint>

namespace pelorin::rt {

// An estimate of a speed; the starting values weigh as 16 MiB of past work.
struct Rate {
  double bytes;
  double seconds;
  // Folds in one operation of `n` bytes that took `t` seconds (ignored unless both > 0).
  void update(double n, double t) {
    if (n > 0 && t > 0) {
      bytes = 0.98 * bytes + n;
      seconds = 0.98 * seconds + t;
    }
  }
  double speed() const { return bytes / seconds; }
};

// One recorded pin.
struct Trace {
  std::uint64_t id;
  double seconds;  // how long the pin call took, waiting and restoring included
  double at;       // monotonic time stamp of the record
  bool write = false;  // a write pin: the buffer's clean copy ended there
};

struct Stats {
  std::uint64_t budget = 0, reserve = 0, used = 0, peak_used = 0, buffers = 0;
  std::uint64_t resident_bytes = 0, compressed_bytes = 0, pinned_bytes = 0;
  std::uint64_t pins = 0, loads = 0, load_bytes = 0, rereads = 0, reread_bytes = 0;
  double read_seconds = 0;
  std::uint64_t drops = 0, drop_bytes = 0;
  std::uint64_t compressions = 0, compress_in = 0, compress_out = 0;
  double compress_seconds = 0;
  std::uint64_t decompressions = 0, decompress_bytes = 0;
  double decompress_seconds = 0;
  std::uint64_t recomputes = 0, recompute_bytes = 0;
  double recompute_seconds = 0;
  std::uint64_t incompressible = 0, evictions = 0, refusals = 0;
  double restore_seconds = 0;
  std::uint64_t prefetches = 0, prefetch_bytes = 0, prefetch_hits = 0, prefetch_wasted = 0;
  std::uint64_t prefetch_skipped = 0, written_bytes = 0, outside_peak = 0, limit_low = 0;
  // The disk tier and clean copies.
  std::uint64_t spills = 0, spill_bytes = 0;  // buffers written to spill files, their nbytes
  double spill_seconds = 0;
  std::uint64_t spill_reads = 0, spill_read_bytes = 0;
  double spill_read_seconds = 0;
  std::uint64_t spill_failures = 0;  // spills refused by a full disk, the limit or an error
  std::uint64_t spill_files = 0, spill_file_bytes = 0;  // not kept; on disk now
  std::uint64_t clean_drops = 0;  // evictions that only dropped a clean copy's region
  std::uint64_t clean_bytes = 0;  // not kept; pieces held by clean copies now
};

// What one more repetition of the last recorded cycle of pins would cost.
struct Prediction {
  std::uint64_t cycle_pins = 0;     // pins in the cycle
  std::uint64_t cycle_bytes = 0;    // distinct bytes it touches, in whole pages
  std::uint64_t restore_bytes = 0;  // bytes brought back per cycle
  double restore_seconds = 0;
  double compute_seconds = 0;  // time between the pins, restores not included
  double seconds = 0;          // predicted time per cycle
  double last_seconds = 0;     // measured time of the last cycle
  bool prefetch = false;
  double evict_seconds = 0;  // making room for the restores: compressing or spilling victims
};

}  // namespace pelorin::rt
