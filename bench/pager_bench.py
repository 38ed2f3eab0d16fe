"""The transparent pager beside its baselines, in one run.

First the native figures (`build/bench/pager_bench`: first touch against the kernel's, and
faulting a compressed chunk back against unpacking it), then a NumPy workload over arrays
four times the budget (repeated passes of a reduction and an in-place update): seconds per
pass through the pager, with each backend, against the same passes over plain in-memory arrays, with the peak
resident memory of each. Each side runs in a process of its own so its peak is its own.

    /usr/bin/python3 bench/pager_bench.py [budget_mib]
"""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]

WORKLOAD = r"""
import resource, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import pelorin._core as core
budget, backend, passes = int(sys.argv[2]), sys.argv[3], 3
paged = backend != "plain"
if paged:
    pager = core.RtPager(budget, backend=backend)
    core.numpy_set_handler(pager.numpy_handler())
n = budget // 4 // 4            # float32 elements of one array; 16 arrays = 4x the budget
x = np.arange(n, dtype=np.float32)
arrays = []
for i in range(16):
    a = np.empty(n, dtype=np.float32)
    np.multiply(x, 1e-4 * (i + 1), out=a)
    np.sin(a, out=a)
    arrays.append(a)
del x
times = []
for p in range(passes + 1):
    t0 = time.perf_counter()
    total = 0.0
    for a in arrays:
        total += float(a.sum(dtype=np.float64))
        a *= np.float32(1.0001)
    if p:                       # the first pass warms up
        times.append(time.perf_counter() - t0)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
extra = ""
if paged:
    st = pager.stats()
    extra = (f" evictions={st['evictions']} restores={st['restores']}"
             f" ratio={st['compress_out'] / max(st['compress_in'], 1):.2f}")
print(f"{min(times):.3f} {peak} {total!r}{extra}")
"""


def run(budget, backend):
    out = subprocess.run([sys.executable, "-c", WORKLOAD, str(ROOT), str(budget), backend],
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1]), out[2], " ".join(out[3:])


def main():
    native = ROOT / "build" / "bench" / "pager_bench"
    if native.exists():
        subprocess.run([str(native)], check=True)
    else:
        print(f"({native} not built: run scripts/build.sh for the native figures)")
    budget = (int(sys.argv[1]) if len(sys.argv) > 1 else 128) << 20
    print(f"\nNumPy workload: 16 float32 arrays, {4 * budget >> 20} MiB in all, budget "
          f"{budget >> 20} MiB; a pass = sum + in-place multiply of each (best of 3 passes):")
    plain_s, plain_peak, plain_total, _ = run(budget, "plain")
    print(f"  {'plain in-memory arrays':32} {plain_s:8.3f} s/pass   peak RSS {plain_peak >> 20:6d} MiB")
    for backend in ("signals", "userfaultfd"):
        paged_s, paged_peak, paged_total, extra = run(budget, backend)
        print(f"  {'through the pager, ' + backend:32} {paged_s:8.3f} s/pass   peak RSS "
              f"{paged_peak >> 20:6d} MiB   ({extra})")
        print(f"    {backend} / plain time {paged_s / plain_s:.2f}x, peak memory "
              f"{paged_peak / plain_peak:.2f}x; results "
              f"{'equal' if paged_total == plain_total else 'DIFFER'}")

if __name__ == "__main__":
    main()
