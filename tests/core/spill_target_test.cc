// The spill target on its own, with plain spans: files written and read back exactly,
// files changed behind its back refused, the limit, and failed writes that leave nothing.
#include "spill/target.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "spill/digest.h"

#ifdef PELORIN_FAULT_INJECTION
#include "platform/inject.h"
#endif

namespace pelorin::spill {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

Bytes noise(std::size_t n, std::uint64_t seed) {
  Bytes v(n);
  std::uint64_t x = seed;
  for (auto& b : v) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    b = std::byte(x >> 56);
  }
  return v;
}

// The file's bytes as the system has them.
Bytes on_disk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> c{std::istreambuf_iterator<char>(in), {}};
  const auto* p = reinterpret_cast<const std::byte*>(c.data());
  return Bytes(p, p + c.size());
}

class SpillTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "pelorin-target-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    path_ = t;
  }
  void TearDown() override { fs::remove_all(path_); }

  std::shared_ptr<Dir> open(std::optional<std::uint64_t> limit = std::nullopt) {
    auto d = Dir::open(path_, limit);
    if (!d) throw std::runtime_error(d.error().display());
    return *d;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), {}));
  }

  std::string path_;
};

// Raw bytes across several digest chunks, and pieces of odd sizes; returned with what a
// read should give back.
struct Written {
  std::shared_ptr<File> file;
  std::vector<Bytes> parts;  // one for raw bytes
};

Written write_raw(const std::shared_ptr<Dir>& d) {
  Bytes b = noise(2 * DIGEST_CHUNK + 12345, 1);
  auto f = write_file(d, b);
  if (!f) throw std::runtime_error(f.error().display());
  return {*f, {std::move(b)}};
}

Written write_three_pieces(const std::shared_ptr<Dir>& d) {
  std::vector<Bytes> parts = {noise(1000, 2), noise(70001, 3), noise(5, 4)};
  std::vector<std::span<const std::byte>> spans(parts.begin(), parts.end());
  std::vector<PieceShape> shapes = {{4096, 1000, false, 1}, {70001, 70001, true}, {64, 5, false}};
  auto f = write_file(d, spans, shapes);
  if (!f) throw std::runtime_error(f.error().display());
  return {*f, std::move(parts)};
}

// Reads the file back as it was written: the parts, or an error.
Result<std::vector<Bytes>> read_back(const File& f) {
  if (f.pieces.empty()) {
    std::vector<Bytes> out = {Bytes(f.length)};
    if (auto r = read_file(f, out[0]); !r) return fail(r.error());
    return out;
  }
  std::vector<Bytes> out;
  for (const PieceShape& s : f.pieces) out.emplace_back(s.size);
  std::vector<std::span<std::byte>> dsts(out.begin(), out.end());
  if (auto r = read_pieces(f, dsts); !r) return fail(r.error());
  return out;
}

const std::pair<const char*, Written (*)(const std::shared_ptr<Dir>&)> kForms[] = {
    {"raw", write_raw},
    {"pieces", write_three_pieces},
};

TEST_F(SpillTarget, FilesAreWrittenPrivatelyAndReadBackExactly) {
  for (const auto& [form, write] : kForms) {
    SCOPED_TRACE(form);
    auto d = open();
    Written w = write(d);
    const File& f = *w.file;
    Bytes joined;
    for (const Bytes& p : w.parts) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_TRUE(on_disk(f.path()) == joined);
    if (f.pieces.empty()) {
      EXPECT_EQ(f.digest, digest(joined)) << "a raw file's digest is its bytes' own";
    }
    struct stat st;
    ASSERT_EQ(::lstat(f.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(f.name.starts_with(std::to_string(::getpid()) + "-") && f.name.ends_with(".plspill"))
        << f.name;
    EXPECT_EQ(d->bytes.load(), joined.size());
    EXPECT_EQ(d->files.load(), 1u);

    auto back = read_back(f);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(*back == w.parts);

    const std::string path = f.path();
    w.file.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(d->bytes.load(), 0u);
    EXPECT_EQ(d->files.load(), 0u);
    EXPECT_EQ(d->removed.load(), 1u);
  }
}

// Anything done to a file behind the target's back is found on reading, and a file that
// took its name is not removed with the record.
TEST_F(SpillTarget, ChangedFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    const char* says;
    bool stays;  // something else holds the name afterwards
  };
  // The file written stays on disk elsewhere meanwhile, so that nothing new can be given
  // its inode number.
  auto rewrite = [](const std::string& path, bool as_link) {
    const std::string copy = path + ".copy", old = path + ".old";
    fs::copy_file(path, copy);
    fs::rename(path, old);
    if (as_link) {
      fs::create_symlink(old, path);  // to the very bytes written
    } else {
      fs::rename(copy, path);
    }
  };
  const Case cases[] = {
      {"a byte flipped",
       [](const std::string& p) {
         std::fstream io(p, std::ios::binary | std::ios::in | std::ios::out);
         io.seekg(3);
         const char c = static_cast<char>(io.get() ^ 1);
         io.seekp(3);
         io.put(c);
       },
       "does not match its digest", false},
      {"replaced by a copy", [&](const std::string& p) { rewrite(p, false); }, "was replaced", true},
      {"replaced by a link", [&](const std::string& p) { rewrite(p, true); }, "was replaced", true},
      {"shortened", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 1); },
       "were written", false},
      {"removed", [](const std::string& p) { fs::remove(p); }, "is gone", false},
  };
  for (const auto& [form, write] : kForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form) + ": " + c.what);
      auto d = open();
      Written w = write(d);
      const std::string path = w.file->path();
      c.change(path);
      auto back = read_back(*w.file);
      ASSERT_FALSE(back);
      EXPECT_EQ(back.error().kind(), Error::Kind::Integrity);
      EXPECT_NE(back.error().display().find(c.says), std::string::npos) << back.error().display();
      w.file.reset();
      EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.stays);
      EXPECT_EQ(d->bytes.load(), 0u);
    }
  }
}

// A write the directory cannot take fails whole: no file, and its reservation given back,
// so the next write that fits goes through.
TEST_F(SpillTarget, RefusedWritesGiveTheirReservationBack) {
  struct Case {
    const char* what;
    int errnum;  // injected after the first segment; 0: the limit refuses
    const char* says;
  };
  const Case cases[] = {
      {"limit", 0, "spill_limit of 5.00 MiB reached (4.00 MiB in spill files)"},
      {"disk full", ENOSPC, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = open(5 << 20);
    auto kept = write_file(d, noise(4 << 20, 5));
    ASSERT_TRUE(kept) << kept.error().display();
    if (c.errnum != 0) testing::fail_writes(1, 1, c.errnum);
    // Two pieces: 4 MiB more than the limit leaves room for, or 1 MiB that fits.
    const Bytes more = noise(c.errnum != 0 ? 512 << 10 : 2 << 20, 6);
    const std::vector<std::span<const std::byte>> pieces = {more, more};
    auto refused = write_file(d, pieces, {{more.size(), more.size(), true},
                                          {more.size(), more.size(), true}});
    testing::fail_writes(0, 0, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Error::Kind::Io);
    EXPECT_EQ(refused.error().os_errno(), c.errnum);
    EXPECT_TRUE(disk_full(refused.error())) << refused.error().display();
    EXPECT_NE(refused.error().display().find(c.says), std::string::npos)
        << refused.error().display();
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(d->bytes.load(), 4u << 20);
    EXPECT_EQ(d->files.load(), 1u);

    kept->reset();
    EXPECT_EQ(d->bytes.load(), 0u);
    auto fits = write_file(d, noise(5 << 20, 7));
    EXPECT_TRUE(fits) << fits.error().display();
  }
}

#ifdef PELORIN_FAULT_INJECTION
// The directory refusing one of the calls a write makes: the error is the system's, and
// neither a file nor a reservation nor a descriptor is left.
TEST_F(SpillTarget, FailedDirectoryCallsLeaveNothing) {
  using platform::Syscall;
  namespace inject = platform::inject;
  struct Case {
    const char* what;
    Syscall kind;
    int err;
  };
  const Case cases[] = {
      {"create", Syscall::Open, EMFILE},
      {"status", Syscall::Stat, EIO},
      {"size", Syscall::Truncate, EFBIG},
  };
  const auto fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), {}); };
  const Bytes b = noise(DIGEST_CHUNK + 1, 8);
  auto d = open(64 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = fds();
    inject::fail_next(c.kind, 1, c.err);
    auto f = write_file(d, b);
    EXPECT_EQ(inject::failures(c.kind), 1u);
    inject::clear();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().os_errno(), c.err) << f.error().display();
    EXPECT_EQ(entries(), 0u);
    EXPECT_EQ(d->bytes.load(), 0u);
    EXPECT_EQ(d->files.load(), 0u);
    EXPECT_EQ(fds(), before);
  }
  auto f = write_file(d, b);
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(entries(), 1u);
}
#endif

}  // namespace
}  // namespace pelorin::spill
