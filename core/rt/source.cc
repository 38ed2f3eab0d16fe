// File-backed buffers: registering file regions, and loading or re-reading them verified.
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "rt/internal.h"
#include "rt/tier.h"
#include "rt/lineage.h"
#include "spill/engine.h"

namespace pelorin::rt {

namespace {

// Yields no time when the nanosecond field lies outside 0 to 999999999. Two files that both yield
// none compare equal in check_unchanged and same_file, since those compare the optionals.
std::optional<SourceFile::Mtime> mtime_of(const struct stat& st) {
  const auto ns = st.st_mtim.tv_nsec;
  if (ns < 0 || ns >= 1000000000) return std::nullopt;
  return SourceFile::Mtime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                           static_cast<std::uint32_t>(ns)};
}

// Element size must be a power of two up to 16 that divides nbytes. Size 8 with 24 bytes passes,
// 12 fails because 12 & 11 is 8, and 16 with 40 bytes fails the division.
Result<void> check_shape(std::uint64_t nbytes, std::uint64_t elem) {
  if (nbytes == 0) return fail(Error::invalid_argument("a buffer holds at least one byte"));
  if (elem == 0 || elem > 16 || (elem & (elem - 1)) != 0 || nbytes % elem != 0)
    return fail(Error::invalid_argument(fmt::format(
        "element size {} must be 1, 2, 4, 8 or 16 and divide {} bytes", elem, nbytes)));
  return {};
}

// The same file, unchanged since `kept` was opened.
bool same_file(const SourceFile& kept, const SourceFile& now) {
  return kept.device == now.device && kept.inode == now.inode && kept.size == now.size &&
         kept.mtime == now.mtime;
}

}  // namespace

// Builds a registry key from the text alone. Empty parts left by repeated or trailing slashes
// vanish and "." parts are dropped, but ".." and links stay as written. "//a/./b/" gives "/a/b",
// "./a/./b" gives "./a/b", and an empty path gives an empty key.
std::string path_key(const std::string& path) {
  std::vector<std::string_view> parts;
  const bool absolute = !path.empty() && path.front() == '/';
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty()) continue;
    // A leading "." of a relative path is kept: "./a" names what "a" does only by
    // convention of the shell, so it stays its own entry.
    if (part == "." && (absolute || !parts.empty() || &part.front() != path.data())) continue;
    parts.push_back(part);
  }
  std::string key = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) key += '/';
    key += parts[i];
  }
  return key;
}

// Records the device, inode, size and modification time seen at opening, which same_file and
// check_unchanged compare against later. It keeps the descriptor, so reads go to the file opened
// here even if the path is later renamed or replaced.
Result<std::shared_ptr<SourceFile>> SourceFile::open(const std::string& path) {
  auto opened = spill::open_regular(path);
  if (!opened) return fail(std::move(opened.error()));
  const struct stat& st = opened->st;
  auto f = std::make_shared<SourceFile>();
  f->path = path;
  f->mtime = mtime_of(st);
  f->size = static_cast<std::uint64_t>(st.st_size);
  f->device = static_cast<std::uint64_t>(st.st_dev);
  f->inode = static_cast<std::uint64_t>(st.st_ino);
  f->file = std::move(opened->fd);
  return f;
}

// Stats the open descriptor rather than the path and returns the OS error if that fails. It
// returns an integrity error when the size or modification time differs from what open recorded.
Result<void> SourceFile::check_unchanged() const {
  struct stat st;
  if (!platform::file_status(file.get(), &st)) return fail(Error::last_os());
  if (static_cast<std::uint64_t>(st.st_size) != size || mtime_of(st) != mtime)
    return fail(Error::integrity(
        fmt::format("{} changed since it was registered (size or modification time)", path)));
  return {};
}

// The checks run in order: the file is unchanged, then the region lies inside the recorded size,
// then the read itself. The read is compared with `expected` when one is given and yields the
// digest of what it read, which restore_source keeps from the first load.
Result<spill::Digest> SourceFile::read_into(
    std::uint64_t offset, std::span<std::byte> dst,
    std::optional<std::span<const std::byte>> expected) const {
  if (auto same = check_unchanged(); !same) return fail(same.error());
  if (auto inside = spill::check_region(path, offset, dst.size(), size); !inside)
    return fail(inside.error());
  return spill::read_region(file.get(), offset, dst, expected, /*uncached=*/true,
                            /*populate=*/true);
}

Result<std::uint64_t> Runtime::add_file(const std::string& path, std::uint64_t offset,
                                        std::uint64_t nbytes, std::uint64_t elem) const {
  if (auto here = usable(); !here) return fail(here.error());
  if (auto shape = check_shape(nbytes, elem); !shape) return fail(shape.error());
  // Opened before the mutex is taken, as the file system may be slow to answer; and opened
  // every time, since the path may name another file than when it was first registered.
  auto opened = SourceFile::open(path);
  if (!opened) return fail(opened.error());
  std::shared_ptr<SourceFile> file = std::move(*opened);
  std::shared_ptr<SourceFile> spare;  // declared before the guard: closed without the mutex

  Guard g = shared_->lock();
  std::weak_ptr<SourceFile>& known = g->files[path_key(path)];
  // A live entry for the same key that is the same unchanged file is shared, so the buffers of one
  // file share one descriptor; the new descriptor goes to `spare` and closes after the guard.
  // Otherwise the new file replaces the entry, as when the path now names another file.
  if (auto kept = known.lock(); kept && same_file(*kept, *file)) {
    spare = std::exchange(file, std::move(kept));
  } else {
    known = file;
    // Entries of files whose buffers have all gone; swept once they are the majority, so
    // the sweeps cost a constant per registration.
    if (g->files.size() > 2 * g->bufs.size() + 16)
      std::erase_if(g->files, [](const auto& e) { return e.second.expired(); });
  }
  // Saturates instead of wrapping, so a range whose end overflows still fails the size check.
  // Offset 2^64-2 with 4 bytes gives the maximum value, which is past any file size.
  const std::uint64_t end =
      nbytes > std::numeric_limits<std::uint64_t>::max() - offset
          ? std::numeric_limits<std::uint64_t>::max()
          : offset + nbytes;
  // The registry holds only a weak reference, so a file opened here and not shared closes on this
  // return. Its expired entry goes in a later sweep.
  if (end > file->size)
    return fail(Error::invalid_argument(fmt::format(
        "{} bytes from offset {} run past the end of {} ({} bytes)", nbytes, offset, file->path,
        file->size)));
  // No data is set here. The source, with no digest yet, lets restore_source read the bytes on
  // first use, and that first read records the digest later rereads are verified against.
  const std::uint64_t id = g->next_id++;
  Buf& b = g->bufs[id];
  b.nbytes = nbytes;
  b.elem = elem;
  b.tick = g->tick;
  b.source = Source{std::nullopt, std::move(file), offset};
  b.codec = shared_->opts.codec;
  return id;
}

// Brings a buffer back from its file. It makes room for the page-rounded size, marks the buffer
// busy and charges it, reads with the mutex released, then installs the region. It returns false
// when another thread already has the buffer or it holds data again, so the caller looks again.
Result<bool> restore_source(Shared& s, Guard& g, std::uint64_t id, bool for_prefetch,
                            double next_use) {
  // The source's fields are copied out before make_room, which may release the mutex and let the
  // table change under the reference `first`.
  Buf& first = g->bufs.at(id);
  if (!first.source)
    return fail(Error::integrity(
        fmt::format("buffer {} has no data and no way back (this is a bug)", id)));
  const std::uint64_t nbytes = first.nbytes;
  const std::shared_ptr<SourceFile> file = first.source->file;
  const std::uint64_t offset = first.source->offset;
  const std::optional<spill::Digest> expected = first.source->digest;

  const std::uint64_t need = platform::round_up_to_pages(nbytes);
  if (auto room = make_room(s, g, need, id, for_prefetch, next_use, true); !room)
    return fail(room.error());
  auto it = g->bufs.find(id);
  if (it == g->bufs.end())
    return fail(Error::invalid_argument(fmt::format("unknown buffer {}", id)));
  if (it->second.busy || it->second.has_data()) return false;
  it->second.set_busy();
  // Charged before the read so that room made meanwhile by other threads counts these bytes.
  g->used += need;
  g->stats.peak_used = std::max(g->stats.peak_used, g->used);

  const double t0 = now_seconds();
  auto load = [&]() -> Result<std::pair<Region, spill::Digest>> {
    auto region = Region::create(nbytes, platform::Populate::ByFiller);
    if (!region) return fail(region.error());
    std::optional<std::span<const std::byte>> want;
    if (expected) want = std::span<const std::byte>(*expected);
    auto got = file->read_into(offset, region->bytes().first(nbytes), want);
    if (!got) return fail(got.error());
    return std::pair{std::move(*region), *got};
  };
  // `load` runs without the mutex; the second callback clears the busy mark and the charge.
  Result<std::pair<Region, spill::Digest>> loaded = unlocked(s, g, load, [&] {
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
  // Whatever the buffer held before is released from `used`, while the new region's pages stay
  // charged through `need`.
  g->used -= held_size(b.data);
  b.data = std::move(loaded->first);
  auto& st = g->stats;
  // With no digest this was the first read, so its digest is kept and it counts as a load. With a
  // digest, the read was verified against it and counts as a reread.
  if (!expected) {
    b.source->digest = loaded->second;
    st.loads += 1;
    st.load_bytes += nbytes;
  } else {
    st.rereads += 1;
    st.reread_bytes += nbytes;
  }
  st.read_seconds += elapsed;
  // The measured speed feeds the read estimate that SourceTier prices rereads with.
  g->read_rate.update(static_cast<double>(nbytes), elapsed);
  s.broadcast();
  return true;
}

namespace {

// A buffer read from a file: dropped, and read again (verified) when it is needed.
class SourceTier final : public Tier {
 public:
  // Only unpinned buffers with a file to reread are offered. A plain resident buffer without a
  // clean copy costs its reread. A packed one costs the reread less its decompression, but at
  // least a tenth of the read: a 1.0 s read and 0.95 s unpack price it at 0.1 s.
  void offer(Market& m, std::uint64_t id, Buf& b, std::vector<Offer>& out) const override {
    if (b.pins > 0 || !b.rereadable()) return;
    const double nb = static_cast<double>(b.nbytes);
    const double held = static_cast<double>(held_size(b.data));
    const double read = nb / m.in.read_rate.speed();
    if (b.resident() && !b.has_clean()) {
      out.push_back(Offer{this, id, 0, read, held});
    } else if (b.packed()) {
      // Its decompression is paid either way; the read costs only what it adds.
      const double unpack = nb / m.in.decompress_rate(b.codec).speed();
      out.push_back(Offer{this, id, 0, std::max(read - unpack, 0.1 * read), held});
    }
  }

  // Dropping the data is all it does; the bytes come back through restore_source, verified.
  void take(Shared&, Guard& g, const Offer& o) const override { drop_data(*g, o.id); }
};

}  // namespace

// One instance, made on first call and shared by every caller.
const Tier& source_tier() {
  static const SourceTier tier;
  return tier;
}

}  // namespace pelorin::rt
