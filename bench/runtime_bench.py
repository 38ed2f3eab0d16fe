"""Measures pelorin's buffer runtime beside plain baselines, on the same data, in one run.

Run with Debian's interpreter after a build:  /usr/bin/python3 bench/runtime_bench.py

1. Pin round trip of a resident buffer (pin, NumPy view, drop the view, release) beside the
   same round trip through a memoryview of a bytearray of the same size.
2. Restore and compression of a float32 buffer of smooth data, 64 MiB and 256 MiB, with
   each codec (zstd, lz4): `rt.pin` of a compressed buffer and `rt.evict` of a resident one
   (the runtime spreads a buffer's pieces over its pool's workers), beside
   (a) the same codec run by hand one 4 MiB chunk at a time on one thread
       (`codec_pack(chunk, 4, codec=...)` / `Compressed.unpack_into`, warm output; for
       64 MiB also into untouched pages), and
   (b) python-blosc with 2 threads, the same codec name, level 1, byte shuffle, element
       size 4 and blosc's own block size (`compress_ptr` / `decompress_ptr` into a warm
       output).
   Each row shows the runtime's speed over the baseline's; the goals are at least 1.6x the
   one-thread codec and at least 1.0x blosc, for restore and compression. Compression done by make_room
   (an alloc that needs room compresses a victim) is read from the runtime's stats and
   compared with the one-thread zstd baseline on 64 MiB.
3. A cyclic workload: 16 buffers of 64 MiB behind a 256 MiB budget, pinned round-robin with
   NumPy work between pins that takes about as long as one restore, run with prefetch=False
   and with prefetch=True on the same data, beside the same loop over plain NumPy arrays
   that all fit in memory. It reports seconds per cycle, prefetch hits per pin and
   predict()'s "seconds" beside the measured cycle.

   The same cycle with write pins instead of read pins shows what clean copies save: a
   write ends a buffer's clean copy, so every eviction compresses it again.
4. The spill format: writing 64 MiB of noisy, poorly compressible float32 to a spill file as
   it is (engine_write) beside compressing it first and writing the pieces, and reading it
   back verified beside reading the pieces and decompressing them.
5. The cyclic workload on that noisy data with spill_dir on a real disk (the directory given
   as the first argument; default the temporary directory), beside numpy.memmap of the same
   data under the same loop, each array's pages given back after its use (madvise and
   posix_fadvise with DONTNEED, as a memory limit equal to the budget would force). Both
   report seconds per cycle and peak resident memory above the start.

Each time is the best of several runs; GB/s is 1e9 bytes of raw (uncompressed) data per
second. Takes one to two minutes on two cores. `--only 3,5` runs some parts only;
`--quick` runs every part once on buffers of 8 MiB (32 MiB for the larger size of part 2)
in a few seconds, to check that the script works, not for figures.
"""

import mmap
import os
import platform
import shutil
import sys
import tempfile
import threading
import time

import blosc
import numpy as np

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
import pelorin._core as core  # noqa: E402
from sources_bench import drop_cache  # noqa: E402  (bench/ is the script's directory)

MIB = 1 << 20
PIECE = 4 * MIB
BIG = 64 * MIB
LEVEL = 1
GOAL = 0.9  # least runtime/baseline speed ratio for compression under make_room
CODECS = ("zstd", "lz4")
BLOSC_THREADS = 2
GOAL_1T = 1.6  # least rt.pin / rt.evict speed over the same codec on one thread
GOAL_BLOSC = 1.0  # least rt.pin / rt.evict speed over blosc on BLOSC_THREADS threads

verdicts = []  # (what, ratio, goal)
summary = []   # (what, runtime figure, baseline figure, ratio)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def loadavg():
    try:
        return "%.2f %.2f %.2f" % os.getloadavg()
    except OSError:
        return "n/a"


def gbps(nbytes, seconds):
    return nbytes / seconds / 1e9 if seconds > 0 else float("inf")


def smooth_signal(nbytes, seed=1):
    """float32 samples: sine of a slowly varying phase plus small noise, rounded to 1/64."""
    n = nbytes // 4
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=np.float64)
    phase = 2 * np.pi * t / 8192.0 * (1.0 + 0.25 * np.sin(t / 3.0e6))
    x = 8.0 * np.sin(phase) + rng.normal(0.0, 0.005, n)
    return (np.round(x * 64.0) / 64.0).astype(np.float32)


def fill(rt, bid, src):
    """Writes `src` into buffer `bid` through a write pin, then releases it."""
    p = rt.pin(bid, write=True)
    v = np.frombuffer(p, np.float32)
    v[:] = src
    del v
    p.release()


def delta(after, before, *keys):
    return {k: after[k] - before[k] for k in keys}


# ---------------------------------------------------------------------------- 1. pin round trip

def bench_pin(size=MIB, iters=20000, runs=7):
    rt = core.RtRuntime(256 * MIB, compress_level=LEVEL, prefetch=False)
    bid = rt.alloc(size, 1)
    fill(rt, bid, np.zeros(size // 4, np.float32))
    ba = bytearray(size)
    frombuffer, u8 = np.frombuffer, np.uint8
    pin = rt.pin

    def run_rt():
        t0 = time.perf_counter_ns()
        for _ in range(iters):
            p = pin(bid)
            a = frombuffer(p, u8)
            del a
            p.release()
        return (time.perf_counter_ns() - t0) / iters

    def run_mv():
        t0 = time.perf_counter_ns()
        for _ in range(iters):
            m = memoryview(ba)
            a = frombuffer(m, u8)
            del a
            m.release()
        return (time.perf_counter_ns() - t0) / iters

    rt_ns, mv_ns = [], []
    for _ in range(runs):  # interleaved so both see the same machine state
        rt_ns.append(run_rt())
        mv_ns.append(run_mv())
    best_rt, best_mv = min(rt_ns), min(mv_ns)
    assert rt.state(bid) == "resident"
    print("\n1. Pin round trip of a resident %d KiB buffer (best of %d runs of %d)"
          % (size // 1024, runs, iters))
    print("   rt.pin + frombuffer + release      %8.0f ns" % best_rt)
    print("   memoryview + frombuffer + release  %8.0f ns" % best_mv)
    print("   ratio runtime/memoryview           %8.2fx" % (best_rt / best_mv))
    summary.append(("pin round trip (ns)", "%.0f" % best_rt, "%.0f" % best_mv,
                    "%.2fx time" % (best_rt / best_mv)))
    rt.free(bid)


# ------------------------------------------------------------------- 2. restore and compression

def baseline_pack(data_u8, codec="zstd"):
    """Single-thread codec, one 4 MiB chunk per call; returns (seconds, pieces)."""
    t0 = time.perf_counter()
    pieces = [core.codec_pack(data_u8[o:o + PIECE], 4, level=LEVEL, codec=codec)
              for o in range(0, len(data_u8), PIECE)]
    return time.perf_counter() - t0, pieces


def baseline_unpack(pieces, out_u8):
    t0 = time.perf_counter()
    o = 0
    for c in pieces:
        n = c.raw_bytes
        c.unpack_into(out_u8[o:o + n])
        o += n
    return time.perf_counter() - t0


def blosc_pack(data, codec):
    """python-blosc with BLOSC_THREADS threads, the same codec, level, shuffle and element
    size as the runtime, and the block size blosc picks itself; returns (seconds, frame)."""
    blosc.set_nthreads(BLOSC_THREADS)  # set on every call: the library's settings are global
    blosc.set_blocksize(0)
    t0 = time.perf_counter()
    frame = blosc.compress_ptr(data.ctypes.data, data.size, typesize=data.itemsize,
                               clevel=LEVEL, shuffle=blosc.SHUFFLE, cname=codec)
    return time.perf_counter() - t0, frame


def blosc_unpack(frame, out_u8):
    blosc.set_nthreads(BLOSC_THREADS)
    t0 = time.perf_counter()
    blosc.decompress_ptr(frame, out_u8.ctypes.data)
    return time.perf_counter() - t0


def bench_restore(data, codec, reps, cold_outputs=False):
    """rt.evict and rt.pin of one buffer of `data`, compressed by `codec`, beside the same
    codec on one thread chunk by chunk and beside blosc on BLOSC_THREADS threads. With
    `cold_outputs`, the one-thread restore is also timed into untouched pages. Returns the
    one-thread pack speed (GB/s)."""
    nbytes = data.nbytes
    data_u8 = data.view(np.uint8)
    rt = core.RtRuntime(nbytes + 512 * MIB, compress_level=LEVEL, prefetch=False, codec=codec)
    bid = rt.alloc(nbytes, 4)
    warm = np.empty(nbytes, np.uint8)
    warm[:] = 1  # pages faulted in

    ev_wall, ev_stat, rs_wall, rs_stat = [], [], [], []
    pk, up_warm, up_fresh, up_mmap, bl_pk, bl_up = [], [], [], [], [], []
    stored = base_stored = bl_stored = None
    bl_block = 0
    for _ in range(reps):  # runtime and baselines interleaved, so all see the same machine
        fill(rt, bid, data)  # a write pin each time, so the next evict has to compress
        s0 = rt.stats()
        t0 = time.perf_counter()
        ok = rt.evict(bid)
        t1 = time.perf_counter()
        s1 = rt.stats()
        assert ok and rt.state(bid) == "compressed", (ok, rt.state(bid))
        d = delta(s1, s0, "compressions", "compress_in", "compress_out", "compress_seconds")
        assert d["compress_in"] == nbytes, d
        ev_wall.append(t1 - t0)
        ev_stat.append(d["compress_seconds"])
        stored = d["compress_out"]

        t0 = time.perf_counter()
        p = rt.pin(bid)
        t1 = time.perf_counter()
        s2 = rt.stats()
        d = delta(s2, s1, "decompress_bytes", "decompress_seconds", "restore_seconds")
        assert d["decompress_bytes"] == nbytes, d
        a = np.frombuffer(p, np.float32)
        assert np.array_equal(a, data)
        del a
        p.release()
        rs_wall.append(t1 - t0)
        rs_stat.append(d["decompress_seconds"])

        s, pieces = baseline_pack(data_u8, codec)
        pk.append(s)
        base_stored = sum(c.stored_bytes for c in pieces)
        up_warm.append(baseline_unpack(pieces, warm))
        assert np.array_equal(warm, data_u8)
        if cold_outputs:
            fresh = np.empty(nbytes, np.uint8)  # untouched pages (NumPy asks for huge pages)
            up_fresh.append(baseline_unpack(pieces, fresh))
            del fresh
            m = mmap.mmap(-1, nbytes)  # untouched anonymous pages, no madvise
            mv = np.frombuffer(m, np.uint8)
            up_mmap.append(baseline_unpack(pieces, mv))
            del mv
            m.close()
        del pieces

        warm[:] = 1  # what blosc writes must differ from what is there
        s, frame = blosc_pack(data, codec)
        bl_pk.append(s)
        bl_stored, bl_block = len(frame), int.from_bytes(frame[8:12], "little")
        bl_up.append(blosc_unpack(frame, warm))
        assert np.array_equal(warm, data_u8)
        del frame
    rt.free(bid)

    r_ev, r_evs = gbps(nbytes, min(ev_wall)), gbps(nbytes, min(ev_stat))
    r_rs, r_rss = gbps(nbytes, min(rs_wall)), gbps(nbytes, min(rs_stat))
    b_pk, b_upw = gbps(nbytes, min(pk)), gbps(nbytes, min(up_warm))
    x_pk, x_up = gbps(nbytes, min(bl_pk)), gbps(nbytes, min(bl_up))
    size = "%d MiB" % (nbytes // MIB)
    print("\n   %s, %s (best of %d); compressed: runtime %.1f MiB (%.2fx), one-thread codec "
          "%.1f MiB (%.2fx), blosc %.1f MiB (%.2fx, blocks of %d KiB)"
          % (size, codec, reps, stored / MIB, nbytes / stored, base_stored / MIB,
             nbytes / base_stored, bl_stored / MIB, nbytes / bl_stored, bl_block // 1024))
    print("   restore  rt.pin, wall                 %6.2f GB/s" % r_rs)
    print("   restore  decompress_seconds (stats)   %6.2f GB/s" % r_rss)
    print("   one thread unpack_into, warm output   %6.2f GB/s   ratio %.2fx" % (b_upw, r_rs / b_upw))
    if cold_outputs:
        b_upf, b_upm = gbps(nbytes, min(up_fresh)), gbps(nbytes, min(up_mmap))
        print("   one thread unpack_into, np.empty out  %6.2f GB/s   ratio %.2fx"
              % (b_upf, r_rs / b_upf))
        print("   one thread unpack_into, fresh mmap    %6.2f GB/s   ratio %.2fx"
              % (b_upm, r_rs / b_upm))
    print("   blosc decompress_ptr, %d threads, warm %6.2f GB/s   ratio %.2fx"
          % (BLOSC_THREADS, x_up, r_rs / x_up))
    print("   compress rt.evict, wall               %6.2f GB/s" % r_ev)
    print("   compress compress_seconds (stats)     %6.2f GB/s" % r_evs)
    print("   one thread codec_pack per 4 MiB chunk %6.2f GB/s   ratio %.2fx" % (b_pk, r_ev / b_pk))
    print("   blosc compress_ptr, %d threads         %6.2f GB/s   ratio %.2fx"
          % (BLOSC_THREADS, x_pk, r_ev / x_pk))
    what = "%s %s" % (size, codec)
    summary.append(("restore %s GB/s vs one thread" % what, "%.2f" % r_rs, "%.2f" % b_upw,
                    "%.2fx" % (r_rs / b_upw)))
    summary.append(("restore %s GB/s vs blosc" % what, "%.2f" % r_rs, "%.2f" % x_up,
                    "%.2fx" % (r_rs / x_up)))
    summary.append(("compress %s GB/s vs one thread" % what, "%.2f" % r_ev, "%.2f" % b_pk,
                    "%.2fx" % (r_ev / b_pk)))
    summary.append(("compress %s GB/s vs blosc" % what, "%.2f" % r_ev, "%.2f" % x_pk,
                    "%.2fx" % (r_ev / x_pk)))
    verdicts.append(("restore %s: rt.pin / one-thread unpack" % what, r_rs / b_upw, GOAL_1T))
    verdicts.append(("restore %s: rt.pin / blosc (%d threads)" % (what, BLOSC_THREADS),
                     r_rs / x_up, GOAL_BLOSC))
    verdicts.append(("compress %s: rt.evict / one-thread pack" % what, r_ev / b_pk, GOAL_1T))
    verdicts.append(("compress %s: rt.evict / blosc (%d threads)" % (what, BLOSC_THREADS),
                     r_ev / x_pk, GOAL_BLOSC))
    return b_pk


def bench_codecs(data, sizes, quick=False):
    """Section 2 for buffers of each size (`data` is the one of its size) and each codec;
    returns the one-thread zstd pack speed on the first size, the make_room baseline."""
    print("\n2. Restore (rt.pin) and compression (rt.evict) of a float32 buffer of smooth data,")
    print("   beside the codec on one thread, 4 MiB chunk by chunk, and python-blosc with %d"
          % BLOSC_THREADS)
    print("   threads (same codec, level %d, byte shuffle, element size 4), into warm outputs"
          % LEVEL)
    base = None
    for nbytes in sizes:
        buf = data if nbytes == data.nbytes else smooth_signal(nbytes)
        for codec in CODECS:
            reps = 1 if quick else 7 if nbytes == sizes[0] else 4
            pack = bench_restore(buf, codec, reps, cold_outputs=nbytes == sizes[0])
            if base is None:
                base = pack
        del buf
    return base


def bench_make_room(data, base_pack_gbps, reps=4):
    """Budget holds two buffers; a third alloc makes room by compressing a victim."""
    nbytes = data.nbytes
    budget = 2 * nbytes + max(nbytes // 2, 5 * MIB)  # room for two and the codec's reserve
    speeds, walls = [], []
    for _ in range(reps):
        rt = core.RtRuntime(budget, compress_level=LEVEL, prefetch=False)
        ids = [rt.alloc(nbytes, 4) for _ in range(2)]
        for b in ids:
            fill(rt, b, data)
        s0 = rt.stats()
        assert s0["compressions"] == 0, s0
        t0 = time.perf_counter()
        new = rt.alloc(nbytes, 4)
        t1 = time.perf_counter()
        s1 = rt.stats()
        d = delta(s1, s0, "compressions", "compress_in", "compress_seconds")
        assert d["compress_in"] >= nbytes, d
        states = [rt.state(b) for b in ids]
        assert "compressed" in states, states
        speeds.append(gbps(d["compress_in"], d["compress_seconds"]))
        walls.append(gbps(d["compress_in"], t1 - t0))
        for b in ids + [new]:
            rt.free(b)
        del rt
    best, best_wall = max(speeds), max(walls)
    print("\n   Compression under make_room (alloc of a third %d MiB buffer, budget %d MiB, zstd, "
          "best of %d)" % (nbytes // MIB, budget // MIB, reps))
    print("   compress_in/compress_seconds (stats)  %6.2f GB/s   ratio %.2fx vs %.2f GB/s one thread"
          % (best, best / base_pack_gbps, base_pack_gbps))
    print("   compress_in / alloc wall time         %6.2f GB/s   ratio %.2fx"
          % (best_wall, best_wall / base_pack_gbps))
    summary.append(("compress (make_room) GB/s", "%.2f" % best, "%.2f" % base_pack_gbps,
                    "%.2fx" % (best / base_pack_gbps)))
    verdicts.append(("compress under make_room vs single-thread pack", best / base_pack_gbps, GOAL))


# ---------------------------------------------------------------------------- 3. cyclic workload

def make_cyclic(data, nbuf, budget, prefetch):
    rt = core.RtRuntime(budget, compress_level=LEVEL, prefetch=prefetch)
    ids = []
    for k in range(nbuf):
        b = rt.alloc(data.nbytes, 4)
        p = rt.pin(b, write=True)
        v = np.frombuffer(p, np.float32)
        np.add(data, np.float32(k), out=v)  # exact: values stay on the 1/64 grid
        del v
        p.release()
        ids.append(b)
    return rt, ids


def run_cycles(rt, ids, work, cycles, write=False):
    """Best seconds per cycle after one warm-up cycle, the stats delta, the last prediction
    and the checksum of the last cycle."""
    def one_cycle():
        acc = 0.0
        for b in ids:
            p = rt.pin(b, write=write)
            a = np.frombuffer(p, np.float32)
            acc += work(a)
            del a
            p.release()
        return acc

    one_cycle()  # warm-up: the first pass settles the pin history and what is resident
    s0 = rt.stats()
    times, predicted = [], []
    for _ in range(cycles):
        t0 = time.perf_counter()
        acc = one_cycle()
        times.append(time.perf_counter() - t0)
        predicted.append(rt.predict()["seconds"])
    d = delta(rt.stats(), s0, "decompress_bytes", "decompressions", "compress_in", "compressions",
              "decompress_seconds", "compress_seconds", "pins", "prefetches", "prefetch_hits",
              "prefetch_wasted", "prefetch_skipped", "restore_seconds", "clean_drops",
              "spill_reads", "spills")
    return times, d, predicted, acc


def bench_cyclic(data, nbuf=16, budget=256 * MIB, cycles=3):
    """The same cyclic workload with and without the service thread. Between pins the loop
    computes for about as long as a pin without prefetching takes to bring a buffer back."""
    nbytes = data.nbytes
    total = nbuf * nbytes

    # How long bringing one buffer back takes on the caller (decompressing it and making
    # room by compressing another), and a NumPy reduction repeated to take as long.
    rt, ids = make_cyclic(data, nbuf, budget, False)
    _, d0, _, _ = run_cycles(rt, ids, lambda a: float(a.max()), 2)
    rt = None
    restore = d0["restore_seconds"] / d0["pins"]
    probe = data + np.float32(0)
    t0 = time.perf_counter()
    for _ in range(5):
        float(np.abs(probe).sum())
    unit = (time.perf_counter() - t0) / 5
    reps = max(1, round(restore / unit))
    work = lambda a: sum(float(np.abs(a).sum()) for _ in range(reps))  # noqa: E731

    results = {}
    for prefetch in (False, True):
        rt, ids = make_cyclic(data, nbuf, budget, prefetch)
        results[prefetch] = run_cycles(rt, ids, work, cycles)
        rt = None
    # Write pins: no clean copy survives a cycle, as before clean copies were kept.
    rt, ids = make_cyclic(data, nbuf, budget, True)
    unclean = run_cycles(rt, ids, work, cycles, write=True)
    rt = None

    arrays = [data + np.float32(k) for k in range(nbuf)]

    def np_cycle():
        return sum(work(a) for a in arrays)

    np_cycle()
    np_times = []
    for _ in range(cycles):
        t0 = time.perf_counter()
        acc_np = np_cycle()
        np_times.append(time.perf_counter() - t0)
    arrays = None
    for prefetch, (_, _, _, acc) in list(results.items()) + [("write pins", unclean)]:
        assert acc == acc_np, (prefetch, acc, acc_np)

    print("\n3. Cyclic workload: %d x %d MiB float32 (%d MiB, %.0fx the %d MiB budget), pinned"
          % (nbuf, nbytes // MIB, total // MIB, total / budget, budget // MIB))
    print("   round-robin; between pins np.abs(a).sum() x %d = %.0f ms of computation, about one"
          % (reps, reps * unit * 1e3))
    print("   restore on the caller (%.0f ms measured); best of %d cycles after one warm-up"
          % (restore * 1e3, cycles))
    np_s = min(np_times)
    for prefetch in (False, True):
        times, d, predicted, _ = results[prefetch]
        best = min(times)
        last = predicted[times.index(best)]
        print("   prefetch=%-5s %6.2f s/cycle   predict() %5.2f s (%+.0f%%)   hits %d/%d pins   "
              "restored %4.0f MiB/cycle (%.0f ms each)   compressed %4.0f MiB/cycle   "
              "clean drops %d   skipped %d, wasted %d"
              % (prefetch, best, last, (last / best - 1) * 100, d["prefetch_hits"], d["pins"],
                 d["decompress_bytes"] / cycles / MIB,
                 1e3 * d["decompress_seconds"] / max(d["decompressions"], 1),
                 d["compress_in"] / cycles / MIB, d["clean_drops"], d["prefetch_skipped"],
                 d["prefetch_wasted"]))
        summary.append(("cyclic s/cycle, prefetch=%s" % prefetch, "%.2f" % best, "%.2f" % np_s,
                        "%.2fx time" % (best / np_s)))
        verdicts.append(("predict() accuracy (1 - relative error), prefetch=%s" % prefetch,
                         1 - abs(last / best - 1), 0.7))
    w_times, w_d, _, _ = unclean
    w_best = min(w_times)
    print("   write pins, prefetch=True %6.2f s/cycle   compressed %4.0f MiB/cycle (no clean copies)"
          % (w_best, w_d["compress_in"] / cycles / MIB))
    print("   plain NumPy arrays (all in memory)    %6.2f s/cycle" % np_s)
    off, on = min(results[False][0]), min(results[True][0])
    print("   prefetching speed-up                  %6.2fx" % (off / on))
    print("   clean copies speed-up (read vs write pins) %6.2fx" % (w_best / on))
    summary.append(("cyclic s/cycle, write pins", "%.2f" % w_best, "%.2f" % np_s,
                    "%.2fx time" % (w_best / np_s)))
    verdicts.append(("cyclic: prefetch on vs off, per cycle", off / on, 1.3))
    # Goal: at most 1.2x NumPy's time, written as NumPy's time over ours against 1/1.2.
    verdicts.append(("cyclic with clean copies: NumPy time / runtime time", np_s / on, 1 / 1.2))
    return work


# ------------------------------------------------------------------------- 4. spill format

def noisy_signal(nbytes, seed=1):
    """The new user's data: float32 sine plus 1e-3 noise; compresses about 1.6x."""
    n = nbytes // 4
    rng = np.random.default_rng(seed)
    x = np.sin(np.arange(n, dtype=np.float32) * np.float32(2 * np.pi / 8192))
    x += rng.standard_normal(n, dtype=np.float32) * np.float32(1e-3)
    return x


def bench_spill_format(data, directory, reps=3):
    """Raw bytes to the file, or compressed pieces: which costs less time, written and read
    back with the page cache dropped in between (as a spilled buffer is read much later)."""
    u8 = data.view(np.uint8)
    nbytes = u8.nbytes
    raw_w, raw_r, pk_w, pk_r = [], [], [], []
    out = np.empty_like(u8)
    stored = 0
    for _ in range(reps):
        t0 = time.perf_counter()
        path, length, digest = core.engine_write(u8, directory)
        drop_cache(path)  # the write is done when it is on disk
        raw_w.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        core.engine_read_source_into(path, 0, out, digest)
        raw_r.append(time.perf_counter() - t0)
        os.unlink(path)

        t0 = time.perf_counter()
        pieces = [core.codec_pack(u8[o:o + PIECE], 4, level=LEVEL) for o in range(0, nbytes, PIECE)]
        stored = sum(c.stored_bytes for c in pieces)
        packed = np.empty(stored, np.uint8)  # the pieces one after another, as a spill writes them
        path, _, digest = core.engine_write(packed, directory)
        drop_cache(path)
        pk_w.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        core.engine_read_source_into(path, 0, packed, digest)
        baseline_unpack(pieces, out)
        pk_r.append(time.perf_counter() - t0)
        os.unlink(path)
    w_raw, r_raw, w_pk, r_pk = min(raw_w), min(raw_r), min(pk_w), min(pk_r)
    print("\n4. Spill format for %d MiB of noisy float32 (compresses %.2fx), in %s (best of %d)"
          % (nbytes // MIB, nbytes / stored, directory, reps))
    print("   write raw bytes, to disk       %6.3f s    compress + write pieces  %6.3f s   ratio %.2fx"
          % (w_raw, w_pk, w_pk / w_raw))
    print("   read raw bytes, verified       %6.3f s    read pieces + unpack     %6.3f s   ratio %.2fx"
          % (r_raw, r_pk, r_pk / r_raw))
    summary.append(("spill write+read s, raw vs pieces", "%.2f" % (w_raw + r_raw),
                    "%.2f" % (w_pk + r_pk), "%.2fx time" % ((w_raw + r_raw) / (w_pk + r_pk))))


# -------------------------------------------------------------- 5. spilling beside numpy.memmap

class PeakRss:
    """Samples the resident set every millisecond in a thread: the peak above the start."""

    def __init__(self):
        self.page = os.sysconf("SC_PAGE_SIZE")
        self.base = self.read()
        self.peak = self.base
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def read(self):
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * self.page

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, self.read())
            self.stop.wait(0.001)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.peak = max(self.peak, self.read())

    def above(self):
        return self.peak - self.base


def bench_spill_cycle(work, directory, nbuf=16, nbytes=BIG, budget=256 * MIB, cycles=3):
    arrays_digest = []
    rt_dir = tempfile.mkdtemp(prefix="pelorin-spill-", dir=directory)
    try:
        with PeakRss() as rt_rss:
            rt = core.RtRuntime(budget, compress_level=LEVEL, spill_dir=rt_dir)
            ids = []
            for k in range(nbuf):
                b = rt.alloc(nbytes, 4)
                p = rt.pin(b, write=True)
                v = np.frombuffer(p, np.float32)
                v[:] = noisy_signal(nbytes, seed=k)
                arrays_digest.append(core.engine_digest(v.view(np.uint8)))
                del v
                p.release()
                ids.append(b)
            os.sync()  # what is spilled is on disk before the cycles start
            rt_times, d, predicted, rt_acc = run_cycles(rt, ids, work, cycles)
            for b, want in zip(ids, arrays_digest):
                p = rt.pin(b)
                assert core.engine_digest(np.frombuffer(p, np.uint8)) == want
                p.release()
            stats = rt.stats()
            rt = None
        assert not os.listdir(rt_dir)

        path = os.path.join(rt_dir, "memmap.f32")
        mm = np.memmap(path, np.float32, "w+", shape=(nbuf, nbytes // 4))
        for k in range(nbuf):
            mm[k] = noisy_signal(nbytes, seed=k)
        mm.flush()
        del mm
        drop_cache(path)
        fd = os.open(path, os.O_RDONLY)
        mm = np.memmap(path, np.float32, "r", shape=(nbuf, nbytes // 4))
        row = nbytes

        def mm_cycle():
            acc = 0.0
            for k in range(nbuf):
                acc += work(mm[k])
                mm._mmap.madvise(mmap.MADV_DONTNEED, k * row, row)
                os.posix_fadvise(fd, k * row, row, os.POSIX_FADV_DONTNEED)
            return acc

        with PeakRss() as mm_rss:
            mm_cycle()
            mm_times = []
            for _ in range(cycles):
                t0 = time.perf_counter()
                mm_acc = mm_cycle()
                mm_times.append(time.perf_counter() - t0)
        del mm
        os.close(fd)
        os.unlink(path)
    finally:
        shutil.rmtree(rt_dir, ignore_errors=True)
    assert rt_acc == mm_acc, (rt_acc, mm_acc)
    best, mm_best = min(rt_times), min(mm_times)
    last = predicted[rt_times.index(best)]
    print("\n5. Cyclic workload on noisy data: %d x %d MiB float32 over a %d MiB budget, spill_dir in %s"
          % (nbuf, nbytes // MIB, budget // MIB, directory))
    print("   runtime, prefetch=True  %6.2f s/cycle   predict() %5.2f s (%+.0f%%)   peak RSS +%4.0f MiB   "
          "spill reads %d/cycle, spills %d in all, written %.0f MiB"
          % (best, last, (last / best - 1) * 100, rt_rss.above() / MIB, d["spill_reads"] / cycles,
             stats["spills"], stats["written_bytes"] / MIB))
    print("   numpy.memmap + DONTNEED %6.2f s/cycle                              peak RSS +%4.0f MiB"
          % (mm_best, mm_rss.above() / MIB))
    print("   ratio runtime/memmap    %6.2fx" % (best / mm_best))
    summary.append(("noisy cyclic s/cycle, spill_dir", "%.2f" % best, "%.2f" % mm_best,
                    "%.2fx time" % (best / mm_best)))
    verdicts.append(("spilling: memmap time / runtime time", mm_best / best, 1.0))
    verdicts.append(("predict() accuracy with spilling (1 - relative error)",
                     1 - abs(last / best - 1), 0.7))


def main():
    t_start = time.perf_counter()
    print("pelorin runtime benchmark (core %s)" % core.core_version())
    print("machine: %d CPUs, %s; Python %s, NumPy %s"
          % (os.cpu_count(), cpu_model(), platform.python_version(), np.__version__))
    print("load average before: %s" % loadavg())
    print("codecs: byte shuffle + zstd level %d or lz4, 4 MiB pieces; the runtime restores and "
          "compresses a buffer on its pool's workers" % LEVEL)
    print("python-blosc %s (lib %s), %d threads in section 2"
          % (blosc.__version__, blosc.blosclib_version, BLOSC_THREADS))

    args = sys.argv[1:]
    quick = "--quick" in args
    if quick:
        args.remove("--quick")
        print("--quick: small sizes, one run each; a smoke test, not figures to compare")
    only = None
    if "--only" in args:
        i = args.index("--only")
        only = {int(x) for x in args[i + 1].split(",")}
        del args[i:i + 2]
    directory = args[0] if args else tempfile.gettempdir()
    run = lambda part: only is None or part in only  # noqa: E731

    big = 8 * MIB if quick else BIG
    # With --quick every part runs once; otherwise each keeps its own count of runs.
    once, one_cycle = ({"reps": 1}, {"cycles": 1}) if quick else ({}, {})
    if run(1):
        bench_pin(**({"iters": 2000, "runs": 1} if quick else {}))
    data = smooth_signal(big)
    if run(2):
        base_pack = bench_codecs(data, (big, 4 * big), quick)
        bench_make_room(data, base_pack, **once)
    work = None
    if run(3) or run(5):
        work = bench_cyclic(data, budget=4 * big, **one_cycle)
    data = None
    if run(4):
        bench_spill_format(noisy_signal(big), directory, **once)
    if run(5):
        bench_spill_cycle(work, directory, nbytes=big, budget=4 * big, **one_cycle)

    print("\nSummary (runtime beside its baseline; speeds are ratios of GB/s, times of seconds)")
    w = max(len(r[0]) for r in summary)
    print("   %-*s  %10s  %10s  %12s" % (w, "figure", "runtime", "baseline", "ratio"))
    for name, a, b, r in summary:
        print("   %-*s  %10s  %10s  %12s" % (w, name, a, b, r))
    print("\nGoals")
    w = max(len(v[0]) for v in verdicts) if verdicts else 0
    for what, ratio, goal in verdicts:
        print("   %-*s %5.2fx  (goal >= %.2fx)  %s"
              % (max(w, 48), what, ratio, goal, "MET" if ratio >= goal else "MISSED"))
    print("\nload average after: %s" % loadavg())
    print("total time: %.1f s" % (time.perf_counter() - t_start))


if __name__ == "__main__":
    main()
