#include "rt/pager/pager_shared.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "pool/parallel.h"
#include "spill/target.h"

namespace pelorin::rt::pager {
namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1024 * kMiB;
const std::uint64_t kPage = platform::page_size();

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
// The backend pagers of the parametrized tests use.
BackendKind g_kind = BackendKind::Auto;

std::shared_ptr<Pager> make(std::uint64_t budget, std::uint64_t chunk = kMiB,
                            double min_saving = 0.15,
                            std::optional<std::uint64_t> process_budget = std::nullopt) {
  Params p;
  p.backend = g_kind;
  p.budget = budget;
  p.chunk = chunk;
  p.min_saving = min_saving;
  p.process_budget = process_budget;
  auto made = Pager::create(p);
  if (!made) throw std::runtime_error(made.error().display());
  return *made;
}

// A private temporary directory for spill files, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "pelorin-pager-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::vector<std::filesystem::path> spill_files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      if (e.path().extension() == ".plspill") out.push_back(e.path());
    return out;
  }

 private:
  std::string path_;
};

// A pager with a disk tier in `dir`, at most `limit` bytes in its files.
std::shared_ptr<Pager> make_spilling(std::uint64_t budget, std::uint64_t chunk,
                                     const std::string& dir,
                                     std::optional<std::uint64_t> limit = std::nullopt) {
  Params p;
  p.backend = g_kind;
  p.budget = budget;
  p.chunk = chunk;
  auto d = spill::Dir::open(dir, limit);
  if (!d) throw std::runtime_error(d.error().display());
  p.spill = *d;
  auto made = Pager::create(p);
  if (!made) throw std::runtime_error(made.error().display());
  return *made;
}

// Data of a kind: words whose high half is zero (about 2:1 under the codec), or random.
void fill_kind(std::uintptr_t a, std::uint64_t n, std::uint64_t seed, bool random) {
  std::mt19937_64 rng(seed);
  auto* w = reinterpret_cast<volatile std::uint64_t*>(a);
  for (std::uint64_t i = 0; i < n / 8; ++i) w[i] = random ? rng() : rng() & 0xffffffffu;
}

bool check_kind(std::uintptr_t a, std::uint64_t n, std::uint64_t seed, bool random) {
  std::mt19937_64 rng(seed);
  auto* w = reinterpret_cast<volatile std::uint64_t*>(a);
  for (std::uint64_t i = 0; i < n / 8; ++i)
    if (w[i] != (random ? rng() : rng() & 0xffffffffu)) return false;
  return true;
}

std::byte* at(std::uintptr_t a) { return reinterpret_cast<std::byte*>(a); }

// A word that depends on its position and a seed: compressible only in the sense that
// zstd finds structure; 8-byte words of a simple sequence compress well.
std::uint64_t word(std::uint64_t seed, std::uint64_t i) { return seed * 1000003 + i; }

void fill_words(std::uintptr_t a, std::uint64_t n, std::uint64_t seed) {
  auto* w = reinterpret_cast<volatile std::uint64_t*>(a);
  for (std::uint64_t i = 0; i < n / 8; ++i) w[i] = word(seed, i);
}

bool check_words(std::uintptr_t a, std::uint64_t n, std::uint64_t seed) {
  auto* w = reinterpret_cast<volatile std::uint64_t*>(a);
  for (std::uint64_t i = 0; i < n / 8; ++i)
    if (w[i] != word(seed, i)) return false;
  return true;
}

TEST(Pager, ValidatesItsParameters) {
  const std::string chunk_msg =
      "invalid argument: chunk {} must be a multiple of the page size (" + std::to_string(kPage) +
      ") and of the element size {}, at most 4194304";
  struct Case {
    std::uint64_t budget, chunk, elem;
    std::string error;  // "" when accepted
  };
  auto cm = [&](std::uint64_t c, std::uint64_t e) {
    std::string s = chunk_msg;
    s.replace(s.find("{}"), 2, std::to_string(c));
    s.replace(s.find("{}"), 2, std::to_string(e));
    return s;
  };
  const Case cases[] = {
      {16 * kMiB, 4 * kMiB, 16, ""},
      {16 * kMiB, 4 * kMiB + kPage, 4, cm(4 * kMiB + kPage, 4)},
      {16 * kMiB, kMiB, 3, cm(kMiB, 3)},
      {16 * kMiB, kMiB, 32, cm(kMiB, 32)},
      {16 * kMiB, kMiB, 0, cm(kMiB, 0)},
      {16 * kMiB, 0, 4, cm(0, 4)},
      {16 * kMiB, kPage + 1, 1, cm(kPage + 1, 1)},
      {2 * kMiB, kMiB, 4, ""},
      {2 * kMiB - 1, kMiB, 4,
       "invalid argument: a budget of 2097151 bytes cannot hold two chunks of 1048576"},
      {~0ull, kMiB, 4, ""},
  };
  for (const Case& c : cases) {
    Params p;
    p.budget = c.budget;
    p.chunk = c.chunk;
    p.elem = c.elem;
    auto made = Pager::create(p);
    EXPECT_EQ(made ? std::string() : made.error().display(), c.error) << c.chunk << " " << c.elem;
  }
}

TEST(Pager, SizesItsReservationByTheHost) {
  struct Case {
    std::uint64_t total, chunk, len;
  };
  for (Case c : {Case{4 * kGiB, kMiB, 64 * kGiB}, Case{32 * kGiB, kMiB, 256 * kGiB},
                 Case{32 * kGiB, 16384, 128 * kGiB}, Case{4 * kGiB, 16384, 64 * kGiB},
                 Case{0, kMiB, 64 * kGiB}, Case{~0ull / 4, kMiB, 8 * 1024 * kGiB},
                 Case{32 * kGiB, 3 * kPage, 3 * kPage * 8388608}})
    EXPECT_EQ(reservation_len(c.total, c.chunk), c.len) << c.total << " " << c.chunk;
}

TEST(Pager, StartsWithEmptyStatistics) {
  auto p = make(64 * kMiB);
  const PagerStats s = p->stats();
  EXPECT_EQ(s.budget, 64 * kMiB);
  EXPECT_EQ(s.limit, 63 * kMiB);
  EXPECT_EQ(s.limit_low, 63 * kMiB);
  EXPECT_EQ(s.used + s.peak_used + s.regions + s.mapped_bytes + s.faults + s.evictions, 0u);
  EXPECT_EQ(p->reserved() % kMiB, 0u);
  EXPECT_GE(p->reserved(), kGiB);
}

TEST(Pager, PlacesRegionsFirstFitAndCoalescesFreedRanges) {
  auto p = make(64 * kMiB);
  const std::uintptr_t a = *p->map(1);
  EXPECT_EQ(a, p->base());
  EXPECT_EQ(*p->owns(a), kMiB);
  const std::uintptr_t b = *p->map(2 * kMiB);
  const std::uintptr_t c = *p->map(kMiB + 1);
  EXPECT_EQ(b, a + kMiB);
  EXPECT_EQ(c, b + 2 * kMiB);
  EXPECT_EQ(*p->owns(c), 2 * kMiB);
  EXPECT_FALSE(p->owns(b + kMiB));  // inside a region, not its start
  EXPECT_FALSE(p->owns(a + 1));
  EXPECT_FALSE(p->owns(0));

  // Inside a region but not its start: refused, region intact.
  auto inner = p->unmap(b + kMiB);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().display(),
            fmt::format("invalid argument: {:#x} is not a region of this pager", b + kMiB));
  EXPECT_TRUE(p->owns(b));
  EXPECT_EQ(p->unmap(12345).error().display(),
            "invalid argument: 0x3039 is not a region of this pager");

  EXPECT_EQ(*p->unmap(b), 2 * kMiB);
  EXPECT_EQ(*p->unmap(a), kMiB);
  EXPECT_FALSE(p->unmap(a));  // twice
  EXPECT_EQ(p->stats().regions, 1u);
  EXPECT_EQ(p->stats().mapped_bytes, 2 * kMiB);
  // A and B coalesced: three chunks fit exactly where A was.
  EXPECT_EQ(*p->map(3 * kMiB), a);
  EXPECT_EQ(p->map(0).error().display(), "invalid argument: a region holds at least one byte");
  auto huge = p->map(p->reserved());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), Error::Kind::Budget);
  EXPECT_EQ(huge.error().message(), fmt::format("the pager's {} GiB of address space is used up",
                                                p->reserved() / kGiB));
}

TEST(Pager, AtMostSixtyFourAtOnce) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's address space holds fewer reservations";
  std::vector<std::shared_ptr<Pager>> live;
  Result<std::shared_ptr<Pager>> more = fail(Error::io(""));
  for (int i = 0; i < 80; ++i) {
    Params p;
    p.budget = 4 * kMiB;
    more = Pager::create(p);
    if (!more) break;
    live.push_back(*more);
  }
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().display(), "not supported here: at most 64 pagers at once");
  EXPECT_LE(live.size(), 64u);
  live.pop_back();
  Params p;
  p.budget = 4 * kMiB;
  EXPECT_TRUE(Pager::create(p));
}

// The fault path's tests run once per backend.
class PagerFaults : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override { g_kind = GetParam(); }
  void TearDown() override { g_kind = BackendKind::Auto; }
  bool kernel_mode() const {
    return GetParam() != BackendKind::Signals;  // granted on the machines these run on
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, PagerFaults,
                         ::testing::Values(BackendKind::Userfaultfd, BackendKind::Signals),
                         [](const auto& info) {
                           return info.param == BackendKind::Signals ? "signals" : "userfaultfd";
                         });

TEST_P(PagerFaults, FirstTouchReadsZeroAndCountsOneFillPerChunk) {
  auto p = make(64 * kMiB);
  const std::uintptr_t a = *p->map(5 * kMiB);
  for (std::uint64_t off = 0; off < 5 * kMiB; off += kPage) ASSERT_EQ(at(a)[off], std::byte{0});
  const PagerStats s = p->stats();
  EXPECT_EQ(s.zero_fills, 5u);
  // A handler that reads the state just before the chunk opens and the epoch just after the
  // batch asks once more; such a request is counted as spurious. Chunks the pass reaches
  // after the reclaimer opened them ahead of it fault no more.
  EXPECT_LE(s.faults, 5u + s.spurious);
  EXPECT_EQ(s.resident_bytes, 5 * kMiB);
  EXPECT_EQ(s.restores, 0u);
}

// Cycles 4x the budget through, compressible data: everything reads back exactly and the
// pager stays within its budget plus eight chunks.
TEST_P(PagerFaults, KeepsDataExactUnderPressure) {
  const std::uint64_t budget = 16 * kMiB;
  auto p = make(budget);
  std::vector<std::uintptr_t> regions;
  for (int r = 0; r < 4; ++r) {
    regions.push_back(*p->map(budget));
    fill_words(regions.back(), budget, r);
  }
  for (int pass = 0; pass < 2; ++pass)
    for (int r = 0; r < 4; ++r) ASSERT_TRUE(check_words(regions[r], budget, r)) << r;
  const PagerStats s = p->stats();
  EXPECT_GT(s.evictions, 0u);
  EXPECT_GT(s.restores, 0u);
  EXPECT_LE(s.peak_used, budget + 8 * kMiB);
  EXPECT_EQ(s.incompressible, 0u);
  EXPECT_EQ(s.compress_in, s.evictions * kMiB);
  for (auto r : regions) EXPECT_EQ(*p->unmap(r), budget);
  EXPECT_EQ(p->stats().used, 0u);
}

// Pages kept from evictions for the next restores are memory the pager holds: with the
// chunks and pieces it holds they stay within the limit, chunk after chunk of passes over
// data that halves under the codec (its pieces take room too; those beyond half the limit
// go to disk).
TEST_P(PagerFaults, PagesKeptForRestoresStayWithinTheLimit) {
  const std::uint64_t budget = 16 * kMiB, n = 4 * budget;
  TempDir dir;
  auto p = make_spilling(budget, kMiB, dir.path());
  const std::uintptr_t a = *p->map(n);
  fill_kind(a, n, 5, false);
  PagerShared& sh = *p->shared();
  std::uint64_t most = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (std::uint64_t off = 0; off < n; off += kMiB) {
      (void)*reinterpret_cast<volatile char*>(a + off);
      std::lock_guard<std::mutex> l(sh.mu);
      const std::uint64_t kept = sh.backend->spares() * kMiB;
      most = std::max(most, kept);
      // Chunks on their way in count as resident before they take pages. The ceiling is
      // the limit, or eight chunks over what can never leave or is compressed, whichever
      // is more; a fault that found no room runs over it by design, with no pages kept.
      const std::uint64_t ceiling =
          std::max(sh.limit, sh.state.compressed + sh.state.kept + 8 * kMiB);
      if (kept > 0)
        ASSERT_LE(sh.state.resident + sh.state.compressed + kept,
                  ceiling + sh.state.in_flight * kMiB)
            << off;
    }
  EXPECT_GT(most, 0u) << "no pages were kept for a restore";
  EXPECT_TRUE(check_kind(a, n, 5, false));
  EXPECT_EQ(*p->unmap(a), n);
}

TEST_P(PagerFaults, IncompressibleChunksAreTriedOnce) {
  struct Case {
    double min_saving;
    bool random;
  };
  for (Case c : {Case{0.15, true}, Case{1.0, false}}) {
    const std::uint64_t budget = 4 * kMiB;
    auto p = make(budget, kMiB, c.min_saving);
    const std::uint64_t n = 24 * kMiB;
    const std::uintptr_t a = *p->map(n);
    std::mt19937_64 rng(7);
    auto* w = reinterpret_cast<std::uint64_t*>(a);
    for (std::uint64_t i = 0; i < n / 8; ++i) w[i] = c.random ? rng() : 0;
    const PagerStats s = p->stats();
    EXPECT_EQ(s.evictions, 0u);
    // Every chunk resident and tried at most once.
    EXPECT_EQ(s.resident_bytes, n);
    EXPECT_LE(s.incompressible, n / kMiB);
    EXPECT_GT(s.incompressible, 0u);
    EXPECT_GT(s.overruns, 0u);
    rng.seed(7);
    for (std::uint64_t i = 0; i < n / 8; ++i) ASSERT_EQ(w[i], c.random ? rng() : 0);
  }
}

// Chunks that cannot leave fill the budget; the others still get eight chunks to cycle
// through, and two threads streaming over them both finish.
TEST_P(PagerFaults, IncompressibleChunksDoNotCrowdOutTheRest) {
  auto p = make(4 * kMiB);
  const std::uintptr_t noise = *p->map(6 * kMiB);
  std::mt19937_64 rng(1);
  for (std::uint64_t i = 0; i < 6 * kMiB / 8; ++i) reinterpret_cast<std::uint64_t*>(noise)[i] = rng();
  const std::uintptr_t a = *p->map(16 * kMiB), b = *p->map(16 * kMiB);
  std::thread ta([&] { for (int r = 0; r < 3; ++r) fill_words(a, 16 * kMiB, r); });
  std::thread tb([&] { for (int r = 0; r < 3; ++r) fill_words(b, 16 * kMiB, r + 7); });
  ta.join();
  tb.join();
  EXPECT_TRUE(check_words(a, 16 * kMiB, 2));
  EXPECT_TRUE(check_words(b, 16 * kMiB, 9));
  const PagerStats s = p->stats();
  EXPECT_EQ(s.incompressible, 6u);
  EXPECT_LE(s.peak_used, s.compressed_bytes + 6 * kMiB + 9 * kMiB + 256 * 1024);
}

TEST_P(PagerFaults, TwoThreadsOnOneCompressedChunkBothResume) {
  auto p = make(2 * kMiB);
  const std::uintptr_t a = *p->map(12 * kMiB);
  fill_words(a, 12 * kMiB, 3);  // the ninth chunk on pushes the first ones out
  ASSERT_EQ(p->shared()->slot->state((a - p->base()) / kMiB), COMPRESSED);
  const PagerStats before = p->stats();
  std::uint64_t got[2] = {};
  std::thread t1([&] { got[0] = *reinterpret_cast<volatile std::uint64_t*>(a + 8); });
  std::thread t2([&] { got[1] = *reinterpret_cast<volatile std::uint64_t*>(a + 800000); });
  t1.join();
  t2.join();
  EXPECT_EQ(got[0], word(3, 1));
  EXPECT_EQ(got[1], word(3, 100000));
  const PagerStats after = p->stats();
  EXPECT_EQ(after.restores - before.restores, 1u);
  EXPECT_LE(after.spurious - before.spurious, 1u);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.is_directory();
  return n;
}

// Pagers made and dropped one after another in the entry the fault path looks at first,
// while another thread's faults are served by a pager behind it: a handler pins each record
// it reads, so none is given back or reused under it, and each dropped pager's descriptors
// go back to the system.
TEST_P(PagerFaults, PagersComeAndGoWhileFaultsAreServed) {
  auto first = make(4 * kMiB);
  auto p = make(4 * kMiB);
  first.reset();  // the churn below takes this entry, before p's
  const std::uint64_t len = 12 * kMiB;
  const std::uintptr_t a = *p->map(len);
  fill_words(a, len, 5);
  const std::size_t fds = open_descriptors();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, passes{0};
  std::thread reader([&] {
    while (!stop.load() || passes.load() == 0) {
      if (!check_words(a, len, 5)) ++wrong;
      ++passes;
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto q = make(4 * kMiB);
    const std::uintptr_t b = *q->map(kMiB);
    fill_words(b, kMiB, i);
    if (!check_words(b, kMiB, i)) ++wrong;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(p->stats().restores, 0u);
  EXPECT_EQ(open_descriptors(), fds);
}

// Writers keep writing their own regions while other threads' faults evict them.
TEST_P(PagerFaults, ThreadsWritingDuringEvictionKeepTheirBytes) {
  const std::uint64_t budget = 12 * kMiB;
  auto p = make(budget);
  constexpr int kThreads = 4;
  std::vector<std::uintptr_t> regions;
  for (int t = 0; t < kThreads; ++t) regions.push_back(*p->map(budget));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        fill_words(regions[t], budget, t * 10 + round);
        if (!check_words(regions[t], budget, t * 10 + round)) bad++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(p->stats().evictions, 0u);
  EXPECT_LE(p->stats().peak_used, budget + 8 * kMiB);
}

TEST_P(PagerFaults, ProcessBudgetLowersTheLimitAndTrims) {
  const std::uint64_t rss = platform::process_footprint().value_or(0);
  // A process budget just above what the process holds now: the pager must trim to its
  // eight-chunk floor.
  auto p = make(256 * kMiB, kMiB, 0.15, rss + 4 * kMiB);
  const std::uintptr_t a = *p->map(32 * kMiB);
  fill_words(a, 32 * kMiB, 9);
  // Faults and trims (while the pager thread waits for faults) take it down to its floor;
  // chunks the reclaimer is compressing still count as used until they are out, so the
  // floor is waited for a few seconds at most.
  auto at_floor = [](const PagerStats& st) {
    return st.used <= st.compressed_bytes + 8 * kMiB + kMiB;
  };
  for (int i = 0; i < 500 && !at_floor(p->stats()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const PagerStats s = p->stats();
  EXPECT_LT(s.limit_low, s.limit);
  EXPECT_GT(s.outside_peak, 0u);
  EXPECT_LE(s.used, s.compressed_bytes + 8 * kMiB + kMiB);
  EXPECT_TRUE(check_words(a, 32 * kMiB, 9));
}

TEST_P(PagerFaults, PrefaultMakesChunksResidentForSystemCalls) {
  auto p = make(8 * kMiB);
  const std::uintptr_t a = *p->map(20 * kMiB);
  // Only what the budget holds, from the front.
  EXPECT_EQ(*p->prefault(a + 100, 20 * kMiB - 100), 7 * kMiB - 100);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const char msg[] = "written by the kernel";
  ASSERT_EQ(::write(fds[1], msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
  EXPECT_EQ(::read(fds[0], at(a + 100), sizeof msg), static_cast<ssize_t>(sizeof msg));
  EXPECT_EQ(std::memcmp(at(a + 100), msg, sizeof msg), 0);
  // A chunk that is not resident: the signal path cannot fault it in for the kernel; a
  // fault queue in kernel mode holds the system call until the chunk is there.
  ASSERT_EQ(::write(fds[1], msg, sizeof msg), static_cast<ssize_t>(sizeof msg));
  errno = 0;
  if (kernel_mode()) {
    EXPECT_EQ(::read(fds[0], at(a + 15 * kMiB), sizeof msg), static_cast<ssize_t>(sizeof msg));
    EXPECT_EQ(std::memcmp(at(a + 15 * kMiB), msg, sizeof msg), 0);
  } else {
    EXPECT_EQ(::read(fds[0], at(a + 15 * kMiB), sizeof msg), -1);
    EXPECT_EQ(errno, EFAULT);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(p->prefault(a, 1ull << 50));
}

// A range of compressed chunks made resident at once is restored several chunks together,
// with the lock released meanwhile, and placed exact; other threads' faults go on.
TEST_P(PagerFaults, PrefaultRestoresCompressedChunksTogetherExact) {
  const std::uint64_t budget = 16 * kMiB;
  auto p = make(budget);
  std::vector<std::uintptr_t> regions;
  for (int r = 0; r < 3; ++r) {
    regions.push_back(*p->map(budget / 2));
    fill_words(regions.back(), budget / 2, r);
  }
  const PagerStats before = p->stats();
  EXPECT_GT(before.evictions, 0u);
  std::thread other([&] { EXPECT_TRUE(check_words(regions[2], budget / 2, 2)); });
  // As much as the budget holds beside the other thread's chunks, from the front.
  const std::uint64_t made = *p->prefault(regions[0], budget / 2);
  EXPECT_GE(made, kMiB);
  EXPECT_LE(made, budget / 2);
  other.join();
  EXPECT_TRUE(check_words(regions[0], budget / 2, 0));
  EXPECT_TRUE(check_words(regions[1], budget / 2, 1));
  EXPECT_GT(p->stats().restores, before.restores);
  for (auto r : regions) EXPECT_EQ(*p->unmap(r), budget / 2);
  EXPECT_EQ(p->stats().used, 0u);
}

// A pass over compressed chunks one after another: the chunks ahead of it are restored
// before it reaches them (beside its faults, and by the reclaimer), so it faults on fewer
// chunks than it reads, and every word reads back exact. Without restores ahead each chunk
// is a fault of its own.
TEST_P(PagerFaults, SequentialPassesRestoreAheadOfTheirFaults) {
  const std::uint64_t budget = 32 * kMiB, n = 24 * kMiB;
  for (bool ahead : {true, false}) {
    Params params;
    params.backend = g_kind;
    params.budget = budget;
    params.read_ahead = ahead;
    auto p = *Pager::create(params);
    const std::uintptr_t a = *p->map(n);
    fill_words(a, n, 3);
    const std::uintptr_t pushing = *p->map(budget);  // pushes `a` out
    fill_words(pushing, budget, 4);
    ASSERT_EQ(*p->unmap(pushing), budget);
    const PagerStats before = p->stats();
    ASSERT_GT(before.compressed_bytes, 0u);
    EXPECT_TRUE(check_words(a, n, 3)) << ahead;
    const PagerStats after = p->stats();
    const std::uint64_t restores = after.restores - before.restores;
    const std::uint64_t faulted = after.faults - before.faults - (after.spurious - before.spurious);
    EXPECT_GE(restores, n / kMiB - before.resident_bytes / kMiB) << ahead;
    if (ahead) {
      EXPECT_GT(after.restored_ahead, before.restored_ahead);
      EXPECT_LT(faulted, restores) << "no chunk came in ahead of the pass";
    } else {
      EXPECT_EQ(after.restored_ahead, 0u);
      EXPECT_GE(faulted, restores);
    }
    EXPECT_EQ(*p->unmap(a), n);
  }
}

// Passes over the same data, as a column-wise pass over a row-major array makes: the pager
// tells thrashing (data in use larger than the budget, touched again and again) from data
// that fits and from passes that do not come back, and, where allowed, runs over its budget
// until the restores stop.
TEST_P(PagerFaults, TellsThrashingAndRunsOverWhereAllowed) {
  const std::uint64_t chunk = 64 * 1024, budget = 4 * kMiB;  // 64 chunks
  struct Case {
    const char* name;
    std::uint64_t data;  // bytes passed over
    int passes;          // the first writes, the others read
    Overrun overrun;
    bool thrashing;
    bool noise = false;  // floats in [0, 1): their pieces take half the budget and more
  };
  const Case cases[] = {
      {"cyclic 1.5x, run over", budget * 3 / 2, 12, Overrun::RunOver, true},
      {"cyclic 1.5x of noise, run over", budget * 3 / 2, 12, Overrun::RunOver, true, true},
      {"cyclic 1.5x, kept", budget * 3 / 2, 12, Overrun::Keep, true},
      {"cyclic within the budget", budget * 3 / 4, 12, Overrun::RunOver, false},
      {"written and read once, 1.5x", budget * 3 / 2, 2, Overrun::RunOver, false},
      {"one scan of 4x", budget * 4, 2, Overrun::RunOver, false},
      {"cyclic 4x", budget * 4, 6, Overrun::RunOver, false},
  };
  // Writes the data (`write`) or checks it.
  auto pass = [](const Case& c, std::uintptr_t a, bool write) {
    if (!c.noise) {
      if (write) fill_words(a, c.data, 5);
      return write || check_words(a, c.data, 5);
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    auto* f = reinterpret_cast<volatile float*>(a);
    for (std::uint64_t i = 0; i < c.data / 4; ++i) {
      const float v = u(rng);
      if (write) f[i] = v;
      else if (f[i] != v) return false;
    }
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params params;
    params.backend = GetParam();
    params.budget = budget;
    params.chunk = chunk;
    params.overrun = c.overrun;
    auto p = *Pager::create(params);
    const std::uintptr_t a = *p->map(c.data);
    pass(c, a, true);
    std::uint64_t last_pass = 0;
    for (int n = 1; n < c.passes; ++n) {
      const std::uint64_t before = p->stats().restores;
      ASSERT_TRUE(pass(c, a, false)) << n;
      last_pass = p->stats().restores - before;
    }
    const PagerStats s = p->stats();
    EXPECT_EQ(s.thrashing > 0, c.thrashing);
    EXPECT_EQ(p->take_thrash_notice().has_value(), c.thrashing);
    EXPECT_FALSE(p->take_thrash_notice());  // once
    if (!c.thrashing) {
      EXPECT_EQ(s.working_set + s.over_budget_bytes, 0u);
      EXPECT_LE(s.peak_used, budget + 8 * chunk);
      continue;
    }
    // The estimate is near the data passed over (the resident chunks it counts include a
    // few left from before, the pieces of those that are not back yet, and those the
    // reclaimer compressed ahead of need, more while chunks just faulted are kept). Kept to
    // the budget, it runs higher.
    EXPECT_GE(s.working_set, c.data * 9 / 10);
    EXPECT_LE(s.working_set,
              c.noise || c.overrun == Overrun::Keep ? 3 * budget : 2 * budget + budget / 2);
    if (c.overrun == Overrun::RunOver) {
      EXPECT_LE(last_pass, 2u);
      EXPECT_GT(s.over_budget_bytes, 0u);
      EXPECT_LE(s.peak_used, 2 * budget);
    } else {
      EXPECT_GT(last_pass, (c.data - budget) / chunk);
      EXPECT_LE(s.peak_used, budget + 8 * chunk);
    }
  }
}

// Told to refuse, a thrashing pager keeps to its budget and fails the next map, naming the
// budget and the working set; the map after that needs fresh evidence.
TEST_P(PagerFaults, RefusesAMapWhileThrashingWhenToldTo) {
  const std::uint64_t chunk = 64 * 1024, budget = 4 * kMiB;
  Params params;
  params.backend = GetParam();
  params.budget = budget;
  params.chunk = chunk;
  params.overrun = Overrun::Refuse;
  auto p = *Pager::create(params);
  const std::uintptr_t a = *p->map(6 * kMiB);
  fill_words(a, 6 * kMiB, 1);
  for (int pass = 0; pass < 10; ++pass) ASSERT_TRUE(check_words(a, 6 * kMiB, 1));
  auto refused = p->map(kMiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Budget);
  EXPECT_NE(refused.error().display().find("budget of 4.00 MiB"), std::string::npos);
  EXPECT_NE(refused.error().display().find("about "), std::string::npos);
  EXPECT_TRUE(p->map(kMiB));
  EXPECT_LE(p->stats().peak_used, budget + 8 * chunk);
}

TEST(PagerDeathTest, TouchAfterUnmapEndsTheProcessByThePreviousAction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto p = make(8 * kMiB);
        const std::uintptr_t a = *p->map(kMiB);
        at(a)[0] = std::byte{1};
        (void)p->unmap(a);
        *reinterpret_cast<volatile char*>(a) = 2;
      },
      // Under a sanitizer the previous action is the sanitizer's report, which exits.
      [](int status) {
        return kSanitized ? status != 0 : WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
      },
      "");
}

// The disk tier: 4 and 16 times the budget, data that compresses 2:1 and data that does
// not, written and read back by two threads at once. Everything reads back exact, resident
// plus compressed bytes stay within the budget and its eight chunks of designed overrun,
// the rest lies in spill files, and the files go with the pager.
TEST_P(PagerFaults, SpillsWhatMemoryCannotHoldAndReadsItBackExact) {
  struct Case {
    std::uint64_t times;
    bool random;
  };
  const std::uint64_t chunk = 128 * 1024, budget = 4 * kMiB;
  for (Case c : {Case{4, false}, Case{4, true}, Case{16, false}, Case{16, true}}) {
    SCOPED_TRACE(::testing::Message() << c.times << "x, random " << c.random);
    TempDir dir;
    {
      auto p = make_spilling(budget, chunk, dir.path());
      const std::uint64_t half = c.times * budget / 2;
      const std::uintptr_t regions[2] = {*p->map(half), *p->map(half)};
      std::atomic<int> bad{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
          fill_kind(regions[t], half, t + 1, c.random);
          for (int pass = 0; pass < 2; ++pass)
            if (!check_kind(regions[t], half, t + 1, c.random)) ++bad;
        });
      for (auto& th : threads) th.join();
      EXPECT_EQ(bad.load(), 0);
      const PagerStats s = p->stats();
      EXPECT_LE(s.peak_used, budget + 8 * chunk);
      EXPECT_LE(s.used, s.limit);
      EXPECT_GT(s.spills, 0u);
      EXPECT_GT(s.spill_reads, 0u);
      EXPECT_GT(s.spilled_bytes, 0u);
      EXPECT_EQ(s.spill_failures, 0u);
      EXPECT_EQ(s.overruns, 0u);
      // The pager's thread may still be making room ahead: files only come, none go.
      EXPECT_GE(dir.spill_files().size(), s.spills - s.spill_reads);
      if (c.random) {
        EXPECT_EQ(s.compressed_bytes, 0u);
      }
      EXPECT_TRUE(p->unmap(regions[0]));
      EXPECT_LT(dir.spill_files().size(), s.spills - s.spill_reads);
    }
    EXPECT_TRUE(dir.spill_files().empty());
  }
}

// Pool tasks that fault on spilled chunks (a parallel digest or compression of paged
// arrays) while the pager reads chunks back: the pager's thread never takes such a task up
// while it waits for its own reads, so all finish.
TEST_P(PagerFaults, PoolTasksOnSpilledChunksFinish) {
  const std::uint64_t chunk = 128 * 1024;
  TempDir dir;
  auto p = make_spilling(2 * kMiB, chunk, dir.path());
  const std::uint64_t n = 16 * kMiB;
  const std::uintptr_t a = *p->map(n);
  fill_kind(a, n, 6, true);
  std::vector<std::uint64_t> sums(n / chunk);
  pool::for_each_index(n / chunk, [&](std::size_t i) {
    auto* w = reinterpret_cast<volatile std::uint64_t*>(a + i * chunk);
    for (std::uint64_t k = 0; k < chunk / 8; ++k) sums[i] += w[k];
  });
  std::mt19937_64 rng(6);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    std::uint64_t want = 0;
    for (std::uint64_t k = 0; k < chunk / 8; ++k) want += rng();
    ASSERT_EQ(sums[i], want) << i;
  }
  EXPECT_GT(p->stats().spill_reads, 0u);
}

// A spill limit that fills, or a full disk (every write fails with ENOSPC, through the spill
// target's failure seam), with data that does not compress: the pager keeps what it cannot
// write in memory, over its budget, counts it and goes on; the data stays exact.
TEST_P(PagerFaults, FullSpillDirectoryMeansRunningOverNotFailing) {
  const std::uint64_t chunk = 128 * 1024, budget = 2 * kMiB;
  for (bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "full disk" : "spill limit");
    TempDir dir;
    auto p = make_spilling(budget, chunk, dir.path(),
                           disk ? std::nullopt : std::optional<std::uint64_t>(3 * chunk));
    const std::uintptr_t a = *p->map(8 * budget);
    if (disk) spill::testing::fail_writes(1 << 30, 0, ENOSPC);
    fill_kind(a, 8 * budget, 3, true);
    EXPECT_TRUE(check_kind(a, 8 * budget, 3, true));
    spill::testing::fail_writes(0, 0, 0);
    const PagerStats s = p->stats();
    EXPECT_GT(s.spill_failures, 0u);
    EXPECT_GT(s.overruns, 0u);
    EXPECT_GT(s.incompressible, 0u);
    EXPECT_LE(s.spilled_bytes, 3 * chunk);
    EXPECT_LE(dir.spill_files().size(), 3u);
  }
}

// A spill file changed, cut short or removed under the pager: the process ends with a line
// naming the file, never reading wrong bytes.
TEST_P(PagerFaults, TamperedSpillFileEndsTheProcessWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Harm { Flip, Truncate, Remove };
  for (Harm harm : {Harm::Flip, Harm::Truncate, Harm::Remove}) {
    TempDir dir;
    EXPECT_DEATH(
        {
          const std::uint64_t chunk = 128 * 1024;
          auto p = make_spilling(2 * kMiB, chunk, dir.path());
          const std::uintptr_t a = *p->map(8 * kMiB);
          fill_kind(a, 8 * kMiB, 4, true);
          for (const auto& f : dir.spill_files()) {
            if (harm == Harm::Remove) {
              std::filesystem::remove(f);
            } else if (harm == Harm::Truncate) {
              std::filesystem::resize_file(f, chunk / 2);
            } else {
              std::FILE* fp = std::fopen(f.c_str(), "r+b");
              std::fseek(fp, 100, SEEK_SET);
              const int b = std::fgetc(fp);
              std::fseek(fp, 100, SEEK_SET);
              std::fputc(b ^ 0x5a, fp);
              std::fclose(fp);
            }
          }
          if (!check_kind(a, 8 * kMiB, 4, true)) std::fprintf(stderr, "wrong bytes\n");
          std::exit(0);
        },
        "pelorin pager: a chunk could not be read back from spill file .*plspill");
  }
}

// A forked child keeps what was resident and ends with a clear message on the rest.
TEST_P(PagerFaults, ForkedChildEndsWithAMessageOnChunksItCannotHave) {
  auto p = make(2 * kMiB);
  const std::uintptr_t a = *p->map(12 * kMiB);
  fill_words(a, 12 * kMiB, 5);  // early chunks compressed, the last ones resident
  const std::uintptr_t resident = a + 11 * kMiB, compressed = a;
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    auto* w = reinterpret_cast<volatile std::uint64_t*>(resident);
    for (std::uint64_t i = 0; i < kMiB / 8; ++i)
      if (w[i] != word(5, 11 * kMiB / 8 + i)) ::_exit(3);  // wrong bytes
    if (p->map(kMiB)) ::_exit(4);                     // a child cannot map
    (void)*reinterpret_cast<volatile std::uint64_t*>(compressed);
    ::_exit(0);
  }
  ::close(err[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_NE(text.find("pelorin pager: a forked child touched pager memory"), std::string::npos)
      << text;
  // The parent is unaffected.
  EXPECT_TRUE(check_words(a, 12 * kMiB, 5));
}

// Which backend a pager gets when the system refuses fault queues in some modes (refusals
// injected in the platform layer).
TEST(PagerBackend, FallsBackInOrderAndSaysWhyWhenRefused) {
  struct Case {
    bool refuse_kernel, refuse_user;
    BackendKind asked;
    const char* got;  // the backend's name, or nullptr for an error
  };
  const Case cases[] = {
      {false, false, BackendKind::Auto, "userfaultfd"},
      {true, false, BackendKind::Auto, "userfaultfd-user"},
      {true, true, BackendKind::Auto, "signals"},
      {true, false, BackendKind::Userfaultfd, "userfaultfd-user"},
      {true, true, BackendKind::Userfaultfd, nullptr},
      {false, false, BackendKind::Signals, "signals"},
  };
  for (const Case& c : cases) {
    platform::refuse_fault_queue(c.refuse_kernel, c.refuse_user);
    Params p;
    p.budget = 8 * kMiB;
    p.backend = c.asked;
    auto made = Pager::create(p);
    platform::refuse_fault_queue(false, false);
    if (c.got == nullptr) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind(), Error::Kind::NotSupported);
      EXPECT_NE(made.error().message().find("Operation not permitted"), std::string::npos)
          << made.error().message();
      EXPECT_NE(made.error().message().find("vm.unprivileged_userfaultfd"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_STREQ((*made)->stats().backend, c.got);
    EXPECT_EQ((*made)->serves_system_calls(), std::string(c.got) == "userfaultfd");
  }
}

// User mode only: faults of the program are served, data stays exact under pressure, and a
// system call into a chunk that is not resident fails with EFAULT as with signals.
TEST(PagerBackend, UserModeOnlyServesTheProgramButNotSystemCalls) {
  platform::refuse_fault_queue(true, false);
  Params params;
  params.budget = 4 * kMiB;
  params.backend = BackendKind::Userfaultfd;
  auto made = Pager::create(params);
  platform::refuse_fault_queue(false, false);
  ASSERT_TRUE(made) << made.error().display();
  auto p = *made;
  const std::uintptr_t a = *p->map(16 * kMiB);
  fill_words(a, 16 * kMiB, 4);
  EXPECT_TRUE(check_words(a, 16 * kMiB, 4));
  EXPECT_GT(p->stats().restores, 0u);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  errno = 0;
  EXPECT_EQ(::read(fds[0], at(a), 1), -1);  // the first chunk was pushed out
  EXPECT_EQ(errno, EFAULT);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace pelorin::rt::pager
