// A budget for the whole process, shared out to one holder of memory (the runtime's
// buffers, or a pager's chunks) by what the rest of the process occupies.
#pragma once

#include <cstdint>

namespace pelorin::rt {

// What a process budget leaves one holder of memory.
struct Allowance {
  std::uint64_t limit;    // bytes the holder may occupy
  std::uint64_t outside;  // bytes the process occupies besides the holder's
};

// The allowance under `budget` for a process of `footprint` bytes of which the holder
// holds `mine`, keeping `spare` bytes free besides (the room a step of the holder's work
// takes beyond its own count). Never negative: a process over its budget leaves 0.
inline Allowance process_allowance(std::uint64_t budget, std::uint64_t footprint,
                                   std::uint64_t mine, std::uint64_t spare) {
  const std::uint64_t outside = footprint > mine ? footprint - mine : 0;
  const std::uint64_t taken = outside + spare;
  return Allowance{budget > taken ? budget - taken : 0, outside};
}

}  // namespace pelorin::rt
