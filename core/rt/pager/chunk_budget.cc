// The pager's budget: choosing chunks by their predicted next fault and compressing them
// out of memory, or writing them to spill files.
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
// they are; null when the write failed. Reads only the immutable parameters: the lock need
// not be held.
std::shared_ptr<spill::File> write_piece(const PagerShared& s, std::span<const std::byte> piece,
                                         bool raw, codec::CodecId made_by) {
  pool::OnThisThread alone;  // see read_spilled
  const std::span<const std::byte> pieces[1] = {piece};
  auto f = spill::write_file(s.params.spill, pieces,
                             {spill::PieceShape{s.params.chunk, piece.size(), raw, made_by}});
  return f ? std::move(*f) : nullptr;
}

// Counts a spill write that gave `f`, or failed when null (writes then stop until a file
// has gone). Under mu.
void count_spill(const PagerShared& s, State& st, const std::shared_ptr<spill::File>& f) {
  if (!f) {
    st.stats.spill_failures += 1;
    st.spill_blocked = s.params.spill->removed.load();
    return;
  }
  st.spilled += f->length;
  st.stats.spills += 1;
  st.stats.written_bytes += f->length;
}

// As write_piece, counted. Under mu.
std::shared_ptr<spill::File> spill_piece(const PagerShared& s, State& st,
                                         std::span<const std::byte> piece, bool raw,
                                         codec::CodecId made_by) {
  auto f = write_piece(s, piece, raw, made_by);
  count_spill(s, st, f);
  return f;
}

// Moves compressed pieces from memory to spill files, the longest unfaulted first, until
// they fit in `cap`; only needed when the limit fell after they were stored.
void spill_stored(const PagerShared& s, State& st, std::uint64_t cap) {
  while (st.compressed > cap && spill_open(s, st)) {
    Chunk* oldest = nullptr;
    for (auto& [i, c] : st.chunks)
      if (c.data == ChunkData::Stored && (oldest == nullptr || c.last < oldest->last)) oldest = &c;
    if (oldest == nullptr) return;
    auto f = spill_piece(s, st, oldest->stored, false, oldest->codec);
    if (!f) return;
    st.compressed -= oldest->stored.size();
    oldest->stored = {};
    oldest->file = std::move(f);
    oldest->data = ChunkData::Spilled;
  }
}

// A chunk on its way out: chosen and frozen under the lock, compressed with or without it,
// and settled under it again.
struct Leaving {
  std::uint64_t i = 0;
  codec::CodecId codec = codec::DEFAULT_CODEC;
  // The first codec tried, and what it made of the chunk in `seconds`.
  codec::CodecId measured = codec::DEFAULT_CODEC;
  std::size_t measured_out = 0;
  bool known_raw = false;  // found not to compress before: not tried again
  bool frozen = false;
  bool saved = false;
  double seconds = 0;
  codec::Bytes piece;
  // Set under the lock for a chunk compressed without it: a spill file may be written then
  // too, for a chunk that does not compress, and (`spill_saved`) for a piece, because
  // compressed pieces fill their share of the limit. `wrote` says one was tried, `file`
  // what it gave (null: the write failed).
  bool may_spill = false;
  bool spill_saved = false;
  bool wrote = false;
  std::shared_ptr<spill::File> file;
};

// The codec the next eviction compresses with. Choosing, each codec has one turn in
// sixteen, so that its figures stay current; the other turns go to the lowest price.
codec::CodecId codec_for_eviction(const PagerShared& s, State& st) {
  if (!s.params.choose_codec) return s.params.codec;
  constexpr std::size_t kChoices = std::size(codec::WRITABLE_CODECS);
  const std::uint64_t turn = st.choices++ % 16;
  if (turn < kChoices) return codec::WRITABLE_CODECS[turn];
  codec::CodecId best = s.params.codec;
  double best_price = 0;
  for (const codec::CodecId id : codec::WRITABLE_CODECS) {
    const CodecFigures& f = st.figures[id];
    if (f.pack_out <= 0 || f.pack_seconds <= 0) continue;
    const double pack_speed = f.packed / f.pack_seconds;
    // Until a piece of it has been restored, a codec is taken to restore as fast as it packs.
    const double unpack_speed = f.unpack_seconds > 0 ? f.unpacked / f.unpack_seconds : pack_speed;
    const double p = codec::price(f.packed / f.pack_out, pack_speed, unpack_speed);
    if (p > 0 && (best_price == 0 || p < best_price)) {
      best = id;
      best_price = p;
    }
  }
  return best;
}

// Takes chunk `v` out of the eviction order and stops writes to it. Under mu.
Leaving begin_evict(PagerShared& s, State& st, std::uint64_t v) {
  // Stored, spilled or found incompressible, it leaves the order either way.
  const Chunk& c = st.chunks.at(v);
  st.victims.unfile(v, c.last, c.interval);
  s.slot->set_state(v, MOVING);
  Leaving out;
  out.i = v;
  out.known_raw = c.raw;
  out.codec = codec_for_eviction(s, st);
  out.frozen = s.backend->freeze(s.chunk_ptr(v), s.params.chunk);
  return out;
}

// Compresses a frozen chunk; reads only the chunk and the immutable parameters, so the lock
// need not be held.
void compress_leaving(const PagerShared& s, Leaving& l) {
  if (!l.frozen || l.known_raw) return;
  const std::uint64_t chunk = s.params.chunk;
  const double t0 = now_seconds();
  const auto pack_with = [&](codec::CodecId c) {
    UnseenByTsan unseen;
    auto ok = codec::pack_chunk({s.chunk_ptr(l.i), chunk}, s.params.elem,
                                s.params.compress_level, l.piece, c);
    return ok && (1.0 - s.params.min_saving) * static_cast<double>(chunk) >
                     static_cast<double>(l.piece.size());
  };
  l.saved = pack_with(l.codec);
  l.seconds = seconds_since(t0);
  l.measured = l.codec;
  l.measured_out = l.saved ? l.piece.size() : chunk;
  // Choosing, a chunk is found incompressible only when no codec saves enough on it.
  for (const codec::CodecId c : codec::WRITABLE_CODECS) {
    if (!s.params.choose_codec || l.saved) break;
    if (c == l.measured) continue;
    l.codec = c;
    l.saved = pack_with(l.codec);
  }
}

// Compresses a frozen chunk as compress_leaving does and, where the lock's holder allowed
// it, writes its spill file too: all without the lock.
void leave_unlocked(const PagerShared& s, Leaving& l) {
  compress_leaving(s, l);
  if (!l.may_spill || !l.frozen) return;
  if (l.saved) {
    if (!l.spill_saved) return;
    l.file = write_piece(s, l.piece, false, l.codec);
  } else {
    // Written from a copy: the spill writer's threads never read the pager's pages.
    const std::uint64_t chunk = s.params.chunk;
    l.piece.resize(chunk);
    {
      UnseenByTsan unseen;
      std::memcpy(l.piece.data(), s.chunk_ptr(l.i), chunk);
    }
    l.file = write_piece(s, l.piece, true, l.codec);
  }
  l.wrote = true;
}

// Room the reclaimer keeps free under the ceiling: an eighth of the limit, from two chunks
// to thirty-two. It starts when less than this is left, and goes on to twice this.
std::uint64_t headroom(const PagerShared& s) {
  const std::uint64_t chunk = s.params.chunk;
  return std::clamp<std::uint64_t>(s.limit / 8 / chunk, 2, 32) * chunk;
}

// Whether an evicted chunk's pages may be kept for the next restore, the pager holding
// `after` bytes of chunks and pieces once it is out: the pages kept stay within the limit
// and within the room the reclaimer keeps free, which restores are about to take.
bool spare_fits(const PagerShared& s, std::uint64_t after) {
  const std::uint64_t chunk = s.params.chunk;
  const std::uint64_t kept = s.backend->spares() + 1;
  return kept * chunk <= headroom(s) && after + kept * chunk <= s.limit;
}

// Takes the chunk out of memory: its piece kept in memory while the compressed pieces fit
// in `cap`, else written to a spill file, as are its bytes as they are when it does not
// compress. When that cannot be (no disk tier, or a write failed) a chunk that does not
// compress is made writable again, marked incompressible, and stays resident. Under mu.
void finish_evict(PagerShared& s, State& st, Leaving& l, std::uint64_t cap) {
  const std::uint64_t chunk = s.params.chunk;
  std::byte* p = s.chunk_ptr(l.i);
  st.stats.compress_seconds += l.seconds;
  if (l.frozen && !l.known_raw && l.seconds > 0)
    st.figures[l.measured].add_pack(static_cast<double>(chunk),
                                    static_cast<double>(l.measured_out), l.seconds);
  const bool saved = l.saved;
  codec::Bytes& scratch = l.piece;
  std::vector<std::byte> copy;
  std::shared_ptr<spill::File> file;
  if (l.wrote) {
    count_spill(s, st, l.file);
    file = std::move(l.file);
  }
  bool out = saved || file != nullptr;  // the chunk's memory may go
  if (saved) {
    if (!l.wrote && st.compressed + scratch.size() > cap && spill_open(s, st))
      file = spill_piece(s, st, scratch, false, l.codec);
    if (!file) copy.assign(scratch.begin(), scratch.end());
  } else if (!l.wrote && l.frozen && spill_open(s, st)) {
    // Written from a copy: the spill writer's threads never read the pager's pages.
    scratch.resize(chunk);
    {
      UnseenByTsan unseen;
      std::memcpy(scratch.data(), p, chunk);
    }
    file = spill_piece(s, st, scratch, true, l.codec);
    out = file != nullptr;
  }
  if (out) {
    UnseenByTsan unseen;
    const std::uint64_t after = st.resident - chunk + st.compressed + (file ? 0 : copy.size());
    if (!s.backend->release(p, chunk, spare_fits(s, after))) {
      out = false;
      copy = {};
      if (file) st.spilled -= file->length;
      file.reset();
    }
  }
  Chunk& c = st.chunks.at(l.i);
  const bool did_not_pay = l.frozen && !l.known_raw && !saved;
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
    c.codec = l.codec;
    c.evicted = st.tick;
    s.slot->set_state(l.i, COMPRESSED);
    st.resident -= chunk;
    st.stats.evictions += 1;
    if (saved) {
      st.stats.compress_in += chunk;
      st.stats.compress_out += c.data == ChunkData::Stored ? c.stored.size() : c.file->length;
    }
  } else {
    if (l.frozen) s.backend->thaw(p, chunk);
    s.slot->set_state(l.i, RESIDENT);
    c.incompressible = true;
    st.kept += chunk;
    if (!did_not_pay) st.stats.incompressible += 1;
  }
}

// Evicts chunk `v` as finish_evict does, all under the lock.
void evict(PagerShared& s, State& st, std::uint64_t v, std::uint64_t cap) {
  Leaving l = begin_evict(s, st, v);
  l.piece = std::move(st.scratch);
  compress_leaving(s, l);
  finish_evict(s, st, l, cap);
  st.scratch = std::move(l.piece);
}

// The limit after the process budget, the ceiling eviction keeps to, and what compressed
// pieces may hold in memory before they go to spill files. Under mu.
struct Ceiling {
  std::uint64_t limit, ceiling, cap;
};
Ceiling ceiling_now(const PagerShared& s, State& st) {
  const std::uint64_t chunk = s.params.chunk;
  // While thrashing, where the params allow, the pager runs over to the working set.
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
  // With a disk tier compressed pieces keep to half the limit, the rest for resident
  // chunks; beyond it they go to spill files.
  const std::uint64_t cap =
      s.params.spill ? limit / 2 : std::numeric_limits<std::uint64_t>::max();
  spill_stored(s, st, cap);
  return {limit, std::max(limit, st.compressed + st.kept + 8 * chunk), cap};
}

// Chunks the reclaimer compresses at once: one per worker and one more.
constexpr std::size_t kReclaimBatch = 4;

}  // namespace

void note_fault(State& st, std::uint64_t i, Chunk& c, std::uint64_t t) {
  const double before = c.interval;
  if (c.faults > 0) {
    // This gap belongs to the turn `interval` predicted; the next one to the other turn.
    const double d = static_cast<double>(t - c.last);
    const double turn = c.interval == 0.0 ? d : 0.5 * c.interval + 0.5 * d;
    c.interval = c.other == 0.0 ? turn : c.other;
    c.other = turn;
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

// Half the room, up to 512 ticks. A program that reads an array and then updates it in
// place faults only on the read: its chunks must not go between the two, though their
// faults alone predict them back a whole pass later. The other half stays open to the
// reclaimer, which never takes a chunk in use.
std::uint64_t grace_ticks(std::uint64_t room_chunks) {
  return std::clamp<std::uint64_t>(room_chunks / 2 + 1, 2, 512);
}

// The one whose next fault is predicted furthest away, among the chunks not in use.
std::optional<std::uint64_t> pick_victim(const PagerShared& s, State& st, std::uint64_t ceiling,
                                         std::optional<std::uint64_t> exclude, bool ahead) {
  const std::uint64_t room_chunks = st.compressed >= ceiling
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : (ceiling - st.compressed) / s.params.chunk;
  Victims::Query q;
  q.tick = st.tick;
  q.grace = grace_ticks(room_chunks);
  q.exclude = exclude;
  if (st.hold_firm || (ahead && st.tick < st.hold_until)) {
    q.hold_lo = st.hold_lo;
    q.hold_hi = st.hold_hi;
  }
  q.ahead = ahead;
  return st.victims.pick(q, st.stats.victims_examined);
}

bool evict_to_fit(PagerShared& s, State& st, std::uint64_t need,
                  std::optional<std::uint64_t> exclude, bool ahead) {
  const auto [limit, ceiling, cap] = ceiling_now(s, st);
  // Pages kept for restores go first when a lower limit (a process budget) leaves them no
  // room.
  const std::uint64_t held = st.resident + st.compressed;
  if (const std::size_t spares = s.backend->spares();
      spares > 0 && held + spares * s.params.chunk > ceiling)
    s.backend->drop_spares(held >= ceiling ? 0 : (ceiling - held) / s.params.chunk);
  while (st.resident + st.compressed + need > ceiling) {
    const auto v = pick_victim(s, st, ceiling, exclude, ahead);
    if (!v) break;
    evict(s, st, *v, cap);
  }
  return st.resident + st.compressed + need <= limit;
}

bool has_room(const PagerShared& s, const State& st, std::uint64_t need) {
  const std::uint64_t ceiling = std::max(std::max(s.limit, st.over_limit),
                                         st.compressed + st.kept + 8 * s.params.chunk);
  return st.resident + st.compressed + need <= ceiling;
}

bool reclaim_wanted(const PagerShared& s, const State& st) {
  return !has_room(s, st, headroom(s));
}

std::uint64_t reclaim_headroom(const PagerShared& s) { return headroom(s); }

void reclaimer_main(std::shared_ptr<PagerShared> sp) {
  pool::name_own_thread("pelorin-reclaim");
  PagerShared& s = *sp;
  State& st = s.state;
  const std::uint64_t chunk = s.params.chunk;
  pool::run_in_background([&] {
    std::unique_lock<std::mutex> l(s.mu);
    std::uint64_t idle_at = std::numeric_limits<std::uint64_t>::max();
    std::vector<Leaving> batch;
    std::vector<codec::Bytes> pieces(kReclaimBatch);  // kept from round to round
    std::vector<codec::Bytes> buffers;                // restores ahead, the same
    for (;;) {
      // After a round that found nothing to take, only a fault served since can change that.
      s.reclaim.wait(l, [&] {
        return st.stopping || (st.tick != idle_at && reclaim_wanted(s, st)) ||
               (s.params.read_ahead && ahead_wanted(s, st));
      });
      if (st.stopping) return;
      if (s.params.read_ahead && ahead_wanted(s, st)) {
        restore_ahead(s, l, buffers);
        continue;
      }
      const auto [limit, ceiling, cap] = ceiling_now(s, st);
      const std::uint64_t room = 2 * headroom(s);
      const std::uint64_t target = ceiling > room ? ceiling - room : 0;
      batch.clear();
      // Spill files are written with the lock released too: for chunks that do not
      // compress, and for pieces while compressed pieces fill their share of the limit.
      const bool may_spill = spill_open(s, st);
      const bool spill_saved = may_spill && st.compressed + kReclaimBatch * chunk / 2 > cap;
      for (std::uint64_t used = st.resident + st.compressed;
           used > target && batch.size() < kReclaimBatch; used -= std::min(used, chunk)) {
        const auto v = pick_victim(s, st, ceiling, std::nullopt, true);
        if (!v) break;
        batch.push_back(begin_evict(s, st, *v));
        batch.back().piece = std::move(pieces[batch.size() - 1]);
        batch.back().may_spill = may_spill;
        batch.back().spill_saved = spill_saved;
      }
      if (batch.empty()) {
        idle_at = st.tick;
        continue;
      }
      idle_at = std::numeric_limits<std::uint64_t>::max();
      st.in_flight += batch.size();
      l.unlock();
      pool::for_each_index_isolated(batch.size(),
                                    [&](std::size_t k) { leave_unlocked(s, batch[k]); });
      l.lock();
      for (std::size_t k = 0; k < batch.size(); ++k) {
        finish_evict(s, st, batch[k], cap);
        pieces[k] = std::move(batch[k].piece);
      }
      st.in_flight -= batch.size();
      s.settled.notify_all();
    }
  });
}

}  // namespace pelorin::rt::pager
