#include "rt/pager/victims.h"

#include <algorithm>
#include <limits>

#include "error/error.h"
#include "rt/scoring.h"

namespace pelorin::rt::pager {

void Victims::file(std::uint64_t i, std::uint64_t last, double interval) {
  by_last_.insert(ByLast{last, i});
  if (interval > 0)
    timed_.insert(ByNext{interval + static_cast<double>(last), i, last, interval});
  else
    plain_.insert(ByLast{last, i});
}

void Victims::unfile(std::uint64_t i, std::uint64_t last, double interval) {
  const std::size_t own = interval > 0
                              ? timed_.erase(ByNext{interval + static_cast<double>(last), i, last, interval})
                              : plain_.erase(ByLast{last, i});
  const std::size_t all = by_last_.erase(ByLast{last, i});
  PELORIN_CHECK(own == 1 && all == 1, "pager chunk {} is not in the eviction order", i);
}

void Victims::count_interval(double before, double after) {
  if (before > 0) {
    interval_sum_ -= before;
    --intervals_;
  }
  if (after > 0) {
    interval_sum_ += after;
    ++intervals_;
  }
  if (intervals_ == 0) interval_sum_ = 0;  // no rounding left behind
}

double Victims::mean_interval() const {
  return intervals_ > 0 ? static_cast<double>(interval_sum_ / static_cast<long double>(intervals_))
                        : 0.0;
}

std::optional<std::uint64_t> Victims::pick(const Query& q, std::uint64_t& examined) const {
  const std::uint64_t t = q.tick;
  const double now = static_cast<double>(t);
  auto recent = [&](std::uint64_t last) { return last + q.grace > t; };
  auto left_alone = [&](std::uint64_t i) {
    return (q.exclude && i == *q.exclude) || (i >= q.hold_lo && i < q.hold_hi);
  };
  const double mean = mean_interval();

  std::optional<std::uint64_t> best;
  if (mean == 0) {
    // No chunk has an interval, so none is filed with one: the least recently faulted.
    for (const ByLast& e : plain_) {
      ++examined;
      if (recent(e.last)) break;  // and so is every later one
      if (left_alone(e.i)) continue;
      best = e.i;
      break;
    }
  } else {
    // Its own interval: the furthest predicted next fault.
    double best_score = -1;
    for (auto it = timed_.rbegin(); it != timed_.rend(); ++it) {
      ++examined;
      if (recent(it->last) || left_alone(it->i)) continue;
      best = it->i;
      best_score = next_use_distance(now, static_cast<double>(it->last), it->interval, mean);
      break;
    }
    // The mean in place of an interval: the latest fault that is not recent goes furthest.
    if (t >= q.grace) {
      auto it = plain_.upper_bound(ByLast{t - q.grace, std::numeric_limits<std::uint64_t>::max()});
      while (it != plain_.begin()) {
        --it;
        ++examined;
        if (left_alone(it->i)) continue;
        const double score = next_use_distance(now, static_cast<double>(it->last), 0, mean);
        if (score > best_score) best = it->i;
        break;
      }
    }
  }
  if (best || q.ahead) return best;

  // Only recent chunks are left: the oldest of them.
  auto it = t + 1 >= q.grace ? by_last_.lower_bound(ByLast{t + 1 - q.grace, 0}) : by_last_.begin();
  for (; it != by_last_.end(); ++it) {
    ++examined;
    if (!left_alone(it->i)) return it->i;
  }
  return std::nullopt;
}

}  // namespace pelorin::rt::pager
