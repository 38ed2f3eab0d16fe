// File-backed buffers at the core's level: which registrations share an open file, and
// how long the runtime keeps files open.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rt/lineage.h"
#include "rt/runtime.h"
#include "rt_testing.h"

namespace pelorin::rt {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Fixture giving each test a fresh directory, made by mkdtemp in SetUp and removed recursively in
// TearDown, plus a helper that writes small files into it. Tests register ranges of those files
// with a runtime, then, under the shared lock, inspect the buffer table and the file map for one
// SourceFile per path and dropped entries.
class SourceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelorin-source-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A new file of 8 KiB of zeros.
  std::string make_file(const std::string& name) const {
    const std::string path = dir_ + "/" + name;
    // Each file is 8192 bytes, so the 4096-byte ranges registered from offset 0 lie inside it.
    std::ofstream(path, std::ios::binary) << std::string(8192, '\0');
    return path;
  }

  std::string dir_;
};

TEST_F(SourceFiles, ConcurrentRegistrationsOfOnePathShareOneFile) {
  Runtime rt = make_runtime();
  const std::string path = make_file("one.bin");
  std::vector<std::vector<std::uint64_t>> ids(4);
  std::vector<std::thread> threads;
  for (auto& mine : ids)
    threads.emplace_back([&rt, &path, &mine] {
      // Four threads make 25 registrations each, 100 in all, racing on the same path.
      for (int i = 0; i < 25; ++i) mine.push_back(ok(rt.add_file(path, 0, 4096, 1)));
    });
  for (auto& t : threads) t.join();
  std::set<const SourceFile*> files;
  Guard g = rt.shared()->lock();
  for (const auto& mine : ids)
    for (std::uint64_t id : mine) files.insert(g->bufs.at(id).source->file.get());
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(g->files.size(), 1u);
}

TEST_F(SourceFiles, TheMapForgetsFilesWhoseBuffersAreGone) {
  Runtime rt = make_runtime();
  const std::uint64_t kept = ok(rt.add_file(make_file("kept.bin"), 0, 4096, 1));
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t id = ok(rt.add_file(make_file(std::to_string(i)), 0, 4096, 1));
    ok(rt.free(id));
  }
  Guard g = rt.shared()->lock();
  // The bound scales with live buffers, not with the 200 files registered and freed.
  EXPECT_LE(g->files.size(), 2 * g->bufs.size() + 17);
  std::vector<const SourceFile*> open;
  // Entries are weak: lock() succeeds only while something still holds the file, so only kept's
  // should remain.
  for (const auto& [key, file] : g->files)
    if (auto f = file.lock()) open.push_back(f.get());
  EXPECT_EQ(open, std::vector<const SourceFile*>{g->bufs.at(kept).source->file.get()});
}

}  // namespace
}  // namespace pelorin::rt
