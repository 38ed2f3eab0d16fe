// Failure paths under injected system-call failures: each operation must report the error
// it was given (or end with the pager's fatal message, where nothing else is possible), and
// leave no descriptor, mapping, thread or file behind. Leaks are counted from the kernel's
// own listings, /proc/self/fd, /proc/self/maps and /proc/self/task, over many repetitions,
// so a leak of one item per failure cannot hide in the noise of allocator growth.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/inject.h"
#include "residency/filemap.h"
#include "rt/pager/pager_shared.h"
#include "rt_testing.h"
#include "spill/engine.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using platform::Syscall;
namespace inject = platform::inject;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

struct Counts {
  std::size_t fds, maps, threads, files;
};

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pelorin-faults-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    inject::clear();
    fs::remove_all(dir_);
  }
  Counts counts() const {
    return {entries("/proc/self/fd"), mappings(), entries("/proc/self/task"), entries(dir_.c_str())};
  }
  fs::path dir_;
};

// One operation, the call made to fail, and how many calls of that kind to let through
// first (to reach a failure path past the first call).
struct Case {
  const char* name;
  Syscall kind;
  int err;
  int skip;
  int count;
  // Runs the operation in `dir`; the error it reported, or nothing when it succeeded.
  std::function<std::optional<Error>(const std::string& dir)> run;
};

std::vector<std::byte> data(std::size_t n) {
  std::vector<std::byte> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = std::byte(i * 131 >> 3);
  return d;
}

template <typename T>
std::optional<Error> error_of(Result<T> r) {
  if (r) return std::nullopt;
  return r.error();
}

std::optional<Error> spill_write(const std::string& dir) {
  static const auto d = data(9 << 20);  // several digest chunks, so several writes
  return error_of(spill::Engine::write(d, dir));
}

std::optional<Error> runtime_with_service(const std::string&) {
  rt::Options o;
  o.budget = 64 << 20;
  o.prefetch = true;
  return error_of(rt::Runtime::create(o));
}

std::optional<Error> runtime_alloc(const std::string&) {
  auto r = rt::test::make_runtime(64 << 20);
  return error_of(r.alloc(4 << 20, 4));
}

std::optional<Error> pager_create(const std::string&) {
  rt::pager::Params p;
  p.budget = 8 << 20;
  return error_of(rt::pager::Pager::create(p));
}

std::optional<Error> file_map(const std::string& dir) {
  const std::string path = dir + "/mapped";
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string(1 << 20, 'x');
  }
  auto m = residency::FileMap::open(path);
  std::filesystem::remove(path);
  return error_of(std::move(m));
}

const Case kCases[] = {
    {"spill_open", Syscall::Open, EMFILE, 0, 1, spill_write},
    {"spill_first_write", Syscall::Pwrite, ENOSPC, 0, 1, spill_write},
    {"spill_later_write", Syscall::Pwrite, EIO, 1, 1, spill_write},
    {"runtime_service_thread", Syscall::Thread, EAGAIN, 0, 1, runtime_with_service},
    {"runtime_buffer_mapping", Syscall::Mmap, ENOMEM, 0, 1, runtime_alloc},
    {"pager_reservation", Syscall::Mmap, ENOMEM, 0, 1000, pager_create},
    {"pager_thread", Syscall::Thread, EAGAIN, 0, 1, pager_create},
    {"file_map_open", Syscall::Open, ENFILE, 0, 1, file_map},
    {"file_map_mapping", Syscall::Mmap, ENOMEM, 0, 1, file_map},
};

TEST_F(FaultInjection, FailuresAreReportedAndLeaveNothingBehind) {
  constexpr int kRounds = 16;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Once unharmed first: pools, contexts and caches the operation sets up for good are
    // then in place before counting.
    inject::clear();
    ASSERT_FALSE(c.run(dir_.string())) << c.name << " fails without injected faults";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const Counts before = counts();
    for (int round = 0; round < kRounds; ++round) {
      inject::clear();
      inject::fail_next(c.kind, c.count, c.err, c.skip);
      const auto e = c.run(dir_.string());
      ASSERT_TRUE(e) << "succeeded despite the injected failure";
      EXPECT_GE(inject::failures(c.kind), 1u);
      EXPECT_EQ(e->os_errno(), c.err) << e->display();
    }
    inject::clear();
    const Counts after = counts();
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.files, before.files);
    EXPECT_LE(after.threads, before.threads);
    EXPECT_LT(after.maps, before.maps + kRounds / 2);
  }
}

TEST_F(FaultInjection, ReadFailureOfASpillFileIsReported) {
  const auto d = data(9 << 20);
  auto w = spill::Engine::write(d, dir_.string());
  ASSERT_TRUE(w) << w.error().display();
  std::vector<std::byte> back(d.size());
  for (int skip : {0, 1, 2}) {
    auto f = spill::open_regular(w->path);
    ASSERT_TRUE(f);
    const std::size_t fds = entries("/proc/self/fd");
    inject::fail_next(Syscall::Pread, 1, EIO, skip);
    auto r = spill::read_region(f->fd.get(), 0, back, std::nullopt);
    ASSERT_FALSE(r) << "skip " << skip;
    EXPECT_EQ(r.error().os_errno(), EIO);
    EXPECT_EQ(entries("/proc/self/fd"), fds);
    inject::clear();
    auto again = spill::read_region(f->fd.get(), 0, back, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::memcmp(back.data(), d.data(), d.size()), 0);
  }
}

std::vector<std::byte> noise(std::size_t n, std::uint64_t seed) {
  std::vector<std::byte> d(n);
  std::uint64_t x = seed;
  for (auto& b : d) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    b = std::byte(x >> 56);
  }
  return d;
}

std::uint64_t buffer_with(const rt::Runtime& r, const std::vector<std::byte>& content) {
  const std::uint64_t id = rt::test::ok(r.alloc(content.size(), 4));
  rt::Pin p = rt::test::ok(r.pin(id, true));
  std::memcpy(p.ptr(), content.data(), content.size());
  return id;
}

bool holds(const rt::Runtime& r, std::uint64_t id, const std::vector<std::byte>& want) {
  rt::Pin p = rt::test::ok(r.pin(id, false));
  return p.nbytes() == want.size() && std::memcmp(p.ptr(), want.data(), want.size()) == 0;
}

// A spill file the directory will not take: making room reports a budget error naming the
// directory, the buffer that was to go stays resident with its bytes, no file is left, and
// the runtime goes on.
TEST_F(FaultInjection, RefusedSpillDirectoryCallsLoseNothing) {
  struct SpillCase {
    const char* name;
    Syscall kind;
    int err;
  };
  const SpillCase cases[] = {
      {"create the file", Syscall::Open, EACCES},
      {"status of the new file", Syscall::Stat, EIO},
      {"size the file", Syscall::Truncate, ENOSPC},
  };
  for (const SpillCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Options o;
    o.budget = 16 << 20;
    o.prefetch = false;
    o.spill_dir = dir_.string();
    rt::Runtime r = rt::test::ok(rt::Runtime::create(o));
    const auto content = noise(8 << 20, 7);  // does not compress: only the disk takes it
    const std::uint64_t a = buffer_with(r, content);
    inject::fail_next(c.kind, 1, c.err);
    auto more = r.alloc(8 << 20, 4);
    EXPECT_EQ(inject::failures(c.kind), 1u);
    inject::clear();
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().kind(), Error::Kind::Budget) << more.error().display();
    EXPECT_NE(more.error().display().find(dir_.string()), std::string::npos)
        << more.error().display();
    EXPECT_EQ(rt::test::ok(r.state(a)), rt::State::Resident);
    EXPECT_TRUE(holds(r, a, content));
    EXPECT_EQ(entries(dir_.c_str()), 0u) << "a failed file is removed";
    EXPECT_EQ(r.stats().spill_failures, 1u);
    rt::test::ok(r.free(a));
    const std::uint64_t b = buffer_with(r, content);
    EXPECT_TRUE(holds(r, b, content));
  }
}

// A runtime region whose pages or mapping the system will not give back: the memory stays
// in use, and nothing else changes. Packing goes on and unpacks exactly; a freed buffer is
// gone; the other buffers keep their bytes and new ones are made.
TEST_F(FaultInjection, RefusedRegionReleaseAndUnmapLoseNothing) {
  rt::Runtime r = rt::test::make_runtime(64 << 20);
  const auto smooth = data(4 << 20);
  const auto rough = noise(4 << 20, 3);
  const std::uint64_t a = buffer_with(r, smooth);
  const std::uint64_t b = buffer_with(r, rough);

  inject::fail_next(Syscall::Madvise, 1000, ENOMEM);
  EXPECT_TRUE(rt::test::ok(r.evict(a)));
  EXPECT_GE(inject::failures(Syscall::Madvise), 1u);
  inject::clear();
  EXPECT_EQ(rt::test::ok(r.state(a)), rt::State::Compressed);
  EXPECT_TRUE(holds(r, a, smooth));

  inject::fail_next(Syscall::Munmap, 1, ENOMEM);
  rt::test::ok(r.free(b));
  EXPECT_EQ(inject::failures(Syscall::Munmap), 1u);
  inject::clear();
  EXPECT_FALSE(r.state(b));
  EXPECT_TRUE(holds(r, a, smooth));
  const std::uint64_t c = buffer_with(r, rough);
  EXPECT_TRUE(holds(r, c, rough));
}

// A pager region whose chunks the system will not give back: unmap reports the system's
// error; the range is never handed out again, the other region keeps its bytes, and the
// pager maps and serves new regions.
TEST_F(FaultInjection, RefusedPagerRegionUnmapIsReportedAndLosesNothing) {
  struct RegionCase {
    const char* name;
    rt::pager::BackendKind backend;
    Syscall kind;  // the call that gives a closed region's chunks back
  };
  const RegionCase cases[] = {
      {"signals", rt::pager::BackendKind::Signals, Syscall::Mmap},
      {"userfaultfd", rt::pager::BackendKind::Userfaultfd, Syscall::Madvise},
  };
  constexpr std::size_t kLen = 4 << 20, kWords = kLen / 8;
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::pager::Params p;
    p.budget = 64 << 20;
    p.backend = c.backend;
    auto made = rt::pager::Pager::create(p);
    ASSERT_TRUE(made) << made.error().display();
    ASSERT_TRUE(std::string((*made)->backend()).starts_with(c.name)) << (*made)->backend();
    auto pager = *made;
    const std::uintptr_t kept = rt::test::ok(pager->map(kLen));
    const std::uintptr_t gone = rt::test::ok(pager->map(kLen));
    auto* k = reinterpret_cast<volatile std::uint64_t*>(kept);
    auto* g = reinterpret_cast<volatile std::uint64_t*>(gone);
    for (std::size_t i = 0; i < kWords; ++i) {
      k[i] = i * 3 + 1;
      g[i] = i;
    }
    inject::fail_next(c.kind, 1, ENOMEM);
    auto r = pager->unmap(gone);
    EXPECT_EQ(inject::failures(c.kind), 1u);
    inject::clear();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno(), ENOMEM);
    EXPECT_FALSE(pager->owns(gone));
    bool exact = true;
    for (std::size_t i = 0; i < kWords && exact; ++i) exact = k[i] == i * 3 + 1;
    EXPECT_TRUE(exact);
    const std::uintptr_t fresh = rt::test::ok(pager->map(kLen));
    EXPECT_TRUE(fresh + kLen <= gone || fresh >= gone + kLen) << "the refused range came back";
    auto* f = reinterpret_cast<volatile std::uint64_t*>(fresh);
    for (std::size_t i = 0; i < kWords; ++i) f[i] = ~i;
    for (std::size_t i = 0; i < kWords && exact; ++i) exact = f[i] == ~i;
    EXPECT_TRUE(exact);
    EXPECT_EQ(rt::test::ok(pager->unmap(fresh)), kLen);
    EXPECT_EQ(rt::test::ok(pager->unmap(kept)), kLen);
  }
}

// Another thread's mapping placed in the source range of each page move the moment the move
// returns, where the range is a hole (MAP_FIXED_NOREPLACE takes nothing else), as a
// thread allocating with mmap could. Guarded by g_strangers_mu.
std::mutex g_strangers_mu;
std::vector<std::pair<std::byte*, std::size_t>> g_strangers;
std::uint64_t g_moves = 0;
constexpr std::byte kStranger{0xa5};

void place_stranger(void* from, std::size_t len) {
  std::lock_guard<std::mutex> l(g_strangers_mu);
  ++g_moves;
  void* m = ::mmap(from, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                   -1, 0);
  if (m == MAP_FAILED) return;  // still mapped: nothing can be placed there
  if (m != from) {              // a kernel that takes the flag as a hint
    ::munmap(m, len);
    return;
  }
  std::memset(m, static_cast<int>(kStranger), len);
  g_strangers.emplace_back(static_cast<std::byte*>(m), len);
}

// The access /proc/self/maps gives the mapping that holds `p` ("rw-p" and so on).
std::string access_at(const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::uintptr_t lo = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    const std::uintptr_t hi = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    if (a >= lo && a < hi) return line.substr(line.find(' ') + 1, 4);
  }
  return "";
}

// Evicted chunks' pages move out to spare chunks and back in, and restores move freshly
// filled pages into place. A move that leaves its source unmapped gives another thread's
// mmap a range it may take at once; the pager must never map over such a range later, as
// replacing a chunk's range by a fresh mapping after moving its pages out once did (the
// allocator's memory destroyed, "double free or corruption"). Every stranger placed in a
// hole keeps its bytes and its access, and the pager's data stays exact.
TEST(PageMoves, NoMoveLeavesARangeThePagerMapsOverLater) {
  rt::pager::Params p;
  p.budget = 4 << 20;
  p.backend = rt::pager::BackendKind::Signals;  // the path that moves pages with mremap
  auto pager = *rt::pager::Pager::create(p);
  constexpr std::size_t kLen = 24 << 20, kWords = kLen / 8;
  auto* w = reinterpret_cast<volatile std::uint64_t*>(*pager->map(kLen));
  inject::on_move(place_stranger);
  for (std::size_t i = 0; i < kWords; ++i) w[i] = i * 7;
  bool exact = true;
  for (int pass = 0; pass < 3; ++pass)
    for (std::size_t i = pass; i < kWords && exact; i += 4096 + pass) exact = w[i] == i * 7;
  for (std::size_t i = 0; i < kWords && exact; ++i) exact = w[i] == i * 7;
  inject::on_move(nullptr);
  EXPECT_TRUE(exact);
  const std::uint64_t restores = pager->stats().restores;
  EXPECT_GT(restores, 0u);
  std::lock_guard<std::mutex> l(g_strangers_mu);  // never held while asking the pager
  EXPECT_GE(g_moves, restores);  // every restore went through the seam
  for (auto [m, len] : g_strangers) {
    ASSERT_EQ(access_at(m), "rw-p") << static_cast<void*>(m);
    EXPECT_EQ(std::count(m, m + len, kStranger), static_cast<std::ptrdiff_t>(len));
    ::munmap(m, len);
  }
  g_strangers.clear();
}

// A chunk that cannot be made accessible leaves a faulting thread nothing to go on with:
// the pager ends the process with its message rather than letting the access read wrong
// bytes or hang.
TEST(FaultInjectionDeathTest, PagerThatCannotOpenAChunkEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        rt::pager::Params p;
        p.budget = 8 << 20;
        // The signal path opens chunks with the calls failed below.
        p.backend = rt::pager::BackendKind::Signals;
        auto pager = *rt::pager::Pager::create(p);
        auto* a = reinterpret_cast<volatile char*>(*pager->map(1 << 20));
        inject::fail_next(Syscall::Mprotect, 1000, ENOMEM);
        inject::fail_next(Syscall::Mmap, 1000, ENOMEM);
        inject::fail_next(Syscall::Mremap, 1000, ENOMEM);
        a[0] = 1;
      },
      "pelorin pager");
}

}  // namespace
}  // namespace pelorin
