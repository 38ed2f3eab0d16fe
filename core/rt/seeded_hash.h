// Hashing for the tables of buffer and chunk ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace pelorin::rt {

// Hashing with a per-process random seed, so table layouts cannot be steered from outside.
struct SeededHash {
  static std::uint64_t seed();
  static std::uint64_t mix(std::uint64_t x);
  std::size_t operator()(std::uint64_t x) const { return mix(x ^ seed()); }
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
    return mix(mix(p.first ^ seed()) ^ p.second);
  }
  std::size_t operator()(const std::string& s) const;
};

}  // namespace pelorin::rt
