/*
 * Front door to the codec table: each entry point checks the element size and lengths, looks the
 * codec up by id with find, and hands chunks to that codec's pack or unpack. Whole buffers are cut
 * so that chunk i covers bytes from i * CODEC_CHUNK, and the chunks run in parallel on the pool,
 * which stops at the first error. choose times each writable codec on a sample and keeps the one
 * with the lowest price.
 */
#include "codec/codec.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "codec/codecs.h"
#include "pool/parallel.h"

namespace pelorin::codec {

namespace {

// Rounds up: a length of CODEC_CHUNK + 1 gives 2 chunks, and 0 gives none.
std::size_t chunk_count(std::size_t len) { return (len + CODEC_CHUNK - 1) / CODEC_CHUNK; }

}  // namespace

Result<void> check_elem(std::size_t elem, std::size_t len) {
  // elem must divide CODEC_CHUNK so that every full chunk holds whole elements; elem 3 fails
  // because 4194304 is no multiple of 3. Only the last chunk can be short, and len % elem keeps it
  // whole too.
  if (elem < 1 || elem > 16 || CODEC_CHUNK % elem != 0 || len % elem != 0)
    return fail(
        Error::io(fmt::format("element size {} does not divide the buffer ({} bytes)", elem, len)));
  return {};
}

Result<void> pack_chunk(std::span<const std::byte> src, std::size_t elem, std::int32_t level,
                        Bytes& out, CodecId codec) {
  if (auto ok = check_elem(elem, src.size()); !ok) return ok;
  // Codecs assume that a chunk holds at most CODEC_CHUNK bytes, so a longer span is refused here.
  if (src.size() > CODEC_CHUNK)
    return fail(Error::io(
        fmt::format("a piece holds at most {} bytes, got {}", CODEC_CHUNK, src.size())));
  auto c = find(codec);
  if (!c) return fail(c.error());
  return (*c)->pack(src, elem, level, out);
}

Result<void> unpack_chunk(std::span<const std::byte> piece, std::size_t elem,
                          std::span<std::byte> dst, CodecId codec) {
  if (auto ok = check_elem(elem, dst.size()); !ok) return ok;
  auto c = find(codec);
  if (!c) return fail(c.error());
  auto n = (*c)->unpack(piece, elem, dst);
  if (!n) return fail(n.error());
  // A shorter count would leave part of dst unwritten, so it counts as a failure.
  if (*n != dst.size()) return fail(Error::io("piece length mismatch"));
  return {};
}

Result<void> check_piece(std::span<const std::byte> piece, std::uint64_t raw_len,
                         CodecId codec) {
  auto c = find(codec);
  if (!c) return fail(c.error());
  // Divided rather than multiplied: a hostile length cannot overflow it.
  if (raw_len > 0 && (raw_len - 1) / (*c)->max_ratio() >= piece.size())
    return fail(Error::io(
        fmt::format("a piece of {} bytes cannot expand to {}", piece.size(), raw_len)));
  // With max_ratio 255, a 10-byte piece passes the bound above for raw_len 2550 (2549 / 255 = 9 <
  // 10) and fails for 2551 (2550 / 255 = 10).
  auto declared = (*c)->declared_size(piece);
  if (!declared) return fail(declared.error());
  // A piece that states no size cannot be matched against raw_len, so it is refused.
  if (!*declared) return fail(Error::io(fmt::format("the piece claims no size, not {}", raw_len)));
  if (**declared != raw_len)
    return fail(Error::io(fmt::format("the piece claims {} bytes, not {}", **declared, raw_len)));
  return {};
}

Result<std::vector<Bytes>> pack(std::span<const std::byte> src, std::size_t elem,
                                std::int32_t level, CodecId codec) {
  if (auto ok = check_elem(elem, src.size()); !ok) return fail(ok.error());
  auto c = find(codec);
  if (!c) return fail(c.error());
  // Each worker writes only pieces[i], so the pieces stay in chunk order whatever order the
  // threads finish in.
  std::vector<Bytes> pieces(chunk_count(src.size()));
  auto done = pool::for_each_until_error(pieces.size(), [&](std::size_t i) -> Result<void> {
    const std::size_t off = i * CODEC_CHUNK;
    return (*c)->pack(src.subspan(off, std::min(CODEC_CHUNK, src.size() - off)), elem, level,
                      pieces[i]);
  });
  if (!done) return fail(std::move(done.error()));
  return pieces;
}

Result<void> unpack_into(std::span<const std::span<const std::byte>> pieces, std::size_t elem,
                         std::span<std::byte> dst, CodecId codec) {
  if (auto ok = check_elem(elem, dst.size()); !ok) return ok;
  auto c = find(codec);
  if (!c) return fail(c.error());
  const std::size_t expected = chunk_count(dst.size());
  // Every piece is tied to its offset by its index, so one missing or extra piece would misplace
  // all the chunks after it.
  if (pieces.size() != expected)
    return fail(Error::io(fmt::format("expected {} chunks, got {}", expected, pieces.size())));
  return pool::for_each_until_error(expected, [&](std::size_t i) -> Result<void> {
    const std::size_t off = i * CODEC_CHUNK;
    std::span<std::byte> chunk = dst.subspan(off, std::min(CODEC_CHUNK, dst.size() - off));
    // A piece that names another length is refused before anything is decoded; one that
    // is no piece at all fails in decoding, which says why.
    auto declared = (*c)->declared_size(pieces[i]);
    // Only a stated size that differs is refused here; an error from declared_size is left to
    // unpack, which reports it.
    if (declared && *declared && **declared != chunk.size())
      return fail(Error::io("chunk length mismatch"));
    auto n = (*c)->unpack(pieces[i], elem, chunk);
    if (!n) return fail(n.error());
    if (*n != chunk.size()) return fail(Error::io("chunk length mismatch"));
    return {};
  });
}

double price(double ratio, double pack_speed, double unpack_speed) {
  // A ratio of 4 saves 0.75 of the bytes; any ratio of 1 or less saves nothing and gives price 0.
  const double saving = ratio > 0 ? 1.0 - 1.0 / ratio : 0.0;
  if (saving <= 0 || pack_speed <= 0 || unpack_speed <= 0) return 0;
  // At ratio 2, packing at 500 MB/s and unpacking at 1000 MB/s: (2e-9 + 1e-9) / 0.5 = 6e-9 seconds
  // per saved byte.
  return (1.0 / pack_speed + 1.0 / unpack_speed) / saving;
}

CodecId choose(std::span<const std::byte> sample, std::size_t elem, std::int32_t level) {
  // The sample is cut to one chunk so that pack_chunk accepts it, then to whole elements so that
  // check_elem passes.
  sample = sample.first(std::min(sample.size(), CODEC_CHUNK));
  if (elem == 0 || sample.size() < elem) return DEFAULT_CODEC;
  sample = sample.first(sample.size() - sample.size() % elem);
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point a, Clock::time_point b) {
    // The floor keeps the speeds finite when both clock readings are equal.
    return std::max(std::chrono::duration<double>(b - a).count(), 1e-9);
  };
  Bytes piece, back(sample.size());
  const double len = static_cast<double>(sample.size());
  CodecId best = DEFAULT_CODEC;
  double best_price = 0;
  for (const CodecId c : WRITABLE_CODECS) {
    const auto t0 = Clock::now();
    // An empty piece would divide by zero in the ratio, so it is skipped like a failure.
    if (!pack_chunk(sample, elem, level, piece, c) || piece.empty()) continue;
    const auto t1 = Clock::now();
    if (!unpack_chunk(piece, elem, back, c)) continue;
    const auto t2 = Clock::now();
    const double p = price(len / static_cast<double>(piece.size()), len / seconds(t0, t1),
                           len / seconds(t1, t2));
    // best_price 0 means that no codec has won yet; if none saves anything, DEFAULT_CODEC stays.
    if (p > 0 && (best_price == 0 || p < best_price)) {
      best = c;
      best_price = p;
    }
  }
  return best;
}

}  // namespace pelorin::codec
