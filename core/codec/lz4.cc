// The byte shuffle followed by one LZ4 block: restores faster than even zstd's negative
// levels, for a somewhat larger piece than zstd's level 1 makes.
//
// A piece is the chunk's length as 4 little-endian bytes, then the block (the layout of an
// LZ4 block stored with its size, as python-lz4's block mode writes it). LZ4 has one mode
// here: `level` is ignored.
#include <lz4.h>

#include <climits>

#include "codec/codecs.h"
#include "codec/shuffle.h"

namespace pelorin::codec {

namespace {

constexpr std::size_t kHeader = 4;

// Holds one shuffled chunk for this thread; grows to one chunk at most.
Bytes& thread_scratch() {
  thread_local Bytes scratch;
  return scratch;
}

class ShuffleLz4 final : public Codec {
 public:
  std::string_view name() const override { return "lz4"; }

  Result<void> pack(std::span<const std::byte> src, std::size_t elem, std::int32_t,
                    Bytes& out) const override {
    std::span<const std::byte> input = src;
    if (elem != 1) {
      Bytes& scratch = thread_scratch();
      scratch.resize(src.size());
      shuffle(src, elem, scratch);
      input = scratch;
    }
    // A chunk is far below LZ4's input limit, so the bound is never 0.
    const int bound = LZ4_compressBound(static_cast<int>(input.size()));
    out.clear();
    out.resize(kHeader + static_cast<std::size_t>(bound));
    const std::uint32_t len = static_cast<std::uint32_t>(input.size());
    for (std::size_t i = 0; i < kHeader; ++i) out[i] = static_cast<std::byte>(len >> (8 * i));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                       reinterpret_cast<char*>(out.data() + kHeader),
                                       static_cast<int>(input.size()), bound);
    if (n <= 0) {
      out.clear();
      return fail(Error::io("lz4 could not compress the chunk"));
    }
    out.resize(kHeader + static_cast<std::size_t>(n));
    return {};
  }

  // The block is decoded only when it claims exactly dst.size(), and then into that many
  // bytes at most; LZ4_decompress_safe reads nothing beyond the block and fails unless the
  // block ends exactly where the piece does.
  Result<std::size_t> unpack(std::span<const std::byte> piece, std::size_t elem,
                             std::span<std::byte> dst) const override {
    auto declared = declared_size(piece);
    if (!declared) return fail(declared.error());
    if (**declared != dst.size())
      return fail(Error::io(
          fmt::format("the piece claims {} bytes, not {}", **declared, dst.size())));
    const std::span<const std::byte> block = piece.subspan(kHeader);
    if (block.size() > INT_MAX || dst.size() > INT_MAX)
      return fail(Error::io("the piece is too large for one lz4 block"));
    Bytes& scratch = thread_scratch();
    std::byte* out = dst.data();
    if (elem != 1) {
      scratch.resize(dst.size());
      out = scratch.data();
    }
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                      reinterpret_cast<char*>(out), static_cast<int>(block.size()),
                                      static_cast<int>(dst.size()));
    if (n < 0) return fail(Error::io("the lz4 block is damaged"));
    const auto got = static_cast<std::size_t>(n);
    if (elem != 1 && got == dst.size()) unshuffle(scratch, elem, dst);
    return got;
  }

  Result<std::optional<std::uint64_t>> declared_size(
      std::span<const std::byte> piece) const override {
    // The smallest block (of no bytes) is one token after the length.
    if (piece.size() <= kHeader) return fail(Error::io("the piece is no lz4 block"));
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < kHeader; ++i)
      len |= static_cast<std::uint64_t>(piece[i]) << (8 * i);
    return std::optional<std::uint64_t>(len);
  }

  // A sequence's match gives at most 19 + 255 k + 254 bytes for k + 4 bytes of block, always
  // under 255 times as many; literals give one byte each.
  std::uint64_t max_ratio() const override { return 255; }
};

}  // namespace

const Codec& shuffle_lz4() {
  static const ShuffleLz4 codec;
  return codec;
}

}  // namespace pelorin::codec
