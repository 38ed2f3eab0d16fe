// The disk tier: buffers written to the spill target, brought back from it, and the clean
// copies their files stay as. The files themselves are the target's.
#include "rt/spill.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "rt/internal.h"
#include "rt/tier.h"

namespace pelorin::rt {

namespace {

// After a failed spill, how long before spilling is tried again (unless a file is
// removed first, giving space back).
constexpr double kBlockSeconds = 2.0;

// A packed buffer's pieces, one after another, to a new spill file.
Result<std::shared_ptr<spill::File>> write_spill(const std::shared_ptr<spill::Dir>& dir,
                                                 const Packed& packed) {
  std::vector<std::span<const std::byte>> segments;
  std::vector<spill::PieceShape> shapes;
  for (const Piece& p : packed.pieces) {
    segments.emplace_back(p.region.ptr(), p.region.size());
    shapes.push_back(spill::PieceShape{p.raw_len, p.region.size(), p.raw, p.codec});
  }
  return spill::write_file(dir, segments, std::move(shapes));
}

// A file of pieces back into memory as a packed buffer.
Result<Packed> read_spill_pieces(const spill::File& f) {
  Packed packed;
  packed.pieces.reserve(f.pieces.size());
  std::vector<std::span<std::byte>> dsts;
  dsts.reserve(f.pieces.size());
  for (const spill::PieceShape& shape : f.pieces) {
    auto r = Region::create(shape.size);
    if (!r) return fail(r.error());
    packed.stored += r->len();
    dsts.push_back(r->bytes());
    packed.pieces.push_back(Piece{std::move(*r), shape.raw_len, shape.raw, shape.codec});
  }
  if (auto read = spill::read_pieces(f, dsts); !read) return fail(read.error());
  return packed;
}

}  // namespace

double spill_write_seconds(const Inner& in, std::uint64_t bytes) {
  return static_cast<double>(bytes) / in.spill_write_rate.speed();
}

double spill_read_seconds(const Inner& in, std::uint64_t bytes) {
  return static_cast<double>(bytes) / in.spill_read_rate.speed();
}

double spilled_back_seconds(const Inner& in, const spill::File& f, std::uint64_t nbytes) {
  const double read = spill_read_seconds(in, f.length);
  if (f.pieces.empty()) return read;
  codec::CodecId made_by = codec::DEFAULT_CODEC;
  for (const spill::PieceShape& p : f.pieces)
    if (!p.raw) made_by = p.codec;
  return read + static_cast<double>(nbytes) / in.decompress_rate(made_by).speed();
}

bool spill_allowed(const Shared& s, Inner& in) {
  if (!s.spill) return false;
  if (in.spill_blocked_until == 0) return true;
  if (now_seconds() >= in.spill_blocked_until || s.spill->removed.load() != in.spill_removed_mark) {
    in.spill_blocked_until = 0;
    in.spill_error.clear();
    return true;
  }
  return false;
}

bool spill_buffer(Shared& s, Guard& g, std::uint64_t id) {
  Buf& b = g->bufs.at(id);
  PELORIN_CHECK(!b.busy && ((b.resident() && !b.has_clean()) || b.packed()),
                "buffer {} chosen for spilling is neither plainly resident nor packed", id);
  const std::shared_ptr<spill::Dir> dir = s.spill;
  if (dir->limit) {
    // Clean files of resident buffers are the cheapest disk to give up for the limit.
    std::uint64_t length = b.nbytes;
    if (const Packed* p = std::get_if<Packed>(&b.data)) {
      length = 0;
      for (const Piece& piece : p->pieces) length += piece.region.size();
    }
    for (auto& [other, ob] : g->bufs) {
      if (dir->bytes.load() + length <= *dir->limit) break;
      if (ob.clean_file && !ob.busy) ob.clean_file.reset();
    }
  }
  if (b.packed() && b.clean_file) {
    // The pieces were read back from this file and are still on disk as they are.
    const std::uint64_t held = held_size(b.data);
    const bool was_prefetched = b.prefetched;
    b.prefetched = b.reused = b.seen = false;
    b.data = Spilled{std::move(b.clean_file)};
    g->used -= held;
    g->stats.clean_drops += 1;
    g->stats.evictions += 1;
    if (was_prefetched) g->stats.prefetch_wasted += 1;
    s.broadcast();
    return true;
  }
  Data data = std::exchange(b.data, Absent{});
  b.set_busy();
  const bool was_prefetched = b.prefetched;
  b.prefetched = b.reused = b.seen = false;
  const std::uint64_t nbytes = b.nbytes, held = held_size(data);

  const double t0 = now_seconds();
  auto write = [&]() -> Result<std::shared_ptr<spill::File>> {
    if (const Region* r = std::get_if<Region>(&data)) return spill::write_file(dir, r->bytes());
    return write_spill(dir, std::get<Packed>(data));
  };
  Result<std::shared_ptr<spill::File>> written = unlocked(s, g, write, [&] {
    Buf& back = g->bufs.at(id);
    back.clear_busy();
    back.data = std::move(data);
  });
  const double elapsed = now_seconds() - t0;

  Buf& back = g->bufs.at(id);
  back.clear_busy();
  auto& st = g->stats;
  if (!written) {
    back.data = std::move(data);
    st.spill_failures += 1;
    g->spill_blocked_until = now_seconds() + kBlockSeconds;
    g->spill_removed_mark = dir->removed.load();
    const Error& e = written.error();
    g->spill_error = spill::disk_full(e)
                         ? fmt::format("the spill directory {} is full: {}", dir->path, e.message())
                         : fmt::format("spilling to {} failed: {}", dir->path, e.message());
    s.broadcast();
    return false;
  }
  const std::uint64_t length = (*written)->length;
  back.data = Spilled{std::move(*written)};
  g->used -= held;
  st.spills += 1;
  st.spill_bytes += nbytes;
  st.written_bytes += length;
  st.spill_seconds += elapsed;
  st.evictions += 1;
  if (was_prefetched) st.prefetch_wasted += 1;
  g->spill_write_rate.update(static_cast<double>(length), elapsed);
  s.broadcast();
  return true;  // `data` goes here: the region or the pieces are unmapped
}

Result<bool> restore_spilled(Shared& s, Guard& g, std::uint64_t id, bool for_prefetch,
                             double next_use) {
  const Buf& first = g->bufs.at(id);
  const std::shared_ptr<const spill::File> file = std::get<Spilled>(first.data).file;
  const std::uint64_t nbytes = first.nbytes;
  const bool pieces = !file->pieces.empty();
  std::uint64_t need = 0;
  if (pieces) {
    for (const spill::PieceShape& p : file->pieces) need += platform::round_up_to_pages(p.size);
  } else {
    need = platform::round_up_to_pages(nbytes);
  }
  if (auto room = make_room(s, g, need, id, for_prefetch, next_use, true); !room)
    return fail(room.error());
  auto it = g->bufs.find(id);
  if (it == g->bufs.end())
    return fail(Error::invalid_argument(fmt::format("unknown buffer {}", id)));
  // Making room may have let go of the mutex: another thread may have read the buffer back
  // meanwhile, written it and spilled it again, to a new file. The file taken above then
  // holds the bytes from before that write; the caller looks again.
  const Spilled* now = std::get_if<Spilled>(&it->second.data);
  if (it->second.busy || now == nullptr || now->file != file) return false;
  it->second.set_busy();
  g->used += need;
  g->stats.peak_used = std::max(g->stats.peak_used, g->used);

  const double t0 = now_seconds();
  auto load = [&]() -> Result<Data> {
    if (pieces) {
      auto packed = read_spill_pieces(*file);
      if (!packed) return fail(packed.error());
      return Data(std::move(*packed));
    }
    auto region = Region::create(nbytes, platform::Populate::ByFiller);
    if (!region) return fail(region.error());
    if (auto ok = spill::read_file(*file, region->bytes()); !ok) return fail(ok.error());
    return Data(std::move(*region));
  };
  Result<Data> loaded = unlocked(s, g, load, [&] {
    g->bufs.at(id).clear_busy();
    g->used -= need;
  });
  const double elapsed = now_seconds() - t0;

  Buf& b = g->bufs.at(id);
  b.clear_busy();
  if (!loaded) {
    g->used -= need;
    s.broadcast();
    return fail(loaded.error());
  }
  // The file is the clean copy of what is now in memory: of the bytes, or of the pieces,
  // which stay on disk while they are unpacked and packed again.
  b.clean_file = file;
  b.data = std::move(*loaded);
  auto& st = g->stats;
  st.spill_reads += 1;
  st.spill_read_bytes += nbytes;
  st.spill_read_seconds += elapsed;
  g->spill_read_rate.update(static_cast<double>(file->length), elapsed);
  s.broadcast();
  return true;
}

namespace {

// The spill target: a resident buffer's bytes, or a packed buffer's pieces, in a spill
// file of their own, read back verified.
class SpillTier final : public Tier {
 public:
  void offer(Market& m, std::uint64_t id, Buf& b, std::vector<Offer>& out) const override {
    if (b.pins > 0 || b.rereadable() || b.recomputable()) return;
    const Inner& in = m.in;
    const double held = static_cast<double>(held_size(b.data));
    if (b.resident() && !b.has_clean()) {
      // Buffers that compress go as pieces when spill_compressed asks for it.
      if (!m.can_spill || (m.s.opts.spill_compressed && !b.incompressible)) return;
      out.push_back(Offer{this, id, 0,
                          spill_write_seconds(in, b.nbytes) + spill_read_seconds(in, b.nbytes),
                          held});
    } else if (b.packed()) {
      const auto stored = static_cast<std::uint64_t>(held);
      if (b.clean_file) {
        // Its pieces are still in their spill file: dropping them writes nothing.
        out.push_back(Offer{this, id, 0, spill_read_seconds(in, stored), held});
      } else if (m.can_spill) {
        // Its pieces go to disk as they are; the decompression is paid either way.
        out.push_back(Offer{this, id, 0,
                            spill_write_seconds(in, stored) + spill_read_seconds(in, stored),
                            held});
      }
    }
  }

  // A failure blocks spilling for a while (spill_buffer).
  void take(Shared& s, Guard& g, const Offer& o) const override { (void)spill_buffer(s, g, o.id); }
};

}  // namespace

const Tier& spill_tier() {
  static const SpillTier tier;
  return tier;
}

}  // namespace pelorin::rt
