// The pager's budget: choosing chunks by their predicted next fault and compressing them
// out of memory.
#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/host.h"
#include "pool/parallel.h"
#include "rt/clock.h"
#include "rt/pager/pager_shared.h"
#include "rt/process_budget.h"

namespace pelorin::rt::pager {

namespace {

// Whether spill files may be written now: a disk tier is set and no write has failed since
// the directory last gave a file back.
bool spill_open(const PagerShared& s, const State& st) {
  return s.params.spill &&
         (!st.spill_blocked || *st.spill_blocked != s.params.spill->removed.load());
}

// Writes one piece of chunk data to a new spill file, `raw` when it is the chunk's bytes as
// they are; null when the write failed (counted; writes stop until a file has gone).
std::shared_ptr<spill::File> spill_piece(PagerShared& s, State& st,
                                         std::span<const std::byte> piece, bool raw) {
  pool::OnThisThread alone;  // see read_spilled
  const std::span<const std::byte> pieces[1] = {piece};
  auto f = spill::write_file(s.params.spill, pieces,
                             {spill::PieceShape{s.params.chunk, piece.size(), raw, s.params.codec}});
  if (!f) {
    st.stats.spill_failures += 1;
    st.spill_blocked = s.params.spill->removed.load();
    return nullptr;
  }
  st.spilled += (*f)->length;
  st.stats.spills += 1;
  st.stats.written_bytes += (*f)->length;
  return std::move(*f);
}

// Moves compressed pieces from memory to spill files, the longest unfaulted first, until
// they fit in `cap`; only needed when the limit fell after they were stored.
void spill_stored(PagerShared& s, State& st, std::uint64_t cap) {
  while (st.compressed > cap && spill_open(s, st)) {
    Chunk* oldest = nullptr;
    for (auto& [i, c] : st.chunks)
      if (c.data == ChunkData::Stored && (oldest == nullptr || c.last < oldest->last)) oldest = &c;
    if (oldest == nullptr) return;
    auto f = spill_piece(s, st, oldest->stored, false);
    if (!f) return;
    st.compressed -= oldest->stored.size();
    oldest->stored = {};
    oldest->file = std::move(f);
    oldest->data = ChunkData::Spilled;
  }
}

// Takes chunk `v` out of memory: compressed and kept in memory while the compressed pieces
// fit in `cap`, else written to a spill file, as it is when it does not compress. When that
// cannot be (no disk tier, or a write failed) a chunk that does not compress is marked
// incompressible and stays resident.
void evict(PagerShared& s, State& st, std::uint64_t v, std::uint64_t cap) {
  const std::uint64_t chunk = s.params.chunk;
  {
    // Stored, spilled or found incompressible, it leaves the order either way.
    const Chunk& c = st.chunks.at(v);
    st.victims.unfile(v, c.last, c.interval);
  }
  const bool known_raw = st.chunks.at(v).raw;
  std::byte* p = s.chunk_ptr(v);
  const double t0 = now_seconds();
  s.slot->set_state(v, MOVING);
  const bool frozen = s.backend->freeze(p, chunk);
  codec::Bytes scratch = std::move(st.scratch);
  st.scratch = {};
  bool saved = false;
  if (frozen && !known_raw) {
    UnseenByTsan unseen;
    auto ok = codec::pack_chunk({p, chunk}, s.params.elem, s.params.compress_level, scratch,
                                s.params.codec);
    saved = ok && (1.0 - s.params.min_saving) * static_cast<double>(chunk) >
                      static_cast<double>(scratch.size());
  }
  st.stats.compress_seconds += seconds_since(t0);
  std::vector<std::byte> copy;
  std::shared_ptr<spill::File> file;
  bool out = saved;  // the chunk's memory may go
  if (saved) {
    if (st.compressed + scratch.size() > cap && spill_open(s, st))
      file = spill_piece(s, st, scratch, false);
    if (!file) copy.assign(scratch.begin(), scratch.end());
  } else if (frozen && spill_open(s, st)) {
    // Written from a copy: the spill writer's threads never read the pager's pages.
    scratch.resize(chunk);
    {
      UnseenByTsan unseen;
      std::memcpy(scratch.data(), p, chunk);
    }
    file = spill_piece(s, st, scratch, true);
    out = file != nullptr;
  }
  if (out) {
    UnseenByTsan unseen;
    if (!s.backend->release(p, chunk, true)) {
      out = false;
      copy = {};
      if (file) st.spilled -= file->length;
      file.reset();
    }
  }
  st.scratch = std::move(scratch);
  Chunk& c = st.chunks.at(v);
  const bool did_not_pay = frozen && !known_raw && !saved;
  if (did_not_pay) {
    st.stats.incompressible += 1;
    c.raw = true;
  }
  if (out) {
    if (file) {
      c.file = std::move(file);
      c.data = ChunkData::Spilled;
    } else {
      st.compressed += copy.size();
      c.stored = std::move(copy);
      c.data = ChunkData::Stored;
    }
    c.codec = s.params.codec;
    s.slot->set_state(v, COMPRESSED);
    st.resident -= chunk;
    st.stats.evictions += 1;
    if (saved) {
      st.stats.compress_in += chunk;
      st.stats.compress_out += c.data == ChunkData::Stored ? c.stored.size() : c.file->length;
    }
  } else {
    if (frozen) s.backend->thaw(p, chunk);
    s.slot->set_state(v, RESIDENT);
    c.incompressible = true;
    st.kept += chunk;
    if (!did_not_pay) st.stats.incompressible += 1;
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

void drop_data(const PagerShared& s, State& st, Chunk& c) {
  if (c.data == ChunkData::Stored) st.compressed -= c.stored.size();
  if (c.data == ChunkData::Resident) st.resident -= s.params.chunk;
  if (c.incompressible) st.kept -= s.params.chunk;
  if (c.file) {
    st.spilled -= c.file->length;
    // The parent's file: a forked child keeps the record for good rather than remove it.
    if (s.slot->pid != platform::current_pid()) new std::shared_ptr<spill::File>(std::move(c.file));
  }
  c = Chunk{};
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
  std::uint64_t limit = s.limit;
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
  // With a disk tier compressed pieces keep to half the limit, the rest for resident
  // chunks; beyond it they go to spill files.
  const std::uint64_t cap = s.params.spill ? limit / 2 : std::numeric_limits<std::uint64_t>::max();
  spill_stored(s, st, cap);
  const std::uint64_t ceiling = std::max(limit, st.compressed + st.kept + 8 * chunk);
  while (st.resident + st.compressed + need > ceiling) {
    const auto v = pick_victim(s, st, ceiling, exclude, ahead);
    if (!v) break;
    evict(s, st, *v, cap);
  }
  return st.resident + st.compressed + need <= limit;
}

}  // namespace pelorin::rt::pager
