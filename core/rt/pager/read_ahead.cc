// Restores ahead of a sequential pass: when faults come chunk after chunk, the reclaimer's
// thread restores the next few chunks on the other processors (or opens them, on a first
// pass) while the faulting thread works on the one it got, so that its next fault finds
// the chunk resident.
#include <algorithm>
#include <cstring>

#include "pool/parallel.h"
#include "rt/clock.h"
#include "rt/pager/pager_shared.h"

namespace pelorin::rt::pager {

namespace {

// Chunks restored ahead of the latest fault of a sequential pass, at most.
constexpr std::uint64_t kAhead = 8;
// Chunks restored at once.
constexpr std::size_t kAheadBatch = 2;

}  // namespace

void note_sequence(State& st, std::uint64_t i) {
  // Chunks restored ahead fault no more: the pass goes on at the first one that does.
  const bool next = st.last_served != kNoChunk && i > st.last_served &&
                    i <= std::max(st.last_served + 1, st.ahead_end);
  st.last_served = i;
  if (!next) {
    st.ahead_next = st.ahead_end = 0;
    return;
  }
  // Within the region of the fault: the next region is another array.
  std::uint64_t region_end = i + 1;
  if (auto r = st.regions_map.upper_bound(i); r != st.regions_map.begin()) {
    --r;
    if (i < r->first + r->second) region_end = r->first + r->second;
  }
  st.ahead_next = std::max(st.ahead_next, i + 1);
  st.ahead_end = std::min(i + 1 + kAhead, region_end);
}

bool ahead_wanted(const PagerShared& s, const State& st) {
  // Not while thrashing: what is restored ahead would push out chunks in use before the
  // pass comes to it.
  return st.ahead_next < st.ahead_end && !st.thrash.thrashing() &&
         has_room(s, st, s.params.chunk + reclaim_headroom(s) / 2);
}

void take_ahead_with_fault(PagerShared& s, State& st, std::vector<Arriving>& batch,
                           std::size_t most) {
  if (st.thrash.thrashing()) return;
  const std::uint64_t chunk = s.params.chunk;
  for (std::size_t taken = 0; taken < most && st.ahead_next < st.ahead_end &&
                              has_room(s, st, chunk + reclaim_headroom(s) / 2);) {
    const std::uint64_t j = st.ahead_next++;
    auto found = st.chunks.find(j);
    if (found == st.chunks.end()) continue;
    Chunk& c = found->second;
    if (c.data != ChunkData::Stored && c.data != ChunkData::Spilled) continue;
    batch.push_back(take_arriving(s, st, j, c, 0));
    ++taken;
  }
}

void restore_ahead(PagerShared& s, std::unique_lock<std::mutex>& l,
                   std::vector<codec::Bytes>& buffers) {
  State& st = s.state;
  const std::uint64_t chunk = s.params.chunk;
  std::vector<Arriving> batch;
  while (batch.size() < kAheadBatch && st.ahead_next < st.ahead_end &&
         has_room(s, st, chunk + reclaim_headroom(s) / 2)) {
    const std::uint64_t j = st.ahead_next++;
    auto found = st.chunks.find(j);
    if (found == st.chunks.end()) continue;
    Chunk& c = found->second;
    if (c.data == ChunkData::Zero) {
      // A first pass: opened here, under the lock, as a fault would open it. One a round,
      // so that the faults of other threads wait for one at most. Only with the room a
      // fault would leave: a chunk opened ahead that the reclaimer takes back before the
      // pass writes it costs a compression for nothing.
      if (!has_room(s, st, chunk + reclaim_headroom(s))) {
        st.ahead_end = st.ahead_next;
        break;
      }
      Result<void> ok;
      {
        UnseenByTsan unseen;
        ok = s.backend->open_zero(s.chunk_ptr(j), chunk, true);
      }
      if (!ok) pager_fatal("a chunk could not be made accessible", ok.error().message());
      c.data = ChunkData::Resident;
      const std::uint64_t t = ++st.tick;
      watch_thrashing(s, st, c, t, false);
      note_fault(st, j, c, t);
      st.resident += chunk;
      s.slot->set_state(j, RESIDENT);
      st.stats.zero_fills += 1;
      st.stats.peak_used = std::max(st.stats.peak_used, st.resident + st.compressed);
      if (batch.empty()) return;
      break;
    }
    if (c.data != ChunkData::Stored && c.data != ChunkData::Spilled) continue;
    batch.push_back(take_arriving(s, st, j, c, 0));
  }
  if (!batch.empty()) restore_arriving(s, l, batch, buffers);
}

Arriving take_arriving(PagerShared& s, State& st, std::uint64_t i, Chunk& c, std::uint64_t tick) {
  Arriving a;
  a.i = i;
  a.tick = tick;
  a.stored = std::move(c.stored);
  a.file = std::move(c.file);
  a.codec = c.codec;
  c.stored = {};
  c.data = ChunkData::Resident;
  st.compressed -= a.stored.size();
  if (a.file) st.spilled -= a.file->length;
  st.resident += s.params.chunk;
  st.in_flight += 1;
  s.slot->set_state(i, MOVING);
  return a;
}

void restore_arriving(PagerShared& s, std::unique_lock<std::mutex>& l,
                      std::vector<Arriving>& batch, std::vector<codec::Bytes>& buffers) {
  State& st = s.state;
  const std::uint64_t chunk = s.params.chunk;
  if (buffers.size() < batch.size()) buffers.resize(batch.size());
  // Restored straight into pages kept from evictions where there are some, which then move
  // into place; else into this thread's buffers, copied into place.
  std::vector<std::byte*> spares(batch.size());
  {
    UnseenByTsan unseen;
    for (std::size_t k = 0; k < batch.size(); ++k) spares[k] = s.backend->borrow_spare();
  }
  l.unlock();
  // Isolated: this thread must not take up a task that faults on pager memory while the
  // faults it could wait for are the ones these chunks serve.
  pool::for_each_index_isolated(batch.size(), [&](std::size_t k) {
    Arriving& a = batch[k];
    const double t0 = now_seconds();
    std::span<std::byte> dst;
    if (spares[k] != nullptr) {
      dst = {spares[k], chunk};
    } else {
      buffers[k].resize(chunk);
      dst = buffers[k];
    }
    // Kept pages are written at their slot and read at their chunk once they have moved,
    // an order only the pager's mutex and the system's page tables keep: unseen, as fills
    // are.
    UnseenByTsan unseen;
    a.restored = a.file ? read_spilled(s, *a.file, dst, a.read)
                        : codec::unpack_chunk(a.stored, s.params.elem, dst, a.codec);
    a.seconds = seconds_since(t0);
  });
  l.lock();
  for (std::size_t k = 0; k < batch.size(); ++k) {
    Arriving& a = batch[k];
    if (!a.restored && a.file)
      pager_fatal(fmt::format("a chunk could not be read back from spill file {}", a.file->path())
                      .c_str(),
                  a.restored.error().display());
    if (!a.restored)
      pager_fatal("a compressed chunk could not be restored", a.restored.error().display());
    const double t0 = now_seconds();
    Result<void> ok;
    {
      UnseenByTsan unseen;
      ok = spares[k] != nullptr
               ? s.backend->place_borrowed(spares[k], s.chunk_ptr(a.i))
               : s.backend->fill(s.chunk_ptr(a.i), chunk,
                                 [&](std::span<std::byte> dst) -> Result<void> {
                                   std::memcpy(dst.data(), buffers[k].data(), chunk);
                                   return {};
                                 });
    }
    if (!ok) pager_fatal("a restored chunk could not be placed", ok.error().message());
    Chunk& c = st.chunks.at(a.i);
    std::uint64_t t = a.tick;
    if (t == 0) {
      // Counted on the fault clock as the fault the pass is about to make.
      t = ++st.tick;
      watch_thrashing(s, st, c, t, true);
      st.stats.restored_ahead += 1;
    }
    note_fault(st, a.i, c, t);
    s.slot->set_state(a.i, RESIDENT);
    if (a.file) {
      st.stats.spill_reads += 1;
    } else {
      st.figures[a.codec].add_unpack(static_cast<double>(chunk), a.seconds);
    }
    st.stats.restores += 1;
    st.stats.restore_seconds += a.seconds + seconds_since(t0);
    st.stats.peak_used = std::max(st.stats.peak_used, st.resident + st.compressed);
  }
  st.in_flight -= batch.size();
  s.settled.notify_all();
}

}  // namespace pelorin::rt::pager
