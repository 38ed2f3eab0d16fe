// Making room: compression of unpinned buffers when the budget is reached, restoring them
// on the next pin, refusals, victim choice, the failure paths of compression, and threads
// waiting for each other's room.
#include <gtest/gtest.h>
#include <unistd.h>
#include <tbb/task_arena.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/internal.h"
#include "rt/lineage.h"
#include "rt/runtime.h"
#include "rt_testing.h"

namespace pelorin::rt {
namespace {

using namespace test;
constexpr std::uint64_t kChunk = 4 * kMiB;
constexpr std::uint64_t kHeadroom = 4210688;
constexpr std::uint64_t kSmallBudget = 16 * kMiB;  // limit 12566528 bytes, 11.98 MiB

using Bytes = std::vector<std::byte>;

// Compressible content, different for every seed and every 4-byte word.
Bytes smooth(std::uint64_t n, std::uint32_t seed) {
  Bytes v(n);
  for (std::uint64_t i = 0; i + 4 <= n; i += 4) {
    const std::uint32_t w = (seed << 24) ^ static_cast<std::uint32_t>(i / 4);
    std::memcpy(&v[i], &w, 4);
  }
  for (std::uint64_t i = n / 4 * 4; i < n; ++i) v[i] = static_cast<std::byte>(seed + i);
  return v;
}

Bytes random_bytes(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes v(n);
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = rng();
    std::memcpy(&v[i], &x, 8);
  }
  for (; i < n; ++i) v[i] = static_cast<std::byte>(rng());
  return v;
}

// 4-byte elements whose two low bytes are random and two high bytes zero: about half of
// it compresses away.
Bytes half_random(std::uint64_t n, std::uint64_t seed) {
  Bytes v = random_bytes(n, seed);
  for (std::uint64_t i = 0; i + 4 <= n; i += 4) v[i + 2] = v[i + 3] = std::byte{0};
  return v;
}

// A new buffer holding `content`, written through a write pin.
std::uint64_t make_buffer(const Runtime& rt, const Bytes& content, std::uint64_t elem = 4) {
  const std::uint64_t id = ok(rt.alloc(content.size(), elem));
  Pin p = ok(rt.pin(id, true));
  std::memcpy(p.ptr(), content.data(), content.size());
  return id;
}

// Empty when the buffer's bytes equal `want`, else where they first differ.
std::string differs(const Runtime& rt, std::uint64_t id, const Bytes& want) {
  auto p = rt.pin(id, false);
  if (!p) return "pin failed: " + p.error().display();
  if (p->nbytes() != want.size()) return "length " + std::to_string(p->nbytes());
  if (std::memcmp(p->ptr(), want.data(), want.size()) == 0) return "";
  for (std::uint64_t i = 0; i < want.size(); ++i)
    if (p->ptr()[i] != want[i]) return "first difference at byte " + std::to_string(i);
  return "?";
}

std::string state_of(const Runtime& rt, std::uint64_t id) {
  auto s = rt.state(id);
  return s ? state_name(*s) : s.error().display();
}

Stats check_accounting(const Runtime& rt) {
  const Stats st = rt.stats();
  // Pieces kept as clean copies of resident buffers count like any other bytes.
  EXPECT_EQ(st.used, st.resident_bytes + st.compressed_bytes + st.clean_bytes);
  EXPECT_LE(st.used, rt.limit());
  EXPECT_LE(st.peak_used, rt.limit());
  return st;
}

TEST(Room, CompressesUnpinnedBuffersAndRestoresThemExactly) {
  Runtime rt = make_runtime(kSmallBudget);
  ASSERT_EQ(rt.limit(), kSmallBudget - kHeadroom);
  std::vector<Bytes> want;
  std::vector<std::uint64_t> ids;
  for (std::uint32_t i = 0; i < 4; ++i) {
    want.push_back(smooth(5 * kMiB + 4 * i, i + 1));
    ids.push_back(make_buffer(rt, want.back()));
    check_accounting(rt);
  }
  // 20 MiB of buffers in 11.98 MiB: at most two are resident.
  Stats st = check_accounting(rt);
  EXPECT_GE(st.compressions, 2u);
  EXPECT_EQ(st.evictions, st.compressions);
  EXPECT_EQ(st.decompressions, 0u);
  EXPECT_EQ(st.refusals, 0u);
  int packed = 0;
  for (std::uint64_t id : ids) packed += state_of(rt, id) == "compressed";
  EXPECT_GE(packed, 2);
  EXPECT_GT(st.compress_in, st.compress_out);
  EXPECT_GE(st.compress_in, st.compressions * 5 * kMiB) << "compress_in counts whole buffers";

  // Every buffer comes back exactly, twice round, and each restore is counted once.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Stats before = rt.stats();
      const bool was_packed = state_of(rt, ids[i]) == "compressed";
      EXPECT_EQ(differs(rt, ids[i], want[i]), "") << "buffer " << i << " round " << round;
      EXPECT_EQ(state_of(rt, ids[i]), "resident");
      const Stats after = check_accounting(rt);
      EXPECT_EQ(after.decompressions, before.decompressions + (was_packed ? 1 : 0));
      EXPECT_EQ(after.refusals, 0u);
    }
  }
  EXPECT_GT(rt.stats().decompress_bytes, 0u);
}

// A restore that drops a clean buffer of its own size for room takes that buffer's pages,
// present already, instead of fresh ones; the bytes of both stay exact.
TEST(Room, RestoreTakesThePagesOfTheCleanBufferItDrops) {
  Runtime rt = make_runtime(kSmallBudget);
  std::vector<Bytes> want;
  std::vector<std::uint64_t> ids;
  for (std::uint32_t i = 0; i < 3; ++i) {
    want.push_back(smooth(5 * kMiB, i + 1));
    ids.push_back(make_buffer(rt, want.back()));
  }
  // Read pins bring buffers back with their pieces kept: from then on room is made by
  // dropping a resident buffer's region.
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(differs(rt, ids[i], want[i]), "");
  int reused = 0;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (state_of(rt, ids[i]) != "compressed") continue;
      std::vector<const std::byte*> regions(ids.size(), nullptr);
      {
        Guard g = rt.shared()->lock();
        for (std::size_t k = 0; k < ids.size(); ++k)
          if (const Region* r = std::get_if<Region>(&g->bufs.at(ids[k]).data)) regions[k] = r->ptr();
      }
      const Stats before = rt.stats();
      const std::uint64_t reused_before = testing::regions_reused();
      Pin p = ok(rt.pin(ids[i], false));
      const Stats after = check_accounting(rt);
      ASSERT_EQ(std::memcmp(p.ptr(), want[i].data(), want[i].size()), 0) << i;
      if (after.clean_drops != before.clean_drops + 1 || after.compressions != before.compressions)
        continue;
      EXPECT_EQ(testing::regions_reused(), reused_before + 1) << "restored " << i;
      for (std::size_t k = 0; k < ids.size(); ++k)
        if (regions[k] != nullptr && state_of(rt, ids[k]) == "compressed") {
          EXPECT_EQ(p.ptr(), regions[k]) << "restored " << i << " after dropping " << k;
          ++reused;
        }
    }
  }
  EXPECT_GT(reused, 0);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(differs(rt, ids[i], want[i]), "");
}

TEST(Room, RequestsBeyondTheLimitFailAtOnce) {
  struct Case {
    std::uint64_t nbytes, elem;
    const char* error;  // nullptr: accepted
  };
  const std::uint64_t limit = kSmallBudget - kHeadroom;
  const Case cases[] = {
      // Fits once the other buffer is compressed.
      {limit - kMiB, 1, nullptr},
      {limit - 2 * kMiB + 1, 1, nullptr},
      {limit + 1, 1,
       "budget exceeded: one buffer needs 11.99 MiB, more than the budget 16.00 MiB minus the "
       "runtime's 4.02 MiB headroom"},
      {16 * kMiB, 4,
       "budget exceeded: one buffer needs 16.00 MiB, more than the budget 16.00 MiB minus the "
       "runtime's 4.02 MiB headroom"},
      {1ull << 40, 8,
       "budget exceeded: one buffer needs 1048576.00 MiB, more than the budget 16.00 MiB minus "
       "the runtime's 4.02 MiB headroom"},
      {1ull << 63, 16,
       "budget exceeded: one buffer needs 8796093022208.00 MiB, more than the budget 16.00 MiB "
       "minus the runtime's 4.02 MiB headroom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nbytes);
    Runtime rt = make_runtime(kSmallBudget);
    // Compressible buffers that could be compressed: a refusal must not touch them.
    const Bytes content = smooth(3 * kMiB, 7);
    const std::uint64_t resident = make_buffer(rt, content);
    auto r = rt.alloc(c.nbytes, c.elem);
    const Stats st = rt.stats();
    if (c.error == nullptr) {
      // The room for it came from compressing the other buffer.
      EXPECT_TRUE(r) << err(r);
      EXPECT_EQ(st.refusals, 0u);
      EXPECT_EQ(state_of(rt, resident), "compressed");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Error::Kind::Budget);
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_EQ(st.refusals, 1u);
      EXPECT_EQ(st.compressions, 0u);
      EXPECT_EQ(st.buffers, 1u);
      EXPECT_EQ(state_of(rt, resident), "resident");
    }
    EXPECT_EQ(differs(rt, resident, content), "");
  }
  // Into an empty runtime exactly the limit fits, counted in whole pages.
  for (std::uint64_t nbytes : {limit, limit - kPage + 1}) {
    Runtime rt = make_runtime(kSmallBudget);
    auto r = rt.alloc(nbytes, 1);
    EXPECT_TRUE(r) << nbytes << ": " << err(r);
    EXPECT_EQ(rt.stats().used, limit);
  }
}

// Sizes so close to 2^64 that rounding them up to whole pages wraps around.
TEST(Room, RequestsThatWrapWhenRoundedAreBudgetRefusals) {
  for (std::uint64_t nbytes : {~std::uint64_t{0}, ~std::uint64_t{0} - 15}) {
    SCOPED_TRACE(nbytes);
    Runtime rt = make_runtime(kSmallBudget);
    auto r = rt.alloc(nbytes, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Budget) << r.error().display();
    EXPECT_EQ(r.error().display().rfind("budget exceeded: one buffer needs ", 0), 0u)
        << r.error().display();
    EXPECT_EQ(rt.stats().refusals, 1u);
    EXPECT_EQ(rt.stats().buffers, 0u);
  }
}

TEST(Room, ProcessBudgetNamesWhatTheProcessHoldsOutside) {
  // Memory of this process the runtime does not account: at least 16 MiB, touched.
  std::vector<char> outside(16 * kMiB);
  for (std::size_t i = 0; i < outside.size(); i += kPage) outside[i] = 1;
  Options o;
  o.budget = kSmallBudget;
  o.process_budget = 8421376;
  o.prefetch = false;
  Runtime rt = ok(Runtime::create(o));
  auto r = rt.alloc(kMiB, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Budget);
  const std::string text = r.error().display();
  const std::string head =
      "budget exceeded: one buffer needs 1.00 MiB, more than the 0.00 MiB left of the process "
      "budget 8.03 MiB: the process holds ";
  const std::string tail = " MiB outside the runtime";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  ASSERT_GT(text.size(), head.size() + tail.size()) << text;
  ASSERT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  const double held = std::stod(text.substr(head.size(), text.size() - head.size() - tail.size()));
  EXPECT_GE(held, 16.0) << text;
  const Stats st = rt.stats();
  EXPECT_EQ(st.refusals, 1u);
  EXPECT_GE(st.outside_peak, 16 * kMiB);
  EXPECT_EQ(st.buffers, 0u);
  EXPECT_GT(outside[kPage], 0);

  // A process budget with room to spare takes nothing from the plain limit.
  o.process_budget = 1ull << 40;
  Runtime roomy = ok(Runtime::create(o));
  EXPECT_TRUE(roomy.alloc(kSmallBudget - kHeadroom, 1));
}

TEST(Room, EverythingPinnedIsRefusedWithTheFigures) {
  Runtime rt = make_runtime(kSmallBudget);
  const std::uint64_t a = ok(rt.alloc(6 * kMiB, 4));
  const std::uint64_t b = ok(rt.alloc(5 * kMiB, 4));
  {
    Pin pa = ok(rt.pin(a, false));
    Pin pb = ok(rt.pin(b, false));
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto r = rt.alloc(4 * kMiB, 4);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Error::Kind::Budget);
      EXPECT_EQ(r.error().display(),
                "budget exceeded: need 4.00 MiB more, 11.00 MiB of 11.98 MiB in use (11.00 MiB "
                "pinned, 0.00 MiB that cannot be dropped or compressed further); the budget of "
                "16.00 MiB keeps 4.02 MiB headroom; unpin buffers or raise the budget");
      EXPECT_EQ(rt.stats().refusals, static_cast<std::uint64_t>(attempt));
    }
    EXPECT_EQ(rt.stats().compressions, 0u);
    EXPECT_EQ(rt.stats().used, 11 * kMiB);
  }
  // Unpinned, the zero-filled buffers compress and the same request fits.
  EXPECT_TRUE(rt.alloc(4 * kMiB, 4));
  EXPECT_GE(rt.stats().compressions, 1u);
  check_accounting(rt);
}

// Three buffers of equal size and content, so equal cost; `victim` is the one to go.
TEST(Room, PolicyChoosesTheVictim) {
  struct Case {
    Policy policy;
    int victim;  // 0: a, 1: b
  };
  // b is pinned at ticks 2-4 (every tick), a at ticks 5 and 15: b is the least recently
  // pinned, but by its rhythm due again at once; a was just used and not due for ten ticks.
  const Case cases[] = {{Policy::Lru, 1}, {Policy::Reuse, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy == Policy::Lru ? "lru" : "reuse");
    Runtime rt = make_runtime(kSmallBudget, c.policy);
    const Bytes content = smooth(4 * kMiB, 3);
    const std::uint64_t filler = ok(rt.alloc(kPage, 4));
    Pin hold = ok(rt.pin(filler, false));  // tick 1; pinned, so never a victim
    const std::uint64_t b = make_buffer(rt, content);  // tick 2
    { Pin p = ok(rt.pin(b, false)); }                  // tick 3
    { Pin p = ok(rt.pin(b, false)); }                  // tick 4
    const std::uint64_t a = make_buffer(rt, content);  // tick 5
    for (int i = 0; i < 9; ++i) Pin p = ok(rt.pin(filler, false));  // ticks 6-14
    { Pin p = ok(rt.pin(a, false)); }                              // tick 15
    {
      Guard g = rt.shared()->lock();
      EXPECT_EQ(g->tick, 15u);
      EXPECT_DOUBLE_EQ(g->bufs.at(b).interval, 1.0);
      EXPECT_DOUBLE_EQ(g->bufs.at(a).interval, 10.0);
    }
    // One compression makes room for it.
    ASSERT_TRUE(rt.alloc(4 * kMiB, 4));
    EXPECT_EQ(rt.stats().compressions, 1u);
    const std::uint64_t victim = c.victim == 0 ? a : b;
    const std::uint64_t kept = c.victim == 0 ? b : a;
    EXPECT_EQ(state_of(rt, victim), "compressed");
    EXPECT_EQ(state_of(rt, kept), "resident");
    EXPECT_EQ(differs(rt, victim, content), "");
  }
}

TEST(Room, PoorSavingsMarkABufferIncompressibleOnce) {
  struct Case {
    double min_saving;
    bool compressed;
  };
  // The half-random buffer saves about half of its bytes.
  const Case cases[] = {{0.3, true}, {0.7, false}, {0.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_saving);
    Runtime rt = make_runtime(kSmallBudget, Policy::Reuse, c.min_saving);
    const std::uint64_t id = make_buffer(rt, half_random(8 * kMiB, 11));
    auto r = rt.alloc(6 * kMiB, 4);
    if (c.compressed) {
      EXPECT_TRUE(r) << err(r);
      EXPECT_EQ(state_of(rt, id), "compressed");
      EXPECT_EQ(rt.stats().incompressible, 0u);
      continue;
    }
    EXPECT_FALSE(r);
    {
      Guard g = rt.shared()->lock();
      Buf& b = g->bufs.at(id);
      EXPECT_TRUE(b.incompressible);
      ASSERT_TRUE(b.ratio);
      EXPECT_GT(*b.ratio, 1.5);
      EXPECT_LT(*b.ratio, 2.5);
      EXPECT_EQ(g->stats.incompressible, 1u);
      EXPECT_EQ(g->stats.compressions, 0u);
      // Forget the ratio: a probe would bring it back.
      b.ratio.reset();
    }
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(rt.alloc(6 * kMiB, 4));
    EXPECT_FALSE(ok(rt.evict(id)));
    {
      Guard g = rt.shared()->lock();
      EXPECT_FALSE(g->bufs.at(id).ratio) << "probed again";
      EXPECT_EQ(g->stats.incompressible, 1u) << "counted again";
      EXPECT_EQ(g->stats.refusals, 4u);
    }
    // Written again, it is looked at again.
    const Bytes smoother = smooth(8 * kMiB, 12);
    {
      Pin p = ok(rt.pin(id, true));
      std::memcpy(p.ptr(), smoother.data(), smoother.size());
    }
    EXPECT_TRUE(rt.alloc(6 * kMiB, 4));
    EXPECT_EQ(state_of(rt, id), "compressed");
    EXPECT_EQ(differs(rt, id, smoother), "");
  }
}

// An explicit evict that finds the buffer not worth compressing marks it like making room
// does: incompressible, counted once.
TEST(Room, EvictMarksAnIncompressibleFindingWithoutCountingIt) {
  Runtime rt = make_runtime(kSmallBudget);
  const std::uint64_t id = make_buffer(rt, random_bytes(2 * kMiB, 5));
  EXPECT_FALSE(ok(rt.evict(id)));
  EXPECT_FALSE(ok(rt.evict(id)));
  Guard g = rt.shared()->lock();
  EXPECT_TRUE(g->bufs.at(id).incompressible);
  // The counter is for what making room finds; an explicit evict only marks the buffer.
  EXPECT_EQ(g->stats.incompressible, 0u);
}

TEST(Room, RawStoredBufferRestoresAndIsThenIncompressible) {
  const std::uint64_t budget = 24 * kMiB;  // limit 19.98 MiB
  Runtime rt = make_runtime(budget);
  const std::uint64_t n = 2 * kChunk + 12;
  const Bytes content = random_bytes(n, 99);
  const std::uint64_t id = make_buffer(rt, content);
  {
    // Pretend an earlier look found it compressible, so evict goes ahead.
    Guard g = rt.shared()->lock();
    g->bufs.at(id).ratio = 4.0;
  }
  EXPECT_FALSE(ok(rt.evict(id))) << "storing it raw frees nothing";
  std::uint64_t stored = 0;
  {
    Guard g = rt.shared()->lock();
    const Buf& b = g->bufs.at(id);
    ASSERT_TRUE(b.packed());
    const Packed& p = std::get<Packed>(b.data);
    ASSERT_EQ(p.pieces.size(), 3u);
    for (const Piece& piece : p.pieces) {
      EXPECT_TRUE(piece.raw);
      EXPECT_EQ(piece.region.size(), piece.raw_len);
    }
    EXPECT_EQ(p.pieces[2].raw_len, 12u);
    stored = p.stored;
    EXPECT_GE(stored, n);
    ASSERT_TRUE(b.ratio);
    EXPECT_LE(*b.ratio, 1.0);
    EXPECT_EQ(g->used, stored);
  }
  EXPECT_EQ(state_of(rt, id), "compressed");
  EXPECT_EQ(differs(rt, id, content), "");
  EXPECT_EQ(state_of(rt, id), "resident");
  EXPECT_EQ(rt.stats().decompressions, 1u);
  EXPECT_EQ(rt.stats().used, 2 * kChunk + kPage);

  // Making room now knows better than to compress it, without probing it again.
  const std::string want =
      "budget exceeded: need 12.00 MiB more, 8.00 MiB of 19.98 MiB in use (0.00 MiB pinned, "
      "8.00 MiB that cannot be dropped or compressed further); the budget of 24.00 MiB keeps "
      "4.02 MiB headroom; unpin buffers or raise the budget";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto r = rt.alloc(12 * kMiB, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), want);
    Guard g = rt.shared()->lock();
    const Buf& b = g->bufs.at(id);
    EXPECT_TRUE(b.incompressible);
    ASSERT_TRUE(b.ratio);
    EXPECT_DOUBLE_EQ(*b.ratio, static_cast<double>(n) / static_cast<double>(stored));
    EXPECT_EQ(g->stats.incompressible, 1u);
    EXPECT_EQ(g->stats.refusals, static_cast<std::uint64_t>(attempt));
    EXPECT_EQ(g->stats.compressions, 1u);
  }
  EXPECT_EQ(differs(rt, id, content), "");
}

TEST(Room, EvictReportsWhetherMemoryWasFreed) {
  Runtime rt = make_runtime(64 * kMiB);
  const Bytes content = smooth(6 * kMiB, 21);
  const std::uint64_t id = make_buffer(rt, content);
  const std::uint64_t noise = make_buffer(rt, random_bytes(kMiB, 2));
  {
    Pin p = ok(rt.pin(id, false));
    EXPECT_FALSE(ok(rt.evict(id))) << "pinned";
    EXPECT_EQ(state_of(rt, id), "resident");
  }
  EXPECT_EQ(err(rt.evict(77)), "invalid argument: unknown buffer 77");
  EXPECT_EQ(rt.evict(77).error().kind(), Error::Kind::InvalidArgument);

  const std::uint64_t before = rt.stats().used;
  EXPECT_TRUE(ok(rt.evict(id)));
  EXPECT_EQ(state_of(rt, id), "compressed");
  Stats st = check_accounting(rt);
  EXPECT_LT(st.used, before);
  EXPECT_EQ(st.compressions, 1u);
  EXPECT_EQ(st.evictions, 1u);
  EXPECT_FALSE(ok(rt.evict(id))) << "already compressed";
  EXPECT_EQ(rt.stats().compressions, 1u);

  EXPECT_FALSE(ok(rt.evict(noise))) << "random bytes do not compress";
  EXPECT_EQ(state_of(rt, noise), "resident");

  EXPECT_EQ(differs(rt, id, content), "");
  EXPECT_EQ(rt.stats().used, before + rt.stats().clean_bytes);
}

TEST(Room, ShortLastPieceRestoresExactly) {
  struct Case {
    std::uint64_t nbytes, elem;
    bool random;
    bool force;  // too small or too random to pass the probe: evict goes ahead anyway
  };
  const Case cases[] = {
      {2 * kChunk + 12, 4, false, false}, {2 * kChunk + 12, 4, true, true},
      {kChunk + 16, 16, false, false},    {kChunk + 2, 2, true, true},
      {kChunk + 1, 1, false, false},      {kChunk, 8, false, false},
      {12, 4, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nbytes << "/" << c.elem << (c.random ? " random" : ""));
    Runtime rt = make_runtime(64 * kMiB);
    Bytes content = c.random ? random_bytes(c.nbytes, c.nbytes) : smooth(c.nbytes, 5);
    // A distinctive tail, so a lost or shifted last piece shows.
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(c.nbytes, 12); ++i)
      content[c.nbytes - 1 - i] = static_cast<std::byte>(0xC0 + i);
    const std::uint64_t id = make_buffer(rt, content, c.elem);
    if (c.force) rt.shared()->lock()->bufs.at(id).ratio = 4.0;
    EXPECT_EQ(ok(rt.evict(id)), !c.random && !c.force);
    {
      Guard g = rt.shared()->lock();
      const Buf& b = g->bufs.at(id);
      ASSERT_TRUE(b.packed());
      const Packed& p = std::get<Packed>(b.data);
      ASSERT_EQ(p.pieces.size(), (c.nbytes + kChunk - 1) / kChunk);
      std::uint64_t total = 0;
      for (const Piece& piece : p.pieces) total += piece.raw_len;
      EXPECT_EQ(total, c.nbytes);
      EXPECT_EQ(p.pieces.back().raw_len, c.nbytes - (p.pieces.size() - 1) * kChunk);
      EXPECT_EQ(g->used, p.stored);
    }
    EXPECT_EQ(differs(rt, id, content), "");
    EXPECT_EQ(rt.stats().used, (c.nbytes + kPage - 1) / kPage * kPage + rt.stats().clean_bytes);
    check_accounting(rt);
  }
}

TEST(Room, ProbeLooksAtTheFirstMiBOnly) {
  const Bytes noise = random_bytes(8 * kMiB, 1);
  Bytes zeros_then_noise = noise;
  std::memset(zeros_then_noise.data(), 0, kMiB);
  const double head = probe_ratio(zeros_then_noise, 4, 1);
  EXPECT_GT(head, 100.0);
  EXPECT_EQ(head, probe_ratio(std::span(zeros_then_noise).first(kMiB), 4, 1));
  EXPECT_LE(probe_ratio(noise, 4, 1), 1.0);
  Bytes noise_then_zeros(8 * kMiB);
  std::memcpy(noise_then_zeros.data(), noise.data(), kMiB);
  EXPECT_LE(probe_ratio(noise_then_zeros, 4, 1), 1.0);
  // Less than one element cannot be told.
  EXPECT_EQ(probe_ratio(std::span(zeros_then_noise).first(3), 4, 1), 1.0);
  EXPECT_EQ(probe_ratio(std::span(zeros_then_noise).first(15), 16, 1), 1.0);
  EXPECT_EQ(probe_ratio(std::span<const std::byte>(), 1, 1), 1.0);
  // A partial element at the end is left out of the look.
  EXPECT_GT(probe_ratio(std::span(zeros_then_noise).first(4099), 4, 1), 1.0);

  // So making room compresses it, though most of it does not shrink.
  Runtime rt = make_runtime(64 * kMiB);
  const std::uint64_t id = make_buffer(rt, zeros_then_noise);
  EXPECT_TRUE(ok(rt.evict(id)));
  {
    Guard g = rt.shared()->lock();
    const Packed& p = std::get<Packed>(g->bufs.at(id).data);
    ASSERT_EQ(p.pieces.size(), 2u);
    EXPECT_FALSE(p.pieces[0].raw);
    EXPECT_TRUE(p.pieces[1].raw);
  }
  EXPECT_EQ(differs(rt, id, zeros_then_noise), "");
}

TEST(Room, PinDuringCompressionWaitsThenRestores) {
  Runtime rt = make_runtime(1ull << 30);
  const Bytes content = smooth(96 * kMiB, 17);
  const std::uint64_t id = make_buffer(rt, content);
  std::atomic<bool> seen_busy{false};
  std::string seen;
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      Guard g = rt.shared()->lock();
      if (g->bufs.at(id).busy) {
        seen_busy = true;
        break;
      }
    }
    seen = differs(rt, id, content);
  });
  // Let the reader start looking first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const bool freed = ok(rt.evict(id));
  reader.join();
  EXPECT_TRUE(freed);
  ASSERT_TRUE(seen_busy) << "never saw the compression in progress";
  EXPECT_EQ(seen, "");
  EXPECT_EQ(state_of(rt, id), "resident");
  const Stats st = check_accounting(rt);
  EXPECT_EQ(st.compressions, 1u);
  EXPECT_EQ(st.decompressions, 1u);
  EXPECT_EQ(st.pins, 2u);
}

TEST(Room, InjectedCompressionFailureLeavesTheBufferIntact) {
  struct Case {
    int pieces;
    bool undo;
    bool random;
    const char* state;
  };
  const Case cases[] = {
      {0, false, false, "resident"},
      {1, false, false, "resident"},
      {2, false, false, "resident"},
      // An undo of nothing, or of raw pieces only, cannot fail.
      {0, true, false, "resident"},
      {2, true, true, "resident"},
      // Three pieces are all there is: the seam never fires, and clears itself.
      {3, false, false, "compressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pieces << (c.undo ? " undo" : "")
                                      << (c.random ? " random" : ""));
    Runtime rt = make_runtime(64 * kMiB);
    const Bytes content = c.random ? random_bytes(12 * kMiB, 4) : smooth(12 * kMiB, 4);
    const std::uint64_t id = make_buffer(rt, content);
    if (c.random) rt.shared()->lock()->bufs.at(id).ratio = 4.0;
    const std::uint64_t used = rt.stats().used;
    testing::fail_next_compression(c.pieces, c.undo);
    const bool freed = ok(rt.evict(id));
    EXPECT_EQ(state_of(rt, id), c.state);
    Stats st = check_accounting(rt);
    if (std::string(c.state) == "resident") {
      EXPECT_FALSE(freed);
      EXPECT_EQ(st.used, used);
      EXPECT_EQ(st.compressions, 0u);
      EXPECT_EQ(st.incompressible, 1u);
      EXPECT_TRUE(rt.shared()->lock()->bufs.at(id).incompressible);
      EXPECT_FALSE(ok(rt.evict(id))) << "not tried again until written";
    } else {
      EXPECT_TRUE(freed);
      EXPECT_EQ(st.compressions, 1u);
    }
    EXPECT_EQ(differs(rt, id, content), "");
    // The next compression is a normal one.
    { Pin p = ok(rt.pin(id, true)); }
    EXPECT_TRUE(ok(rt.evict(id)) || c.random);
    EXPECT_EQ(differs(rt, id, content), "");
  }
}

TEST(Room, FailedUndoNeverServesTheBuffer) {
  Runtime rt = make_runtime(64 * kMiB);
  const std::uint64_t other = make_buffer(rt, smooth(kMiB, 1));
  const std::uint64_t without = rt.stats().used;
  const Bytes content = smooth(12 * kMiB, 4);
  const std::uint64_t id = make_buffer(rt, content);
  testing::fail_next_compression(1, true);
  (void)rt.evict(id);
  for (int attempt = 0; attempt < 3; ++attempt) {
    for (bool write : {false, true}) {
      auto p = rt.pin(id, write);
      ASSERT_FALSE(p) << "a buffer whose bytes are gone was served";
      EXPECT_EQ(p.error().kind(), Error::Kind::Integrity);
      EXPECT_EQ(p.error().display().rfind(
                    "integrity check failed: could not undo compression: ", 0),
                0u)
          << p.error().display();
    }
  }
  EXPECT_NE(state_of(rt, id), "resident");
  EXPECT_FALSE(ok(rt.evict(id))) << "nothing left to free";
  Stats st = check_accounting(rt);
  EXPECT_EQ(st.used, without);
  EXPECT_EQ(st.pinned_bytes, 0u);
  // Making room goes on around it: this needs the other buffer compressed.
  EXPECT_TRUE(rt.alloc(rt.limit() - kMiB / 2, 4));
  EXPECT_EQ(state_of(rt, other), "compressed");
  ok(rt.free(id));
  EXPECT_EQ(err(rt.pin(id, false)), "invalid argument: unknown buffer " + std::to_string(id));
  EXPECT_EQ(differs(rt, other, smooth(kMiB, 1)), "");
  st = check_accounting(rt);
  EXPECT_EQ(st.buffers, 2u);
}

// Compression and restore spread a buffer's pieces over the pool's workers: the pieces
// stored, and the bytes restored, are the same whatever the number of workers.
TEST(Room, PiecesAndBytesAreTheSameWhateverTheWorkers) {
  const Bytes content = half_random(37 * kMiB + 124, 8);  // ten pieces, the last short
  std::vector<Bytes> first;
  for (int workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    tbb::task_arena arena(workers);
    arena.execute([&] {
      Runtime rt = make_runtime(256 * kMiB);
      const std::uint64_t id = make_buffer(rt, content);
      ASSERT_TRUE(ok(rt.evict(id)));
      std::vector<Bytes> pieces;
      {
        Guard g = rt.shared()->lock();
        for (const Piece& p : std::get<Packed>(g->bufs.at(id).data).pieces) {
          Bytes b(p.region.ptr(), p.region.ptr() + p.region.size());
          b.push_back(static_cast<std::byte>(p.raw));
          pieces.push_back(std::move(b));
        }
      }
      ASSERT_EQ(pieces.size(), 10u);
      if (first.empty()) first = pieces;
      EXPECT_TRUE(pieces == first) << "the stored pieces differ";
      EXPECT_EQ(differs(rt, id, content), "");
      check_accounting(rt);
    });
  }
}

// Under "auto", a buffer is compressed by the codec whose measured speeds and probed
// ratio make its eviction cheapest: make either codec ruinously slow to restore, and the
// other one is chosen.
TEST(Room, AutoCodecFollowsTheMeasuredSpeeds) {
  const Bytes content = smooth(9 * kMiB, 3);
  for (codec::CodecId slow : {codec::SHUFFLE_ZSTD, codec::SHUFFLE_LZ4_BLOCKS}) {
    SCOPED_TRACE(int(slow));
    const codec::CodecId other =
        slow == codec::SHUFFLE_ZSTD ? codec::SHUFFLE_LZ4_BLOCKS : codec::SHUFFLE_ZSTD;
    Options o;
    o.budget = 64 * kMiB;
    o.prefetch = false;
    o.choose_codec = true;
    Runtime rt = ok(Runtime::create(o));
    rt.shared()->lock()->decompress_rate(slow) = Rate{1.0, 1000.0};
    const std::uint64_t id = make_buffer(rt, content);
    ASSERT_TRUE(ok(rt.evict(id)));
    {
      Guard g = rt.shared()->lock();
      const Buf& b = g->bufs.at(id);
      EXPECT_EQ(b.codec, other);
      for (const Piece& p : std::get<Packed>(b.data).pieces)
        if (!p.raw) {
          EXPECT_EQ(p.codec, other);
        }
    }
    EXPECT_EQ(differs(rt, id, content), "");
  }
}

TEST(Room, DamagedPieceFailsTheIntegrityCheck) {
  // Whichever worker's piece is damaged, the whole restore is undone.
  for (std::size_t damaged : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(damaged);
    Runtime rt = make_runtime(64 * kMiB);
    const Bytes content = smooth(9 * kMiB, 6);
    const std::uint64_t id = make_buffer(rt, content);
    ASSERT_TRUE(ok(rt.evict(id)));
    std::string zstd_error;
    std::uint64_t used = 0;
    std::byte magic[4];
    {
      Guard g = rt.shared()->lock();
      Packed& p = std::get<Packed>(g->bufs.at(id).data);
      ASSERT_FALSE(p.pieces[damaged].raw);
      std::span<std::byte> piece = p.pieces[damaged].region.bytes();
      std::memcpy(magic, piece.data(), 4);
      std::memset(piece.data(), 0xEE, 4);  // the frame's magic number
      Bytes out(kChunk);
      const std::size_t r = ZSTD_decompress(out.data(), out.size(), piece.data(), piece.size());
      ASSERT_TRUE(ZSTD_isError(r));
      zstd_error = ZSTD_getErrorName(r);
      used = g->used;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto p = rt.pin(id, attempt == 1);
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().kind(), Error::Kind::Integrity);
      EXPECT_EQ(p.error().display(), "integrity check failed: compressed data is damaged: " + zstd_error);
      EXPECT_EQ(state_of(rt, id), "compressed");
      const Stats st = check_accounting(rt);
      EXPECT_EQ(st.used, used);
      EXPECT_EQ(st.decompressions, 0u);
      EXPECT_EQ(st.pinned_bytes, 0u);
      EXPECT_EQ(rt.shared()->lock()->bufs.at(id).pins, 0u);
    }
    // Nothing else was lost: mended, the pieces restore exactly.
    {
      Guard g = rt.shared()->lock();
      std::memcpy(std::get<Packed>(g->bufs.at(id).data).pieces[damaged].region.ptr(), magic, 4);
    }
    EXPECT_EQ(differs(rt, id, content), "");
    ok(rt.free(id));
    EXPECT_EQ(rt.stats().used, 0u);
  }
}

// Threads that need room while others hold it. Each case runs in a child process that
// must end within a minute, so that a hang fails the test instead of stalling the suite;
// the child prints what went wrong and exits 0 when nothing did.
void in_child(const std::function<std::string()>& scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(60);
        std::string problems;
        try {
          problems = scenario();
        } catch (const std::exception& e) {
          problems = e.what();
        }
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Fills the output with the bytewise sum of its inputs.
struct Sum final : LineageFunc {
  Result<bool> compute(InputSlices inputs, const Output& o) override {
    for (std::size_t i = 0; i < o.bytes.size(); ++i) {
      std::uint8_t v = 0;
      for (auto in : inputs) v = static_cast<std::uint8_t>(v + static_cast<std::uint8_t>(in[i]));
      o.bytes[i] = static_cast<std::byte>(v);
    }
    return false;
  }
};

// Two derived buffers of two inputs each, where one re-computation (its inputs and its
// output) fills three quarters of the limit: while both run, each holds inputs the other
// needs room for, and the younger one gives way.
TEST(RoomWaits, ReComputationsThatDoNotFitTogetherTakeTurns) {
  in_child([] {
    Runtime rt = make_runtime(4 * kChunk + kHeadroom);
    std::vector<std::uint64_t> ids, derived;
    std::vector<Bytes> want;
    for (std::uint32_t d = 0; d < 2; ++d) {
      const Bytes x = smooth(kChunk, 2 * d + 1), y = smooth(kChunk, 2 * d + 2);
      ids.push_back(make_buffer(rt, x));
      ids.push_back(make_buffer(rt, y));
      derived.push_back(ok(rt.derive({ids[2 * d], ids[2 * d + 1]}, kChunk, 4,
                                     std::make_shared<Sum>())));
      Bytes sum(kChunk);
      for (std::uint64_t i = 0; i < kChunk; ++i)
        sum[i] = static_cast<std::byte>(static_cast<std::uint8_t>(x[i]) +
                                        static_cast<std::uint8_t>(y[i]));
      want.push_back(std::move(sum));
    }
    std::string problems;
    for (int round = 0; round < 10; ++round) {
      for (std::uint64_t id : derived) (void)ok(rt.evict(id));
      for (std::uint64_t id : ids) (void)ok(rt.evict(id));
      std::latch start(2);
      std::string seen[2];
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          seen[t] = differs(rt, derived[t], want[t]);
        });
      for (auto& t : threads) t.join();
      for (const std::string& s : seen)
        if (!s.empty()) problems += "round " + std::to_string(round) + ": " + s + "\n";
    }
    if (rt.stats().recomputes != 20) problems += "not every pin computed its buffer again\n";
    return problems;
  });
}

// Room for two of four 4 MiB buffers: the first two resident, the last two compressed, so
// that pinning one of those needs what a pin of one of the first two holds.
struct TwoOfFour {
  Runtime rt = make_runtime(kSmallBudget);
  std::vector<Bytes> content;
  std::vector<std::uint64_t> ids;
  TwoOfFour() {
    for (std::uint32_t i = 0; i < 4; ++i) {
      content.push_back(smooth(kChunk, 40 + i));
      ids.push_back(make_buffer(rt, content[i]));
    }
    for (int i = 2; i < 4; ++i)
      if (!ok(rt.evict(ids[i])) || state_of(rt, ids[i]) != "compressed")
        throw std::runtime_error("buffer " + std::to_string(ids[i]) + " did not compress");
  }
  // Waits until some thread sleeps in the runtime (there is no service thread).
  void until_someone_sleeps() const {
    while (rt.shared()->lock()->asleep.empty()) std::this_thread::yield();
  }
};

// Pins another thread holds are waited for while that thread may still give them back:
// a pin given back ends the wait with room, a pin kept (here by a thread that waits for the
// waiter to end) fails the waiter with the budget error once its patience is over.
TEST(RoomWaits, OtherCallersPinsAreWaitedForWithinAPatience) {
  for (const bool given_back : {true, false}) {
    SCOPED_TRACE(given_back ? "given back" : "kept");
    in_child([given_back] {
      TwoOfFour f;
      std::optional<Pin> held[2] = {ok(f.rt.pin(f.ids[0], false)), ok(f.rt.pin(f.ids[1], false))};
      std::string seen;
      std::thread waiter([&] { seen = differs(f.rt, f.ids[2], f.content[2]); });
      if (given_back) {
        f.until_someone_sleeps();
        held[1].reset();
      }
      waiter.join();
      if (given_back) return seen;
      if (seen.find("pin failed: budget exceeded: need 4.00 MiB more") != 0)
        return "the waiter saw: " + seen;
      return std::string();
    });
  }
}

// Two threads each hold a pin the other needs room for, and then pin again: the second
// to find no room fails instead of waiting for the first, which then gets its room.
TEST(RoomWaits, CallersWaitingForEachOthersPinsDoNotWaitForEver) {
  in_child([] {
    TwoOfFour f;
    std::latch pinned(2);
    std::string seen[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        Pin held = ok(f.rt.pin(f.ids[t], false));
        pinned.arrive_and_wait();
        seen[t] = differs(f.rt, f.ids[2 + t], f.content[2 + t]);
      });
    for (auto& t : threads) t.join();
    std::string problems;
    int refused = 0;
    for (const std::string& s : seen) {
      if (s.starts_with("pin failed: budget exceeded: need 4.00 MiB more"))
        ++refused;
      else if (!s.empty())
        problems += s + "\n";
    }
    if (refused == 0) problems += "both got room with both pins held\n";
    return problems;
  });
}

}  // namespace
}  // namespace pelorin::rt
