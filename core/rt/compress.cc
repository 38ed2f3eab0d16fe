// Compressed buffers: a resident region becomes pieces (giving its pages back as it goes)
// and pieces become a fresh region again.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/codec.h"
#include "platform/platform.h"
#include "pool/parallel.h"
#include "rt/internal.h"
#include "rt/tier.h"
#include "rt/spill.h"

namespace pelorin::rt {

namespace testing {
namespace {
std::atomic<int> fail_after{-1};  // pieces before the injected failure; -1: off
std::atomic<bool> fail_undo{false};
std::atomic<std::uint64_t> reused{0};
}  // namespace

std::uint64_t regions_reused() { return reused.load(); }

void fail_next_compression(int pieces, bool undo) {
  fail_undo.store(undo);
  fail_after.store(pieces);
}
}  // namespace testing

namespace {

constexpr std::uint64_t kPiece = codec::CODEC_CHUNK;
constexpr std::uint64_t kProbe = 1048576;

// The output vector of pack_chunk for this thread, kept between compressions.
codec::Bytes& thread_piece() {
  thread_local codec::Bytes piece;
  return piece;
}

// Puts pieces back into `region`, each at its offset; fails only when the codec does.
Result<void> undo(Region& region, const std::vector<Piece>& pieces,
                  const std::vector<std::uint64_t>& offsets, std::uint64_t elem, bool injected) {
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    auto dst = region.bytes().subspan(offsets[k], p.raw_len);
    const auto src = std::span<const std::byte>(p.region.ptr(), p.region.size());
    if (p.raw) {
      std::memcpy(dst.data(), src.data(), src.size());
    } else {
      if (injected) return fail(Error::io("injected failure"));
      if (auto ok = codec::unpack_chunk(src, elem, dst, p.codec); !ok) return ok;
    }
  }
  return {};
}

// Compresses `region` piece by piece on the pool's workers, releasing each chunk's pages
// once its piece is made: no more than a piece per worker is ever held twice. The pieces
// are the same, and in the same order, however many workers make them. On failure the
// region is put back as it was (or, if even that fails, the error says so through
// `undo_error`).
Result<Packed> pack_region(Region& region, std::uint64_t elem, std::int32_t level,
                           codec::CodecId codec, std::optional<Error>& undo_error) {
  const std::uint64_t n = region.size();
  const std::size_t count = static_cast<std::size_t>((n + kPiece - 1) / kPiece);
  const int injected = testing::fail_after.exchange(-1);
  const bool undo_fails = injected >= 0 && testing::fail_undo.exchange(false);
  std::vector<std::optional<Piece>> made(count);
  auto one = [&](std::size_t i) -> Result<void> {
    const std::uint64_t off = i * kPiece;
    const std::uint64_t len = std::min(kPiece, n - off);
    const auto chunk = std::span<const std::byte>(region.ptr() + off, len);
    if (injected >= 0 && i >= static_cast<std::size_t>(injected))
      return fail(Error::io("injected failure"));
    codec::Bytes& piece = thread_piece();
    if (auto ok = codec::pack_chunk(chunk, elem, level, piece, codec); !ok) return ok;
    const bool raw = piece.size() >= len;
    auto r = Region::create(raw ? len : piece.size());
    if (!r) return fail(r.error());
    r->copy_from(raw ? chunk : std::span<const std::byte>(piece.data(), piece.size()));
    made[i].emplace(Piece{std::move(*r), len, raw, codec});
    // The last chunk also takes the partly used page and the region's tail.
    region.release(off, off + len >= n ? region.len() : off + len);
    return {};
  };
  Result<void> done;
  if (injected >= 0) {
    // The test seam counts pieces in order: the ones before the failure are all made.
    for (std::size_t i = 0; i < count && done; ++i) done = one(i);
  } else {
    done = pool::for_each_until_error(count, one);
  }
  Packed packed;
  if (done) {
    for (auto& p : made) {
      packed.stored += p->region.len();
      packed.pieces.push_back(std::move(*p));
    }
    return packed;
  }
  // Pieces made before the failure (in any order) go back where they came from; the
  // chunks of the others were never released.
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < count; ++i) {
    if (!made[i]) continue;
    offsets.push_back(i * kPiece);
    packed.pieces.push_back(std::move(*made[i]));
  }
  if (auto ok = undo(region, packed.pieces, offsets, elem, undo_fails); !ok)
    undo_error = ok.error();
  return fail(std::move(done.error()));
}

}  // namespace

double probe_ratio(std::span<const std::byte> data, std::uint64_t elem, std::int32_t level,
                   codec::CodecId with) {
  std::uint64_t len = std::min<std::uint64_t>(data.size(), kProbe);
  if (elem == 0) return 1.0;
  len -= len % elem;
  if (len < elem) return 1.0;
  codec::Bytes& piece = thread_piece();
  if (!codec::pack_chunk(data.first(len), elem, level, piece, with) || piece.empty()) return 1.0;
  return static_cast<double>(len) / static_cast<double>(piece.size());
}

void probe_buffer(const Shared& s, const Inner& in, Buf& b) {
  if (b.ratio) return;
  const auto bytes = std::get<Region>(b.data).bytes();
  const std::int32_t level = s.opts.compress_level;
  if (!s.opts.choose_codec) {
    b.codec = s.opts.codec;
    b.ratio = probe_ratio(bytes, b.elem, level, b.codec);
    return;
  }
  // Seconds per byte freed, to compress now and to restore later.
  double best = 0;
  for (const codec::CodecId c : codec::WRITABLE_CODECS) {
    const double ratio = probe_ratio(bytes, b.elem, level, c);
    const double price =
        codec::price(ratio, in.compress_rate(c).speed(), in.decompress_rate(c).speed());
    if (!b.ratio || (price > 0 && (best == 0 || price < best))) {
      b.codec = c;
      b.ratio = ratio;
      best = price;
    }
  }
}

void compress(Shared& s, Guard& g, std::uint64_t id) {
  Buf& b = g->bufs.at(id);
  Region* rp = std::get_if<Region>(&b.data);
  PELORIN_CHECK(rp != nullptr && !b.has_clean(),
                "buffer {} chosen for compression is not plainly resident", id);
  Region region = std::move(*rp);
  b.data = Absent{};
  b.set_busy();
  const bool was_prefetched = b.prefetched;
  b.prefetched = b.reused = b.seen = false;
  const std::uint64_t elem = b.elem, nbytes = b.nbytes, source_len = region.len();
  const std::int32_t level = s.opts.compress_level;
  const codec::CodecId with = b.codec;

  const double t0 = now_seconds();
  std::optional<Error> undo_error;
  Result<Packed> packed = unlocked(
      s, g, [&] { return pack_region(region, elem, level, with, undo_error); },
      [&] {
        Buf& back = g->bufs.at(id);
        back.clear_busy();
        back.broken = "could not undo compression: the compression did not finish";
        g->used -= source_len;
      });
  const double elapsed = now_seconds() - t0;

  Buf& back = g->bufs.at(id);
  back.clear_busy();
  if (packed) {
    back.ratio = static_cast<double>(nbytes) / static_cast<double>(std::max<std::uint64_t>(packed->stored, 1));
    g->used = g->used + packed->stored - source_len;
    back.data = std::move(*packed);
    auto& st = g->stats;
    st.compressions += 1;
    st.compress_in += nbytes;
    st.compress_out += std::get<Packed>(back.data).stored;
    st.compress_seconds += elapsed;
    st.evictions += 1;
    if (was_prefetched) st.prefetch_wasted += 1;
    g->stats.peak_used = std::max(g->stats.peak_used, g->used);
    g->compress_rate(with).update(static_cast<double>(nbytes), elapsed);
  } else if (undo_error) {
    // The bytes are gone: never hand out the zeros left in their place. A buffer with a
    // way back is only dropped; any other becomes unusable until it is freed.
    g->used -= source_len;
    if (!back.rereadable() && !back.recomputable())
      back.broken = "could not undo compression: " + undo_error->message();
    g->stats.drops += back.broken ? 0 : 1;
  } else {
    back.data = std::move(region);
    back.incompressible = true;
    g->stats.incompressible += 1;
  }
  s.broadcast();
}

Result<bool> restore_packed(Shared& s, Guard& g, std::uint64_t id, bool for_prefetch,
                            double next_use) {
  const std::uint64_t need = platform::round_up_to_pages(g->bufs.at(id).nbytes);
  RegionReuse reuse{g->bufs.at(id).nbytes, std::nullopt};
  if (auto room = make_room(s, g, need, id, for_prefetch, next_use, true, &reuse); !room)
    return fail(room.error());
  auto it = g->bufs.find(id);
  if (it == g->bufs.end())
    return fail(Error::invalid_argument(fmt::format("unknown buffer {}", id)));
  Buf& b = it->second;
  if (b.busy || !b.packed()) return false;
  Packed packed = std::move(std::get<Packed>(b.data));
  b.data = Absent{};
  b.set_busy();
  const std::uint64_t nbytes = b.nbytes, elem = b.elem;
  const codec::CodecId made_by = b.codec;
  g->used += need;
  g->stats.peak_used = std::max(g->stats.peak_used, g->used);

  const double t0 = now_seconds();
  auto unpack = [&]() -> Result<Region> {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(packed.pieces.size());
    std::uint64_t off = 0;
    for (const Piece& p : packed.pieces) {
      if (p.raw_len > nbytes - off || (p.raw && p.region.size() < p.raw_len))
        return fail(Error::integrity("compressed pieces do not add up"));
      offsets.push_back(off);
      off += p.raw_len;
    }
    if (off != nbytes) return fail(Error::integrity("compressed pieces do not add up"));
    // Each worker makes the pages of its piece present just before it fills them, unless
    // they are a dropped region's, present already.
    const bool warm = reuse.region.has_value();
    if (warm) testing::reused.fetch_add(1);
    Result<Region> region = warm ? Result<Region>(std::move(*reuse.region))
                                 : Region::create(nbytes, platform::Populate::ByFiller);
    if (!region) return fail(region.error());
    auto done = pool::for_each_until_error(packed.pieces.size(), [&](std::size_t i) -> Result<void> {
      const Piece& p = packed.pieces[i];
      auto dst = region->bytes().subspan(offsets[i], p.raw_len);
      if (!warm) platform::populate_for_write(dst.data(), dst.size());
      const auto src = std::span<const std::byte>(p.region.ptr(), p.region.size());
      if (p.raw) {
        std::memcpy(dst.data(), src.data(), p.raw_len);
      } else if (auto ok = codec::unpack_chunk(src, elem, dst, p.codec); !ok) {
        return fail(Error::integrity("compressed data is damaged: " + ok.error().message()));
      }
      return {};
    });
    if (!done) return fail(std::move(done.error()));
    return region;
  };
  Result<Region> restored = unlocked(s, g, unpack, [&] {
    Buf& back = g->bufs.at(id);
    back.clear_busy();
    back.data = std::move(packed);
    g->used -= need;
  });
  const double elapsed = now_seconds() - t0;

  Buf& back = g->bufs.at(id);
  back.clear_busy();
  if (!restored) {
    back.data = std::move(packed);
    g->used -= need;
    s.broadcast();
    return fail(restored.error());
  }
  back.data = std::move(*restored);
  // The pieces stay, charged as before, as the clean copy: evicting the buffer again
  // while it is unchanged then costs no compression.
  // Pieces that saved less than `min_saving` are not worth their memory.
  const double saved = 1.0 - static_cast<double>(packed.stored) /
                                 static_cast<double>(platform::round_up_to_pages(nbytes));
  if (saved >= s.opts.min_saving)
    back.clean_pieces = std::move(packed);
  else
    g->used -= packed.stored;
  auto& st = g->stats;
  st.decompressions += 1;
  st.decompress_bytes += nbytes;
  st.decompress_seconds += elapsed;
  g->decompress_rate(made_by).update(static_cast<double>(nbytes), elapsed);
  s.broadcast();
  return true;  // without a clean copy, `packed` goes here and unmaps its pieces
}

namespace {

// Compressed pieces in memory: the buffer's bytes compressed where that saves enough.
class CompressedTier final : public Tier {
 public:
  void offer(Market& m, std::uint64_t id, Buf& b, std::vector<Offer>& out) const override {
    if (b.pins > 0 || !b.resident() || b.has_clean() || b.rereadable() || b.incompressible)
      return;
    const Options& opts = m.s.opts;
    probe_buffer(m.s, m.in, b);
    const double saving = 1.0 - 1.0 / *b.ratio;
    if (saving < opts.min_saving) {
      b.incompressible = true;
      m.in.stats.incompressible += 1;
      return;
    }
    const double freed = saving * static_cast<double>(held_size(b.data));
    if (freed <= 0) return;
    const double nb = static_cast<double>(b.nbytes);
    out.push_back(Offer{this, id, 0,
                        nb / m.in.compress_rate(b.codec).speed() +
                            nb / m.in.decompress_rate(b.codec).speed(),
                        freed});
  }

  void take(Shared& s, Guard& g, const Offer& o) const override { compress(s, g, o.id); }
};

}  // namespace

const Tier& compressed_tier() {
  static const CompressedTier tier;
  return tier;
}

}  // namespace pelorin::rt
