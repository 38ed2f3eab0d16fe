// The disk tier and clean copies: spill files written, read back verified and removed;
// disk faults that lose nothing; files changed behind the runtime; the sweep of files left
// by dead processes; evictions made free by clean copies.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rt/internal.h"
#include "rt/runtime.h"
#include "rt/spill.h"
#include "rt_testing.h"

namespace pelorin::rt {
namespace {

using namespace test;
namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

// Fills n bytes in 8-byte steps from a 64-bit Mersenne Twister, so the same seed always gives the
// same bytes. The last step copies only n - i bytes, so n need not be a multiple of 8: for n = 4
// MiB + 12, the final step copies 4 bytes.
Bytes random_bytes(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes v(n);
  for (std::uint64_t i = 0; i < n; i += 8) {
    const std::uint64_t x = rng();
    std::memcpy(&v[i], &x, std::min<std::uint64_t>(8, n - i));
  }
  return v;
}

// Compresses to a few percent.
Bytes smooth(std::uint64_t n, std::uint32_t seed) {
  // Writes 4-byte words only while a whole word fits. Trailing bytes past the last whole word keep
  // the vector's zero initialisation.
  Bytes v(n);
  for (std::uint64_t i = 0; i + 4 <= n; i += 4) {
    // The seed goes in the top byte and the word index in the rest, so seed 3 gives word 5 the
    // value 0x03000005. The counter makes the data compress well, and the seed byte makes it
    // differ per seed for seeds below 256.
    const std::uint32_t w = (seed << 24) ^ static_cast<std::uint32_t>(i / 4);
    std::memcpy(&v[i], &w, 4);
  }
  return v;
}

// A fresh directory, removed with everything in it at the end of the test.
struct TempDir {
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's buffer must be writable and
    // afterwards holds the created directory's name.
    std::string t = (fs::temp_directory_path() / "pelorin-spill-XXXXXX").string();
    PELORIN_CHECK(::mkdtemp(t.data()) != nullptr, "mkdtemp failed");
    path = t;
  }
  // The destructor runs even when an ASSERT returns early from the test, so files left by a failed
  // test are removed too.
  ~TempDir() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Directory order is unspecified, so callers only count the names, search them or compare them
    // with an empty list.
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    return out;
  }
  std::string path;
};

// Throws rather than returning an error so it can initialise a Runtime directly. A limit left as
// nullopt sets no spill_limit.
Runtime spill_runtime(const std::string& dir, std::uint64_t budget,
                      std::optional<std::uint64_t> limit = std::nullopt) {
  Options o;
  o.budget = budget;
  o.prefetch = false;
  o.spill_dir = dir;
  o.spill_limit = limit;
  auto r = Runtime::create(o);
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

// The element size is fixed at 4, so content sizes must be multiples of 4, or alloc refuses them.
// Allocating may itself spill or compress other buffers to make room. The write pin is released on
// return, which leaves the buffer evictable.
std::uint64_t make_buffer(const Runtime& rt, const Bytes& content) {
  const std::uint64_t id = ok(rt.alloc(content.size(), 4));
  Pin p = ok(rt.pin(id, true));
  std::memcpy(p.ptr(), content.data(), content.size());
  return id;
}

std::string state_of(const Runtime& rt, std::uint64_t id) {
  // Returns the error text in place of a state name, so a failed lookup shows up in the failing
  // EXPECT_EQ message.
  auto s = rt.state(id);
  return s ? state_name(*s) : s.error().display();
}

bool same(const Runtime& rt, std::uint64_t id, const Bytes& want) {
  // A read pin brings a compressed or spilled buffer back first, so this also checks the restore
  // path.
  Pin p = ok(rt.pin(id, false));
  return p.nbytes() == want.size() && std::memcmp(p.ptr(), want.data(), want.size()) == 0;
}

// The path of a spilled buffer's file.
std::string file_of(const Runtime& rt, std::uint64_t id) {
  // Reads the table under the runtime's lock. A buffer's own spill file comes before its clean
  // copy, and an empty string means the buffer has no file.
  Guard g = rt.shared()->lock();
  const Buf& b = g->bufs.at(id);
  if (const Spilled* s = std::get_if<Spilled>(&b.data)) return s->file->path();
  return b.clean_file ? b.clean_file->path() : "";
}

struct NoInjection {
  // Turns write fault injection off when the scope ends, including after a failed ASSERT, so later
  // cases and tests write normally.
  ~NoInjection() { spill::testing::fail_writes(0, 0, 0); }
};

TEST(Spill, BuffersGoToPrivateFilesAndComeBackExactly) {
  TempDir dir;
  // A umask of 022 would leave group and other read bits, so the 0600 checked below comes from the
  // runtime itself. The old mask is restored at the end.
  const mode_t old_mask = ::umask(022);
  {
    // Random bytes cannot be compressed: making room spills them.
    Runtime rt = spill_runtime(dir.path, 24 * kMiB);
    std::vector<Bytes> want;
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < 6; ++i) {
      want.push_back(random_bytes(4 * kMiB + 12, i));  // a short last chunk
      ids.push_back(make_buffer(rt, want.back()));
    }
    Stats st = rt.stats();
    ASSERT_GE(st.spills, 1u);
    EXPECT_EQ(st.compressions, 0u);
    // Nothing is compressed, so each spill writes one whole buffer as it is. Two spills would
    // write 8 MiB + 24 bytes.
    EXPECT_EQ(st.written_bytes, st.spills * (4 * kMiB + 12));
    EXPECT_EQ(st.spill_files, dir.names().size());
    EXPECT_LE(st.used, rt.limit());
    for (const std::string& name : dir.names()) {
      // The pid-prefixed name with the .plspill suffix is the form that the sweep of dead
      // processes' files matches on.
      EXPECT_TRUE(name.starts_with(std::to_string(::getpid()) + "-") && name.ends_with(".plspill"))
          << name;
      struct stat s;
      ASSERT_EQ(::lstat((fs::path(dir.path) / name).c_str(), &s), 0);
      EXPECT_TRUE(S_ISREG(s.st_mode));
      EXPECT_EQ(s.st_mode & 0777, 0600u) << name;
    }
    // Reading one buffer back can spill another to make room, so every buffer is compared after
    // all of them were made.
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(same(rt, ids[i], want[i])) << i;
    st = rt.stats();
    EXPECT_GE(st.spill_reads, 1u);

    // A buffer read back keeps its file: evicting it again writes nothing.
    const std::uint64_t id = ids[0];
    ASSERT_TRUE(same(rt, id, want[0]));
    ASSERT_EQ(state_of(rt, id), "resident");
    const std::string path = file_of(rt, id);
    ASSERT_FALSE(path.empty()) << "a clean copy on disk";
    const Stats before = rt.stats();
    // The file still holds the same bytes, so eviction only drops the memory. This counts as a
    // clean drop and writes nothing.
    EXPECT_TRUE(ok(rt.evict(id)));
    EXPECT_EQ(state_of(rt, id), "spilled");
    EXPECT_EQ(rt.stats().written_bytes, before.written_bytes);
    EXPECT_EQ(rt.stats().clean_drops, before.clean_drops + 1);
    EXPECT_TRUE(same(rt, id, want[0]));

    // A write ends the file; so does a free.
    { Pin w = ok(rt.pin(id, true)); }
    // Taking a write pin removes the file even though no byte was changed.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(file_of(rt, id), "");
    ASSERT_TRUE(ok(rt.evict(id)));
    const std::string again = file_of(rt, id);
    // Evicting after the write writes a fresh file under a new name.
    ASSERT_NE(again, path);
    ok(rt.free(id));
    EXPECT_FALSE(fs::exists(again));
    EXPECT_EQ(rt.stats().spill_files, dir.names().size());
  }
  // All of a runtime's files go with it.
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
  ::umask(old_mask);
}

TEST(Spill, PackedBuffersSpillTheirPiecesAsTheyAre) {
  TempDir dir;
  // At 64 MiB nothing is pushed out by allocation, so each state change below comes from an
  // explicit evict.
  Runtime rt = spill_runtime(dir.path, 64 * kMiB);
  const Bytes content = smooth(9 * kMiB + 4, 3);
  const std::uint64_t id = make_buffer(rt, content);
  // The first evict compresses the smooth content. The second evict at 179 writes the compressed
  // pieces to disk.
  ASSERT_TRUE(ok(rt.evict(id)));
  ASSERT_EQ(state_of(rt, id), "compressed");
  const std::uint64_t stored = rt.stats().compressed_bytes;
  ASSERT_TRUE(ok(rt.evict(id)));
  EXPECT_EQ(state_of(rt, id), "spilled");
  Stats st = rt.stats();
  EXPECT_EQ(st.used, 0u);
  EXPECT_LT(st.written_bytes, stored) << "the pieces, not whole pages or raw bytes";
  EXPECT_EQ(st.spill_files, 1u);
  EXPECT_TRUE(same(rt, id, content));
  st = rt.stats();
  EXPECT_EQ(st.spill_reads, 1u);
  // One read of the file and one decompression. The pieces stay in memory as a clean copy, so
  // clean_bytes equals what compression stored.
  EXPECT_EQ(st.decompressions, 1u);
  EXPECT_EQ(st.spill_files, 1u) << "the file stays the clean copy of the pieces";
  EXPECT_EQ(st.clean_bytes, stored);
  // Out again: the region gives way to the pieces, and the pieces to the file, with
  // nothing written.
  const std::uint64_t written = st.written_bytes;
  ASSERT_TRUE(ok(rt.evict(id)));
  ASSERT_EQ(state_of(rt, id), "compressed");
  ASSERT_TRUE(ok(rt.evict(id)));
  EXPECT_EQ(state_of(rt, id), "spilled");
  st = rt.stats();
  EXPECT_EQ(st.used, 0u);
  EXPECT_EQ(st.written_bytes, written);
  // Still one spill: both evictions dropped clean copies, so nothing new was written.
  EXPECT_EQ(st.spills, 1u);
  EXPECT_TRUE(same(rt, id, content));
  // A write ends the copy: the file goes.
  { Pin w = ok(rt.pin(id, true)); }
  EXPECT_EQ(rt.stats().spill_files, 0u);
}

TEST(Spill, PiecesKeepTheirCodecThroughTheFile) {
  TempDir dir;
  Runtime rt = spill_runtime(dir.path, 64 * kMiB);
  const Bytes content = smooth(9 * kMiB, 5);
  const std::uint64_t id = make_buffer(rt, content);
  ASSERT_TRUE(ok(rt.evict(id)));
  // Reaches the second piece of the packed buffer's piece list. at() throws if the buffer has
  // fewer than two pieces.
  auto second_piece = [&](Guard& g) -> Piece& {
    return std::get<Packed>(g->bufs.at(id).data).pieces.at(1);
  };
  {
    Guard g = rt.shared()->lock();
    ASSERT_FALSE(second_piece(g).raw);
    EXPECT_EQ(second_piece(g).codec, codec::SHUFFLE_ZSTD);
    // The change is made under the lock while the buffer is compressed, so the spill at 223 writes
    // this id into the file's record.
    second_piece(g).codec = 200;  // an id no codec has
  }
  ASSERT_TRUE(ok(rt.evict(id)));
  ASSERT_EQ(state_of(rt, id), "spilled");
  // The file's record brings the id back with the piece, and the unknown id is refused.
  for (bool write : {false, true}) {
    auto p = rt.pin(id, write);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(),
              "integrity check failed: compressed data is damaged: unknown codec 200");
  }
  // The pieces came back from the file before decoding failed, so the buffer is left compressed,
  // still carrying codec 200.
  ASSERT_EQ(state_of(rt, id), "compressed");
  {
    Guard g = rt.shared()->lock();
    EXPECT_EQ(second_piece(g).codec, 200);
    // Restoring the real codec id lets the same pieces decode again without another read of the
    // file.
    second_piece(g).codec = codec::SHUFFLE_ZSTD;
  }
  EXPECT_TRUE(same(rt, id, content));
}

// A reader bringing a spilled buffer back makes room first, with the mutex released while
// it spills others. A writer that meanwhile reads the buffer back, writes it and spills it
// again leaves it in a new file: the reader must read that one, not the file it saw first.
TEST(Spill, AWriteWhileAReaderMakesRoomIsNotLost) {
  struct Case {
    const char* name;
    // When true, the buffer goes to disk as compressed pieces (spill_compressed), so two evictions
    // are needed. When false, random bytes spill on the first eviction.
    bool pieces;  // the buffer is spilled as compressed pieces
  };
  for (const Case c : {Case{"bytes", false}, Case{"pieces", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Options o;
    o.budget = 16 * kMiB;
    o.prefetch = false;
    o.spill_dir = dir.path;
    o.spill_compressed = c.pieces;
    Runtime rt = ok(Runtime::create(o));
    auto content = [&](std::uint32_t seed) {
      return c.pieces ? smooth(4 * kMiB, seed) : random_bytes(4 * kMiB, seed);
    };
    const Bytes v1 = content(1), v2 = content(2);
    const std::uint64_t x = make_buffer(rt, v1);
    // Up to two evictions: bytes spill on the first, while pieces are compressed first and spilled
    // on the second.
    for (int i = 0; i < 2 && state_of(rt, x) != "spilled"; ++i) ASSERT_TRUE(ok(rt.evict(x)));
    ASSERT_EQ(state_of(rt, x), "spilled");
    // Two buffers that cannot be compressed fill the limit: any read needs one spilled.
    const std::uint64_t y_len = rt.limit() / 2 / kPage * kPage;
    const std::uint64_t y = make_buffer(rt, random_bytes(y_len, 3));
    const std::uint64_t z = make_buffer(rt, random_bytes((rt.limit() - y_len) / kPage * kPage, 4));
    ASSERT_EQ(state_of(rt, y), "resident");
    ASSERT_EQ(state_of(rt, z), "resident");

    bool wrote = false;
    // The callback runs inside the next spill write, which is the one started when `same` at 284
    // brings x back and needs room. The writer is joined inside the callback, so its write and
    // re-eviction finish before that spill returns.
    spill::testing::run_during_next_write([&] {
      std::thread writer([&] {
        {
          Pin w = ok(rt.pin(x, true));
          std::memcpy(w.ptr(), v2.data(), v2.size());
        }
        for (int i = 0; i < 2 && state_of(rt, x) != "spilled"; ++i) ok(rt.evict(x));
        // Records that x reached disk again, so the assertion at 285 confirms the interleaving
        // took place.
        wrote = state_of(rt, x) == "spilled";
      });
      writer.join();
    });
    EXPECT_TRUE(same(rt, x, v2)) << "the reader read the file written before the write";
    ASSERT_TRUE(wrote) << "the write happened while the reader made room";
    ASSERT_TRUE(ok(rt.evict(x)));
    EXPECT_TRUE(same(rt, x, v2));
  }
}

TEST(Spill, FailedWritesLoseNothing) {
  struct Case {
    const char* what;
    int errnum;  // injected; 0: the spill limit is what fails
    // Passed through to fail_writes together with errnum.
    int segment;
    // Text the refusal must contain, right after "(" and before the spill directory's path.
    const char* says;
  };
  const Case cases[] = {
      {"disk full mid-write", ENOSPC, 1, "the spill directory"},
      {"quota", EDQUOT, 0, "the spill directory"},
      {"I/O error", EIO, 1, "spilling to"},
      {"spill_limit", 0, 0, "the spill directory"},
  };
  NoInjection reset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Runtime rt = spill_runtime(dir.path, 16 * kMiB,
                               c.errnum == 0 ? std::optional<std::uint64_t>(4 * kMiB) : std::nullopt);
    const Bytes noise = random_bytes(8 * kMiB, 7);
    const std::uint64_t a = make_buffer(rt, noise);
    if (c.errnum != 0) spill::testing::fail_writes(1, c.segment, c.errnum);
    // A second 8 MiB does not fit beside a unless a is spilled. With that spill failing, the
    // allocation is refused as a budget error.
    auto r = rt.alloc(8 * kMiB, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Budget);
    const std::string text = r.error().display();
    EXPECT_TRUE(text.starts_with("budget exceeded: need 8.00 MiB more")) << text;
    EXPECT_NE(text.find(std::string("(") + c.says + " " + dir.path), std::string::npos) << text;
    EXPECT_EQ(state_of(rt, a), "resident");
    EXPECT_TRUE(same(rt, a, noise));
    // Whatever part of the file was written before the failure is removed.
    EXPECT_EQ(dir.names(), std::vector<std::string>{}) << "a failed file is removed";
    const Stats st = rt.stats();
    EXPECT_EQ(st.spill_failures, 1u);
    EXPECT_EQ(st.spills, 0u);
    EXPECT_EQ(st.written_bytes, 0u);
    EXPECT_EQ(st.spill_file_bytes, 0u);

    // Making room goes on with what it can still do: a compressible buffer is compressed.
    const std::uint64_t b = make_buffer(rt, smooth(2 * kMiB, 1));
    // Injection is turned off here. When the spill limit is what fails, the 8 MiB buffer still
    // cannot go to disk.
    spill::testing::fail_writes(0, 0, 0);
    // The 3 MiB fit by compressing b, while a, which cannot be compressed, stays resident.
    const std::uint64_t d = ok(rt.alloc(3 * kMiB, 4));
    EXPECT_EQ(state_of(rt, b), "compressed");
    EXPECT_EQ(state_of(rt, a), "resident");
    EXPECT_TRUE(same(rt, a, noise));
    ok(rt.free(d));
  }
}

TEST(Spill, CleanFilesGiveWayToTheSpillLimit) {
  TempDir dir;
  // A 6 MiB disk limit holds one 4 MiB file but not two.
  Runtime rt = spill_runtime(dir.path, 64 * kMiB, 6 * kMiB);
  const Bytes first = random_bytes(4 * kMiB, 1), second = random_bytes(4 * kMiB, 2);
  const std::uint64_t a = make_buffer(rt, first);
  const std::uint64_t b = make_buffer(rt, second);
  ASSERT_TRUE(ok(rt.evict(a)));
  ASSERT_TRUE(same(rt, a, first));  // resident again, its file kept as the clean copy
  ASSERT_EQ(rt.stats().spill_files, 1u);
  // Spilling b needs 4 MiB more on disk, and 4 + 4 > 6, so a's clean file is deleted. a stays
  // resident with no file.
  EXPECT_TRUE(ok(rt.evict(b))) << "a's clean file went to make disk room";
  EXPECT_EQ(state_of(rt, b), "spilled");
  EXPECT_EQ(rt.stats().spill_files, 1u);
  EXPECT_EQ(file_of(rt, a), "");
  EXPECT_TRUE(same(rt, a, first));
  EXPECT_TRUE(same(rt, b, second));
}

TEST(Spill, FilesChangedBehindTheRuntimeFailTheIntegrityCheck) {
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
    const char* says;
  };
  const Case cases[] = {
      {"truncated", [](const std::string& p) { fs::resize_file(p, 4096); }, "were written"},
      {"a byte changed",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites one byte inside the 6 MiB written.
         f.seekp(5 * kMiB + 3);
         f.put('x');
       },
       "data read back does not match its digest"},
      {"removed", [](const std::string& p) { fs::remove(p); }, "is gone"},
      {"replaced by a copy",
       [](const std::string& p) {
         // Same bytes under the same name, but a different file from the one the runtime wrote.
         fs::copy_file(p, p + ".copy");
         fs::rename(p + ".copy", p);
       },
       "was replaced"},
      {"replaced by a link",
       [](const std::string& p) {
         fs::copy_file(p, p + ".copy");
         fs::remove(p);
         // The name now is a symbolic link to a copy with the same bytes.
         fs::create_symlink(p + ".copy", p);
       },
       "was replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Runtime rt = spill_runtime(dir.path, 64 * kMiB);
    const std::uint64_t id = make_buffer(rt, random_bytes(6 * kMiB, 1));
    ASSERT_TRUE(ok(rt.evict(id)));
    ASSERT_EQ(state_of(rt, id), "spilled");
    c.change(file_of(rt, id));
    // A failed read leaves the buffer spilled, so a second pin meets the same file and must fail
    // the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto p = rt.pin(id, false);
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().kind(), Error::Kind::Integrity);
      EXPECT_NE(p.error().display().find(c.says), std::string::npos) << p.error().display();
    }
    EXPECT_EQ(rt.stats().used, 0u) << "a failed read gives its memory back";
    // The buffer can still be freed after its file failed the check.
    ok(rt.free(id));
  }
}

TEST(Spill, SweepsTheFilesOfDeadProcessesOnly) {
  TempDir dir;
  // The child exits at once and waitpid reaps it, so its pid names a process that is no longer
  // running.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child), self = std::to_string(::getpid());
  auto touch = [&](const std::string& name) {
    std::ofstream(fs::path(dir.path) / name) << "x";
  };
  // The pid-number-number.plspill form of a dead process is the only name the sweep removes.
  const std::string gone = dead + "-1-0.plspill";
  const std::vector<std::string> kept = {
      self + "-1-0.plspill",        // another runtime of this process
      dead + "-1-0.plspill.bak",    // not a spill file name
      dead + "-1.plspill",          // neither
      "notes.txt",
      "1-1-0.plspill",              // init never dies
  };
  touch(gone);
  for (const auto& k : kept) touch(k);
  // A directory and a symlink with spill-file names are kept as well.
  fs::create_directory(fs::path(dir.path) / (dead + "-2-0.plspill"));
  fs::create_symlink(fs::path(dir.path) / "notes.txt", fs::path(dir.path) / (dead + "-3-0.plspill"));
  {
    // The sweep takes place while the runtime is created, so the directory is listed while the
    // runtime is alive.
    Runtime rt = spill_runtime(dir.path, 64 * kMiB);
    std::set<std::string> now;
    for (const auto& n : dir.names()) now.insert(n);
    EXPECT_FALSE(now.contains(gone));
    for (const auto& k : kept) EXPECT_TRUE(now.contains(k)) << k;
    EXPECT_TRUE(now.contains(dead + "-2-0.plspill")) << "a directory";
    EXPECT_TRUE(now.contains(dead + "-3-0.plspill")) << "a link";
  }
}

TEST(Spill, OptionsAreChecked) {
  TempDir dir;
  Options o;
  o.budget = 64 * kMiB;
  o.prefetch = false;
  o.spill_limit = kMiB;
  // spill_limit without spill_dir is refused before any directory is looked at.
  EXPECT_EQ(err(Runtime::create(o)), "invalid argument: spill_limit needs a spill_dir");
  o.spill_dir = dir.path + "/missing";
  auto r = Runtime::create(o);
  ASSERT_FALSE(r);
  // A missing directory surfaces the operating system's ENOENT.
  EXPECT_EQ(r.error().os_errno(), ENOENT);
  const std::string file = dir.path + "/file";
  std::ofstream(file) << "x";
  o.spill_dir = file;
  EXPECT_EQ(err(Runtime::create(o)), "invalid argument: spill_dir " + file + " is not a directory");
}

TEST(Clean, RestoredPiecesMakeTheNextEvictionFree) {
  // Without a spill directory, evictions can only compress.
  Runtime rt = make_runtime(64 * kMiB);
  const Bytes content = smooth(10 * kMiB, 4);
  const std::uint64_t id = make_buffer(rt, content);
  ASSERT_TRUE(ok(rt.evict(id)));
  const std::uint64_t stored = rt.stats().compressed_bytes;
  ASSERT_TRUE(same(rt, id, content));
  Stats st = rt.stats();
  EXPECT_EQ(st.clean_bytes, stored);
  // Reading back keeps the pieces as a clean copy, so memory holds both the region and the pieces.
  EXPECT_EQ(st.used, st.resident_bytes + stored);

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(ok(rt.evict(id)));
    EXPECT_EQ(state_of(rt, id), "compressed");
    ASSERT_TRUE(same(rt, id, content));
  }
  st = rt.stats();
  // Each round only drops the region in favour of the kept pieces, so compression ran once. The
  // four decompressions are the first read plus three rounds.
  EXPECT_EQ(st.compressions, 1u) << "compressed once";
  EXPECT_EQ(st.clean_drops, 3u);
  EXPECT_EQ(st.decompressions, 4u);

  // A write pin ends the clean copy and gives its pieces back.
  { Pin w = ok(rt.pin(id, true)); }
  st = rt.stats();
  EXPECT_EQ(st.clean_bytes, 0u);
  EXPECT_EQ(st.used, st.resident_bytes);
  // The write pin dropped the pieces, so this evict must compress again.
  ASSERT_TRUE(ok(rt.evict(id)));
  EXPECT_EQ(rt.stats().compressions, 2u);
}

TEST(Clean, PiecesOfAPinnedBufferMakeRoomWhenNothingElseCan) {
  Runtime rt = make_runtime(16 * kMiB);  // limit 11.98 MiB
  const Bytes content = random_bytes(4 * kMiB, 9);
  Bytes half = content;  // half of every element zero: about half compresses away
  // Zeroing bytes 2 and 3 of each 4-byte element leaves about 2 MiB of compressed pieces beside
  // the 4 MiB read back.
  for (std::uint64_t i = 0; i < half.size(); i += 4) half[i + 2] = half[i + 3] = std::byte{0};
  const std::uint64_t id = make_buffer(rt, half);
  ASSERT_TRUE(ok(rt.evict(id)));
  Pin held = ok(rt.pin(id, false));
  ASSERT_GT(rt.stats().clean_bytes, 0u);
  // Only the clean pieces can give way: the pinned bytes stay where they are.
  const std::uint64_t other = ok(rt.alloc(7 * kMiB, 4));
  EXPECT_EQ(rt.stats().clean_bytes, 0u);
  EXPECT_EQ(std::memcmp(held.ptr(), half.data(), half.size()), 0);
  EXPECT_LE(rt.stats().used, rt.limit());
  ok(rt.free(other));
}

TEST(Spill, TheCostModelSpillsWhatDoesNotCompressWell) {
  TempDir dir;
  Runtime rt = spill_runtime(dir.path, 64 * kMiB);
  // Both buffers are 8 MiB. Only how well each compresses decides whether it is compressed or
  // written to disk.
  const std::uint64_t well = make_buffer(rt, smooth(8 * kMiB, 1));
  const std::uint64_t badly = make_buffer(rt, random_bytes(8 * kMiB, 1));
  ASSERT_TRUE(ok(rt.evict(well)));
  ASSERT_TRUE(ok(rt.evict(badly)));
  EXPECT_EQ(state_of(rt, well), "compressed");
  EXPECT_EQ(state_of(rt, badly), "spilled");
}

}  // namespace
}  // namespace pelorin::rt
