// Edge coverage for libFuzzer from a GCC build. GCC has no inline counters; its
// -fsanitize-coverage=trace-pc calls this function at every basic block, and this one
// counts the caller's address in libFuzzer's extra-counter section, which it reads as
// coverage. (libFuzzer's own definition only refuses to run, so the build weakens it.)
#include <cstdint>

namespace {
constexpr std::uintptr_t kCounters = 1 << 16;
}

extern "C" {
__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t pelorin_fuzz_counters[kCounters];

__attribute__((no_sanitize_coverage, no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& c = pelorin_fuzz_counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
  if (c != 255) ++c;
}

// GCC also reports floating-point comparisons, which libFuzzer does not take.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
