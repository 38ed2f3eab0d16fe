// Failure paths under injected system-call failures: each operation must report the error
// it was given (or end with the pager's fatal message, where nothing else is possible), and
// leave no descriptor, mapping, thread or file behind. Leaks are counted from the kernel's
// own listings, /proc/self/fd, /proc/self/maps and /proc/self/task, over many repetitions,
// so a leak of one item per failure cannot hide in the noise of allocator growth.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "residency/filemap.h"
#include "rt/pager/pager.h"
#include "rt_testing.h"
#include "spill/engine.h"

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using platform::Syscall;
namespace inject = platform::fault_injection;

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
