// The ways out of memory and back, as make_room sees them: each tier looks at a buffer,
// offers the evictions it could make of it with their price, and carries out the one
// chosen. The tiers are: compressed pieces (compress.cc), the spill target (spill.cc),
// the file a buffer was read from (source.cc), re-computation (lineage.cc) and clean
// copies (clean.cc). All run with the runtime mutex held.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "rt/runtime.h"

namespace pelorin::rt {

class Tier;

// One eviction a tier would make.
struct Offer {
  const Tier* tier;
  std::uint64_t id;
  std::uint8_t how;  // which of its evictions, in the tier's own terms
  double seconds;    // the work it costs, now or when the bytes come back
  double freed;      // bytes it frees (> 0)
};

// What every tier's pricing of one pass of make_room shares.
struct Market {
  const Shared& s;
  Inner& in;
  // Seconds to bring back each buffer that is not in memory, by id.
  const std::unordered_map<std::uint64_t, double>& restore_cost;
  bool can_spill;  // spilling may be tried now (spill_allowed)

  // Seconds from a buffer's bytes to its re-computation: its function, and bringing back
  // those of its inputs that are not in memory. 0 without a lineage.
  double recompute_seconds(const Buf& b) const;
};

class Tier {
 public:
  virtual ~Tier() = default;

  // Adds to `out` the evictions this tier could make of buffer `id` now, priced. The
  // buffer is idle and is not the one room is made for; it may be pinned, and only what
  // leaves a pinned buffer's bytes in place may be offered for it. May note what it learns
  // of the buffer (a measured compression ratio, say).
  virtual void offer(Market& m, std::uint64_t id, Buf& b, std::vector<Offer>& out) const = 0;

  // Carries out `o`, an offer of this tier's made in the same pass. May release and re-take
  // the mutex; gives back no error: a failure leaves the buffer where it was and marks
  // what keeps it from being chosen again at once.
  virtual void take(Shared& s, Guard& g, const Offer& o) const = 0;
};

// The tiers, in the order they are asked: on equal scores the first offer stays.
const Tier& clean_tier();
const Tier& source_tier();
const Tier& recompute_tier();
const Tier& compressed_tier();
const Tier& spill_tier();

}  // namespace pelorin::rt
