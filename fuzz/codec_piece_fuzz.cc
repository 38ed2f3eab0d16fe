// Decoding a codec piece from arbitrary bytes: unpack_chunk must refuse or restore exactly
// what an independent decoder (zstd or liblz4 itself and a plain byte-plane loop) makes of it.
//
// Input: one byte choosing the element size (low three bits) and the codec (the next bit),
// two bytes of decoded length (in elements), then the piece.
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "codec/codec.h"

namespace {

constexpr std::size_t kElems[] = {1, 2, 4, 8, 16, 3, 0, 32};
constexpr pelorin::codec::CodecId kCodecs[] = {pelorin::codec::SHUFFLE_ZSTD,
                                               pelorin::codec::SHUFFLE_LZ4,
                                               pelorin::codec::SHUFFLE_LZ4_BLOCKS};
// Chunk bytes one block of a blocked LZ4 piece covers.
constexpr std::size_t kBlock = 131072;

std::uint64_t read_u32(std::span<const std::byte> p, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint64_t>(p[at + i]) << (8 * i);
  return v;
}

// The byte planes `piece` holds by the codec's own library, or false when it holds no
// piece of exactly `len` bytes. An LZ4 piece is the length (4 bytes, little-endian), then
// the block; a blocked one the length, then for each block of kBlock chunk bytes its size
// and a block of that block's own planes.
bool decode_planes(pelorin::codec::CodecId codec, std::span<const std::byte> piece,
                   std::vector<std::byte>& planes) {
  const std::size_t len = planes.size();
  if (codec == pelorin::codec::SHUFFLE_ZSTD) {
    const std::size_t n = ZSTD_decompress(planes.data(), len, piece.data(), piece.size());
    return !ZSTD_isError(n) && n == len;
  }
  if (codec == pelorin::codec::SHUFFLE_LZ4_BLOCKS) {
    if (piece.size() < 4 || read_u32(piece, 0) != len) return false;
    std::size_t at = 4;
    for (std::size_t off = 0; off < len; off += kBlock) {
      const std::size_t block = std::min(kBlock, len - off);
      if (piece.size() - at < 4) return false;
      const std::size_t n = read_u32(piece, at);
      at += 4;
      if (n == 0 || n > piece.size() - at) return false;
      const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(piece.data() + at),
                                          reinterpret_cast<char*>(planes.data() + off),
                                          static_cast<int>(n), static_cast<int>(block));
      if (got < 0 || static_cast<std::size_t>(got) != block) return false;
      at += n;
    }
    return at == piece.size();
  }
  if (piece.size() <= 4) return false;
  std::uint64_t claim = 0;
  for (int i = 0; i < 4; ++i) claim |= static_cast<std::uint64_t>(piece[i]) << (8 * i);
  if (claim != len) return false;
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(piece.data() + 4),
                                    reinterpret_cast<char*>(planes.data()),
                                    static_cast<int>(piece.size() - 4), static_cast<int>(len));
  return n >= 0 && static_cast<std::size_t>(n) == len;
}

std::vector<std::byte> oracle(pelorin::codec::CodecId codec, std::span<const std::byte> piece,
                              std::size_t elem, std::size_t len, bool* ok) {
  std::vector<std::byte> planes(len), out(len);
  *ok = decode_planes(codec, piece, planes);
  if (!*ok) return out;
  // Planes per block for the blocked layout, else over the whole chunk.
  const std::size_t step = codec == pelorin::codec::SHUFFLE_LZ4_BLOCKS ? kBlock : len;
  for (std::size_t off = 0; off < len; off += step) {
    const std::size_t count = std::min(step, len - off) / elem;
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t k = 0; k < elem; ++k)
        out[off + i * elem + k] = planes[off + k * count + i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelorin;
  if (size < 3) return 0;
  const std::size_t elem = kElems[data[0] & 7];
  const codec::CodecId id = kCodecs[(data[0] >> 3) % std::size(kCodecs)];
  const std::size_t count = static_cast<std::size_t>(data[1]) | (data[2] & 0x3f) << 8;
  const std::size_t len = count * (elem == 0 ? 1 : elem);
  std::span<const std::byte> piece(reinterpret_cast<const std::byte*>(data) + 3, size - 3);

  std::vector<std::byte> dst(len, std::byte{0xa5});
  auto got = codec::unpack_chunk(piece, elem, dst, id);
  const bool valid_elem = elem >= 1 && elem <= 16 && codec::CODEC_CHUNK % elem == 0;
  if (!valid_elem) {
    if (got) std::abort();  // an element size the codec cannot have was accepted
    return 0;
  }
  bool decodable = false;
  auto want = oracle(id, piece, elem, len, &decodable);
  if (got.has_value() != decodable) std::abort();
  if (got && len != 0 && std::memcmp(dst.data(), want.data(), len) != 0) std::abort();

  // The input as a chunk must come back through pack_chunk and unpack_chunk unchanged.
  std::span<const std::byte> raw = piece.first(piece.size() / elem * elem);
  codec::Bytes packed;
  if (!codec::pack_chunk(raw, elem, 1, packed, id)) std::abort();
  std::vector<std::byte> back(raw.size());
  if (!codec::unpack_chunk({packed.data(), packed.size()}, elem, back, id)) std::abort();
  if (!raw.empty() && std::memcmp(back.data(), raw.data(), raw.size()) != 0) std::abort();
  return 0;
}
