"""A dask.array workload on a 2-worker LocalCluster, with pelorin stores beside Dask's own.

Run with Debian's interpreter after a build:

    /usr/bin/python3 bench/dask_bench.py [--store pelorin|dask|both] [--limit 400MiB]
                                         [--scale 4] [--check] [--json]

The workload: a random walk of +1/-1 steps (float64, made block by block from the block's
position, so any part of it can be made again with NumPy), cumulated along its rows and
held in the cluster (persist), then rechunked into tall column blocks and reduced to the
mean, standard deviation and largest excursion of every column. The walk alone is half
of ``scale`` times the cluster's memory; with the steps and the rechunked copy its
intermediate results total about ``scale`` times the cluster's memory.

For each store it prints the seconds from building the walk to the result, the peak
resident memory of each worker (VmHWM, read from the kernel), and the bytes each store
wrote to disk. ``--check`` compares the first column block with the same steps cumulated
and reduced by NumPy, and exits 1 on a mismatch.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)

MIB = 1 << 20
WIDTH = 256  # columns of one block
TALL = 16  # columns of one block after the rechunk


def steps(shape: tuple[int, int], row: int, col: int) -> np.ndarray:
    """The steps of the block whose top-left corner is (row, col)."""
    rng = np.random.default_rng([row, col])
    return rng.integers(0, 2, size=shape, dtype=np.int8).astype(np.float64) * 2 - 1


def _block(block_info=None):
    (r0, r1), (c0, c1) = block_info[None]["array-location"]
    return steps((r1 - r0, c1 - c0), r0, c0)


def shape_for(limit: int, scale: float, block_rows: int) -> tuple[int, int]:
    """Rows and columns of a walk of half of ``scale`` times two workers' ``limit``."""
    walk_bytes = scale * 2 * limit / 2
    cols = WIDTH * 4
    rows = int(walk_bytes // (cols * 8)) // block_rows * block_rows
    return rows, cols


def reference(rows: int, block_rows: int) -> np.ndarray:
    """Mean, std and largest excursion of the first WIDTH columns, by NumPy alone."""
    walk = np.concatenate([steps((block_rows, WIDTH), r, 0)
                           for r in range(0, rows, block_rows)]).cumsum(axis=0)
    return np.stack([walk.mean(axis=0), walk.std(axis=0), np.abs(walk).max(axis=0)])


def _peak_rss() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return -1


def _disk_written(dask_worker) -> dict:
    """Bytes the store wrote to disk: by pelorin's runtime and by Dask's buffer."""
    metrics = dask_worker.data.get_metrics()
    return {"runtime": int(metrics.get("runtime_written_bytes", 0)),
            "buffer": int(metrics["disk_write_bytes_total"])}


def _store_name(dask_worker) -> str:
    return type(dask_worker.data).__name__


def run(store: str, limit: int, scale: float, check: bool, block_rows: int = 4096) -> dict:
    import dask
    import dask.array as da
    import distributed

    import pelorin.dask

    rows, cols = shape_for(limit, scale, block_rows)
    with tempfile.TemporaryDirectory(prefix="pelorin-dask-bench-") as workdir, \
            dask.config.set({"distributed.worker.memory.terminate": False}):
        # The nanny's kill switch is off so that a store overshooting its limit shows in
        # the peak figures rather than as restarted workers.
        options = dict(n_workers=2, threads_per_worker=1, memory_limit=limit,
                       processes=True, dashboard_address=None, local_directory=workdir,
                       silence_logs=int(os.environ.get("BENCH_LOG_LEVEL", "40")))
        if store == "pelorin":
            cluster = pelorin.dask.LocalCluster(**options)
        else:
            cluster = distributed.LocalCluster(**options)
        with cluster, distributed.Client(cluster) as client:
            names = set(client.run(_store_name).values())
            start = time.perf_counter()
            walk = da.map_blocks(_block, dtype=np.float64,
                                 chunks=((block_rows,) * (rows // block_rows),
                                         (WIDTH,) * (cols // WIDTH))).cumsum(axis=0)
            walk = walk.persist()
            distributed.wait(walk, timeout=600)
            tall = walk.rechunk((rows, TALL))
            result = da.stack([tall.mean(axis=0), tall.std(axis=0),
                               abs(tall).max(axis=0)])
            out = client.compute(result).result(timeout=600)
            seconds = time.perf_counter() - start
            del walk
            peaks = client.run(_peak_rss)
            written = client.run(_disk_written)
        ok = None
        if check:
            ok = bool(np.allclose(out[:, :WIDTH], reference(rows, block_rows),
                                  rtol=1e-9, atol=1e-9))
    return {
        "store": store,
        "worker_store": sorted(names),
        "limit": limit,
        "walk_bytes": rows * cols * 8,
        "seconds": round(seconds, 2),
        "peak_rss": sorted(peaks.values()),
        "disk_written": sum(w["runtime"] + w["buffer"] for w in written.values()),
        "disk_written_by": {k: sum(w[k] for w in written.values())
                            for k in ("runtime", "buffer")},
        "matches_numpy": ok,
    }


def main() -> int:
    from pelorin import format_size, parse_size

    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--store", choices=["pelorin", "dask", "both"], default="both")
    ap.add_argument("--limit", default="400 MiB", help="memory limit of each worker")
    ap.add_argument("--scale", type=float, default=4.0,
                    help="intermediate results over the cluster's memory")
    ap.add_argument("--check", action="store_true", help="compare with NumPy")
    ap.add_argument("--json", action="store_true", help="print JSON lines only")
    args = ap.parse_args()
    limit = parse_size(args.limit)
    failed = False
    for store in (["pelorin", "dask"] if args.store == "both" else [args.store]):
        r = run(store, limit, args.scale, args.check)
        failed |= r["matches_numpy"] is False
        if args.json:
            print(json.dumps(r), flush=True)
            continue
        peaks = ", ".join(format_size(p) for p in r["peak_rss"])
        print(f"{store:8s} {r['seconds']:7.1f} s  walk {format_size(r['walk_bytes'])}  "
              f"limit {format_size(limit)}/worker  peak RSS {peaks}  "
              f"disk written {format_size(r['disk_written'])}"
              + ("" if r["matches_numpy"] is None else
                 f"  matches NumPy: {r['matches_numpy']}"), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
