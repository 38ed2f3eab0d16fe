// Making room: keeping the runtime's memory within its limit by compressing or dropping
// the buffers that are cheapest to bring back, weighed by how soon they are needed.
#include <algorithm>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "rt/internal.h"
#include "rt/process_budget.h"
#include "rt/scoring.h"
#include "rt/spill.h"
#include "rt/tier.h"

namespace pelorin::rt {

namespace {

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

namespace {

// The tiers make_room asks, in order.
const Tier* const kTiers[] = {&clean_tier(), &source_tier(), &recompute_tier(),
                              &compressed_tier(), &spill_tier()};

// Bytes buffers may occupy now: the budget less headroom and what is held back, and under
// a process budget what the rest of the process leaves. Notes the process's figures in
// the stats; `outside` gets what the process holds outside the runtime, if known.
std::uint64_t room_limit(const Shared& s, Inner& in, std::optional<std::uint64_t>& outside) {
  std::uint64_t limit = Runtime::limit_of(s);
  if (!s.opts.process_budget) return limit;
  const auto footprint = platform::process_footprint();
  if (!footprint) return limit;
  const Allowance a = process_allowance(*s.opts.process_budget, *footprint, in.used, s.headroom);
  limit = std::min(limit, a.limit);
  in.stats.outside_peak = std::max(in.stats.outside_peak, a.outside);
  in.stats.limit_low = in.stats.limit_low == 0 ? limit : std::min(in.stats.limit_low, limit);
  outside = a.outside;
  return limit;
}

// Seconds to bring back each buffer that is not in memory.
void restore_costs(const Inner& in, std::unordered_map<std::uint64_t, double>& cost) {
  cost.clear();
  for (const auto& [id, b] : in.bufs) {
    if (b.resident()) continue;
    const double nb = static_cast<double>(b.nbytes);
    if (const Spilled* sp = std::get_if<Spilled>(&b.data))
      cost[id] = spilled_back_seconds(in, *sp->file, b.nbytes);
    else
      cost[id] = b.packed()  ? nb / in.decompress_rate(b.codec).speed()
                 : b.lineage ? b.lineage->seconds
                             : nb / in.read_rate.speed();
  }
}

// While prefetching, whether buffers in reuse stay: they do while they and the window fit.
bool protect_reused(const Shared& s, const Inner& in) {
  const std::uint64_t plain = Runtime::limit_of(s);
  const std::uint64_t window = std::max<std::uint64_t>(1, std::min(plain / 4, s.opts.lookahead));
  std::uint64_t reused_held = 0;
  for (const auto& [id, b] : in.bufs)
    if (b.reused && b.has_data()) reused_held += held_size(b.data);
  return reused_held + window <= plain;
}

// How far ahead the buffer's next pin is predicted (see next_use_distance); a prefetched
// buffer is about to be used.
double distance(const Shared& s, const Inner& in, const Buf& b, double mean_interval) {
  const double now = static_cast<double>(in.tick), last = static_cast<double>(b.tick);
  if (s.opts.policy == Policy::Lru) return now - last + 1;
  if (b.prefetched) return 1;
  return next_use_distance(now, last, b.interval, mean_interval);
}

// The budget error once nothing is left to free or wait for: what was asked, what the
// limit is made of, and what holds the memory.
Error no_room(const Shared& s, const Inner& in, std::uint64_t need, std::uint64_t limit,
              std::optional<std::uint64_t> outside) {
  std::uint64_t pinned = 0;
  for (const auto& [id, b] : in.bufs)
    if (b.pins > 0 && b.has_data()) pinned += held_size(b.data);
  std::string msg = fmt::format(
      "need {} more, {} of {} in use ({} pinned, {} that cannot be dropped or compressed "
      "further); the budget of {} keeps {} headroom",
      mib(need), mib(in.used), mib(limit), mib(pinned), mib(in.used - pinned),
      mib(s.opts.budget), mib(s.headroom));
  if (const std::uint64_t back = s.held_back.load(std::memory_order_relaxed))
    msg += fmt::format(" and holds back {}", mib(back));
  if (outside)
    msg += fmt::format("; the process holds {} outside the runtime, under its process budget of {}",
                       mib(*outside), mib(*s.opts.process_budget));
  msg += "; unpin buffers or raise the budget";
  if (s.spill && in.spill_blocked_until != 0) msg += " (" + in.spill_error + ")";
  return Error::budget(std::move(msg));
}

}  // namespace

Result<void> make_room(Shared& s, Guard& g, std::uint64_t need,
                       std::optional<std::uint64_t> exclude, bool for_prefetch, double next_use,
                       bool yield_if_taken, RegionReuse* reuse) {
  std::optional<std::uint64_t> outside;
  const std::uint64_t limit = room_limit(s, *g, outside);
  if (need > limit) {
    if (!for_prefetch) g->stats.refusals += 1;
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
  std::vector<Offer> offers;
  RoomWait wait;
  while (g->used + need > limit) {
    Inner& t = *g;
    if (yield_if_taken) {
      auto ex = t.bufs.find(*exclude);
      if (ex == t.bufs.end() || ex->second.busy) return {};
    }
    // Ask every tier for its offers on every buffer that may go; the lowest score wins.
    double interval_sum = 0;
    std::size_t interval_n = 0;
    for (const auto& [id, b] : t.bufs)
      if (b.interval > 0) interval_sum += b.interval, ++interval_n;
    const double mean_interval = interval_n ? interval_sum / static_cast<double>(interval_n) : 0.0;
    restore_costs(t, restore_cost);
    const bool protect = for_prefetch && protect_reused(s, t);
    Market market{s, t, restore_cost, spill_allowed(s, t)};

    std::optional<Offer> best;
    double best_score = 0;
    for (auto& [id, b] : t.bufs) {
      if ((exclude && id == *exclude) || b.busy || (protect && b.reused)) continue;
      // A pinned buffer's bytes stay, but the pieces of its clean copy may go.
      if (b.pins > 0 && !b.clean_pieces) continue;
      const double d = distance(s, t, b, mean_interval);
      if (for_prefetch && (d <= next_use || b.prefetched)) continue;
      offers.clear();
      for (const Tier* tier : kTiers) tier->offer(market, id, b, offers);
      for (const Offer& o : offers) {
        const double score = eviction_score(o.seconds, o.freed, d);
        if (!best || score < best_score) best = o, best_score = score;
      }
    }
    if (best) {
      // A clean drop takes no lock release: the region goes to `reuse` or nowhere.
      if (best->tier == &clean_tier()) t.reuse = reuse;
      best->tier->take(s, g, *best);
      g->reuse = nullptr;
      continue;
    }
    if (for_prefetch) return fail(Error::budget("prefetch would evict sooner needs"));
    if (give_way(s, t)) return fail(gave_way_error());
    if (wait(s, g, exclude)) continue;
    t.stats.refusals += 1;
    return fail(no_room(s, *g, need, limit, outside));
  }
  return {};
}

}  // namespace pelorin::rt
