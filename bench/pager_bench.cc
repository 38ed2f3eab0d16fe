// The pager's fault path beside its baselines, measured in one run:
//  - first touch of a fresh pager region vs fresh anonymous memory written page by page;
//  - faulting a compressed chunk back vs unpacking the same piece into warm memory.
// Prints each figure, the ratio and whether the goal is met.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "platform/platform.h"
#include "rt/pager/pager.h"

using namespace pelorin;
using rt::pager::Pager;

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr int kRounds = 15;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::shared_ptr<Pager> make(std::uint64_t budget, std::uint64_t chunk) {
  rt::pager::Params p;
  p.budget = budget;
  p.chunk = chunk;
  auto made = Pager::create(p);
  if (!made) {
    std::fprintf(stderr, "pager: %s\n", made.error().display().c_str());
    std::exit(1);
  }
  return *made;
}

// Writes one byte per page of [p, p + n).
void touch(std::byte* p, std::uint64_t n) {
  const std::uint64_t page = platform::page_size();
  for (std::uint64_t off = 0; off < n; off += page) reinterpret_cast<volatile char*>(p)[off] = 1;
}

// Seconds per MiB of the kernel's first touch of fresh anonymous memory.
double kernel_first_touch(std::uint64_t n) {
  std::vector<double> t;
  for (int r = 0; r < kRounds; ++r) {
    void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const double t0 = now();
    touch(static_cast<std::byte*>(m), n);
    t.push_back((now() - t0) / static_cast<double>(n / kMiB));
    ::munmap(m, n);
  }
  return median(t);
}

// Seconds per MiB of the first touch of a fresh pager region.
double pager_first_touch(std::uint64_t n, std::uint64_t chunk) {
  auto p = make(n + 16 * kMiB, chunk);
  std::vector<double> t;
  for (int r = 0; r < kRounds; ++r) {
    const std::uintptr_t a = *p->map(n);
    const double t0 = now();
    touch(reinterpret_cast<std::byte*>(a), n);
    t.push_back((now() - t0) / static_cast<double>(n / kMiB));
    (void)p->unmap(a);
  }
  return median(t);
}

// A chunk of smooth float32 values: compresses to roughly half.
void fill_signal(std::byte* p, std::uint64_t n, int seed) {
  auto* f = reinterpret_cast<float*>(p);
  for (std::uint64_t i = 0; i < n / 4; ++i)
    f[i] = std::sin(static_cast<float>(i + seed * 7919) * 0.001f) * 1000.0f;
}

void goal(const char* what, double ratio, double target, bool at_most) {
  const bool met = at_most ? ratio <= target : ratio >= target;
  std::printf("  %-58s %6.2fx  goal %s %.1fx  %s\n", what, ratio, at_most ? "<=" : ">=", target,
              met ? "MET" : "MISSED");
}

}  // namespace

int main() {
  const std::uint64_t n = 64 * kMiB;
  std::printf("first touch, one write per %zu-byte page, per MiB (median of %d):\n",
              platform::page_size(), kRounds);
  const double kernel = kernel_first_touch(n);
  std::printf("  %-40s %8.1f us\n", "kernel (fresh anonymous mmap)", kernel * 1e6);
  for (std::uint64_t chunk : {kMiB, 2 * kMiB, 4 * kMiB}) {
    const double pager = pager_first_touch(n, chunk);
    char name[64];
    std::snprintf(name, sizeof name, "pager, %llu MiB chunks", static_cast<unsigned long long>(chunk / kMiB));
    std::printf("  %-40s %8.1f us\n", name, pager * 1e6);
    std::snprintf(name, sizeof name, "pager / kernel, %llu MiB chunks",
                  static_cast<unsigned long long>(chunk / kMiB));
    goal(name, pager / kernel, chunk == kMiB ? 0.8 : 0.5, true);
  }

  // Faulting x's chunks back, each read whole (as NumPy would) before the next: once with
  // room to spare (a region that pushed x out was given back), once in the steady state of
  // a workload over its budget (the pager compresses another chunk for every one it brings
  // back, ahead of the next fault while the thread reads).
  const std::uint64_t chunk = kMiB, budget = 64 * kMiB, count = 24;
  auto p = make(budget, chunk);
  const std::uintptr_t x = *p->map(2 * count * chunk);
  for (std::uint64_t i = 0; i < 2 * count; ++i)
    fill_signal(reinterpret_cast<std::byte*>(x + i * chunk), chunk, static_cast<int>(i % count));
  const std::uintptr_t y = *p->map(budget);
  touch(reinterpret_cast<std::byte*>(y), budget);  // pushes all of x out
  float sink = 0;
  struct Phase {
    const char* name;
    double fault, restore, evict;
  };
  auto measure = [&](const char* name, std::uint64_t first) {
    const auto before = p->stats();
    std::vector<double> faults;
    for (std::uint64_t i = first; i < first + count; ++i) {
      const double t0 = now();
      (void)*reinterpret_cast<volatile char*>(x + i * chunk);
      faults.push_back(now() - t0);
      const float* f = reinterpret_cast<const float*>(x + i * chunk);
      for (std::uint64_t k = 0; k < chunk / 4; ++k) sink += f[k];
    }
    const auto after = p->stats();
    const double restores = static_cast<double>(std::max<std::uint64_t>(after.restores - before.restores, 1));
    const double evictions = static_cast<double>(
        after.evictions - before.evictions + after.incompressible - before.incompressible);
    return Phase{name, median(faults), (after.restore_seconds - before.restore_seconds) / restores,
                 evictions > 0 ? (after.compress_seconds - before.compress_seconds) / evictions : 0};
  };
  const Phase steady = measure("steady state, 4x the budget", 0);
  (void)p->unmap(y);
  const Phase room = measure("with room to spare", count);
  if (sink == 12345.0f) std::printf(" ");

  // The same pieces unpacked on this thread into memory that is already present.
  std::vector<codec::Bytes> pieces(count);
  std::vector<std::byte> src(chunk), dst(chunk, std::byte{1});
  for (std::uint64_t i = 0; i < count; ++i) {
    fill_signal(src.data(), chunk, static_cast<int>(i));
    (void)codec::pack_chunk(src, 4, 1, pieces[i]);
  }
  std::vector<double> unpacks;
  for (int r = 0; r < 3; ++r)
    for (std::uint64_t i = 0; i < count; ++i) {
      const double t0 = now();
      (void)codec::unpack_chunk(pieces[i], 4, dst);
      unpacks.push_back(now() - t0);
    }
  const double unpack = median(unpacks);
  std::printf("\nfaulting back a compressed %llu MiB chunk (piece %.0f%% of the chunk; median "
              "of %llu):\n",
              static_cast<unsigned long long>(chunk / kMiB),
              100.0 * static_cast<double>(pieces[0].size()) / static_cast<double>(chunk),
              static_cast<unsigned long long>(count));
  std::printf("  %-40s %8.1f us\n", "unpack_chunk into warm memory", unpack * 1e6);
  for (const Phase& ph : {room, steady}) {
    std::printf("  fault-back, %-28s %8.1f us  (restore %.1f us, eviction %.1f us, in the pager "
                "thread)\n",
                ph.name, ph.fault * 1e6, ph.restore * 1e6, ph.evict * 1e6);
    char what[96];
    std::snprintf(what, sizeof what, "fault-back / unpack_chunk speed, %s", ph.name);
    goal(what, unpack / ph.fault, 0.7, false);
  }
  return 0;
}
