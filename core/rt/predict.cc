// What one more repetition of the last recorded cycle of pins would cost, found by
// replaying it against the budget with farthest-next-use replacement.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"
#include "rt/internal.h"
#include "rt/spill.h"

namespace pelorin::rt {

namespace {

struct Item {
  std::uint64_t id;
  std::uint64_t bytes;
  double cost;        // seconds to bring it back
  double evict = 0;   // seconds to make room by evicting it
  std::uint64_t pieces = 0;  // bytes of pieces it keeps in memory throughout (way back)
};

// How the buffer would come back and what evicting it costs, as making room weighs it.
// `written`: the cycle writes it, so no clean copy survives a cycle.
void price(const Shared& s, const Inner& in, const Buf& b, bool written, Item& item) {
  const double n = static_cast<double>(b.nbytes);
  const double unpack = n / in.decompress_rate(b.codec).speed();
  if (b.source && !b.written) {
    item.cost = n / in.read_rate.speed();
    return;
  }
  if (b.lineage) {
    item.cost = b.lineage->seconds;
    return;
  }
  const bool clean = !written;
  if (const Spilled* sp = std::get_if<Spilled>(&b.data)) {
    item.cost = spilled_back_seconds(in, *sp->file, b.nbytes);
    if (!clean) item.evict = spill_write_seconds(in, sp->file->length);
    return;
  }
  if (const Packed* p = std::get_if<Packed>(&b.data); p || b.clean_pieces) {
    item.cost = unpack;
    item.pieces = p ? p->stored : b.clean_pieces->stored;
    if (!clean) item.evict = n / in.compress_rate(b.codec).speed();
    return;
  }
  if (b.clean_file) {
    item.cost = spilled_back_seconds(in, *b.clean_file, b.nbytes);
    if (!clean) item.evict = spill_write_seconds(in, b.clean_file->length);
    return;
  }
  // Plainly resident: the cheaper of compressing and spilling per byte freed. A buffer
  // never probed is taken to compress, its pieces unknown.
  const double saving = b.ratio ? 1.0 - 1.0 / *b.ratio : 1.0;
  const bool packs = !b.incompressible && saving >= s.opts.min_saving;
  const double pack = packs ? (n / in.compress_rate(b.codec).speed() + unpack) / (saving * n) : 0;
  const double disk = (spill_write_seconds(in, b.nbytes) + spill_read_seconds(in, b.nbytes)) / n;
  if (s.spill && (!packs || (disk < pack && !s.opts.spill_compressed))) {
    item.cost = spill_read_seconds(in, b.nbytes);
    if (!clean) item.evict = spill_write_seconds(in, b.nbytes);
    // A clean file is written once; later evictions only drop the region.
    return;
  }
  item.cost = unpack;
  item.evict = clean ? 0 : n / in.compress_rate(b.codec).speed();
  item.pieces = !b.ratio ? 0 : packs ? static_cast<std::uint64_t>(n / *b.ratio) : b.nbytes;
}

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

}  // namespace

std::optional<Prediction> Runtime::predict() const {
  if (!usable()) return std::nullopt;
  const Shared& s = *shared_;
  Guard g = shared_->lock();
  const Inner& in = *g;
  if (in.trace.empty()) return std::nullopt;

  // The cycle: everything after the previous pin of the last pinned buffer.
  const std::size_t last = in.trace.size() - 1;
  const std::uint64_t x = in.trace[last].id;
  std::size_t start = last;
  while (start > 0 && in.trace[start - 1].id != x) --start;
  if (start == 0) return std::nullopt;
  const std::size_t earlier = start - 1;

  Prediction out;
  out.last_seconds = std::max(in.trace[last].at - in.trace[earlier].at, 0.0);
  double measured = 0;
  std::vector<Item> items;
  std::unordered_set<std::uint64_t, SeededHash> distinct;
  std::unordered_set<std::uint64_t, SeededHash> written;
  for (std::size_t i = start; i <= last; ++i)
    if (in.trace[i].write) written.insert(in.trace[i].id);
  std::uint64_t pieces = 0, largest = 0;
  for (std::size_t i = start; i <= last; ++i) {
    const Trace& t = in.trace[i];
    measured += t.seconds;
    auto it = in.bufs.find(t.id);
    if (it == in.bufs.end()) continue;
    Item item{t.id, platform::round_up_to_pages(it->second.nbytes), 0};
    price(s, in, it->second, written.contains(t.id), item);
    items.push_back(item);
    largest = std::max(largest, item.bytes);
    if (distinct.insert(t.id).second) {
      out.cycle_bytes += item.bytes;
      pieces += platform::round_up_to_pages(item.pieces);
    }
  }
  out.cycle_pins = items.size();

  const std::uint64_t limit = limit_of(s);
  std::uint64_t capacity = limit;
  if (s.opts.prefetch) {
    const std::uint64_t window = std::max<std::uint64_t>(1, std::min(limit / 4, s.opts.lookahead));
    capacity = limit > window ? limit - window : 0;
  }
  // Pieces stay in memory the whole cycle (packed while out, the clean copy while in).
  // When they leave no room for the largest buffer, clean pieces are dropped to make
  // room and every eviction compresses again.
  if (pieces + largest <= capacity) {
    capacity -= pieces;
  } else {
    for (Item& item : items) {
      if (item.pieces == 0 || item.evict != 0) continue;
      const Buf& b = in.bufs.at(item.id);
      item.evict = static_cast<double>(b.nbytes) / in.compress_rate(b.codec).speed();
    }
  }

  // Three repetitions: two warm the resident set up, the third is the steady state.
  const std::size_t n = items.size();
  const std::size_t total = 3 * n;
  std::vector<std::size_t> next_use(total, kNever);
  {
    std::unordered_map<std::uint64_t, std::size_t, SeededHash> seen_at;
    for (std::size_t i = total; i-- > 0;) {
      const std::uint64_t id = items[i % n].id;
      auto it = seen_at.find(id);
      next_use[i] = it == seen_at.end() ? kNever : it->second;
      seen_at[id] = i;
    }
  }
  struct Resident {
    std::uint64_t bytes;
    std::size_t next;
    double evict;
  };
  std::unordered_map<std::uint64_t, Resident, SeededHash> resident;
  std::uint64_t held = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const Item& item = items[i % n];
    if (auto it = resident.find(item.id); it != resident.end()) {
      it->second.next = next_use[i];
      continue;
    }
    if (i >= 2 * n) {
      out.restore_bytes += item.bytes;
      out.restore_seconds += item.cost;
    }
    resident[item.id] = Resident{item.bytes, next_use[i], item.evict};
    held += item.bytes;
    while (held > capacity) {
      auto victim = resident.end();
      for (auto it = resident.begin(); it != resident.end(); ++it) {
        if (it->first == item.id) continue;
        if (victim == resident.end() || it->second.next > victim->second.next) victim = it;
      }
      if (victim == resident.end()) break;
      if (i >= 2 * n) out.evict_seconds += victim->second.evict;
      held -= victim->second.bytes;
      resident.erase(victim);
    }
  }

  out.compute_seconds = std::max(out.last_seconds - measured, 0.0);
  out.prefetch = s.opts.prefetch;
  // Room for a restore is made by whoever restores: the service thread when prefetching.
  const double moving = out.restore_seconds + out.evict_seconds;
  out.seconds = out.prefetch ? std::max(out.compute_seconds, moving)
                             : out.compute_seconds + moving;
  return out;
}

}  // namespace pelorin::rt
