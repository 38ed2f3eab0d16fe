"""The transparent pager beside its baselines, in one run.

1. The native figures (`build/bench/pager_bench`): first touch against the kernel's, faulting
   a compressed chunk back against unpacking it, and a fault's round trip.
2. A memory-bound NumPy workload over arrays four times the budget (repeated passes of a
   reduction and an in-place update of 16 arrays of smooth data), through
   `pelorin.transparent` with each backend, against the same passes over plain in-memory
   arrays. Goal: at most 4x their time, with the memory the arrays added within the budget.
3. The same passes over random float32 (which does not compress, so it goes to disk),
   against `numpy.memmap` arrays of the same data in files. Goal: at most 1.0x memmap's
   time, with no overruns.
4. Scale: the pass of 3 over 512 MiB and over 4 GiB, each four times its budget. Goal: the
   seconds per GiB grow by at most 1.25x, with no overruns at either size (`--scale`; it
   writes 4 GiB).
5. A working set 1.5x the budget, passed over column by column (a row-major 2-D array read
   and updated along axis 0, as separable filters do). Goal: at most 10x plain arrays, with
   one ResourceWarning.

Each side runs in a process of its own, so its memory is its own. "added" is the growth of
the process's resident memory from before the arrays were made to its peak, against the
budget. Run it on a quiet machine: the load average is printed before and after.

    /usr/bin/python3 bench/pager_bench.py [--budget MIB] [--scale] [--skip-native]
                                          [--only 2,5] [--codec lz4|zstd|auto]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]

WORKLOAD = r"""
import json, resource, sys, tempfile, time, warnings
import numpy as np
job = json.loads(sys.argv[2])
sys.path.insert(0, sys.argv[1])
import pelorin

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

side, budget, total, kind = job["side"], job["budget"], job["total"], job["kind"]
passes = job.get("passes", 3)
n = total // 16 // 4                 # float32 elements of one of 16 arrays
rng = np.random.default_rng(7)

def fill(a, i):
    if kind == "random":
        rng.random(n, dtype=np.float32, out=a)
    else:
        np.multiply(np.arange(n, dtype=np.float32), 1e-4 * (i + 1), out=a)
        np.sin(a, out=a)

def passes_over(arrays, passes):
    times, total_sum = [], 0.0
    for p in range(passes + 1):
        t0 = time.perf_counter()
        total_sum = 0.0
        for a in arrays:
            total_sum += float(a.sum(dtype=np.float64))
            a *= np.float32(1.0001)
        if p:                       # the first pass warms up
            times.append(time.perf_counter() - t0)
    return min(times), total_sum

def columns(a, passes):
    times = []
    for p in range(passes + 1):
        t0 = time.perf_counter()
        for j in range(a.shape[1]):
            col = a[:, j]
            col *= np.float32(1.0001)
        if p:
            times.append(time.perf_counter() - t0)
    return min(times), float(a.sum(dtype=np.float64))

base = rss()
stats, caught = {}, []
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    if side == "memmap":
        d = tempfile.mkdtemp(dir=job.get("dir"))
        arrays = []
        for i in range(16):
            a = np.memmap(f"{d}/{i}.f32", dtype=np.float32, mode="w+", shape=(n,))
            fill(a, i)
            a.flush()
            arrays.append(a)
        seconds, result = passes_over(arrays, passes)
    elif side == "plain":
        if kind == "columns":
            a = np.empty((job["rows"], job["cols"]), np.float32)
            a[:] = np.arange(job["cols"], dtype=np.float32)
            seconds, result = columns(a, passes)
        else:
            arrays = [np.empty(n, np.float32) for _ in range(16)]
            for i, a in enumerate(arrays):
                fill(a, i)
            seconds, result = passes_over(arrays, passes)
    else:
        options = {"threshold": 1 << 20, **job.get("options", {})}
        if job.get("codec"):
            options["codec"] = job["codec"]
        with pelorin.transparent(budget, backend=side, **options) as pager:
            if kind == "columns":
                a = np.empty((job["rows"], job["cols"]), np.float32)
                a[:] = np.arange(job["cols"], dtype=np.float32)
                seconds, result = columns(a, passes)
            else:
                arrays = [np.empty(n, np.float32) for _ in range(16)]
                for i, a in enumerate(arrays):
                    fill(a, i)
                seconds, result = passes_over(arrays, passes)
            stats = pager.stats()
    caught = [str(w.message) for w in seen if issubclass(w.category, ResourceWarning)]
print(json.dumps({"seconds": seconds, "added": peak_rss() - base, "result": result,
                  "stats": stats, "warnings": caught}))
"""


def run(job):
    out = subprocess.run([sys.executable, "-c", WORKLOAD, str(ROOT), json.dumps(job)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"workload {job} failed ({out.returncode}):\n{out.stderr}")
    return json.loads(out.stdout.splitlines()[-1])


def loadavg():
    return "%.2f %.2f %.2f" % os.getloadavg()


def mib(n):
    return f"{n / 1048576:.0f} MiB"


def describe(name, r, budget):
    st = r["stats"]
    extra = ""
    if st:
        keys = ["restores", "restored_ahead", "evictions", "overruns", "spills", "spill_reads"]
        extra = "  " + " ".join(f"{k}={st[k]}" for k in keys if k in st)
    within = "" if budget is None else " (within budget)" if r["added"] <= budget else " (OVER budget)"
    print(f"  {name:34} {r['seconds']:8.3f} s/pass   added {mib(r['added']):>9}{within}{extra}")


def verdict(what, ratio, goal, extra=""):
    print(f"    {what}: {ratio:.2f}x (goal at most {goal}x) "
          f"{'MET' if ratio <= goal else 'MISSED'}{extra}")


def backends():
    return ("signals", "userfaultfd")


def memory_bound(budget, codec):
    print(f"\n2. Memory-bound: 16 float32 arrays of smooth data, {mib(4 * budget)} in all, "
          f"budget {mib(budget)}; a pass = sum + in-place multiply of each (best of 3)"
          f"{', codec ' + codec if codec else ''}:")
    job = {"budget": budget, "total": 4 * budget, "kind": "smooth", "codec": codec}
    plain = run({**job, "side": "plain"})
    describe("plain in-memory arrays", plain, None)
    for b in backends():
        r = run({**job, "side": b})
        describe(f"pelorin.transparent, {b}", r, budget)
        verdict(f"{b} / plain", r["seconds"] / plain["seconds"], 4,
                "" if r["result"] == plain["result"] else "; results DIFFER")


def random_vs_memmap(budget, spill):
    print(f"\n3. Random float32, {mib(4 * budget)} in all, budget {mib(budget)}, against "
          f"numpy.memmap of the same data (files in {spill}):")
    job = {"budget": budget, "total": 4 * budget, "kind": "random", "dir": spill,
            "options": {"spill_dir": spill}}
    mm = run({**job, "side": "memmap"})
    describe("numpy.memmap", mm, None)
    for b in backends():
        r = run({**job, "side": b})
        describe(f"pelorin.transparent, {b}", r, budget)
        verdict(f"{b} / memmap", r["seconds"] / mm["seconds"], 1.0,
                f"; overruns {r['stats'].get('overruns')}")


def scale(spill):
    print("\n4. Scale: the pass of 3 over 512 MiB (budget 128 MiB) and 4 GiB (budget 1 GiB):")
    per_gib = {}
    for total in (512 << 20, 4 << 30):
        r = run({"side": "signals", "budget": total // 4, "total": total, "kind": "random",
                 "options": {"spill_dir": spill}, "passes": 1})
        describe(f"signals, {mib(total)}", r, total // 4)
        per_gib[total] = r["seconds"] / (total / (1 << 30))
    verdict("seconds per GiB, 4 GiB / 512 MiB", per_gib[4 << 30] / per_gib[512 << 20], 1.25)


def column_passes(budget):
    cols = 2048
    rows = int(1.5 * budget) // (4 * cols)
    print(f"\n5. Column-wise passes over a {rows} x {cols} float32 array "
          f"({mib(rows * cols * 4)}, 1.5x the budget of {mib(budget)}):")
    job = {"budget": budget, "total": 0, "kind": "columns", "rows": rows, "cols": cols,
            "passes": 1}
    plain = run({**job, "side": "plain"})
    describe("plain in-memory array", plain, None)
    for b in backends():
        r = run({**job, "side": b})
        describe(f"pelorin.transparent, {b}", r, budget)
        verdict(f"{b} / plain", r["seconds"] / plain["seconds"], 10,
                f"; {len(r['warnings'])} ResourceWarning(s)")
        for w in r["warnings"]:
            print(f"      {w}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--budget", type=int, default=128, help="MiB (default 128)")
    ap.add_argument("--scale", action="store_true", help="also run 4 (writes 4 GiB)")
    ap.add_argument("--skip-native", action="store_true")
    ap.add_argument("--spill-dir", default=None, help="a directory on disk for 3 and 4")
    ap.add_argument("--codec", default=None, help="the pager's codec in 2 (its default otherwise)")
    ap.add_argument("--only", default=None, help="sections to run, such as 2,5 (all otherwise)")
    args = ap.parse_args()
    print(f"load average before: {loadavg()}")
    native = ROOT / "build" / "bench" / "pager_bench"
    only = {int(x) for x in args.only.split(",")} if args.only else None
    want = lambda part: only is None or part in only  # noqa: E731
    if args.skip_native or not want(1):
        pass
    elif native.exists():
        subprocess.run([str(native)], check=True)
    else:
        print(f"({native} not built: run scripts/build.sh for the native figures)")
    budget = args.budget << 20
    with tempfile.TemporaryDirectory(dir=args.spill_dir or ROOT / "build") as spill:
        if want(2):
            memory_bound(budget, args.codec)
        if want(3):
            random_vs_memmap(budget, spill)
        if args.scale and want(4):
            scale(spill)
        if want(5):
            column_passes(budget // 2)
    print(f"\nload average after: {loadavg()}")


if __name__ == "__main__":
    main()
