// LZ4 after the byte shuffle: restores faster than even zstd's negative levels, for a
// somewhat larger piece than zstd's level 1 makes. Two layouts: one block over the whole
// shuffled chunk, as the first pieces were made and are still read, and the blocked one
// made now.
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

std::uint32_t read_u32(const std::byte* p) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}
void write_u32(std::byte* p, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}

// Refuses a piece that does not claim exactly `len` bytes, before anything is decoded.
Result<void> check_claim(const Codec& codec, std::span<const std::byte> piece, std::size_t len) {
  auto declared = codec.declared_size(piece);
  if (!declared) return fail(declared.error());
  if (**declared != len)
    return fail(Error::io(fmt::format("the piece claims {} bytes, not {}", **declared, len)));
  return {};
}

class ShuffleLz4 final : public Codec {
 public:
  std::string_view name() const override { return "lz4 (one block a chunk)"; }
  bool writable() const override { return false; }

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
    write_u32(out.data(), static_cast<std::uint32_t>(input.size()));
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
    if (auto ok = check_claim(*this, piece, dst.size()); !ok) return fail(ok.error());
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
    return std::optional<std::uint64_t>(read_u32(piece.data()));
  }

  // A sequence's match gives at most 19 + 255 k + 254 bytes for k + 4 bytes of block, always
  // under 255 times as many; literals give one byte each.
  std::uint64_t max_ratio() const override { return 255; }
};

// Bytes of the chunk one block of a blocked piece covers; a multiple of every element size.
constexpr std::size_t kBlock = 131072;

// LZ4's acceleration for blocked pieces: it skips ahead faster where matches are scarce.
// Measured on shuffled smooth float32 in blocks of kBlock, one thread: 12 compresses about
// 1.45x and restores about 1.15x as fast as 1, for pieces about 20% larger (a 3.9x ratio
// against 4.75x), which is what the fast codec is for; zstd is the one for size. Readers do
// not depend on it.
constexpr int kAcceleration = 12;

// The chunk cut into blocks of kBlock bytes, each byte-shuffled and compressed on its own:
// a block and its shuffle stay in the processor's cache while they are made and restored,
// where a whole chunk's would go out to memory and back between the two steps.
//
// A piece is the chunk's length (4 bytes, little-endian), then for each block in order its
// compressed length (4 bytes, little-endian) and one LZ4 block of the block's shuffled bytes.
class ShuffleLz4Blocks final : public Codec {
 public:
  std::string_view name() const override { return "lz4"; }

  Result<void> pack(std::span<const std::byte> src, std::size_t elem, std::int32_t,
                    Bytes& out) const override {
    const std::size_t blocks = (src.size() + kBlock - 1) / kBlock;
    const int bound = LZ4_compressBound(static_cast<int>(std::min(src.size(), kBlock)));
    out.clear();
    out.resize(kHeader + blocks * (kHeader + static_cast<std::size_t>(bound)));
    write_u32(out.data(), static_cast<std::uint32_t>(src.size()));
    Bytes& scratch = thread_scratch();
    scratch.resize(std::min(src.size(), kBlock));
    std::size_t at = kHeader;
    for (std::size_t off = 0; off < src.size(); off += kBlock) {
      const std::span<const std::byte> block = src.subspan(off, std::min(kBlock, src.size() - off));
      std::span<const std::byte> input = block;
      if (elem != 1) {
        shuffle(block, elem, std::span<std::byte>(scratch).first(block.size()));
        input = std::span<const std::byte>(scratch).first(block.size());
      }
      const int n = LZ4_compress_fast(reinterpret_cast<const char*>(input.data()),
                                      reinterpret_cast<char*>(out.data() + at + kHeader),
                                      static_cast<int>(input.size()), bound, kAcceleration);
      if (n <= 0) {
        out.clear();
        return fail(Error::io("lz4 could not compress the chunk"));
      }
      write_u32(out.data() + at, static_cast<std::uint32_t>(n));
      at += kHeader + static_cast<std::size_t>(n);
    }
    out.resize(at);
    return {};
  }

  // Each block is decoded into at most its own length and must give exactly that, and the
  // blocks must end exactly where the piece does.
  Result<std::size_t> unpack(std::span<const std::byte> piece, std::size_t elem,
                             std::span<std::byte> dst) const override {
    if (auto ok = check_claim(*this, piece, dst.size()); !ok) return fail(ok.error());
    Bytes& scratch = thread_scratch();
    scratch.resize(std::min(dst.size(), kBlock));
    std::size_t at = kHeader;
    for (std::size_t off = 0; off < dst.size(); off += kBlock) {
      const std::span<std::byte> block = dst.subspan(off, std::min(kBlock, dst.size() - off));
      if (piece.size() - at < kHeader) return fail(Error::io("the lz4 piece is cut short"));
      const std::size_t n = read_u32(piece.data() + at);
      at += kHeader;
      if (n == 0 || n > piece.size() - at) return fail(Error::io("the lz4 piece is cut short"));
      std::byte* out = elem != 1 ? scratch.data() : block.data();
      const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(piece.data() + at),
                                          reinterpret_cast<char*>(out), static_cast<int>(n),
                                          static_cast<int>(block.size()));
      if (got < 0 || static_cast<std::size_t>(got) != block.size())
        return fail(Error::io("the lz4 block is damaged"));
      if (elem != 1)
        unshuffle(std::span<const std::byte>(scratch).first(block.size()), elem, block);
      at += n;
    }
    if (at != piece.size()) return fail(Error::io("the lz4 piece goes on after its blocks"));
    return dst.size();
  }

  Result<std::optional<std::uint64_t>> declared_size(
      std::span<const std::byte> piece) const override {
    if (piece.size() < kHeader) return fail(Error::io("the piece is no lz4 piece"));
    return std::optional<std::uint64_t>(read_u32(piece.data()));
  }

  // As for one block, less for the lengths before the blocks.
  std::uint64_t max_ratio() const override { return 255; }
};

}  // namespace

const Codec& shuffle_lz4() {
  static const ShuffleLz4 codec;
  return codec;
}

const Codec& shuffle_lz4_blocks() {
  static const ShuffleLz4Blocks codec;
  return codec;
}

}  // namespace pelorin::codec
