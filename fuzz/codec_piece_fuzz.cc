// Decoding a codec piece from arbitrary bytes: unpack_chunk must refuse or restore exactly
// what an independent decoder (zstd or liblz4 itself and a plain byte-plane loop) makes of it.
//
// Input: one byte choosing the element size (low three bits) and the codec (the next bit),
// two bytes of decoded length (in elements), then the piece.
#include <lz4.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/codec.h"

namespace {

constexpr std::size_t kElems[] = {1, 2, 4, 8, 16, 3, 0, 32};
constexpr pelorin::codec::CodecId kCodecs[] = {pelorin::codec::SHUFFLE_ZSTD,
                                               pelorin::codec::SHUFFLE_LZ4};

// The byte planes `piece` holds by the codec's own library, or false when it holds no
// piece of exactly `len` bytes. An LZ4 piece is the length (4 bytes, little-endian), then
// the block.
bool decode_planes(pelorin::codec::CodecId codec, std::span<const std::byte> piece,
                   std::vector<std::byte>& planes) {
  const std::size_t len = planes.size();
  if (codec == pelorin::codec::SHUFFLE_ZSTD) {
    const std::size_t n = ZSTD_decompress(planes.data(), len, piece.data(), piece.size());
    return !ZSTD_isError(n) && n == len;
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
  const std::size_t count = len / elem;
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t k = 0; k < elem; ++k) out[i * elem + k] = planes[k * count + i];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelorin;
  if (size < 3) return 0;
  const std::size_t elem = kElems[data[0] & 7];
  const codec::CodecId id = kCodecs[data[0] >> 3 & 1];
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
