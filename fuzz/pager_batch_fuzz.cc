// The pager's request handling on an arbitrary batch: the bytes a request pipe would carry
// (little-endian chunk numbers, a partial tail dropped as the pager thread drops it) are
// served under the pager's lock, then every chunk of a region is read back through the
// fault path and must hold exactly what was last written to it.
//
// Input: one byte choosing which chunks to rewrite afterwards, then the batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rt/pager/pager_shared.h"

namespace {

using namespace pelorin::rt::pager;

constexpr std::uint64_t kChunk = 65536;
constexpr std::uint64_t kChunks = 8;

struct World {
  std::shared_ptr<Pager> pager;
  std::uintptr_t region = 0;
  std::uint64_t seeds[kChunks] = {};  // 0: never written, reads as zeros
  std::uint64_t next_seed = 1;
};

World& world() {
  static World* w = [] {
    Params p;
    p.budget = 4 * kChunk;
    p.chunk = kChunk;
    p.reclaimer = false;  // the batches are the only work
    auto made = Pager::create(p);
    if (!made) std::abort();
    auto* w = new World;
    w->pager = *made;
    auto r = w->pager->map(kChunks * kChunk);
    if (!r) std::abort();
    w->region = *r;
    return w;
  }();
  return *w;
}

std::uint64_t word(std::uint64_t seed, std::uint64_t i) { return seed == 0 ? 0 : seed * 1000003 + i; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  World& w = world();
  PagerShared& s = *w.pager->shared();
  const std::size_t n = (size - 1) / 8;
  std::uint64_t ids[512];
  const std::size_t take = n < 512 ? n : 512;
  std::memcpy(ids, data + 1, take * 8);
  {
    std::lock_guard<std::mutex> l(s.mu);
    serve_batch(s, s.state, ids, take);
  }
  for (std::uint64_t c = 0; c < kChunks; ++c) {
    auto* p = reinterpret_cast<volatile std::uint64_t*>(w.region + c * kChunk);
    for (std::uint64_t i = 0; i < kChunk / 8; i += 61)
      if (p[i] != word(w.seeds[c], i)) std::abort();  // wrong bytes came back
    if (data[0] >> c & 1) {
      w.seeds[c] = w.next_seed++;
      for (std::uint64_t i = 0; i < kChunk / 8; ++i) p[i] = word(w.seeds[c], i);
    }
  }
  return 0;
}
