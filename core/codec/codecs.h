// The codecs a piece can be made with: what each one provides, and the table that gives
// each its id. A new codec is one file implementing Codec and one entry in the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "codec/codec.h"
#include "error/error.h"

namespace pelorin::codec {

// One way of turning a chunk into a piece and back. Implementations are immutable objects
// that live for the whole process; any state they keep is per thread, so every method may
// be called from any thread at once. Callers have checked the element size against the
// lengths and that a chunk holds at most CODEC_CHUNK bytes.
class Codec {
 public:
  virtual ~Codec() = default;

  // What errors call it.
  virtual std::string_view name() const = 0;
  // Compresses `src` into `out`, which then holds exactly one piece (and on failure
  // anything). `level` trades speed for size as the codec sees fit.
  virtual Result<void> pack(std::span<const std::byte> src, std::size_t elem,
                            std::int32_t level, Bytes& out) const = 0;
  // Restores `piece` into `dst`, writing nowhere beyond it; returns how many bytes the
  // piece gave, which the caller checks against dst.size().
  virtual Result<std::size_t> unpack(std::span<const std::byte> piece, std::size_t elem,
                                     std::span<std::byte> dst) const = 0;
  // The length `piece` says it restores to, read without decoding: nullopt when it does
  // not say, an error when it is no piece of this codec at all.
  virtual Result<std::optional<std::uint64_t>> declared_size(
      std::span<const std::byte> piece) const = 0;
  // No piece restores to more than this many times its own length.
  virtual std::uint64_t max_ratio() const = 0;
  // Whether new pieces are made with it; a codec of an earlier layout is only read.
  virtual bool writable() const { return true; }
};

// The codec with id `id`; an I/O error naming the id when there is none.
Result<const Codec*> find(CodecId id);

}  // namespace pelorin::codec
