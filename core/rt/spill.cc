// The disk tier: private spill files written in parallel with their digest, read back
// verified, removed when their buffer no longer needs them, and swept after a crash.
#include "rt/spill.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/host.h"
#include "pool/parallel.h"
#include "pool/write_pool.h"
#include "rt/internal.h"
#include "spill/engine.h"

namespace pelorin::rt {

namespace testing {
namespace {
std::atomic<int> failing_writes{0};
std::atomic<int> fail_at_segment{0};
std::atomic<int> fail_errno{0};
std::mutex during_write_mu;
std::function<void()> during_write;  // guarded by during_write_mu
}  // namespace

void fail_spill_writes(int count, int segments, int errnum) {
  fail_at_segment.store(segments);
  fail_errno.store(errnum);
  failing_writes.store(count);
}

void run_during_next_spill_write(std::function<void()> fn) {
  std::lock_guard lock(during_write_mu);
  during_write = std::move(fn);
}

namespace {
// The function set for the next spill write, taken so that it runs once.
std::function<void()> take_during_write() {
  std::lock_guard lock(during_write_mu);
  return std::exchange(during_write, nullptr);
}
}  // namespace
}  // namespace testing

namespace {

// After a failed spill, how long before spilling is tried again (unless a file is
// removed first, giving space back).
constexpr double kBlockSeconds = 2.0;
constexpr std::string_view kSuffix = ".plspill";

// The pid of a spill file name "{pid}-{ns}-{counter}.plspill", or nothing for any other name.
std::optional<std::int64_t> spill_name_pid(std::string_view name) {
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  std::int64_t pid = 0;
  int field = 0;
  bool digits = false;
  for (char c : name) {
    if (c == '-') {
      if (!digits || ++field > 2) return std::nullopt;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      if (field == 0) {
        if (pid > (INT64_MAX - 9) / 10) return std::nullopt;
        pid = pid * 10 + (c - '0');
      }
      digits = true;
    } else {
      return std::nullopt;
    }
  }
  if (field != 2 || !digits) return std::nullopt;
  return pid;
}

// Removes the spill files that processes which no longer exist left behind. Only regular
// files of this user are touched; this process's own files belong to live runtimes.
void sweep(int dirfd) {
  const auto names = platform::list_directory(dirfd);
  if (!names) return;
  const std::int64_t self = platform::process_id();
  const std::uint32_t user = platform::effective_user();
  for (const std::string& name : *names) {
    const auto pid = spill_name_pid(name);
    if (!pid || *pid == self || platform::process_exists(*pid)) continue;
    struct stat st;
    if (!platform::status_in(dirfd, name.c_str(), &st)) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != user) continue;
    (void)platform::remove_in(dirfd, name.c_str());
  }
}

std::string next_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("{}-{}-{}.plspill", platform::process_id(), ns < 0 ? 0 : ns,
                     spill::COUNTER.fetch_add(1));
}

// Takes `n` bytes of the directory's limit; false when they are not there.
bool reserve(SpillDir& d, std::uint64_t n) {
  std::uint64_t cur = d.bytes.load();
  for (;;) {
    if (d.limit && (n > *d.limit || cur > *d.limit - n)) return false;
    if (d.bytes.compare_exchange_weak(cur, cur + n)) return true;
  }
}

// Writes `segments` one after another to a new file, in parallel on the spill write pool,
// hashing each as it is written. The digest combines the segment hashes.
Result<std::shared_ptr<SpillFile>> write_segments(
    const std::shared_ptr<SpillDir>& dir, const std::vector<std::span<const std::byte>>& segments,
    std::vector<PieceShape> pieces) {
  if (auto fn = testing::take_during_write()) fn();
  std::uint64_t length = 0;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(segments.size());
  for (const auto& seg : segments) {
    offsets.push_back(length);
    length += seg.size();
  }
  if (!reserve(*dir, length))
    return fail(Error::io(fmt::format("spill_limit of {} reached ({} in spill files)",
                                      mib(*dir->limit), mib(dir->bytes.load()))));
  auto give_back = [&] { dir->bytes.fetch_sub(length); };

  std::string name = next_name();
  platform::UniqueFd fd = platform::open_in(
      dir->fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) {
    Error e = Error::last_os();
    give_back();
    return fail(std::move(e));
  }
  struct stat st;
  if (!platform::file_status(fd.get(), &st)) {
    Error e = Error::last_os();
    fd.reset();
    (void)platform::remove_in(dir->fd.get(), name.c_str());
    give_back();
    return fail(std::move(e));
  }

  int fail_from = -1, fail_with = 0;
  for (int n = testing::failing_writes.load(); n > 0;) {
    if (testing::failing_writes.compare_exchange_weak(n, n - 1)) {
      fail_from = testing::fail_at_segment.load();
      fail_with = testing::fail_errno.load();
      break;
    }
  }

  std::optional<Result<spill::Digest>> filled;
  auto fill = [&] {
    if (!platform::set_length(fd.get(), length)) {
      filled = fail(Error::last_os());
      return;
    }
    std::vector<spill::Hash128> parts(segments.size());
    auto written = pool::for_each_until_error(segments.size(), [&](std::size_t i) -> Result<void> {
      if (fail_from >= 0 && static_cast<int>(i) >= fail_from) return fail(Error::os(fail_with));
      if (auto w = spill::pwrite_all(fd.get(), segments[i], offsets[i]); !w) return w;
      parts[i] = spill::hash_bytes(segments[i]);
      return {};
    });
    if (!written) {
      filled = fail(std::move(written.error()));
      return;
    }
    filled = spill::combine(length, parts);
  };
  try {
    pool::run_in_write_pool(fill);
  } catch (...) {
    fd.reset();
    (void)platform::remove_in(dir->fd.get(), name.c_str());
    give_back();
    throw;
  }
  fd.reset();
  if (!*filled) {
    (void)platform::remove_in(dir->fd.get(), name.c_str());
    give_back();
    return fail(std::move(filled->error()));
  }
  auto f = std::make_shared<SpillFile>();
  f->dir = dir;
  f->name = std::move(name);
  f->dev = static_cast<std::uint64_t>(st.st_dev);
  f->ino = static_cast<std::uint64_t>(st.st_ino);
  f->length = length;
  f->digest = **filled;
  f->pieces = std::move(pieces);
  dir->files.fetch_add(1);
  return f;
}

// Opens the file for reading, refusing one that is not the file written.
Result<platform::UniqueFd> open_written(const SpillFile& f) {
  platform::UniqueFd fd =
      platform::open_in(f.dir->fd.get(), f.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!fd) {
    if (errno == ENOENT)
      return fail(Error::integrity(fmt::format("spill file {} is gone", f.path())));
    if (errno == ELOOP)
      return fail(Error::integrity(fmt::format("spill file {} was replaced", f.path())));
    return fail(Error::last_os());
  }
  struct stat st;
  if (!platform::file_status(fd.get(), &st)) return fail(Error::last_os());
  if (static_cast<std::uint64_t>(st.st_dev) != f.dev ||
      static_cast<std::uint64_t>(st.st_ino) != f.ino)
    return fail(Error::integrity(fmt::format("spill file {} was replaced", f.path())));
  if (static_cast<std::uint64_t>(st.st_size) != f.length)
    return fail(Error::integrity(fmt::format(
        "spill file {} is {} bytes, {} were written", f.path(), st.st_size, f.length)));
  return fd;
}

bool disk_full(const Error& e) {
  return e.os_errno() == ENOSPC || e.os_errno() == EDQUOT ||
         (e.kind() == Error::Kind::Io && e.message().starts_with("spill_limit"));
}

}  // namespace

Result<std::shared_ptr<SpillDir>> SpillDir::open(const std::string& path,
                                                 std::optional<std::uint64_t> limit) {
  if (path.find('\0') != std::string::npos)
    return fail(Error::io("file name contained an unexpected NUL byte"));
  platform::UniqueFd fd =
      platform::open_file(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) {
    if (errno == ENOTDIR)
      return fail(Error::invalid_argument(fmt::format("spill_dir {} is not a directory", path)));
    return fail(Error::last_os());
  }
  auto d = std::make_shared<SpillDir>();
  d->path = path;
  d->fd = std::move(fd);
  d->limit = limit;
  sweep(d->fd.get());
  return d;
}

SpillFile::~SpillFile() {
  if (!dir || name.empty()) return;
  // Only the file written is removed: a name taken over by something else stays.
  struct stat st;
  if (platform::status_in(dir->fd.get(), name.c_str(), &st) &&
      static_cast<std::uint64_t>(st.st_dev) == dev && static_cast<std::uint64_t>(st.st_ino) == ino)
    (void)platform::remove_in(dir->fd.get(), name.c_str());
  dir->bytes.fetch_sub(length);
  dir->files.fetch_sub(1);
  dir->removed.fetch_add(1);
}

std::string SpillFile::path() const {
  std::string p = dir->path;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name;
}

Result<std::shared_ptr<SpillFile>> write_spill(const std::shared_ptr<SpillDir>& dir,
                                               std::span<const std::byte> bytes) {
  // Chunks as the digest cuts them, so the file's digest is the buffer's own.
  std::vector<std::span<const std::byte>> segments;
  for (std::uint64_t off = 0; off < bytes.size(); off += spill::DIGEST_CHUNK)
    segments.push_back(bytes.subspan(off, std::min<std::uint64_t>(spill::DIGEST_CHUNK,
                                                                  bytes.size() - off)));
  return write_segments(dir, segments, {});
}

Result<std::shared_ptr<SpillFile>> write_spill(const std::shared_ptr<SpillDir>& dir,
                                               const Packed& packed) {
  std::vector<std::span<const std::byte>> segments;
  std::vector<PieceShape> shapes;
  for (const Piece& p : packed.pieces) {
    segments.emplace_back(p.region.ptr(), p.region.size());
    shapes.push_back(PieceShape{p.raw_len, p.region.size(), p.raw, p.codec});
  }
  return write_segments(dir, segments, std::move(shapes));
}

Result<void> read_spill(const SpillFile& f, std::span<std::byte> dst) {
  if (dst.size() != f.length)
    return fail(Error::integrity(fmt::format("spill file {} holds {} bytes, not {}", f.path(),
                                             f.length, dst.size())));
  auto fd = open_written(f);
  if (!fd) return fail(fd.error());
  auto got = spill::read_region(fd->get(), 0, dst, std::span<const std::byte>(f.digest),
                                /*uncached=*/true, /*populate=*/true);
  if (!got) return fail(got.error());
  return {};
}

Result<Packed> read_spill_pieces(const SpillFile& f) {
  auto fd = open_written(f);
  if (!fd) return fail(fd.error());
  Packed packed;
  packed.pieces.reserve(f.pieces.size());
  std::vector<std::uint64_t> offsets;
  std::uint64_t off = 0;
  for (const PieceShape& shape : f.pieces) {
    auto r = Region::create(shape.size);
    if (!r) return fail(r.error());
    packed.stored += r->len();
    packed.pieces.push_back(Piece{std::move(*r), shape.raw_len, shape.raw, shape.codec});
    offsets.push_back(off);
    off += shape.size;
  }
  std::vector<spill::Hash128> parts(f.pieces.size());
  auto read = pool::produce_in_order(
      parts.size(),
      [&](std::size_t i) -> Result<void> {
        auto dst = packed.pieces[i].region.bytes();
        if (auto r = spill::pread_all(fd->get(), dst, offsets[i]); !r) return r;
        platform::drop_cached(fd->get(), offsets[i], dst.size());
        return {};
      },
      [&](std::size_t i) { parts[i] = spill::hash_bytes(packed.pieces[i].region.bytes()); });
  if (!read) return fail(read.error());
  if (spill::combine(off, parts) != f.digest)
    return fail(Error::integrity("data read back does not match its digest"));
  return packed;
}

double spill_write_seconds(const Inner& in, std::uint64_t bytes) {
  return static_cast<double>(bytes) / in.spill_write_rate.speed();
}

double spill_read_seconds(const Inner& in, std::uint64_t bytes) {
  return static_cast<double>(bytes) / in.spill_read_rate.speed();
}

double spilled_back_seconds(const Inner& in, const SpillFile& f, std::uint64_t nbytes) {
  const double read = spill_read_seconds(in, f.length);
  if (f.pieces.empty()) return read;
  return read + static_cast<double>(nbytes) / in.decompress_rate.speed();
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
  const std::shared_ptr<SpillDir> dir = s.spill;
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
  auto write = [&]() -> Result<std::shared_ptr<SpillFile>> {
    if (const Region* r = std::get_if<Region>(&data)) return write_spill(dir, r->bytes());
    return write_spill(dir, std::get<Packed>(data));
  };
  Result<std::shared_ptr<SpillFile>> written = unlocked(s, g, write, [&] {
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
    g->spill_error = disk_full(e)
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
  const std::shared_ptr<const SpillFile> file = std::get<Spilled>(first.data).file;
  const std::uint64_t nbytes = first.nbytes;
  const bool pieces = !file->pieces.empty();
  std::uint64_t need = 0;
  if (pieces) {
    for (const PieceShape& p : file->pieces) need += platform::round_up_to_pages(p.size);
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
    if (auto ok = read_spill(*file, region->bytes()); !ok) return fail(ok.error());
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

void drop_region(Inner& in, std::uint64_t id) {
  Buf& b = in.bufs.at(id);
  PELORIN_CHECK(b.resident() && b.has_clean(), "buffer {} has no clean copy to fall back to", id);
  Data old = std::exchange(b.data, Absent{});
  if (b.clean_pieces) {
    b.data = std::move(*b.clean_pieces);
    b.clean_pieces.reset();
  } else {
    b.data = Spilled{std::move(b.clean_file)};
  }
  const bool was_prefetched = b.prefetched;
  b.prefetched = b.reused = b.seen = false;
  in.used -= held_size(old);
  in.stats.clean_drops += 1;
  in.stats.evictions += 1;
  if (was_prefetched) in.stats.prefetch_wasted += 1;
}

void end_clean(Inner& in, Buf& b) {
  if (b.clean_pieces) {
    in.used -= b.clean_pieces->stored;
    b.clean_pieces.reset();
  }
  b.clean_file.reset();
}

}  // namespace pelorin::rt
