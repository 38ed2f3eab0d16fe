// Making room: keeping the runtime's memory within its limit by compressing or dropping
// the buffers that are cheapest to bring back, weighed by how soon they are needed.
#include <algorithm>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/platform.h"
#include "rt/internal.h"
#include "rt/spill.h"

namespace pelorin::rt {

namespace {

enum class Action {
  Drop,        // data with another way back
  Compress,
  Spill,       // to a spill file: the bytes as they are, or the pieces of a packed buffer
  DropRegion,  // a clean copy stays: the buffer becomes it again
  DropPieces,  // a clean copy's pieces go; the resident bytes stay
};

struct Choice {
  std::uint64_t id;
  Action action;
  double score;
};

double secs(std::uint64_t nbytes, const Rate& r) {
  return static_cast<double>(nbytes) / r.speed();
}

// How long a thread that needs room waits for pins held by callers that are not waiting
// here themselves, when no broadcast comes meanwhile: pins held for longer count as held
// for good.
constexpr double kPinPatience = 2.0;
// How often such a thread looks again at who it waits for: a thread it counted on may
// since have gone to sleep here too, without a broadcast.
constexpr double kLookAgain = 0.05;

// What other threads hold that could still give room back.
enum class Others {
  Nothing,  // nothing, or only what threads asleep here hold: they wait as we would
  Pins,     // pins of callers, given back whenever the caller is done with them
  Work,     // buffers being worked on, or pins of computations under way: they end
};

Others others(const Shared& s, const Inner& in, std::optional<std::uint64_t> exclude) {
  const std::thread::id me = std::this_thread::get_id();
  auto awake = [&](std::thread::id t) { return t != me && !s.sleeping(in, t); };
  Others found = Others::Nothing;
  for (const auto& [id, b] : in.bufs) {
    if (b.busy && !(exclude && id == *exclude) && awake(b.busy_by)) return Others::Work;
    if (b.pins == 0 || !b.has_data()) continue;
    for (const Holder& h : b.holders) {
      if (!awake(h.thread)) continue;
      if (!h.user) return Others::Work;
      found = Others::Pins;
    }
  }
  return found;
}

// The wait of make_room once nothing is left to free. Each call waits a little (true)
// while other threads hold what could give room back, or returns false at once when
// nothing would come of waiting; the caller looks at the table again either way.
class RoomWait {
 public:
  bool operator()(Shared& s, Guard& g, std::optional<std::uint64_t> exclude);

 private:
  std::uint64_t wakes_ = UINT64_MAX;  // Shared::wakes when the patience began
  double since_ = 0.0;                // and when, in monotonic seconds
};

bool RoomWait::operator()(Shared& s, Guard& g, std::optional<std::uint64_t> exclude) {
  const Others o = others(s, *g, exclude);
  if (o == Others::Nothing) return false;
  if (o == Others::Pins) {
    const double now = now_seconds();
    if (s.wakes() != wakes_) {
      wakes_ = s.wakes();
      since_ = now;
    } else if (now - since_ >= kPinPatience) {
      return false;
    }
  } else {
    wakes_ = UINT64_MAX;
  }
  (void)s.wait_for(g, kLookAgain);
  return true;
}

}  // namespace

void drop_data(Inner& in, std::uint64_t id) {
  Buf& b = in.bufs.at(id);
  end_clean(in, b);
  Data old = std::exchange(b.data, Absent{});
  const bool was_prefetched = b.prefetched;
  b.prefetched = false;
  b.reused = false;
  b.seen = false;
  const std::uint64_t held = held_size(old);
  in.used -= held;
  in.stats.drops += 1;
  in.stats.drop_bytes += held;
  in.stats.evictions += 1;
  if (was_prefetched) in.stats.prefetch_wasted += 1;
  // `old` goes here: its region or piece regions are unmapped.
}

Result<void> make_room(Shared& s, Guard& g, std::uint64_t need,
                       std::optional<std::uint64_t> exclude, bool for_prefetch, double next_use,
                       bool yield_if_taken) {
  Inner& in = *g;
  const std::uint64_t held_back = s.held_back.load(std::memory_order_relaxed);
  const std::uint64_t plain = s.opts.budget - s.headroom - held_back;
  std::uint64_t limit = plain;
  std::optional<std::uint64_t> outside;
  if (s.opts.process_budget) {
    if (auto footprint = platform::process_footprint()) {
      const std::uint64_t out = *footprint > in.used ? *footprint - in.used : 0;
      const std::uint64_t taken = out + s.headroom;
      const std::uint64_t allowance =
          *s.opts.process_budget > taken ? *s.opts.process_budget - taken : 0;
      limit = std::min(limit, allowance);
      in.stats.outside_peak = std::max(in.stats.outside_peak, out);
      in.stats.limit_low = in.stats.limit_low == 0 ? limit : std::min(in.stats.limit_low, limit);
      outside = out;
    }
  }
  if (need > limit) {
    if (!for_prefetch) in.stats.refusals += 1;
    if (outside)
      return fail(Error::budget(fmt::format(
          "one buffer needs {}, more than the {} left of the process budget {}: the process "
          "holds {} outside the runtime",
          mib(need), mib(limit), mib(*s.opts.process_budget), mib(*outside))));
    return fail(Error::budget(
        fmt::format("one buffer needs {}, more than the budget {} minus the runtime's {} headroom",
                    mib(need), mib(s.opts.budget), mib(s.headroom))));
  }

  std::unordered_map<std::uint64_t, double> restore_cost;
  RoomWait wait;
  while (g->used + need > limit) {
    Inner& t = *g;
    if (yield_if_taken) {
      auto ex = t.bufs.find(*exclude);
      if (ex == t.bufs.end() || ex->second.busy) return {};
    }
    // 1. The usual gap between pins, for buffers that have none of their own yet.
    double interval_sum = 0;
    std::size_t interval_n = 0;
    for (const auto& [id, b] : t.bufs)
      if (b.interval > 0) interval_sum += b.interval, ++interval_n;
    const double avg_interval = interval_n ? interval_sum / static_cast<double>(interval_n) : 0.0;

    // 2. What bringing back each buffer that is not in memory would cost.
    restore_cost.clear();
    for (const auto& [id, b] : t.bufs) {
      if (b.resident()) continue;
      if (const Spilled* sp = std::get_if<Spilled>(&b.data))
        restore_cost[id] = spilled_back_seconds(t, *sp->file, b.nbytes);
      else
        restore_cost[id] = b.packed()  ? secs(b.nbytes, t.decompress_rate)
                           : b.lineage ? b.lineage->seconds
                                       : secs(b.nbytes, t.read_rate);
    }

    // 3. While prefetching, buffers in reuse stay while they and the window fit.
    bool protect = false;
    if (for_prefetch) {
      const std::uint64_t plain_now =
          s.opts.budget - s.headroom - s.held_back.load(std::memory_order_relaxed);
      const std::uint64_t window =
          std::max<std::uint64_t>(1, std::min(plain_now / 4, s.opts.lookahead));
      std::uint64_t reused_held = 0;
      for (const auto& [id, b] : t.bufs)
        if (b.reused && b.has_data()) reused_held += held_size(b.data);
      protect = reused_held + window <= plain_now;
    }

    // 4-6. Score every way of freeing every candidate; the lowest score wins.
    std::optional<Choice> best;
    std::uint64_t newly_incompressible = 0;
    auto offer = [&](std::uint64_t id, Action a, double score) {
      if (!best || score < best->score) best = Choice{id, a, score};
    };
    const bool can_spill = spill_allowed(s, t);
    for (auto& [id, b] : t.bufs) {
      if ((exclude && id == *exclude) || b.busy || (protect && b.reused)) continue;
      // A pinned buffer's bytes stay, but the pieces of its clean copy may go.
      if (b.pins > 0 && !b.clean_pieces) continue;
      const double age = static_cast<double>(t.tick - b.tick);
      double distance;
      if (s.opts.policy == Policy::Lru) {
        distance = age + 1;
      } else if (b.prefetched) {
        distance = 1;
      } else {
        const double iv = b.interval > 0 ? b.interval : avg_interval;
        distance = iv <= 0 ? age + 1
                           : std::max(static_cast<double>(b.tick) + iv -
                                          static_cast<double>(t.tick),
                                      0.0) + 1;
      }
      if (for_prefetch && (distance <= next_use || b.prefetched)) continue;

      const double nb = static_cast<double>(b.nbytes);
      const double held = static_cast<double>(held_size(b.data));
      double recompute = 0;
      if (b.lineage) {
        recompute = b.lineage->seconds;
        for (std::uint64_t input : b.lineage->inputs)
          if (auto c = restore_cost.find(input); c != restore_cost.end()) recompute += c->second;
      }
      if (b.clean_pieces) {
        // Freed later by compressing or spilling again, should the buffer be evicted.
        const double stored = static_cast<double>(b.clean_pieces->stored);
        double again = nb / t.compress_rate.speed();
        if (can_spill) again = std::min(again, spill_write_seconds(t, b.nbytes));
        offer(id, Action::DropPieces, again / stored / distance);
        if (b.pins > 0) continue;
      }
      if (b.resident() && b.has_clean()) {
        const double region = static_cast<double>(std::get<Region>(b.data).len());
        const double back = b.clean_pieces ? nb / t.decompress_rate.speed()
                                           : spilled_back_seconds(t, *b.clean_file, b.nbytes);
        offer(id, Action::DropRegion, back / region / distance);
      } else if (b.resident()) {
        if (b.rereadable()) {
          offer(id, Action::Drop, nb / t.read_rate.speed() / held / distance);
        } else {
          if (b.recomputable()) offer(id, Action::Drop, recompute / held / distance);
          if (!b.incompressible) {
            if (!b.ratio)
              b.ratio = probe_ratio(std::get<Region>(b.data).bytes(), b.elem,
                                    s.opts.compress_level);
            const double saving = 1.0 - 1.0 / *b.ratio;
            if (saving < s.opts.min_saving) {
              b.incompressible = true;
              ++newly_incompressible;
            } else if (const double freed = saving * held; freed > 0) {
              offer(id, Action::Compress,
                    (nb / t.compress_rate.speed() + nb / t.decompress_rate.speed()) / freed /
                        distance);
            }
          }
          if (can_spill && !b.recomputable() &&
              (!s.opts.spill_compressed || b.incompressible))
            offer(id, Action::Spill,
                  (spill_write_seconds(t, b.nbytes) + spill_read_seconds(t, b.nbytes)) / held /
                      distance);
        }
      } else if (b.packed()) {
        const double unpack = nb / t.decompress_rate.speed();
        if (b.rereadable()) {
          const double read = nb / t.read_rate.speed();
          offer(id, Action::Drop, std::max(read - unpack, 0.1 * read) / held / distance);
        } else if (b.recomputable()) {
          offer(id, Action::Drop,
                std::max(recompute - unpack, 0.1 * recompute) / held / distance);
        } else if (b.clean_file) {
          // Its pieces are still in their spill file: dropping them writes nothing.
          offer(id, Action::Spill,
                spill_read_seconds(t, static_cast<std::uint64_t>(held)) / held / distance);
        } else if (can_spill) {
          // Its pieces go to disk as they are; the decompression is paid either way.
          const auto stored = static_cast<std::uint64_t>(held);
          offer(id, Action::Spill,
                (spill_write_seconds(t, stored) + spill_read_seconds(t, stored)) / held /
                    distance);
        }
      }
    }
    t.stats.incompressible += newly_incompressible;

    // 7. Act on the best, or wait, or give up.
    if (best) {
      switch (best->action) {
        case Action::Drop: drop_data(t, best->id); break;
        case Action::Compress: compress(s, g, best->id); break;
        case Action::Spill: spill_buffer(s, g, best->id); break;  // a failure blocks spilling
        case Action::DropRegion: drop_region(t, best->id); break;
        case Action::DropPieces: {
          // Only the pieces in memory go; a spill file they came from stays the clean copy.
          Buf& b = t.bufs.at(best->id);
          t.used -= b.clean_pieces->stored;
          b.clean_pieces.reset();
          break;
        }
      }
      continue;
    }
    if (for_prefetch) return fail(Error::budget("prefetch would evict sooner needs"));
    if (give_way(s, t)) return fail(gave_way_error());
    if (wait(s, g, exclude)) continue;
    t.stats.refusals += 1;
    std::uint64_t pinned = 0;
    for (const auto& [id, b] : t.bufs)
      if (b.pins > 0 && b.has_data()) pinned += held_size(b.data);
    std::string msg = fmt::format(
        "need {} more, {} of {} in use ({} pinned, {} that cannot be dropped or compressed "
        "further); unpin buffers or raise the budget",
        mib(need), mib(t.used), mib(limit), mib(pinned), mib(t.used - pinned));
    if (s.spill && !spill_allowed(s, t)) msg += " (" + t.spill_error + ")";
    return fail(Error::budget(std::move(msg)));
  }
  return {};
}

}  // namespace pelorin::rt
