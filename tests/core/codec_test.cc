/*
 * Tests the codec that splits a buffer into pieces of at most CODEC_CHUNK bytes, shuffles each
 * chunk's elements into byte planes and compresses it with zstd, lz4 as one block, or lz4 as sized
 * blocks. pack turns a whole buffer into pieces with pack_chunk, unpack_into restores them into
 * one destination through unpack_chunk, and check_piece vets a piece against its raw length
 * without decoding it. Layout tests decode pieces with libzstd or liblz4 alone, and the other
 * tests pin down exact error messages, damaged and lying input, codec names, and use from several
 * threads.
 */
#include "codec/codec.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <thread>

#include "codec/shuffle.h"

namespace pelorin::codec {
namespace {

// Smooth, compressible data: a slowly rising float32 signal.
std::vector<std::byte> smooth(std::size_t n) {
  // The vector starts zeroed and only whole 4-byte floats are written, so a length that is not a
  // multiple of 4 keeps its tail zero: n = 7 writes bytes 0..3 and leaves 4..6 as 0.
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    float f = static_cast<float>(i) * 1e-3f;
    std::memcpy(&v[i], &f, 4);
  }
  return v;
}

// A fixed seed makes every call with the same n give the same bytes; each byte is the low 8 bits
// of one 64-bit draw, so the data hardly compresses.
std::vector<std::byte> random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937_64 rng(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = static_cast<std::byte>(rng());
  return v;
}

// Builds non-owning views for unpack_into; they point into pieces, which must outlive the result.
std::vector<std::span<const std::byte>> spans(const std::vector<Bytes>& pieces) {
  return {pieces.begin(), pieces.end()};
}

// Every round trip and the thread test run through these ids; the thread test indexes them by
// thread number.
constexpr CodecId kCodecs[] = {SHUFFLE_ZSTD, SHUFFLE_LZ4, SHUFFLE_LZ4_BLOCKS};

TEST(Codec, RoundTripsEveryElementSizeAndLength) {
  struct Case {
    std::size_t len;
    std::size_t elem;
  };
  // Lengths sit at the edges of a chunk and each is a multiple of its element size: {CODEC_CHUNK +
  // 1, 1} gives two pieces with a one-byte last piece, and {0, 1} gives none.
  const Case cases[] = {{0, 1},           {1, 1},          {7, 1},          {16, 16},
                        {24, 8},          {4096, 4},       {CODEC_CHUNK, 2}, {CODEC_CHUNK + 1, 1},
                        {CODEC_CHUNK + 16, 16}, {3 * CODEC_CHUNK - 8, 8}, {2 * CODEC_CHUNK + 4, 4}};
  for (CodecId codec : kCodecs) {
    for (const Case& c : cases) {
      for (bool compressible : {true, false}) {
        auto data = compressible ? smooth(c.len) : random_bytes(c.len);
        auto pieces = pack(data, c.elem, 1, codec);
        ASSERT_TRUE(pieces) << pieces.error().message();
        // One piece per started chunk: 3 * CODEC_CHUNK - 8 rounds up to 3 pieces, and 0 gives 0.
        EXPECT_EQ(pieces->size(), (c.len + CODEC_CHUNK - 1) / CODEC_CHUNK);
        // The 0x5A fill makes any byte that unpack_into leaves unwritten show up as a mismatch.
        std::vector<std::byte> back(c.len, std::byte{0x5A});
        auto ok = unpack_into(spans(*pieces), c.elem, back, codec);
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_TRUE(back == data) << int{codec} << " " << c.len << " " << c.elem;
        // Every piece but the last holds a full chunk; the last holds the rest, so CODEC_CHUNK +
        // 16 checks CODEC_CHUNK and then 16.
        for (std::size_t i = 0; i < pieces->size(); ++i)
          EXPECT_TRUE(check_piece((*pieces)[i], std::min(CODEC_CHUNK, c.len - i * CODEC_CHUNK),
                                  codec));
      }
    }
    // A chunk of no bytes still makes a piece, which restores to nothing.
    Bytes piece;
    // An empty input with element size 4 is accepted, because 4 divides 0.
    ASSERT_TRUE(pack_chunk({}, 4, 1, piece, codec));
    EXPECT_TRUE(unpack_chunk(piece, 4, {}, codec)) << int{codec};
  }
}

TEST(Codec, Lz4PieceIsTheLengthThenOnePlainBlockOfTheShuffledChunk) {
  auto data = smooth(1 << 20);
  Bytes piece;
  ASSERT_TRUE(pack_chunk(data, 4, 1, piece, SHUFFLE_LZ4));
  ASSERT_GT(piece.size(), 4u);
  // The first four bytes are the raw length, little-endian.
  const std::uint32_t len = static_cast<std::uint32_t>(piece[0]) |
                            static_cast<std::uint32_t>(piece[1]) << 8 |
                            static_cast<std::uint32_t>(piece[2]) << 16 |
                            static_cast<std::uint32_t>(piece[3]) << 24;
  EXPECT_EQ(len, data.size());
  // Decoded by liblz4 alone: the block holds the byte planes one after another.
  std::vector<std::byte> planes(data.size());
  // The whole rest of the piece is passed as the compressed size, so success means it is exactly
  // one block that restores the full chunk.
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(piece.data() + 4),
                                reinterpret_cast<char*>(planes.data()),
                                static_cast<int>(piece.size() - 4), static_cast<int>(planes.size())),
            static_cast<int>(data.size()));
  // Byte k of element i lands at k * count + i; with 1 MiB of floats, count is 262144, so byte 2
  // of element 12345 sits at 536633.
  const std::size_t count = data.size() / 4;
  for (std::size_t i : {std::size_t{0}, std::size_t{12345}, count - 1})
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(planes[k * count + i], data[i * 4 + k]);
}

TEST(Codec, BlockedLz4PieceIsTheLengthThenSizedPlainBlocksOfShuffledBlocks) {
  // Two full blocks plus 4096 bytes make three blocks, the last only 4096 bytes long.
  constexpr std::size_t kBlock = 131072;
  auto data = smooth(2 * kBlock + 4096);
  Bytes piece;
  ASSERT_TRUE(pack_chunk(data, 4, 1, piece, SHUFFLE_LZ4_BLOCKS));
  // Reads a little-endian 32-bit value at a byte offset of the piece.
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(piece[at + i]) << (8 * i);
    return v;
  };
  EXPECT_EQ(u32(0), data.size());
  // Decoded by liblz4 alone: each block holds its own byte planes one after another.
  std::size_t at = 4;
  // Each block is its compressed size n followed by n bytes of lz4; its raw length is whatever is
  // left, capped at kBlock, and it is shuffled on its own, so count is taken per block.
  for (std::size_t off = 0; off < data.size(); off += kBlock) {
    const std::size_t len = std::min(kBlock, data.size() - off), n = u32(at);
    std::vector<std::byte> planes(len);
    ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(piece.data() + at + 4),
                                  reinterpret_cast<char*>(planes.data()), static_cast<int>(n),
                                  static_cast<int>(len)),
              static_cast<int>(len));
    const std::size_t count = len / 4;
    for (std::size_t i : {std::size_t{0}, count / 3, count - 1})
      for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(planes[k * count + i], data[off + i * 4 + k]);
    at += 4 + n;
  }
  // The sized blocks cover the piece exactly, with nothing trailing.
  EXPECT_EQ(at, piece.size());
}

TEST(Codec, DamagedLz4PiecesFailCleanlyAndWriteOnlyTheirChunk) {
  // Every cut of a piece (of a sample of cuts, for one of three blocks), and a piece with
  // each of many bytes changed, either fails or restores exactly its chunk's length;
  // nothing lands beyond the chunk (the guard bytes), and an AddressSanitizer build sees no
  // read beyond the piece (each is copied to a vector of its own length).
  struct Case {
    CodecId codec;
    std::size_t elem, len, cut_step;
  };
  // The three-block piece tries only every 61st cut length; the smaller pieces try every cut.
  for (const Case& k : {Case{SHUFFLE_LZ4, 1, 4096, 1}, Case{SHUFFLE_LZ4, 4, 4096, 1},
                        Case{SHUFFLE_LZ4_BLOCKS, 1, 4096, 1}, Case{SHUFFLE_LZ4_BLOCKS, 4, 4096, 1},
                        Case{SHUFFLE_LZ4_BLOCKS, 4, 2 * 131072 + 4096, 61}}) {
    SCOPED_TRACE(int{k.codec});
    const std::size_t elem = k.elem;
    const CodecId codec = k.codec;
    const auto data = smooth(k.len);
    Bytes piece;
    ASSERT_TRUE(pack_chunk(data, elem, 1, piece, codec));
    constexpr std::size_t kGuard = 64;
    // Output has 64 guard bytes of 0xEE past the chunk, while dst covers only the chunk, so a
    // decoder writing past dst changes a guard byte.
    std::vector<std::byte> out(data.size() + kGuard, std::byte{0xEE});
    const std::span<std::byte> dst = std::span(out).first(data.size());
    auto guarded = [&] {
      for (std::size_t i = data.size(); i < out.size(); ++i)
        if (out[i] != std::byte{0xEE}) return false;
      return true;
    };
    // Every proper prefix, the empty one included, must be refused.
    for (std::size_t n = 0; n < piece.size(); n += k.cut_step) {
      const std::vector<std::byte> cut(piece.begin(), piece.begin() + n);
      EXPECT_FALSE(unpack_chunk(cut, elem, dst, codec)) << n;
      ASSERT_TRUE(guarded()) << n;
    }
    std::mt19937 rng(3);
    for (int round = 0; round < 2000; ++round) {
      std::vector<std::byte> bad(piece.begin(), piece.end());
      // Changes skip the 4-byte length prefix and XOR with 1..255, so the byte always changes; the
      // result is ignored because a changed block may still decode, and only the guard must hold.
      bad[4 + rng() % (bad.size() - 4)] ^= static_cast<std::byte>(1 + rng() % 255);
      (void)unpack_chunk(bad, elem, dst, codec);
      ASSERT_TRUE(guarded()) << round;
    }
    // A single trailing byte must be refused, so a piece has to be used up exactly.
    std::vector<std::byte> longer(piece.begin(), piece.end());
    longer.push_back(std::byte{0});
    EXPECT_FALSE(unpack_chunk(longer, elem, dst, codec));
    EXPECT_TRUE(guarded());
    // After all the failures, the intact piece still restores the whole chunk.
    ASSERT_TRUE(unpack_chunk(piece, elem, dst, codec));
    EXPECT_TRUE(std::equal(dst.begin(), dst.end(), data.begin()));
  }
}

TEST(Codec, Lz4PiecesAreCheckedAgainstTheirLengthBeforeDecoding) {
  Bytes zeros;
  ASSERT_TRUE(pack_chunk(std::vector<std::byte>(CODEC_CHUNK), 1, 1, zeros, SHUFFLE_LZ4));
  Bytes small;
  ASSERT_TRUE(pack_chunk(smooth(64), 4, 1, small, SHUFFLE_LZ4));
  // Works on a copy, since p is taken by value, and rewrites its length prefix little-endian.
  auto claiming = [](Bytes p, std::uint32_t len) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(len >> (8 * i));
    return p;
  };
  const Bytes huge = claiming(small, 0xFFFFFFFF), short_claim = claiming(small, 60);
  struct Case {
    std::span<const std::byte> piece;
    std::uint64_t raw_len;
    const char* text;  // nullptr: accepted
  };
  // Half of a CODEC_CHUNK piece fails the expansion bound, while four bytes are only a length with
  // no block after it.
  const Case cases[] = {
      {zeros, CODEC_CHUNK, nullptr},
      {small, 64, nullptr},
      {small, 68, "the piece claims 64 bytes, not 68"},
      {huge, 64, "the piece claims 4294967295 bytes, not 64"},
      {std::span<const std::byte>(zeros).first(zeros.size() / 2), CODEC_CHUNK,
       "cannot expand to 4194304"},
      {std::span<const std::byte>(small).first(4), 64, "the piece is no lz4 block"},
      {{}, 0, "the piece is no lz4 block"},
  };
  for (const Case& c : cases) {
    auto r = check_piece(c.piece, c.raw_len, SHUFFLE_LZ4);
    if (c.text == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    }
  }
  // Decoding refuses a claim other than the chunk's length before it decodes anything.
  std::vector<std::byte> dst(64);
  // Both false claims, too large and too small for the 64-byte destination, fail as Io errors.
  for (const Bytes* p : {&huge, &short_claim}) {
    auto r = unpack_chunk(*p, 4, dst, SHUFFLE_LZ4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  }
  // A zstd frame is no lz4 piece, and the other way round.
  Bytes frame;
  ASSERT_TRUE(pack_chunk(smooth(64), 4, 1, frame, SHUFFLE_ZSTD));
  EXPECT_FALSE(unpack_chunk(frame, 4, dst, SHUFFLE_LZ4));
  EXPECT_FALSE(unpack_chunk(small, 4, dst, SHUFFLE_ZSTD));
}

TEST(Codec, NamesAndIdsMatchTheTable) {
  // The blocked lz4 layout has the name "lz4", so codec_named never yields SHUFFLE_LZ4.
  EXPECT_EQ(codec_named("zstd").value(), SHUFFLE_ZSTD);
  // "lz4" makes the blocked layout; the first is only read.
  EXPECT_EQ(codec_named("lz4").value(), SHUFFLE_LZ4_BLOCKS);
  EXPECT_EQ(codec_name(SHUFFLE_LZ4_BLOCKS).value(), "lz4");
  EXPECT_EQ(codec_name(SHUFFLE_LZ4).value(), "lz4 (one block a chunk)");
  // Matching is exact: no case folding and no trimming of spaces.
  for (std::string_view name : {"", "LZ4", "lz4 ", "zlib"}) {
    auto r = codec_named(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidArgument);
    EXPECT_EQ(r.error().message(),
              fmt::format("unknown codec \"{}\"; the codecs are \"zstd\", \"lz4\"", name));
  }
  // Id 3 is the first one with no entry.
  EXPECT_EQ(codec_name(3).error().message(), "unknown codec 3");
}

TEST(Codec, PieceIsOneStandardFrameOfTheShuffledChunk) {
  auto data = smooth(1 << 20);
  Bytes piece;
  ASSERT_TRUE(pack_chunk(data, 4, 3, piece));
  // Decoded by plain zstd, with no help from our code: the frame holds the shuffled bytes.
  EXPECT_EQ(ZSTD_getFrameContentSize(piece.data(), piece.size()), data.size());
  std::vector<std::byte> frame(data.size());
  ASSERT_EQ(ZSTD_decompress(frame.data(), frame.size(), piece.data(), piece.size()), data.size());
  // The frame spans the whole piece, so nothing follows it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(piece.data(), piece.size()), piece.size());
  for (std::size_t i : {std::size_t{0}, std::size_t{12345}, data.size() / 4 - 1})
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(frame[k * (data.size() / 4) + i], data[i * 4 + k]);
  std::vector<std::byte> back(data.size());
  ASSERT_TRUE(unpack_chunk(piece, 4, back));
  EXPECT_TRUE(back == data);
}

TEST(Codec, LevelsChangeOnOneThreadAndDecodingIgnoresThem) {
  auto data = smooth(CODEC_CHUNK);
  std::vector<Bytes> by_level;
  // Level 1 runs again after levels 19 and -5 on the same thread; equal output shows the earlier
  // levels leave no trace.
  for (int level : {1, 19, -5, 1}) {
    Bytes piece;
    ASSERT_TRUE(pack_chunk(data, 4, level, piece)) << level;
    by_level.push_back(std::move(piece));
  }
  EXPECT_LT(by_level[1].size(), by_level[2].size());  // level 19 beats a fast negative level
  EXPECT_EQ(by_level[0], by_level[3]);
  for (const Bytes& p : by_level) {
    std::vector<std::byte> back(data.size());
    ASSERT_TRUE(unpack_chunk(p, 4, back));
    EXPECT_TRUE(back == data);
  }
}

// Every failure below is an Io error with an exact message; the last check shows a worker still
// works after them.
TEST(Codec, RefusesBadInput) {
  auto data = smooth(24);
  Bytes out;
  std::vector<std::byte> dst(24);
  struct Case {
    Result<void> got;
    const char* text;
  };
  // One byte over the limit that the message gives as 4194304.
  const std::vector<std::byte> big(CODEC_CHUNK + 1);
  Bytes piece;
  ASSERT_TRUE(pack_chunk(data, 4, 1, piece));
  std::vector<std::byte> short_dst(20), long_dst(28);
  Bytes corrupt = piece;
  // Clearing the first byte of the zstd magic number makes libzstd refuse the frame.
  corrupt[0] = std::byte{0};
  const std::span<const std::byte> one[] = {piece};
  Bytes bytes_piece;  // one-byte elements take the path that decodes straight into place
  ASSERT_TRUE(pack_chunk(data, 1, 1, bytes_piece));
  const std::span<const std::byte> one_bytes[] = {bytes_piece};
  // Element sizes 16 and 32 fail for 24 bytes, 32 because it exceeds the buffer and 16 because 24
  // % 16 is 8.
  const Case cases[] = {
      {pack_chunk(data, 3, 1, out), "element size 3 does not divide the buffer (24 bytes)"},
      {pack_chunk(data, 0, 1, out), "element size 0 does not divide the buffer (24 bytes)"},
      {pack_chunk(data, 32, 1, out), "element size 32 does not divide the buffer (24 bytes)"},
      {pack_chunk(data, 16, 1, out), "element size 16 does not divide the buffer (24 bytes)"},
      {pack_chunk(big, 1, 1, out), "a piece holds at most 4194304 bytes, got 4194305"},
      {unpack_chunk(piece, 4, short_dst), "Destination buffer is too small"},
      {unpack_chunk(piece, 4, long_dst), "piece length mismatch"},
      {unpack_chunk(corrupt, 4, dst), "Unknown frame descriptor"},
      {unpack_into({}, 4, dst), "expected 1 chunks, got 0"},
      {unpack_into(one, 4, long_dst), "chunk length mismatch"},
      {unpack_into(one_bytes, 1, long_dst), "chunk length mismatch"},
      {unpack_into(one_bytes, 1, short_dst), "chunk length mismatch"},
      {unpack_chunk(bytes_piece, 1, short_dst), "Destination buffer is too small"},
      {unpack_into(one, 3, dst), "element size 3 does not divide the buffer (24 bytes)"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.text;
    EXPECT_EQ(c.got.error().kind(), Error::Kind::Io);
    EXPECT_EQ(c.got.error().message(), c.text);
  }
  // pack reports the same element-size message as pack_chunk.
  auto packed = pack(data, 5, 1);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().message(), "element size 5 does not divide the buffer (24 bytes)");
  // The worker is usable again after every failure.
  std::vector<std::byte> back(24);
  ASSERT_TRUE(unpack_chunk(piece, 4, back));
  EXPECT_TRUE(back == data);
}

TEST(Codec, CorruptPieceFailsTheWholeBuffer) {
  // Three random chunks; damaging only the middle piece fails the whole buffer.
  auto data = random_bytes(3 * CODEC_CHUNK);
  auto pieces = pack(data, 1, 1);
  ASSERT_TRUE(pieces);
  (*pieces)[1][0] ^= std::byte{0xFF};  // the frame's magic number
  std::vector<std::byte> back(data.size());
  auto ok = unpack_into(spans(*pieces), 1, back);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "Unknown frame descriptor");
}

// A frame of 4 MiB of zeros (32 blocks, each a run of 128 KiB) whose header says it holds
// `claim` bytes.
std::vector<std::byte> frame_claiming(std::uint64_t claim) {
  // 32 run blocks of 131072 bytes make 4194304 zero bytes, whatever the header claims.
  std::vector<std::byte> f;
  auto put = [&f](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) f.push_back(static_cast<std::byte>(v >> (8 * i)));
  };
  put(ZSTD_MAGICNUMBER, 4);
  put(0xE0, 1);  // single segment, 8-byte content size
  put(claim, 8);
  // Block header: bit 0 marks the last block, type 1 is a run, and the size sits from bit 3;
  // 131072 << 3 is 0x100000, so the four little-endian bytes are the three-byte header followed by
  // the run's single zero byte.
  for (int i = 0; i < 32; ++i) put((i == 31) | 1 << 1 | 131072 << 3, 4);  // run block, byte 0
  return f;
}

TEST(Codec, AnUnknownCodecIsAnErrorEverywhere) {
  auto data = smooth(4096);
  Bytes piece;
  ASSERT_TRUE(pack_chunk(data, 4, 1, piece, SHUFFLE_ZSTD));
  std::vector<std::byte> dst(data.size());
  const std::span<const std::byte> one[] = {piece};
  // Ids 3 and 255 are unknown; every entry point, pack included once its error is turned into a
  // Result<void>, must give the same Io message.
  for (CodecId id : {CodecId{3}, CodecId{255}}) {
    Bytes out;
    const std::string text = "unknown codec " + std::to_string(id);
    auto packed = pack(data, 4, 1, id);
    for (const Result<void>& r :
         {pack_chunk(data, 4, 1, out, id), unpack_chunk(piece, 4, dst, id),
          unpack_into(one, 4, dst, id), check_piece(piece, data.size(), id),
          packed ? Result<void>{} : fail(packed.error())}) {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().kind(), Error::Kind::Io);
      EXPECT_EQ(r.error().message(), text);
    }
  }
  // The failures leave the zstd path usable.
  ASSERT_TRUE(unpack_chunk(piece, 4, dst, SHUFFLE_ZSTD));
  EXPECT_TRUE(dst == data);
}

TEST(Codec, PiecesAreCheckedWithoutDecoding) {
  Bytes piece;
  ASSERT_TRUE(pack_chunk(std::vector<std::byte>(CODEC_CHUNK), 1, 1, piece));
  // A frame made with the content size flag off carries no size, which check_piece refuses.
  Bytes unsized(ZSTD_compressBound(CODEC_CHUNK));
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ASSERT_NE(cctx, nullptr);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    const std::vector<std::byte> zeros(CODEC_CHUNK);
    const std::size_t n =
        ZSTD_compress2(cctx, unsized.data(), unsized.size(), zeros.data(), zeros.size());
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(n));
    unsized.resize(n);
  }
  // A frame of 4 MiB of zeros whose header claims 2^44 bytes.
  const auto terabytes = frame_claiming(std::uint64_t{1} << 44);
  const std::vector<std::byte> junk(200, std::byte{7});
  struct Case {
    std::span<const std::byte> piece;
    std::uint64_t raw_len;
    const char* text;  // nullptr: accepted
  };
  // The same 8 bytes fail the expansion bound against CODEC_CHUNK but pass it against 262144 and
  // then fail as a frame, so the bound is checked before the frame is parsed.
  const Case cases[] = {
      {piece, CODEC_CHUNK, nullptr},
      {piece, CODEC_CHUNK - 1, "the piece claims 4194304 bytes, not 4194303"},
      {std::span<const std::byte>(piece).first(8), CODEC_CHUNK,
       "a piece of 8 bytes cannot expand to 4194304"},
      {std::span<const std::byte>(piece).first(8), 8 * 32768, "the piece is no zstd frame"},
      {junk, CODEC_CHUNK, "the piece is no zstd frame"},
      {terabytes, CODEC_CHUNK, "the piece claims 17592186044416 bytes, not 4194304"},
      {unsized, CODEC_CHUNK, "the piece claims no size, not 4194304"},
      {{}, 1, "a piece of 0 bytes cannot expand to 1"},
  };
  for (const Case& c : cases) {
    auto r = check_piece(c.piece, c.raw_len);
    if (c.text == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST(Codec, AFrameIsDecodedIntoItsChunkWhateverItsHeaderClaims) {
  // Decoding never allocates what a frame claims: a claim of 16 TiB fails against the
  // 4 MiB chunk (under AddressSanitizer an allocation that size would end the test).
  std::vector<std::byte> dst(CODEC_CHUNK);
  // An honest claim decodes to 4 MiB of zeros.
  ASSERT_TRUE(unpack_chunk(frame_claiming(CODEC_CHUNK), 4, dst));
  EXPECT_TRUE(dst == std::vector<std::byte>(CODEC_CHUNK));
  // Claims above, just below and far above the chunk all fail, both for one-byte elements, which
  // decode straight into place, and for 4-byte elements.
  for (std::uint64_t claim : {std::uint64_t{1} << 44, std::uint64_t{CODEC_CHUNK} + 1,
                              std::uint64_t{CODEC_CHUNK} - 1}) {
    const auto frame = frame_claiming(claim);
    const std::span<const std::byte> one[] = {frame};
    for (std::size_t elem : {1, 4}) {
      EXPECT_FALSE(unpack_chunk(frame, elem, dst)) << claim << " " << elem;
      EXPECT_FALSE(unpack_into(one, elem, dst)) << claim << " " << elem;
    }
  }
}

TEST(Codec, ThreadsPackConcurrently) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Each thread uses its own length, seed and level; thread 3 wraps round to the zstd codec.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto data = random_bytes(CODEC_CHUNK + 100 * t, t);
      const CodecId codec = kCodecs[t % std::size(kCodecs)];  // each codec keeps its own state per thread
      for (int round = 0; round < 3; ++round) {
        auto pieces = pack(data, 4, 1 + t, codec);
        if (!pieces) return;
        std::vector<std::byte> back(data.size());
        if (unpack_into(spans(*pieces), 4, back, codec) && back == data) ++good;
      }
    });
  for (auto& th : threads) th.join();
  // Four threads times three rounds make 12 good round trips.
  EXPECT_EQ(good.load(), 12);
}

}  // namespace
}  // namespace pelorin::codec
