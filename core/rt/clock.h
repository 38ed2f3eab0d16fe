// The one clock the runtime and the pager time their work and their waits with.
#pragma once

#include <algorithm>
#include <chrono>

namespace pelorin::rt {

// Seconds on the monotonic clock, from an unspecified start.
inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds since `t0`, a value of now_seconds(); never negative.
inline double seconds_since(double t0) { return std::max(now_seconds() - t0, 0.0); }

}  // namespace pelorin::rt
