// The pager's fault path beside its baselines, measured in one run for each backend
// (memory-protection signals and userfaultfd):
//  - first touch of a fresh pager region vs fresh anonymous memory written page by page;
//  - faulting a compressed chunk back vs unpacking the same piece into warm memory, and the
//    round trip of such a fault (its time less the pager thread's restore).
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
using rt::pager::BackendKind;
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

BackendKind g_kind = BackendKind::Signals;

std::shared_ptr<Pager> make(std::uint64_t budget, std::uint64_t chunk, bool read_ahead = true) {
  rt::pager::Params p;
  p.backend = g_kind;
  p.budget = budget;
  p.chunk = chunk;
  p.read_ahead = read_ahead;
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

struct Phase {
  const char* name;
  double fault, restore, evict;
  double trip;  // median of each fault's time less its own restore in the pager thread
};

struct Figures {
  double touch[3];  // per MiB, 1, 2 and 4 MiB chunks
  Phase room, steady;
};

// Faulting x's chunks back, each read whole (as NumPy would) before the next: once with
// room to spare (a region that pushed x out was given back), once in the steady state of
// a workload over its budget (the pager compresses another chunk for every one it brings
// back, ahead of the next fault while the thread reads).
Figures measure_backend(std::uint64_t n) {
  Figures fig{};
  int k = 0;
  for (std::uint64_t chunk : {kMiB, 2 * kMiB, 4 * kMiB}) fig.touch[k++] = pager_first_touch(n, chunk);

  // Without restores ahead of the pass, which would have every chunk resident before its
  // fault: this measures what one fault costs.
  const std::uint64_t chunk = kMiB, budget = 64 * kMiB, count = 24;
  auto p = make(budget, chunk, false);
  const std::uintptr_t x = *p->map(2 * count * chunk);
  for (std::uint64_t i = 0; i < 2 * count; ++i)
    fill_signal(reinterpret_cast<std::byte*>(x + i * chunk), chunk, static_cast<int>(i % count));
  const std::uintptr_t y = *p->map(budget);
  touch(reinterpret_cast<std::byte*>(y), budget);  // pushes all of x out
  float sink = 0;
  auto measure = [&](const char* name, std::uint64_t first) {
    const auto before = p->stats();
    std::vector<double> faults, trips;
    for (std::uint64_t i = first; i < first + count; ++i) {
      const double spent = p->stats().restore_seconds;
      const double t0 = now();
      (void)*reinterpret_cast<volatile char*>(x + i * chunk);
      faults.push_back(now() - t0);
      trips.push_back(faults.back() - (p->stats().restore_seconds - spent));
      const float* f = reinterpret_cast<const float*>(x + i * chunk);
      for (std::uint64_t j = 0; j < chunk / 4; ++j) sink += f[j];
    }
    const auto after = p->stats();
    const double restores = static_cast<double>(std::max<std::uint64_t>(after.restores - before.restores, 1));
    const double evictions = static_cast<double>(
        after.evictions - before.evictions + after.incompressible - before.incompressible);
    return Phase{name, median(faults), (after.restore_seconds - before.restore_seconds) / restores,
                 evictions > 0 ? (after.compress_seconds - before.compress_seconds) / evictions : 0,
                 median(trips)};
  };
  fig.steady = measure("steady state, 4x the budget", 0);
  (void)p->unmap(y);
  fig.room = measure("with room to spare", count);
  if (sink == 12345.0f) std::printf(" ");
  return fig;
}

}  // namespace

int main() {
  const std::uint64_t n = 64 * kMiB;
  const double kernel = kernel_first_touch(n);
  const BackendKind kinds[2] = {BackendKind::Signals, BackendKind::Userfaultfd};
  const char* names[2] = {"signals", "userfaultfd"};
  Figures fig[2];
  for (int b = 0; b < 2; ++b) {
    g_kind = kinds[b];
    fig[b] = measure_backend(n);
  }

  std::printf("first touch, one write per %zu-byte page, per MiB (median of %d):\n",
              platform::page_size(), kRounds);
  std::printf("  %-40s %8.1f us\n", "kernel (fresh anonymous mmap)", kernel * 1e6);
  for (int k = 0; k < 3; ++k) {
    const unsigned long long mib = 1ull << k;
    for (int b = 0; b < 2; ++b) {
      char name[80];
      std::snprintf(name, sizeof name, "%s, %llu MiB chunks", names[b], mib);
      std::printf("  %-40s %8.1f us\n", name, fig[b].touch[k] * 1e6);
      std::snprintf(name, sizeof name, "%s / kernel, %llu MiB chunks", names[b], mib);
      // Huge pages make the signal path's goal stricter; userfaultfd fills small pages.
      goal(name, fig[b].touch[k] / kernel, k == 0 || b == 1 ? 0.8 : 0.5, true);
    }
  }

  // The same pieces unpacked on this thread into memory that is already present.
  const std::uint64_t chunk = kMiB, count = 24;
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
  for (int b = 0; b < 2; ++b)
    for (const Phase& ph : {fig[b].room, fig[b].steady}) {
      std::printf("  %s, fault-back, %-28s %8.1f us  (restore %.1f us, eviction %.1f us, in the "
                  "pager thread)\n",
                  names[b], ph.name, ph.fault * 1e6, ph.restore * 1e6, ph.evict * 1e6);
      char what[120];
      std::snprintf(what, sizeof what, "%s, fault-back / unpack_chunk speed, %s", names[b],
                    ph.name);
      goal(what, unpack / ph.fault, b == 1 ? 0.8 : 0.7, false);
    }
  // The round trip: a fault's time beyond the restore itself (signal or queue, the pager
  // thread waking, the faulting thread resuming).
  std::printf("\nfault round trip (each fault-back less its restore, with room to spare):\n");
  const double trip[2] = {fig[0].room.trip, fig[1].room.trip};
  for (int b = 0; b < 2; ++b) std::printf("  %-40s %8.1f us\n", names[b], trip[b] * 1e6);
  goal("userfaultfd / signals round trip", trip[1] / std::max(trip[0], 1e-9), 1.0, true);
  return 0;
}
