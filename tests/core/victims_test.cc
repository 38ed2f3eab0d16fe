// The pager's victim choice: the index gives the chunk a scan of every chunk's score would,
// and looks at a handful of chunks however many are mapped.
#include "rt/pager/victims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "platform/platform.h"
#include "rt/pager/pager_shared.h"

namespace pelorin::rt::pager {
namespace {

const std::uint64_t kPage = platform::page_size();

struct Entry {
  std::uint64_t i, last;
  double interval;
  bool evictable;  // resident and not incompressible
};

bool left_alone(const Victims::Query& q, std::uint64_t i) {
  return (q.exclude && i == *q.exclude) || (i >= q.hold_lo && i < q.hold_hi);
}

double mean_of(const std::vector<Entry>& table) {
  double sum = 0;
  std::uint64_t n = 0;
  for (const Entry& e : table)
    if (e.interval > 0) sum += e.interval, ++n;
  return n > 0 ? sum / static_cast<double>(n) : 0.0;
}

// A chunk's score by its definition: the ticks until its predicted next fault (its own
// interval, else the mean; nothing overdue), or its age when nothing has an interval.
double score(const Entry& e, double mean, std::uint64_t tick) {
  const double t = static_cast<double>(tick), last = static_cast<double>(e.last);
  const double p = e.interval > 0 ? e.interval : mean;
  return p > 0 ? std::max(p + last - t, 0.0) + 1 : t - last + 1;
}

// Checks `got` against a scan of every entry: the best score among chunks that are not
// recent, else (unless ahead) the oldest recent chunk, else none.
void expect_choice(const std::vector<Entry>& table, const Victims::Query& q,
                   std::optional<std::uint64_t> got) {
  const double mean = mean_of(table);
  const Entry* best = nullptr;
  const Entry* oldest_recent = nullptr;
  for (const Entry& e : table) {
    if (!e.evictable || left_alone(q, e.i)) continue;
    if (e.last + q.grace > q.tick) {
      if (!oldest_recent || e.last < oldest_recent->last) oldest_recent = &e;
    } else if (!best || score(e, mean, q.tick) > score(*best, mean, q.tick)) {
      best = &e;
    }
  }
  const Entry* want = best ? best : q.ahead ? nullptr : oldest_recent;
  ASSERT_EQ(got.has_value(), want != nullptr) << (got ? *got : 0);
  if (!want) return;
  auto it = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.i == *got; });
  ASSERT_NE(it, table.end());
  EXPECT_TRUE(it->evictable && !left_alone(q, it->i)) << *got;
  EXPECT_EQ(it->last + q.grace > q.tick, !best) << *got;
  if (best) {
    // Equal scores may go either way; the running mean may differ in its last bits.
    const double want_score = score(*best, mean, q.tick);
    EXPECT_NEAR(score(*it, mean, q.tick), want_score, 1e-9 * want_score)
        << *got << " instead of " << best->i;
  } else {
    EXPECT_EQ(it->i, oldest_recent->i);
  }
}

// The rules one case at a time, tick 100 and grace 4 (recent: last fault after tick 96).
TEST(PagerVictims, FollowTheScores) {
  struct Case {
    const char* what;
    std::vector<Entry> table;
    std::optional<std::uint64_t> exclude;
    bool ahead;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"no history anywhere: the least recently faulted",
       {{1, 50, 0, true}, {2, 20, 0, true}, {3, 70, 0, true}}, {}, false, 2},
      {"the furthest predicted next fault",
       {{1, 50, 80, true}, {2, 60, 10, true}, {3, 90, 30, true}}, {}, false, 1},
      {"the mean (from an evicted chunk) for a chunk without history: the latest goes",
       {{1, 50, 0, true}, {2, 60, 0, true}, {3, 10, 100, false}}, {}, false, 2},
      {"overdue chunks lose to one predicted ahead",
       {{1, 10, 5, true}, {2, 90, 0, true}, {3, 80, 40, true}}, {}, false, 3},
      {"only recent chunks: the oldest of them",
       {{1, 99, 0, true}, {2, 97, 0, true}, {3, 98, 4, true}}, {}, false, 2},
      {"only recent chunks and room made ahead: none",
       {{1, 99, 0, true}, {2, 97, 0, true}}, {}, true, std::nullopt},
      {"the excluded chunk never",
       {{1, 50, 80, true}, {2, 60, 10, true}}, 1, false, 2},
      {"chunks that cannot be evicted never",
       {{1, 50, 80, false}, {2, 60, 10, true}}, {}, false, 2},
      {"nothing evictable", {{1, 50, 80, false}}, {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    Victims v;
    for (const Entry& e : c.table) {
      v.count_interval(0, e.interval);
      if (e.evictable) v.file(e.i, e.last, e.interval);
    }
    Victims::Query q;
    q.tick = 100;
    q.grace = 4;
    q.exclude = c.exclude;
    q.ahead = c.ahead;
    std::uint64_t examined = 0;
    EXPECT_EQ(v.pick(q, examined), c.want) << c.what;
  }
}

// Random tables, queries and removals against the scan, with the work of each choice
// bounded by what it must skip: the recent chunks, the excluded one and the held ones.
TEST(PagerVictims, ChooseAsAScanOfEveryChunkWould) {
  std::mt19937_64 rng(11);
  auto below = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  for (int trial = 0; trial < 3000; ++trial) {
    const std::uint64_t tick = below(150);
    std::vector<std::uint64_t> ticks(tick + 1);
    for (std::uint64_t k = 0; k <= tick; ++k) ticks[k] = k;
    std::shuffle(ticks.begin(), ticks.end(), rng);
    // One fault per tick: no two chunks share their last fault.
    const std::uint64_t n = std::min<std::uint64_t>(below(40), tick + 1);
    std::vector<Entry> table;
    Victims v;
    for (std::uint64_t k = 0; k < n; ++k) {
      const double interval = below(5) < 2 ? 0.0 : 0.5 * static_cast<double>(1 + below(160));
      table.push_back({k * 3 + below(3), ticks[k], interval, below(10) < 7});
      v.count_interval(0, interval);
      if (table.back().evictable) v.file(table.back().i, table.back().last, interval);
    }
    // Some leave the order (evicted) and some the table (unmapped).
    for (std::size_t k = 0; k < table.size();) {
      Entry& e = table[k];
      const std::uint64_t r = below(10);
      if (e.evictable && r < 2) {
        v.unfile(e.i, e.last, e.interval);
        e.evictable = false;
      }
      if (r == 9) {
        if (e.evictable) v.unfile(e.i, e.last, e.interval);
        v.count_interval(e.interval, 0);
        table.erase(table.begin() + static_cast<std::ptrdiff_t>(k));
        continue;
      }
      ++k;
    }
    Victims::Query q;
    q.tick = tick;
    q.grace = 2 + below(15);
    if (below(2) == 0 && !table.empty()) q.exclude = table[below(table.size())].i;
    if (below(4) == 0) {
      q.hold_lo = below(120);
      q.hold_hi = q.hold_lo + below(10);
    }
    q.ahead = below(4) == 0;
    std::uint64_t examined = 0;
    const auto got = v.pick(q, examined);
    expect_choice(table, q, got);
    std::uint64_t held = 0;
    for (const Entry& e : table) held += e.evictable && e.i >= q.hold_lo && e.i < q.hold_hi;
    EXPECT_LE(examined, q.grace + 6 + 3 * held) << "trial " << trial;
    if (HasFailure()) FAIL() << "trial " << trial;
  }
}

std::shared_ptr<Pager> make(std::uint64_t budget_chunks) {
  Params p;
  p.budget = budget_chunks * kPage;
  p.chunk = kPage;
  p.reclaimer = false;  // every choice is the test's
  auto made = Pager::create(p);
  if (!made) throw std::runtime_error(made.error().display());
  return *made;
}

// Serves a fault on chunk `id` as the pager thread would, without touching the memory: the
// pager thread stays idle, so every choice is the test's.
void serve(Pager& p, std::uint64_t id) {
  PagerShared& s = *p.shared();
  std::lock_guard<std::mutex> l(s.mu);
  serve_batch(s, s.state, &id, 1);
}

// The table as the checks see it. Under mu.
std::vector<Entry> table_of(const State& st) {
  std::vector<Entry> t;
  for (const auto& [i, c] : st.chunks)
    t.push_back({i, c.last, c.interval, c.data == ChunkData::Resident && !c.incompressible});
  return t;
}

// Faults, evictions, incompressible chunks and regions mapped and unmapped keep the index
// in step with the chunk table: each choice is the scan's.
TEST(PagerVictims, StayInStepWithTheChunkTable) {
  auto p = make(24);
  PagerShared& s = *p->shared();
  std::vector<std::uintptr_t> regions;
  for (int r = 0; r < 3; ++r) regions.push_back(*p->map(100 * kPage));
  auto chunk_of = [&](std::uintptr_t a) { return (a - p->base()) / kPage; };
  std::mt19937_64 rng(5);
  for (int step = 0; step < 1500; ++step) {
    if (step == 700) {
      // The busiest region goes and a new one takes its place, history and all cleared.
      ASSERT_TRUE(p->unmap(regions[0]));
      regions[0] = *p->map(100 * kPage);
    }
    // Mostly the first region, so chunks come back and gain intervals.
    const std::uintptr_t region = regions[rng() % 4 == 0 ? 1 + rng() % 2 : 0];
    const std::uint64_t i = chunk_of(region) + rng() % 100;
    serve(*p, i | kWriteRequest);
    if (rng() % 20 == 0) {
      // Noise: the chunk will be found incompressible when chosen.
      auto* w = reinterpret_cast<std::uint64_t*>(s.chunk_ptr(i));
      for (std::uint64_t k = 0; k < kPage / 8; ++k) w[k] = rng();
    }
    if (step % 10 != 0) continue;
    std::lock_guard<std::mutex> l(s.mu);
    State& st = s.state;
    const std::vector<Entry> table = table_of(st);
    std::size_t evictable = 0;
    for (const Entry& e : table) evictable += e.evictable;
    ASSERT_EQ(st.victims.size(), evictable);
    EXPECT_NEAR(st.victims.mean_interval(), mean_of(table), 1e-9 * mean_of(table));
    const std::uint64_t ceiling = std::max(s.limit, st.compressed + st.kept + 8 * kPage);
    for (bool ahead : {false, true}) {
      Victims::Query q;
      q.tick = st.tick;
      q.grace = grace_ticks((ceiling - st.compressed) / kPage);
      q.exclude = i;
      q.ahead = ahead;
      expect_choice(table, q, pick_victim(s, st, ceiling, i, ahead));
    }
    if (HasFailure()) FAIL() << "step " << step;
  }
  const PagerStats stats = p->stats();
  EXPECT_GT(stats.evictions, 200u);
  EXPECT_GT(stats.restores, 100u);
  EXPECT_GT(stats.incompressible, 0u);
}

// The same faults on a pager with a thousand chunks mapped and on one with a million: the
// same choices, looking at the same few chunks each.
TEST(PagerVictims, WorkPerEvictionDoesNotGrowWithTheMappedChunks) {
  struct Run {
    std::uint64_t evictions, examined;
  };
  auto run = [](std::uint64_t mapped) {
    auto p = make(32);
    EXPECT_TRUE(p->map(mapped * kPage));
    std::mt19937_64 rng(3);
    for (int pass = 0; pass < 4; ++pass) {
      std::vector<std::uint64_t> order(256);
      for (std::uint64_t k = 0; k < order.size(); ++k) order[k] = k * 3;
      if (pass % 2 == 1) std::shuffle(order.begin(), order.end(), rng);
      for (std::uint64_t i : order) serve(*p, i);
    }
    const PagerStats s = p->stats();
    EXPECT_EQ(s.incompressible, 0u);
    return Run{s.evictions, s.victims_examined};
  };
  const Run small = run(1000), large = run(1000000);
  EXPECT_GT(small.evictions, 800u);
  EXPECT_EQ(large.evictions, small.evictions);
  EXPECT_EQ(large.examined, small.examined);
  // At most the recent chunks (16), the faulting one and a few ends of walks per choice.
  EXPECT_LE(large.examined, 24 * large.evictions);
}

}  // namespace
}  // namespace pelorin::rt::pager
