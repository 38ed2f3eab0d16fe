// What a runtime is made with: its budget, policy, prefetching and disk tier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/codec.h"

namespace pelorin::rt {

enum class Policy : std::uint8_t { Reuse, Lru };

struct Options {
  std::optional<std::uint64_t> process_budget;  // bytes the whole process may occupy
  std::uint64_t budget = 0;                     // bytes the runtime may occupy, headroom included
  double min_saving = 0.15;   // share of a buffer compression must save to be worth it
  std::uint64_t lookahead = 64ull << 20;  // bytes the service thread brings back ahead of use
  std::int32_t compress_level = 1;
  codec::CodecId codec = codec::DEFAULT_CODEC;  // what compresses buffers
  // "auto": each buffer is compressed by the codec whose measured speeds and probed ratio
  // price its eviction lowest (`codec` is then only the first guess).
  bool choose_codec = false;
  Policy policy = Policy::Reuse;
  bool prefetch = true;  // run the service thread
  // Directory for spill files; absent: buffers are never written to disk.
  std::optional<std::string> spill_dir;
  std::optional<std::uint64_t> spill_limit;  // bytes the spill files may hold together
  // Buffers that compress are compressed before they are spilled, and go to disk as their
  // pieces: less written and read, at the price of compressing.
  bool spill_compressed = false;
};

}  // namespace pelorin::rt
