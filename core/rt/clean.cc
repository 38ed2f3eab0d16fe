// Clean copies: a resident buffer whose pieces (kept in memory) or spill file still hold
// its bytes as they are gives up its region for them, or gives the pieces up instead.
#include <algorithm>
#include <utility>

#include "rt/internal.h"
#include "rt/spill.h"
#include "rt/tier.h"

namespace pelorin::rt {

void drop_region(Inner& in, std::uint64_t id) {
  Buf& b = in.bufs.at(id);
  PELORIN_CHECK(b.resident() && b.has_clean(), "buffer {} has no clean copy to fall back to", id);
  Data old = std::exchange(b.data, Absent{});
  if (b.clean_pieces) {
    b.data = std::move(*b.clean_pieces);
    b.clean_pieces.reset();
  } else {
    b.data = Spilled{std::move(b.clean_file)};
  }
  const bool was_prefetched = b.prefetched;
  b.prefetched = b.reused = b.seen = false;
  in.used -= held_size(old);
  if (Region* r = std::get_if<Region>(&old);
      r != nullptr && in.reuse != nullptr && !in.reuse->region && r->size() == in.reuse->size)
    in.reuse->region = std::move(*r);
  in.stats.clean_drops += 1;
  in.stats.evictions += 1;
  if (was_prefetched) in.stats.prefetch_wasted += 1;
}

void end_clean(Inner& in, Buf& b) {
  if (b.clean_pieces) {
    in.used -= b.clean_pieces->stored;
    b.clean_pieces.reset();
  }
  b.clean_file.reset();
}

namespace {

class CleanTier final : public Tier {
 public:
  enum How : std::uint8_t { DropRegion, DropPieces };

  void offer(Market& m, std::uint64_t id, Buf& b, std::vector<Offer>& out) const override {
    const Inner& in = m.in;
    const double nb = static_cast<double>(b.nbytes);
    if (b.clean_pieces) {
      // Paid later, by compressing or spilling again should the buffer be evicted; its
      // bytes stay meanwhile, so this is the one eviction a pinned buffer allows.
      double again = nb / in.compress_rate(b.codec).speed();
      if (m.can_spill) again = std::min(again, spill_write_seconds(in, b.nbytes));
      out.push_back(Offer{this, id, DropPieces, again, static_cast<double>(b.clean_pieces->stored)});
    }
    if (b.pins > 0 || !b.resident() || !b.has_clean()) return;
    const double back = b.clean_pieces ? nb / in.decompress_rate(b.codec).speed()
                                       : spilled_back_seconds(in, *b.clean_file, b.nbytes);
    out.push_back(
        Offer{this, id, DropRegion, back, static_cast<double>(std::get<Region>(b.data).len())});
  }

  void take(Shared&, Guard& g, const Offer& o) const override {
    if (o.how == DropRegion) {
      drop_region(*g, o.id);
      return;
    }
    // Only the pieces in memory go; a spill file they came from stays the clean copy.
    Buf& b = g->bufs.at(o.id);
    g->used -= b.clean_pieces->stored;
    b.clean_pieces.reset();
  }
};

}  // namespace

const Tier& clean_tier() {
  static const CleanTier tier;
  return tier;
}

}  // namespace pelorin::rt
