// Forked children: the pools run serially in a child of a process that had started their
// threads, and a runtime made before the fork refuses use there without locking, waiting
// on or joining anything it inherited.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "platform/platform.h"
#include "pool/parallel.h"
#include "pool/write_pool.h"
#include "rt/lineage.h"
#include "rt/runtime.h"
#include "spill/engine.h"
#include "rt_testing.h"

namespace pelorin {
namespace {

using rt::test::kMiB;

constexpr auto kDeadline = std::chrono::seconds(60);

// Fails the child's check with `what`.
void check(bool cond, const std::string& what) {
  if (!cond) throw std::runtime_error(what);
}

// Runs `body` in a child made by fork() and returns what went wrong there: "" when it
// returned, the text of what it threw, or a note that it crashed or hung (killed after the
// deadline). The child never returns into the test.
std::string in_child(const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      body();
    } catch (const std::exception& e) {
      report = e.what();
      if (report.empty()) report = "an exception without text";
    } catch (...) {
      report = "an exception of unknown type";
    }
    const char* p = report.data();
    std::size_t left = report.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(report.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  std::string report;
  std::optional<int> status;
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      status = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return "the child hung";
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (!WIFEXITED(*status)) return "the child ended by signal " + std::to_string(WTERMSIG(*status));
  if (WEXITSTATUS(*status) != 0 && report.empty()) return "the child failed";
  return report;
}

std::vector<std::byte> pattern(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 7) % 61);
  return v;
}

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pelorin-fork-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts every pool in this process: the spill write pool, the per-chunk loops, the
  // ordered read.
  void start_pools(std::span<const std::byte> data) {
    auto written = spill::Engine::write(data, dir_.string());
    ASSERT_TRUE(written) << written.error().display();
    std::vector<std::byte> back(data.size());
    auto read = spill::Engine::read_source_into(written->path, 0, data.size(), back, std::nullopt);
    ASSERT_TRUE(read);
    ASSERT_EQ(*read, written->digest);
    ASSERT_TRUE(codec::pack(data, 4, 1));
    ASSERT_TRUE(pool::workers_usable());
  }

  std::filesystem::path dir_;
};

TEST_F(ForkTest, PoolsRunSeriallyInTheChild) {
  const auto data = pattern(3 * spill::DIGEST_CHUNK + 1000);
  ASSERT_NO_FATAL_FAILURE(start_pools(data));
  const spill::Digest want = spill::digest(data);
  const std::uint64_t parent_stamp = platform::process_stamp();
  const std::string dir = dir_.string();

  EXPECT_EQ(in_child([&] {
              check(platform::process_id() == ::getpid(), "process_id() is the child's");
              check(platform::process_stamp() != parent_stamp, "the child has its own stamp");
              check(!pool::workers_usable(), "the pool is usable in the child");
              check(pool::write_pool_threads() == 0, "the write pool has threads in the child");

              // Every index on the calling thread, in order.
              std::vector<std::size_t> order;
              std::vector<pid_t> threads;
              pool::for_each_index(5, [&](std::size_t i) {
                order.push_back(i);
                threads.push_back(thread_id());
              });
              check(order == std::vector<std::size_t>({0, 1, 2, 3, 4}), "indices out of order");
              for (pid_t t : threads) check(t == thread_id(), "an index ran on another thread");
              auto failed = pool::for_each_until_error(4, [](std::size_t i) -> Result<void> {
                if (i == 1) return fail(Error::io("second"));
                check(i == 0, "an index ran after the first failure");
                return {};
              });
              check(!failed && failed.error().message() == "second", "first error not kept");
              pid_t writer = 0;
              pool::run_in_write_pool([&] { writer = thread_id(); });
              check(writer == thread_id(), "the spill write ran on another thread");

              // The spill writer, the digest, the verified read and the codec all work.
              auto written = spill::Engine::write(data, dir);
              check(written && written->digest == want, "spill write");
              std::vector<std::byte> back(data.size());
              auto read = spill::Engine::read_source_into(written->path, 0, data.size(), back,
                                                          std::span<const std::byte>(want));
              check(read && back == data, "verified read");
              check(spill::digest(data) == want, "digest");
              auto packed = codec::pack(data, 4, 3);
              check(packed.has_value(), "pack");
              std::vector<std::span<const std::byte>> pieces(packed->begin(), packed->end());
              std::vector<std::byte> out(data.size());
              check(codec::unpack_into(pieces, 4, out) && out == data, "unpack");

              // A grandchild is as serial as the child.
              check(in_child([] { check(!pool::workers_usable(), "usable in the grandchild"); })
                        .empty(),
                    "grandchild");
            }),
            "");
  // The parent's pools are untouched.
  EXPECT_TRUE(pool::workers_usable());
#if !defined(__SANITIZE_THREAD__)
  EXPECT_GT(pool::write_pool_threads(), 0u);  // ThreadSanitizer builds have no write pool
#endif
}

struct Fives final : rt::LineageFunc {
  Result<bool> compute(rt::InputSlices, const rt::Output& out) override {
    std::fill(out.bytes.begin(), out.bytes.end(), std::byte{5});
    return false;
  }
};

TEST_F(ForkTest, RuntimeOfTheParentIsRefusedWhileItsMutexIsHeld) {
  const auto data = pattern(2 * spill::DIGEST_CHUNK);
  ASSERT_NO_FATAL_FAILURE(start_pools(data));
  rt::Options o;
  o.budget = 64 * kMiB;
  o.prefetch = true;  // a service thread, waiting on the condition variable at the fork
  auto made = rt::Runtime::create(o);
  ASSERT_TRUE(made);
  rt::Runtime r = std::move(*made);
  const std::uint64_t a = rt::test::ok(r.alloc(4 * kMiB, 4));
  const std::uint64_t d = rt::test::ok(r.derive({a}, kMiB, 1, std::make_shared<Fives>()));
  std::optional<rt::Pin> pinned(rt::test::ok(r.pin(a, false)));
  const std::string file = (dir_ / "source").string();
  {
    auto w = spill::write_new_file(file, data);
    ASSERT_TRUE(w);
  }
  const int parent = ::getpid();
  const std::string dir = dir_.string();

  std::string report;
  {
    // The fork happens with the runtime mutex held, as when another thread held it then:
    // in the child nothing may take it.
    rt::Guard held = r.shared()->lock();
    report = in_child([&] {
      const std::string refusal = fmt::format(
          "invalid argument: this runtime belongs to process {}; a forked child (process {}) "
          "cannot use it: make a new runtime in the child",
          parent, ::getpid());
      auto refused = [&](const auto& result, const char* what) {
        check(!result && result.error().kind() == Error::Kind::InvalidArgument &&
                  result.error().display() == refusal,
              std::string(what) + ": " + rt::test::err(result));
      };
      refused(r.usable(), "usable");
      refused(r.alloc(kMiB, 1), "alloc");
      refused(r.free(a), "free");
      refused(r.state(a), "state");
      refused(r.nbytes(a), "nbytes");
      refused(r.pin(a, false), "pin");
      refused(r.pin(d, true), "pin for writing");
      refused(r.evict(a), "evict");
      refused(r.derive({a}, kMiB, 1, std::make_shared<Fives>()), "derive");
      refused(r.add_file(file, 0, 16, 1), "add_file");
      refused(r.prefetch(a), "prefetch");
      refused(r.hold_back(0), "hold_back");
      refused(pinned->usable(), "the pin");
      const rt::Stats st = r.stats();
      check(st.budget == 64 * kMiB && st.buffers == 0 && st.pins == 0, "stats");
      check(!r.predict(), "predict");
      bool called = false;
      r.for_each_lineage_func([&](rt::LineageFunc&) { called = true; });
      check(!called, "for_each_lineage_func");
      check(r.limit() > 0, "limit");

      // Dropping the pin and the last handles (the owner of the service thread with them)
      // neither locks nor joins.
      pinned.reset();
      { rt::Runtime gone = std::move(r); }

      // A runtime of the child's own, with its own service thread, works in full.
      rt::Options own = o;
#if defined(__SANITIZE_THREAD__)
      own.prefetch = false;  // ThreadSanitizer stops a child that starts threads after a fork
#endif
      auto mine = rt::Runtime::create(own);
      check(mine.has_value(), "create in the child");
      const std::uint64_t b = rt::test::ok(mine->alloc(4 * kMiB, 4));
      {
        rt::Pin p = rt::test::ok(mine->pin(b, true));
        std::memcpy(p.ptr(), data.data(), 4 * kMiB);
      }
      check(rt::test::ok(mine->evict(b)), "evict in the child");
      rt::test::ok(mine->prefetch(b));
      {
        rt::Pin p = rt::test::ok(mine->pin(b, false));
        check(std::memcmp(p.ptr(), data.data(), 4 * kMiB) == 0, "bytes back in the child");
      }
      const std::uint64_t f = rt::test::ok(mine->add_file(file, 0, data.size(), 1));
      {
        rt::Pin p = rt::test::ok(mine->pin(f, false));
        check(std::memcmp(p.ptr(), data.data(), data.size()) == 0, "file in the child");
      }
      rt::test::ok(mine->free(b));
      rt::test::ok(mine->free(f));
    });
  }
  EXPECT_EQ(report, "");

  // The parent's runtime goes on as before.
  EXPECT_TRUE(r.usable());
  EXPECT_EQ(rt::test::ok(r.nbytes(a)), 4 * kMiB);
  pinned.reset();
  EXPECT_TRUE(rt::test::ok(r.evict(d)));
  rt::Pin back = rt::test::ok(r.pin(d, false));
  EXPECT_EQ(back.ptr()[0], std::byte{5});
}

}  // namespace
}  // namespace pelorin
