// How the runtime and the pager weigh what to evict: the price of an eviction per byte it
// frees, against how soon what it evicts is needed again.
#pragma once

#include <algorithm>

namespace pelorin::rt {

// How many ticks ahead the next use of something used last at tick `last` is predicted,
// plus one, at tick `now` (ticks count recorded uses: pins in the runtime, faults in the
// pager). Its own `interval` between uses predicts it; without one (0), the mean
// interval of its peers; without that either, its age stands in. Always at least 1.
inline double next_use_distance(double now, double last, double interval, double mean) {
  const double iv = interval > 0 ? interval : mean;
  if (iv <= 0) return now - last + 1;
  return std::max(last + iv - now, 0.0) + 1;
}

// The score of an eviction that frees `freed` bytes (> 0) for `seconds` of work, spent
// now or when the bytes come back, of something next needed `distance` ahead: seconds per
// byte, divided by the distance. The lowest score is the best eviction.
inline double eviction_score(double seconds, double freed, double distance) {
  return seconds / freed / distance;
}

}  // namespace pelorin::rt
