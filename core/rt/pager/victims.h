// The pager's eviction order: resident chunks filed by what the victim choice compares, so
// that a victim is found by looking at a handful of chunks however large the table grows.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>

namespace pelorin::rt::pager {

// The chunks that may be evicted (resident and not known to be incompressible), and the
// mean interval between faults over every chunk of the table. Guarded by the pager's mutex
// like the rest of its State.
//
// The choice it answers: chunks faulted fewer than `grace` ticks ago are recent and taken
// only when nothing else qualifies (and never for room made ahead of need). Among the
// others, a chunk's score is next_use_distance (rt/scoring.h, as the runtime weighs its
// buffers): max(p + last - tick, 0) + 1 with p its own interval, or the mean M when it has
// none; with M = 0 the age tick - last + 1. The highest score goes; among recent chunks,
// the oldest.
//
// Three ordered indexes make that logarithmic: chunks with an interval by predicted next
// fault (interval + last), chunks without one by last fault, and all of them by last
// fault. At most `grace` chunks are recent (each tick records one fault), so each walk
// skips at most those, the excluded chunk and the chunks held by a prefault.
class Victims {
 public:
  // What one choice leaves out or needs beyond the index.
  struct Query {
    std::uint64_t tick = 0;   // the fault clock now
    std::uint64_t grace = 0;  // faulted fewer ticks ago than this: recent
    std::optional<std::uint64_t> exclude;
    std::uint64_t hold_lo = 0, hold_hi = 0;  // chunks [hold_lo, hold_hi) are left alone
    bool ahead = false;                      // recent chunks are never taken
  };

  Victims() = default;
  Victims(const Victims&) = delete;
  Victims& operator=(const Victims&) = delete;

  // Files chunk `i`, last faulted at tick `last` with the smoothed interval `interval`
  // between its faults (0 = none yet). Neither may change while it is filed.
  void file(std::uint64_t i, std::uint64_t last, double interval);
  // Takes chunk `i` out again, given the values it was filed with. A chunk that is not
  // filed under them is a broken invariant.
  void unfile(std::uint64_t i, std::uint64_t last, double interval);
  // Keeps the mean over the whole table, filed or not: a chunk's interval went from
  // `before` to `after` (0 for a chunk that appears or goes).
  void count_interval(double before, double after);
  double mean_interval() const;

  // The victim, if any; adds the number of filed chunks it looked at to `examined`.
  std::optional<std::uint64_t> pick(const Query& q, std::uint64_t& examined) const;
  std::size_t size() const { return by_last_.size(); }

 private:
  struct ByLast {
    std::uint64_t last, i;
    auto operator<=>(const ByLast&) const = default;
  };
  struct ByNext {
    double next;  // interval + last: the predicted tick of the next fault
    std::uint64_t i, last;
    double interval;
    auto operator<=>(const ByNext&) const = default;
  };

  std::set<ByNext> timed_;   // filed chunks with an interval
  std::set<ByLast> plain_;   // filed chunks without one
  std::set<ByLast> by_last_;  // every filed chunk
  long double interval_sum_ = 0;  // over the whole table; long, as it is never summed afresh
  std::uint64_t intervals_ = 0;   // table entries with an interval
};

}  // namespace pelorin::rt::pager
