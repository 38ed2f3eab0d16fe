// The pager's budget: choosing chunks by their predicted next fault and compressing them
// out of memory.
#include <algorithm>
#include <limits>

#include "platform/host.h"
#include "rt/clock.h"
#include "rt/pager/pager_shared.h"
#include "rt/process_budget.h"

namespace pelorin::rt::pager {

namespace {

// Compresses chunk `v` out of memory, or marks it incompressible when that does not pay.
void evict(PagerShared& s, State& st, std::uint64_t v) {
  const std::uint64_t chunk = s.params.chunk;
  {
    // Stored or found incompressible, it leaves the order either way.
    const Chunk& c = st.chunks.at(v);
    st.victims.unfile(v, c.last, c.interval);
  }
  std::byte* p = s.chunk_ptr(v);
  const double t0 = now_seconds();
  s.slot->set_state(v, MOVING);
  const bool frozen = s.backend->freeze(p, chunk);
  codec::Bytes scratch = std::move(st.scratch);
  st.scratch = {};
  bool saved = false;
  if (frozen) {
    UnseenByTsan unseen;
    auto ok = codec::pack_chunk({p, chunk}, s.params.elem, s.params.compress_level, scratch,
                                s.params.codec);
    saved = ok && (1.0 - s.params.min_saving) * static_cast<double>(chunk) >
                      static_cast<double>(scratch.size());
  }
  st.stats.compress_seconds += seconds_since(t0);
  std::vector<std::byte> copy;
  if (saved) {
    copy.assign(scratch.begin(), scratch.end());
    UnseenByTsan unseen;
    if (!s.backend->release(p, chunk, true)) {
      saved = false;
      copy = {};
    }
  }
  st.scratch = std::move(scratch);
  Chunk& c = st.chunks.at(v);
  if (saved) {
    const std::uint64_t n = copy.size();
    c.stored = std::move(copy);
    c.codec = s.params.codec;
    c.data = ChunkData::Stored;
    s.slot->set_state(v, COMPRESSED);
    st.resident -= chunk;
    st.compressed += n;
    c.evicted = st.tick;
    st.stats.evictions += 1;
    st.stats.compress_in += chunk;
    st.stats.compress_out += n;
  } else {
    if (frozen) s.backend->thaw(p, chunk);
    s.slot->set_state(v, RESIDENT);
    c.incompressible = true;
    st.kept += chunk;
    st.stats.incompressible += 1;
  }
}

}  // namespace

void note_fault(State& st, std::uint64_t i, Chunk& c, std::uint64_t t) {
  const double before = c.interval;
  if (c.faults > 0) {
    const double d = static_cast<double>(t - c.last);
    c.interval = c.interval == 0.0 ? d : 0.5 * c.interval + 0.5 * d;
  }
  c.last = t;
  c.faults += 1;
  st.victims.count_interval(before, c.interval);
  if (c.data == ChunkData::Resident && !c.incompressible) st.victims.file(i, c.last, c.interval);
}

void forget_chunk(State& st, std::uint64_t i, const Chunk& c) {
  if (c.data == ChunkData::Resident && !c.incompressible) st.victims.unfile(i, c.last, c.interval);
  st.victims.count_interval(c.interval, 0);
}

// The one whose next fault is predicted furthest away. The more chunks the ceiling leaves
// room for, the longer a chunk just faulted counts as in use (2 to 16 ticks).
std::optional<std::uint64_t> pick_victim(const PagerShared& s, State& st, std::uint64_t ceiling,
                                         std::optional<std::uint64_t> exclude, bool ahead) {
  const std::uint64_t room_chunks = st.compressed >= ceiling
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : (ceiling - st.compressed) / s.params.chunk;
  Victims::Query q;
  q.tick = st.tick;
  q.grace = std::clamp<std::uint64_t>(room_chunks / 4, 2, 16);
  q.exclude = exclude;
  q.hold_lo = st.hold_lo;
  q.hold_hi = st.hold_hi;
  q.ahead = ahead;
  return st.victims.pick(q, st.stats.victims_examined);
}

bool evict_to_fit(PagerShared& s, State& st, std::uint64_t need,
                  std::optional<std::uint64_t> exclude, bool ahead) {
  const std::uint64_t chunk = s.params.chunk;
  std::uint64_t limit = std::max(s.limit, st.over_limit);
  if (const auto budget = s.params.process_budget) {
    // A footprint that cannot be read counts as the pager's own memory alone.
    const Allowance a = process_allowance(*budget, platform::process_footprint().value_or(0),
                                          st.resident + st.compressed, chunk);
    limit = std::min(limit, a.limit);
    st.stats.outside_peak = std::max(st.stats.outside_peak, a.outside);
    st.stats.limit_low = std::min(st.stats.limit_low, limit);
  }
  // However low the limit falls, eviction waits until eight chunks over the compressed
  // bytes are in use: a fault is always served, the pager runs over rather than fail.
  // Incompressible chunks, which can never leave, count below those eight: once they fill
  // the limit, every fault would otherwise evict the chunk another thread is about to use,
  // and threads would take turns evicting each other's chunks without end.
  const std::uint64_t ceiling = std::max(limit, st.compressed + st.kept + 8 * chunk);
  while (st.resident + st.compressed + need > ceiling) {
    const auto v = pick_victim(s, st, ceiling, exclude, ahead);
    if (!v) break;
    evict(s, st, *v);
  }
  return st.resident + st.compressed + need <= limit;
}

}  // namespace pelorin::rt::pager
