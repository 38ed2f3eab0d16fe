// Thrashing: the watch over the faults served, and what the pager does while it lasts.
#include "rt/pager/thrash.h"

#include <algorithm>

#include "error/text.h"
#include "platform/host.h"
#include "rt/pager/pager_shared.h"

namespace pelorin::rt::pager {

bool ThrashWatch::thrash_restore(std::uint64_t tick, std::uint64_t evicted, std::uint64_t faults,
                                 std::uint64_t budget_chunks) {
  return evicted != 0 && faults >= 2 && tick - evicted < 2 * std::max<std::uint64_t>(budget_chunks, 1);
}

bool ThrashWatch::note(bool thrash, std::uint64_t distance, std::uint64_t resident_chunks,
                       bool full) {
  const std::uint64_t d = thrash ? std::max<std::uint64_t>(distance, 1) : 0;
  if (filled_ == kWindow) {
    sum_ -= distance_[next_];
    if (distance_[next_] != 0) --thrash_;
  } else {
    ++filled_;
  }
  distance_[next_] = d;
  sum_ += d;
  if (thrash) ++thrash_;
  next_ = (next_ + 1) % kWindow;
  calm_ = thrash ? 0 : calm_ + 1;

  bool began = false;
  if (!thrashing_ && filled_ == kWindow && 4 * thrash_ >= 3 * kWindow) {
    thrashing_ = began = true;
    working_set_ = resident_chunks + sum_ / static_cast<std::uint64_t>(thrash_);
  } else if (thrashing_ && thrash && full && thrash_ > 0) {
    // From the window's mean distance, as at the start: one chunk that came back after a
    // long absence says little about the data in use.
    working_set_ =
        std::max(working_set_, resident_chunks + sum_ / static_cast<std::uint64_t>(thrash_));
  }
  if (thrashing_ && calm_ >= std::max<std::uint64_t>(working_set_, kWindow)) thrashing_ = false;
  return began;
}

void ThrashWatch::reset() {
  const std::uint64_t seen = working_set_;
  *this = ThrashWatch{};
  working_set_ = seen;
}

std::uint64_t working_set_bytes(const PagerShared& s, const State& st) {
  return st.thrash.working_set() * s.params.chunk + st.compressed;
}

void watch_thrashing(PagerShared& s, State& st, const Chunk& c, std::uint64_t t,
                     bool restored) {
  const std::uint64_t chunk = s.params.chunk;
  const bool thrash =
      restored && ThrashWatch::thrash_restore(t, c.evicted, c.faults, s.params.budget / chunk);
  const std::uint64_t used = st.resident + st.compressed;
  // evict_to_fit has just made room for this chunk, and ahead of need for two more at most:
  // within a few chunks of the limit, the limit is what holds the chunks in use back.
  const bool full = used + 4 * chunk > std::max(s.limit, st.over_limit);
  const bool began = st.thrash.note(thrash, t - c.last, st.resident / chunk, full);
  const std::uint64_t ws = working_set_bytes(s, st);
  if (began) {
    st.stats.thrashing += 1;
    if (st.stats.thrashing == 1) s.notice.store(ws, std::memory_order_release);
  }
  if (!st.thrash.thrashing()) {
    st.over_limit = 0;
    return;
  }
  st.stats.working_set = std::max(st.stats.working_set, ws);
  if (used > s.params.budget)
    st.stats.over_budget_bytes = std::max(st.stats.over_budget_bytes, used - s.params.budget);
  if (s.params.overrun != Overrun::RunOver) return;
  if (began) {
    // Over by at most the budget again, and by no more than half of what the host has
    // free: running the machine short of memory would cost more than the thrashing.
    std::uint64_t cap = s.limit + s.params.budget;
    if (auto m = platform::memory_figures()) cap = std::min(cap, used + m->available / 2);
    st.over_cap = std::max(cap, s.limit);
  }
  // The limit never falls while the episode lasts, though the pieces of the chunks in use
  // go as they come back.
  st.over_limit = std::clamp(std::max(st.over_limit, ws + 2 * chunk), s.limit, st.over_cap);
}

std::optional<Error> refuse_while_thrashing(const PagerShared& s, State& st) {
  if (s.params.overrun != Overrun::Refuse || !st.thrash.thrashing()) return std::nullopt;
  const std::uint64_t ws = working_set_bytes(s, st);
  st.thrash.reset();
  return Error::budget(fmt::format(
      "the data in use (about {}) does not fit the pager's budget of {}: it is thrashing", mib(ws),
      mib(s.params.budget)));
}

}  // namespace pelorin::rt::pager
