// The pager's budget: choosing chunks by their predicted next fault and compressing them
// out of memory.
#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/platform.h"
#include "rt/pager/pager.h"

namespace pelorin::rt::pager {

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return d > 0 ? d : 0.0;
}

// The chunk to evict next, if any: the one whose next fault is predicted furthest away;
// chunks faulted within the last G ticks only when nothing else qualifies.
std::optional<std::uint64_t> pick_victim(const Shared& s, const State& st, std::uint64_t ceiling,
                                         std::optional<std::uint64_t> exclude, bool ahead) {
  double sum = 0;
  std::uint64_t with = 0;
  for (const auto& [i, c] : st.chunks)
    if (c.interval > 0) {
      sum += c.interval;
      ++with;
    }
  const double mean = with > 0 ? sum / static_cast<double>(with) : 0.0;
  const std::uint64_t room_chunks = st.compressed >= ceiling
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : (ceiling - st.compressed) / s.params.chunk;
  const double grace = static_cast<double>(std::clamp<std::uint64_t>(room_chunks / 4, 2, 16));
  const double t = static_cast<double>(st.tick);

  std::optional<std::uint64_t> best, best_recent;
  double best_score = -1, best_recent_age = -1;
  for (const auto& [i, c] : st.chunks) {
    if (c.data != ChunkData::Resident || c.incompressible || (exclude && i == *exclude) ||
        (i >= st.hold_lo && i < st.hold_hi))
      continue;
    const double last = static_cast<double>(c.last);
    const double age = t - last;
    if (age < grace) {
      if (age > best_recent_age) {
        best_recent_age = age;
        best_recent = i;
      }
      continue;
    }
    const double p = c.interval > 0 ? c.interval : mean;
    const double score = p > 0 ? std::max(p + last - t, 0.0) + 1 : age + 1;
    if (score > best_score) {
      best_score = score;
      best = i;
    }
  }
  if (ahead) return best;  // optional work never takes a chunk in use
  return best ? best : best_recent;
}

// Compresses chunk `v` out of memory, or marks it incompressible when that does not pay.
void evict(Shared& s, State& st, std::uint64_t v) {
  const std::uint64_t chunk = s.params.chunk;
  std::byte* p = s.chunk_ptr(v);
  const auto t0 = std::chrono::steady_clock::now();
  s.slot->set_state(v, MOVING);
  const bool frozen = s.backend->freeze(p, chunk);
  codec::Bytes scratch = std::move(st.scratch);
  st.scratch = {};
  bool saved = false;
  if (frozen) {
    UnseenByTsan unseen;
    auto ok = codec::pack_chunk({p, chunk}, s.params.elem, s.params.compress_level, scratch);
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
    c.data = ChunkData::Stored;
    s.slot->set_state(v, COMPRESSED);
    st.resident -= chunk;
    st.compressed += n;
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

bool make_room(Shared& s, State& st, std::uint64_t need, std::optional<std::uint64_t> exclude,
               bool ahead) {
  const std::uint64_t chunk = s.params.chunk;
  std::uint64_t limit = s.limit;
  if (const auto budget = s.params.process_budget) {
    const std::uint64_t mine = st.resident + st.compressed;
    const std::uint64_t f = platform::process_footprint().value_or(0);
    const std::uint64_t outside = f > mine ? f - mine : 0;
    const std::uint64_t taken = outside + chunk;
    limit = std::min(limit, *budget > taken ? *budget - taken : 0);
    st.stats.outside_peak = std::max(st.stats.outside_peak, outside);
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
