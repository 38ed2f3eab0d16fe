/*
 * Checks the spill digest against a construction built straight on xxHash's XXH3 128-bit hash. The
 * input is cut into kMiB4-byte chunks and each chunk is hashed to a part. The digest is then the
 * hash of the little-endian total length followed by every part's low and high 64-bit halves. The
 * tests pin fixed outputs, part counts around chunk boundaries, agreement with reference_digest
 * over many lengths and segmentations, combining part lists from split input, and the
 * 16-bytes-per-part serialization. reference_digest and append_le share nothing with the library,
 * so a match confirms the layout rather than echoing it.
 */
#include "spill/digest.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace pelorin::spill {
namespace {

// Chunk length the digest cuts input at, 2^22 bytes, which is why the top-of-range chunk_count
// check below shifts by 22.
constexpr std::uint64_t kMiB4 = 4194304;

// Reads 16 two-digit hex bytes separated by single characters, so byte i starts at character 3*i
// and the string needs 47 characters.
Digest from_hex(const char* hex) {
  Digest d{};
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    std::sscanf(hex + 3 * i, "%2x", &v);
    d[i] = static_cast<std::byte>(v);
  }
  return d;
}

// The same n and seed always give the same buffer, so failures reproduce; each byte keeps the low
// 8 bits of one 64-bit draw.
std::vector<std::byte> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = static_cast<std::byte>(rng());
  return v;
}

// The digest built directly on xxHash, sharing nothing with the code under test.
void append_le(std::vector<unsigned char>& out, std::uint64_t v) {
  // Writes v least significant byte first, eight bytes in all; the shifts act on the value, so the
  // result is the same on any host byte order.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// For n = kMiB4 + 1 the message is 8 + 2*16 = 40 bytes: the length, the hash of the first full
// chunk, then the hash of the lone last byte. For n = 0 the loop never runs and only the eight
// length bytes are hashed.
Digest reference_digest(const std::byte* p, std::size_t n) {
  std::vector<unsigned char> msg;
  append_le(msg, n);
  for (std::size_t off = 0; off < n; off += kMiB4) {
    XXH128_hash_t h = XXH3_128bits(p + off, std::min<std::size_t>(kMiB4, n - off));
    append_le(msg, h.low64);
    append_le(msg, h.high64);
  }
  XXH128_hash_t h = XXH3_128bits(msg.data(), msg.size());
  std::vector<unsigned char> out;
  append_le(out, h.low64);
  append_le(out, h.high64);
  Digest d;
  // Digest bytes are the final hash's low half then its high half, each little-endian.
  for (std::size_t i = 0; i < 16; ++i) d[i] = static_cast<std::byte>(out[i]);
  return d;
}

// Fixed outputs catch a change that the reference would mirror, such as swapping the hash function
// in both places.
TEST(Digest, KnownVectors) {
  const Digest empty = from_hex("b2 65 56 03 9d b4 c3 45 54 7d 14 dc 99 8a 0a 2c");
  EXPECT_EQ(digest({}), empty);
  EXPECT_TRUE(digest_parts({}).empty());

  const std::vector<std::byte> zeros(8);
  EXPECT_EQ(digest(zeros), from_hex("68 45 0b cf 72 15 92 6e 58 cb 65 71 8f bf 09 00"));
  // Eight zero bytes are also what the empty buffer's digest hashes: its length.
  auto parts = digest_parts(zeros);
  ASSERT_EQ(parts.size(), 1u);
  // to_digest lays a part out low half first, the same layout the final hash uses, so one part
  // over eight zero bytes reads back as the empty digest.
  EXPECT_EQ(to_digest(parts[0]), empty);
}

TEST(Digest, PartCountFollowsChunkBoundaries) {
  const std::vector<std::byte> data(3 * kMiB4 + 1);
  const std::span<const std::byte> all(data);
  struct Case {
    std::size_t length, parts;
  };
  // Lengths sit just below, on and just past multiples of kMiB4: an exact multiple adds no empty
  // trailing part, one more byte starts a new part, and zero has no parts.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{kMiB4 - 1, 1}, Case{kMiB4, 1},
                 Case{kMiB4 + 1, 2}, Case{2 * kMiB4, 2}, Case{2 * kMiB4 + 1, 3},
                 Case{3 * kMiB4 + 1, 4}}) {
    EXPECT_EQ(digest_parts(all.first(c.length)).size(), c.parts) << c.length;
    // chunk_count must give the same count from the length alone, without the data.
    EXPECT_EQ(chunk_count(c.length), c.parts) << c.length;
  }
  // No wrap-around for lengths near the top of the range.
  EXPECT_EQ(chunk_count(UINT64_MAX), (UINT64_MAX >> 22) + 1);
}

TEST(Digest, AgreesWithDirectConstruction) {
  const auto data = random_bytes(3 * kMiB4 + 17, 1);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{15},
                        std::size_t{16}, std::size_t{17}, kMiB4 - 1, kMiB4, kMiB4 + 1,
                        2 * kMiB4 - 1, 2 * kMiB4, 2 * kMiB4 + 1, 3 * kMiB4 + 17}) {
    const std::span<const std::byte> prefix(data.data(), n);
    EXPECT_EQ(digest(prefix), reference_digest(data.data(), n)) << n;
    // Each part is the plain hash of its chunk.
    auto parts = digest_parts(prefix);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      XXH128_hash_t h =
          XXH3_128bits(data.data() + i * kMiB4, std::min<std::size_t>(kMiB4, n - i * kMiB4));
      EXPECT_EQ(parts[i].low, h.low64);
      EXPECT_EQ(parts[i].high, h.high64);
    }
  }
}

TEST(Digest, SegmentsDigestAsTheirJoinedBytes) {
  const auto data = random_bytes(3 * kMiB4 + 17, 2);
  // Cuts of the same bytes: chunk boundaries inside, at and between segments, empty
  // segments anywhere, one segment spanning chunks.
  const std::vector<std::vector<std::size_t>> cuts = {
      {},
      {0},
      {kMiB4},
      {1, kMiB4 - 1, kMiB4, kMiB4},
      {kMiB4 + 5, 0, 0, 3, kMiB4 - 8, 0},
      {2 * kMiB4 + 9, 100, 200},
      {7, 7, 7},
  };
  for (const auto& sizes : cuts) {
    std::vector<std::span<const std::byte>> segments;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      segments.emplace_back(data.data() + at, n);
      at += n;
    }
    // Adds a 1000-byte tail while the cuts stay below 3*kMiB4, where only 17 bytes remain. For
    // cuts {2*kMiB4 + 9, 100, 200}, at is 2*kMiB4 + 309 before the tail and 2*kMiB4 + 1309 after
    // it.
    segments.emplace_back(data.data() + at, at < 3 * kMiB4 ? 1000 : 0);
    at += segments.back().size();
    EXPECT_EQ(digest_of_segments(segments), reference_digest(data.data(), at)) << at;
  }
  // No segments at all digests like an empty buffer.
  EXPECT_EQ(digest_of_segments({}), reference_digest(data.data(), 0));
}

TEST(Digest, PartsOfAPrefixOfWholeChunksCombineWithTheRest) {
  const auto data = random_bytes(3 * kMiB4 + 5, 2);
  const std::span<const std::byte> all(data);
  struct Case {
    std::size_t a, b;
    bool holds;
  };
  // Joined part lists match the whole digest only when a is 0 or a multiple of kMiB4. Otherwise
  // the second list hashes chunks that start at the wrong offsets: for a = 7, b = 7 it holds two
  // 7-byte parts, while the 14-byte digest has one part over all 14 bytes.
  for (Case c : {Case{0, 100, true}, Case{kMiB4, 1, true}, Case{kMiB4, kMiB4 + 3, true},
                 Case{2 * kMiB4, kMiB4 + 5, true}, Case{kMiB4, 0, true},
                 Case{kMiB4 - 1, 2, false}, Case{kMiB4 + 1, 10, false}, Case{7, 7, false}}) {
    auto pa = digest_parts(all.first(c.a));
    auto pb = digest_parts(all.subspan(c.a, c.b));
    pa.insert(pa.end(), pb.begin(), pb.end());
    // The total length is passed separately and becomes the first eight bytes of the hashed
    // message.
    EXPECT_EQ(combine(c.a + c.b, pa) == digest(all.first(c.a + c.b)), c.holds)
        << c.a << " + " << c.b;
  }
}

TEST(Digest, CombineHashesWhateverItIsGiven) {
  // Length 5, no parts: the hash of the length alone.
  std::vector<unsigned char> msg;
  append_le(msg, 5);
  XXH128_hash_t h = XXH3_128bits(msg.data(), msg.size());
  // combine does not check the length against the number of parts: length 5 with none, and length
  // 0 with two, are hashed exactly as given.
  EXPECT_EQ(combine(5, {}), to_digest({h.low64, h.high64}));

  // Length 0 with two parts: the zero length followed by the parts' bytes.
  const Hash128 parts[] = {{0x0706050403020100, 0x0f0e0d0c0b0a0908}, {1, 2}};
  msg.clear();
  append_le(msg, 0);
  for (Hash128 p : parts) {
    append_le(msg, p.low);
    append_le(msg, p.high);
  }
  h = XXH3_128bits(msg.data(), msg.size());
  EXPECT_EQ(combine(0, parts), to_digest({h.low64, h.high64}));
}

TEST(Digest, PartsRoundTripThroughBytes) {
  // The second part, all ones low and zero high, shows that the halves are not swapped.
  const Hash128 parts[] = {{0x0706050403020100, 0x0f0e0d0c0b0a0908},
                           {0xffffffffffffffff, 0}};
  auto bytes = parts_to_bytes(parts);
  ASSERT_EQ(bytes.size(), 32u);
  // Low half first, each half little-endian.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], static_cast<std::byte>(i));
  for (int i = 16; i < 24; ++i) EXPECT_EQ(bytes[i], std::byte{0xff});
  for (int i = 24; i < 32; ++i) EXPECT_EQ(bytes[i], std::byte{0});

  auto back = parts_from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<Hash128>(std::begin(parts), std::end(parts)));
  // Zero bytes decode successfully to zero parts.
  EXPECT_TRUE(parts_from_bytes({})->empty());

  // 17 is not a multiple of 16, so decoding fails instead of dropping the leftover byte.
  auto odd = parts_from_bytes(std::span<const std::byte>(bytes).first(17));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().kind(), Error::Kind::InvalidArgument);
}

}  // namespace
}  // namespace pelorin::spill
