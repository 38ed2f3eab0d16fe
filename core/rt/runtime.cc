#include "rt/runtime.h"

#include <zstd.h>

#include <chrono>
#include <random>
#include <string_view>
#include <system_error>

#include "platform/platform.h"
#include "rt/service.h"
#include "rt/spill.h"

namespace pelorin::rt {

std::uint64_t SeededHash::seed() {
  static const std::uint64_t s = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return s;
}

std::uint64_t SeededHash::mix(std::uint64_t x) {
  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::size_t SeededHash::operator()(const std::string& s) const {
  return mix(std::hash<std::string_view>{}(s) ^ seed());
}

std::uint64_t headroom_bytes() {
  return platform::round_up_to_pages(ZSTD_compressBound(4194304));
}

Guard::~Guard() {
  if (!lock_.owns_lock() || inner_->retired.empty()) return;
  auto retired = std::move(inner_->retired);
  inner_->retired.clear();
  lock_.unlock();
  // `retired` goes here, with the mutex free.
}

Shared::Shared(const Options& o, std::uint64_t room, std::shared_ptr<spill::Dir> spill_dir)
    : opts(o), headroom(room), stamp(platform::process_stamp()), pid(platform::process_id()),
      spill(std::move(spill_dir)) {
  inner_.stats.budget = o.budget;
  inner_.stats.reserve = room;
}

bool Shared::wait_for(Guard& g, double seconds) {
  const std::thread::id me = std::this_thread::get_id();
  const std::uint64_t at = wakes();
  g->asleep[me] = at;
  bool woken = true;
  if (seconds < 0)
    cond_.wait(g.lock());
  else
    woken = cond_.wait_for(g.lock(), std::chrono::duration<double>(seconds)) ==
                std::cv_status::no_timeout ||
            wakes() != at;
  g->asleep.erase(me);
  return woken;
}

bool Shared::foreign() const { return stamp != platform::process_stamp(); }

Result<void> Shared::check_process() const {
  if (!foreign()) return {};
  return fail(Error::invalid_argument(fmt::format(
      "this runtime belongs to process {}; a forked child (process {}) cannot use it: make a "
      "new runtime in the child",
      pid, platform::process_id())));
}

Owner::~Owner() {
  if (shared_->foreign()) {
    // A forked child: the service thread is not there to stop or join (joining it would
    // wait forever, or free what the system already took back), and the mutex may be held
    // by a thread that is gone. Touch neither, and keep the state, whose condition variable
    // cannot be destroyed while a waiter that is gone is recorded in it.
    new std::shared_ptr<Shared>(std::move(shared_));
    new std::optional<std::thread>(std::move(thread_));
    return;
  }
  {
    Guard g = shared_->lock();
    g->stop = true;
  }
  shared_->broadcast();
  std::optional<std::thread> t;
  {
    std::lock_guard<std::mutex> l(thread_mu_);
    t.swap(thread_);
  }
  // The service thread finishes the restore it may be doing, then sees `stop`.
  if (t && t->joinable()) t->join();
  // Nothing can pin a spilled buffer any more: its file goes now, not with the last pin.
  if (shared_->spill) {
    Guard g = shared_->lock();
    for (auto& [id, b] : g->bufs) {
      if (b.busy) continue;  // a pin's restore still running; its file goes with the state
      if (b.spilled()) b.data = Absent{};
      b.clean_file.reset();
    }
  }
}

Result<void> Owner::start_service() {
  std::lock_guard<std::mutex> l(thread_mu_);
  try {
    platform::may_start_thread();
    thread_.emplace([s = shared_] { service_main(s); });
  } catch (const std::system_error& e) {
    return fail(Error::os(e.code().value()));
  }
  return {};
}

Result<Runtime> Runtime::create(const Options& opts) {
  const std::uint64_t room = headroom_bytes();
  if (opts.budget < 2 * room)
    return fail(Error::invalid_argument(
        fmt::format("a budget of {} is too small: the runtime needs at least {}", mib(opts.budget),
                    mib(2 * room))));
  if (!(opts.min_saving >= 0.0 && opts.min_saving < 1.0))
    return fail(Error::invalid_argument("min_saving must be in [0, 1)"));
  if (auto known = codec::codec_name(opts.codec); !known)
    return fail(Error::invalid_argument(known.error().message()));

  if (opts.spill_limit && !opts.spill_dir)
    return fail(Error::invalid_argument("spill_limit needs a spill_dir"));
  std::shared_ptr<spill::Dir> spill_dir;
  if (opts.spill_dir) {
    auto opened = spill::Dir::open(*opts.spill_dir, opts.spill_limit);
    if (!opened) return fail(opened.error());
    spill_dir = std::move(*opened);
  }

  auto shared = std::make_shared<Shared>(opts, room, std::move(spill_dir));
  auto owner = std::make_shared<Owner>(shared);
  if (opts.prefetch) {
    // On failure the owner goes with no thread to join, and the state with it.
    if (auto started = owner->start_service(); !started) return fail(started.error());
  }
  return Runtime(std::move(shared), std::move(owner));
}

}  // namespace pelorin::rt
