/*
 * Manages a spill directory and the files written into it. Dir::open keeps the directory open and
 * sweeps away files left by dead processes. write_file reserves bytes against the optional limit,
 * creates a fresh file, writes and hashes its segments on the write pool, and returns a File. That
 * File owns both the file and the reservation, and its destructor releases them. Reads reopen the
 * file by name, refuse it unless device, inode and size still match, and check the data against
 * the recorded digest.
 */
#include "spill/target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "error/text.h"
#include "platform/host.h"
#include "pool/parallel.h"
#include "pool/write_pool.h"
#include "spill/engine.h"

namespace pelorin::spill {

namespace testing {
namespace {
// Writes still to fail; each write_segments call that sees a positive count takes one off it.
std::atomic<int> failing_writes{0};
std::atomic<int> fail_at_segment{0};
std::atomic<int> fail_errno{0};
std::mutex during_write_mu;
std::function<void()> during_write;  // guarded by during_write_mu
}  // namespace

// The segment and errno are stored before the count, so a writer that takes a count already sees
// them.
void fail_writes(int count, int segments, int errnum) {
  fail_at_segment.store(segments);
  fail_errno.store(errnum);
  failing_writes.store(count);
}

void run_during_next_write(std::function<void()> fn) {
  std::lock_guard lock(during_write_mu);
  during_write = std::move(fn);
}

namespace {
// The function set for the next write, taken so that it runs once.
std::function<void()> take_during_write() {
  std::lock_guard lock(during_write_mu);
  return std::exchange(during_write, nullptr);
}
}  // namespace
}  // namespace testing

namespace {

constexpr std::string_view kSuffix = ".plspill";

// The pid of a spill file name "{pid}-{ns}-{counter}.plspill", or nothing for any other name.
std::optional<std::int64_t> spill_name_pid(std::string_view name) {
  // Accepts only three non-empty digit fields joined by '-', then the suffix. Example:
  // "123-456-7.plspill" gives 123; "123--7.plspill", "1-2.plspill" and "1-2-3-4.plspill" give
  // nothing.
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
        // Stops before pid * 10 + 9 could pass INT64_MAX; such a name is treated as not a spill
        // file.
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
// files of this user are touched; this process's own files belong to live records.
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

// Takes `n` bytes of the directory's limit; false when they are not there.
bool reserve(Dir& d, std::uint64_t n) {
  // compare_exchange_weak reloads cur on failure, so the limit is checked again against the latest
  // total; without a limit the add always succeeds. The test cannot overflow: limit 10, cur 7, n 4
  // gives 7 > 6, refused.
  std::uint64_t cur = d.bytes.load();
  for (;;) {
    if (d.limit && (n > *d.limit || cur > *d.limit - n)) return false;
    if (d.bytes.compare_exchange_weak(cur, cur + n)) return true;
  }
}

// Writes `segments` one after another to a new file, in parallel on the spill write pool,
// hashing each as it is written. The digest combines the segment hashes.
Result<std::shared_ptr<File>> write_segments(const std::shared_ptr<Dir>& dir,
                                             std::span<const std::span<const std::byte>> segments,
                                             std::vector<PieceShape> pieces) {
  if (auto fn = testing::take_during_write()) fn();
  std::uint64_t length = 0;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(segments.size());
  for (const auto& seg : segments) {
    offsets.push_back(length);
    length += seg.size();
  }
  // The whole length is reserved up front; every failure path below returns it through give_back,
  // and on success the File returned holds it until its destructor.
  if (!reserve(*dir, length))
    return fail(Error::io(fmt::format("spill_limit of {} reached ({} in spill files)",
                                      mib(*dir->limit), mib(dir->bytes.load()))));
  auto give_back = [&] { dir->bytes.fetch_sub(length); };

  std::string name = spill_file_name();
  // O_EXCL with O_NOFOLLOW makes this a new file of its own, never an existing file or link; mode
  // 0600 limits access to the owner.
  platform::UniqueFd fd = platform::open_in(
      dir->fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) {
    Error e = Error::last_os();
    give_back();
    return fail(std::move(e));
  }
  // Its device and inode identify the file for open_written and ~File, which refuse or spare any
  // other file later found under this name.
  struct stat st;
  if (!platform::file_status(fd.get(), &st)) {
    Error e = Error::last_os();
    fd.reset();
    (void)platform::remove_in(dir->fd.get(), name.c_str());
    give_back();
    return fail(std::move(e));
  }

  int fail_from = -1, fail_with = 0;
  // Takes one armed failure, if any, with a CAS so concurrent writes never take the same one.
  for (int n = testing::failing_writes.load(); n > 0;) {
    if (testing::failing_writes.compare_exchange_weak(n, n - 1)) {
      fail_from = testing::fail_at_segment.load();
      fail_with = testing::fail_errno.load();
      break;
    }
  }

  std::optional<Result<Digest>> filled;
  auto fill = [&] {
    if (!platform::set_length(fd.get(), length)) {
      filled = fail(Error::last_os());
      return;
    }
    // One hash per segment, not per chunk: the result equals the bytes' own digest only when the
    // segments are the digest's chunks, as the single-buffer write_file makes them.
    std::vector<Hash128> parts(segments.size());
    auto written = pool::for_each_until_error(segments.size(), [&](std::size_t i) -> Result<void> {
      // Segments at or after fail_from fail without writing, with an OS error carrying the chosen
      // errno.
      if (fail_from >= 0 && static_cast<int>(i) >= fail_from) return fail(Error::os(fail_with));
      if (auto w = pwrite_all(fd.get(), segments[i], offsets[i]); !w) return w;
      parts[i] = hash_bytes(segments[i]);
      return {};
    });
    if (!written) {
      filled = fail(std::move(written.error()));
      return;
    }
    filled = combine(length, parts);
  };
  // Even when fill throws, the descriptor is closed, the file removed and the reservation returned
  // before the exception goes on.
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
  auto f = std::make_shared<File>();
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
Result<platform::UniqueFd> open_written(const File& f) {
  // O_NOFOLLOW turns a symlink left in the file's place into ELOOP, reported as replaced.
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
  // A file recreated under the same name has another inode, and a truncated or extended one
  // another size; either fails instead of reading wrong data.
  if (static_cast<std::uint64_t>(st.st_dev) != f.dev ||
      static_cast<std::uint64_t>(st.st_ino) != f.ino)
    return fail(Error::integrity(fmt::format("spill file {} was replaced", f.path())));
  if (static_cast<std::uint64_t>(st.st_size) != f.length)
    return fail(Error::integrity(fmt::format(
        "spill file {} is {} bytes, {} were written", f.path(), st.st_size, f.length)));
  return fd;
}

}  // namespace

Result<std::shared_ptr<Dir>> Dir::open(const std::string& path,
                                       std::optional<std::uint64_t> limit) {
  if (path.find('\0') != std::string::npos)
    return fail(Error::io("file name contained an unexpected NUL byte"));
  // An empty path means the current directory; later names resolve through this descriptor, not
  // the path.
  platform::UniqueFd fd =
      platform::open_file(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) {
    if (errno == ENOTDIR)
      return fail(Error::invalid_argument(fmt::format("spill_dir {} is not a directory", path)));
    return fail(Error::last_os());
  }
  auto d = std::make_shared<Dir>();
  d->path = path;
  d->fd = std::move(fd);
  d->limit = limit;
  sweep(d->fd.get());
  return d;
}

File::~File() {
  if (!dir || name.empty()) return;
  // Only the file written is removed: a name taken over by something else stays.
  struct stat st;
  if (platform::status_in(dir->fd.get(), name.c_str(), &st) &&
      static_cast<std::uint64_t>(st.st_dev) == dev && static_cast<std::uint64_t>(st.st_ino) == ino)
    (void)platform::remove_in(dir->fd.get(), name.c_str());
  // The reservation and counts are released whether or not the file was still there to remove.
  dir->bytes.fetch_sub(length);
  dir->files.fetch_sub(1);
  dir->removed.fetch_add(1);
}

std::string File::path() const {
  std::string p = dir->path;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name;
}

Result<std::shared_ptr<File>> write_file(const std::shared_ptr<Dir>& dir,
                                         std::span<const std::byte> bytes) {
  // Chunks as the digest cuts them, so the file's digest is the bytes' own.
  std::vector<std::span<const std::byte>> segments;
  // Example: 9 MiB becomes segments of 4, 4 and 1 MiB; an empty span makes no segments and the
  // digest of an empty buffer.
  for (std::uint64_t off = 0; off < bytes.size(); off += DIGEST_CHUNK)
    segments.push_back(bytes.subspan(off, std::min<std::uint64_t>(DIGEST_CHUNK, bytes.size() - off)));
  return write_segments(dir, segments, {});
}

Result<std::shared_ptr<File>> write_file(const std::shared_ptr<Dir>& dir,
                                         std::span<const std::span<const std::byte>> pieces,
                                         std::vector<PieceShape> shapes) {
  PELORIN_CHECK(pieces.size() == shapes.size(), "{} pieces to write with {} shapes", pieces.size(),
                shapes.size());
  for (std::size_t i = 0; i < pieces.size(); ++i)
    PELORIN_CHECK(pieces[i].size() == shapes[i].size, "piece {} is {} bytes, its shape says {}", i,
                  pieces[i].size(), shapes[i].size);
  return write_segments(dir, pieces, std::move(shapes));
}

bool disk_full(const Error& e) {
  // Matches the limit error from write_segments by its message prefix, as well as real
  // out-of-space and quota errnos.
  return e.os_errno() == ENOSPC || e.os_errno() == EDQUOT ||
         (e.kind() == Error::Kind::Io && e.message().starts_with("spill_limit"));
}

Result<void> read_file(const File& f, std::span<std::byte> dst) {
  if (dst.size() != f.length)
    return fail(Error::integrity(fmt::format("spill file {} holds {} bytes, not {}", f.path(),
                                             f.length, dst.size())));
  auto fd = open_written(f);
  if (!fd) return fail(fd.error());
  // read_region rehashes in DIGEST_CHUNK slices, so this check holds for files whose segments were
  // those chunks; cached pages are dropped as read, and each chunk of dst is made present just
  // before filling.
  auto got = read_region(fd->get(), 0, dst, std::span<const std::byte>(f.digest),
                         /*uncached=*/true, /*populate=*/true);
  if (!got) return fail(got.error());
  return {};
}

Result<void> read_pieces(const File& f, std::span<const std::span<std::byte>> dsts,
                         Cache cache) {
  if (dsts.size() != f.pieces.size())
    return fail(Error::integrity(fmt::format("spill file {} holds {} pieces, not {}", f.path(),
                                             f.pieces.size(), dsts.size())));
  std::vector<std::uint64_t> offsets;
  offsets.reserve(dsts.size());
  std::uint64_t off = 0;
  for (std::size_t i = 0; i < dsts.size(); ++i) {
    if (dsts[i].size() != f.pieces[i].size)
      return fail(Error::integrity(fmt::format("piece {} of spill file {} holds {} bytes, not {}",
                                               i, f.path(), f.pieces[i].size, dsts[i].size())));
    offsets.push_back(off);
    off += dsts[i].size();
  }
  auto fd = open_written(f);
  if (!fd) return fail(fd.error());
  std::vector<Hash128> parts(dsts.size());
  // Reads go one piece at a time in file order while earlier pieces are hashed on the pool; the
  // hashes mirror write_segments' per-piece parts.
  auto read = pool::produce_in_order(
      parts.size(),
      [&](std::size_t i) -> Result<void> {
        if (auto r = pread_all(fd->get(), dsts[i], offsets[i]); !r) return r;
        if (cache == Cache::Drop) platform::drop_cached(fd->get(), offsets[i], dsts[i].size());
        return {};
      },
      [&](std::size_t i) { parts[i] = hash_bytes(dsts[i]); });
  if (!read) return fail(read.error());
  // off is now the sum of the piece sizes, which equals f.length for pieces written by
  // write_segments, so this combine matches how the digest was made.
  if (combine(off, parts) != f.digest)
    return fail(Error::integrity("data read back does not match its digest"));
  return {};
}

}  // namespace pelorin::spill
