#include "pool/parallel.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

#if defined(__SANITIZE_THREAD__)
#include <algorithm>
#include <exception>
#include <thread>
#include <vector>
#else
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#endif

namespace pelorin::pool {

namespace {

// The process that claimed the task scheduler (its process_stamp()); 0 until one did.
std::atomic<std::uint64_t> g_scheduler_owner{0};

void serial_for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
  for (std::size_t i = 0; i < count; ++i) body(i);
}

Result<void> serial_produce_in_order(std::size_t count,
                                     const std::function<Result<void>(std::size_t)>& produce,
                                     const std::function<void(std::size_t)>& consume) {
  for (std::size_t i = 0; i < count; ++i) {
    if (auto done = produce(i); !done) return done;
    consume(i);
  }
  return {};
}

thread_local int t_on_this_thread = 0;  // OnThisThread scopes alive on this thread

// Whether loops may hand work to other threads now.
bool spread() { return t_on_this_thread == 0 && workers_usable(); }

thread_local bool t_settled = false;  // this thread's name needs no more looking at

// The names name_own_thread gave; threads are named before they use the pool.
std::mutex g_names_mu;
std::vector<std::string> g_owned_names;  // guarded by g_names_mu

}  // namespace

void name_own_thread(const char* name) {
  platform::set_thread_name(name);
  t_settled = true;
  std::lock_guard<std::mutex> l(g_names_mu);
  if (std::find(g_owned_names.begin(), g_owned_names.end(), name) == g_owned_names.end())
    g_owned_names.emplace_back(name);
}

void settle_worker_name() {
  if (t_settled) return;
  t_settled = true;
  const std::string name = platform::get_thread_name();
  bool inherited;
  {
    std::lock_guard<std::mutex> l(g_names_mu);
    inherited = std::find(g_owned_names.begin(), g_owned_names.end(), name) != g_owned_names.end();
  }
  if (inherited) platform::set_thread_name(platform::process_name().c_str());
}

OnThisThread::OnThisThread() { ++t_on_this_thread; }
OnThisThread::~OnThisThread() { --t_on_this_thread; }
bool on_this_thread() { return t_on_this_thread > 0; }

bool workers_usable() {
  const std::uint64_t me = platform::process_stamp();
  std::uint64_t owner = g_scheduler_owner.load(std::memory_order_acquire);
  if (owner == 0 &&
      g_scheduler_owner.compare_exchange_strong(owner, me, std::memory_order_acq_rel))
    return true;
  return owner == me;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot see how an uninstrumented oneTBB hands tasks between threads and
// reports every hand-off as a race. Its builds run the same bodies on plain threads
// instead, so what they share is still checked.
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (!spread()) return serial_for_each_index(count, body);
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr thrown;
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        body(i);
      } catch (...) {
        std::lock_guard<std::mutex> l(mu);
        if (!thrown) thrown = std::current_exception();
      }
    }
  };
  const std::size_t n = std::min<std::size_t>(count, std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < n; ++t) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  if (thrown) std::rethrow_exception(thrown);
}
#else
void for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (!spread()) return serial_for_each_index(count, body);
  // One task per index: callers hand out whole 4 MiB chunks, which are worth a task each.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      settle_worker_name();
                      for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                    },
                    tbb::simple_partitioner());
}
#endif

#if defined(__SANITIZE_THREAD__)
// Plain threads take up nothing else while they wait.
void for_each_index_isolated(std::size_t count, const std::function<void(std::size_t)>& body) {
  for_each_index(count, body);
}
#else
void for_each_index_isolated(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (!spread()) return serial_for_each_index(count, body);
  tbb::this_task_arena::isolate([&] { for_each_index(count, body); });
}
#endif

#if defined(__SANITIZE_THREAD__)
Result<void> produce_in_order(std::size_t count,
                              const std::function<Result<void>(std::size_t)>& produce,
                              const std::function<void(std::size_t)>& consume) {
  return serial_produce_in_order(count, produce, consume);
}
#else
Result<void> produce_in_order(std::size_t count,
                              const std::function<Result<void>(std::size_t)>& produce,
                              const std::function<void(std::size_t)>& consume) {
  if (!spread()) return serial_produce_in_order(count, produce, consume);
  tbb::task_group consumers;
  Result<void> result;
  try {
    for (std::size_t i = 0; i < count && result; ++i) {
      result = produce(i);
      if (result) consumers.run([&consume, i] {
        settle_worker_name();
        consume(i);
      });
    }
  } catch (...) {
    consumers.wait();  // they refer to the caller's state
    throw;
  }
  consumers.wait();
  return result;
}
#endif

Result<void> for_each_until_error(std::size_t count,
                                  const std::function<Result<void>(std::size_t)>& body) {
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<Error> first;  // guarded by mu
  for_each_index(count, [&](std::size_t i) {
    if (failed.load(std::memory_order_acquire)) return;
    if (auto done = body(i); !done) {
      std::lock_guard<std::mutex> l(mu);
      if (!first) first = std::move(done.error());
      failed.store(true, std::memory_order_release);
    }
  });
  if (first) return fail(std::move(*first));
  return {};
}

#if defined(__SANITIZE_THREAD__)
void run_in_background(const std::function<void()>& work) { work(); }
#else
void run_in_background(const std::function<void()>& work) {
  if (!spread()) return work();
  // An arena of the calling thread's own, with its slot kept for it: `work` runs on this
  // thread, never handed to a worker (it may hold locks this thread must release).
  thread_local tbb::task_arena arena(tbb::task_arena::automatic, 1,
                                     tbb::task_arena::priority::low);
  arena.execute(work);
}
#endif

}  // namespace pelorin::pool
