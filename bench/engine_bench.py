"""Measures pelorin's codec and engine beside their peers, on the same data, in one run.

Run with Debian's interpreter after a build:  /usr/bin/python3 bench/engine_bench.py

Peers: python-blosc and numcodecs' Blosc (zstd level 1, byte shuffle, 4 MiB blocks, one
thread per core) for compression; xxhash's xxh3_128 (one thread) for the digest; NumPy's
tofile and an unbuffered readinto for the spill file. Each time is the best of REPS runs;
GB/s is 1e9 bytes of raw (uncompressed) data per second.

A second table puts pelorin's lz4 codec (compress, decompress, compression ratio) on the
same three data sets beside pelorin's zstd and python-blosc with each codec it was built
with (blosc.cnames: blosclz, lz4, lz4hc, zlib, zstd, ...; level 1, byte shuffle, 4 MiB
blocks, one thread per core), with pelorin lz4's figures over each row's; best of
CODEC_REPS runs, the zstd rows taken from the first table. It has no goals: those are the
first table's, for the default codec.

`--quick` runs everything once on 16 MiB buffers, to check that the script works, not for
figures.
"""

import os
import shutil
import sys
import tempfile
import time

import blosc
import numcodecs
import numcodecs.blosc as ncblosc
import numpy as np
import xxhash

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import pelorin._core as core  # noqa: E402

MIB = 1 << 20
SIZE = 256 * MIB
BLOCK = 4 * MIB
REPS = 5
THREADS = os.cpu_count()
CODEC_REPS = 3  # runs of each contestant in the codec table: zlib and lz4hc are slow

GOALS = {  # operation -> (least pelorin/peer ratio, what is compared)
    "compress": (1.2, "speed"),
    "decompress": (1.5, "speed"),
    "comp. ratio": (0.9, "raw/stored"),
    "digest": (1.7, "speed"),
    "write": (0.8, "speed"),
    "verified read": (0.8, "speed"),
}
verdicts = []  # (operation, data set, pelorin/peer, peer), one per goal checked


def timed(fn, reps=None, before=None):
    """Best wall time of `reps` (default REPS) calls of fn(); `before()` runs untimed ahead
    of each call."""
    times, result = [], None
    for _ in range(REPS if reps is None else reps):
        if before is not None:
            before()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def gbps(seconds, nbytes=None):
    return (SIZE if nbytes is None else nbytes) / seconds / 1e9


def touched(nbytes):
    """A preallocated output whose pages are already faulted in."""
    out = np.empty(nbytes, dtype=np.uint8)
    out.fill(1)
    return out


def make_data():
    rng = np.random.default_rng(20240601)
    n = SIZE // 4
    t = np.arange(n, dtype=np.float64)
    phase = 2 * np.pi * t / 5000.0 * (1.0 + 0.2 * np.sin(t / 3.0e6))
    signal = 100.0 * np.sin(phase) + rng.normal(0.0, 0.05, n)
    smooth = (np.round(signal * 64.0) / 64.0).astype(np.float32)  # sensor-like steps of 1/64
    del t, phase, signal
    counts = rng.poisson(3.0, SIZE // 2).astype(np.int16)
    noise = np.frombuffer(rng.bytes(SIZE), dtype=np.uint8)
    return [("float32 smooth", smooth), ("int16 counts", counts), ("uint8 random", noise)]


def as_bytes(arr):
    return arr.view(np.uint8).reshape(-1)


# -- compression and decompression ------------------------------------------------------

def blosc_compress(arr, cname="zstd"):
    blosc.set_nthreads(THREADS)
    blosc.set_blocksize(BLOCK)  # set on every call: the library's settings are global
    return blosc.compress_ptr(arr.ctypes.data, arr.size, typesize=arr.itemsize, clevel=1,
                              shuffle=blosc.SHUFFLE, cname=cname)


def blosc_header_blocksize(frame):
    return int.from_bytes(bytes(frame[8:12]), "little")


def bench_codec(name, arr, rows, codec_rows):
    raw = as_bytes(arr)
    dst = touched(SIZE)
    nc = numcodecs.Blosc(cname="zstd", clevel=1, shuffle=numcodecs.Blosc.SHUFFLE, blocksize=BLOCK)
    ncblosc.use_threads = True
    ncblosc.set_nthreads(THREADS)

    def ours_unpack(c):
        return lambda: c.unpack_into(dst)

    contestants = [
        ("pelorin", lambda: core.codec_pack(raw, arr.itemsize, 1),
         lambda c: c.stored_bytes, ours_unpack),
        ("python-blosc", lambda: blosc_compress(arr), len,
         lambda f: lambda: blosc.decompress_ptr(f, dst.ctypes.data)),
        ("numcodecs", lambda: nc.encode(arr), len,
         lambda f: lambda: nc.decode(f, out=dst)),
    ]
    found = {}
    for who, pack, stored, unpack in contestants:
        t_pack, packed = timed(pack)
        t_unpack, _ = timed(unpack(packed))
        if not np.array_equal(dst, raw):
            raise SystemExit(f"{who}: round trip of {name} differs")
        dst.fill(1)
        if who != "pelorin" and blosc_header_blocksize(packed) != BLOCK:
            print(f"  note: {who} used blocksize {blosc_header_blocksize(packed)} on {name}")
        found[who] = (gbps(t_pack), gbps(t_unpack), SIZE / stored(packed))
        del packed
    codec_rows.append((name, "pelorin zstd", found["pelorin"]))
    codec_rows.append((name, "blosc zstd", found["python-blosc"]))

    ours = found.pop("pelorin")
    for col, op in ((0, "compress"), (1, "decompress")):
        best_peer = max(found, key=lambda w: found[w][col])
        for who, vals in found.items():
            mark = "*" if who == best_peer else " "
            cr = (ours[2], vals[2], ours[2] / vals[2]) if op == "compress" else None
            rows.append((op, name, ours[col], who + mark, vals[col], ours[col] / vals[col], cr))
        peer = found[best_peer]
        verdicts.append((op, name, ours[col] / peer[col], best_peer))
        if op == "compress":
            verdicts.append(("comp. ratio", name, ours[2] / peer[2], best_peer))


def bench_codecs(name, arr, codec_rows):
    """pelorin's lz4 and blosc's other codecs on one data set; pelorin's zstd and blosc's
    zstd are already in `codec_rows`, from bench_codec."""
    raw = as_bytes(arr)
    dst = touched(SIZE)
    contestants = [("pelorin lz4", lambda: core.codec_pack(raw, arr.itemsize, 1, "lz4"),
                    lambda c: c.stored_bytes, lambda c: lambda: c.unpack_into(dst))]
    for cname in blosc.cnames:
        if cname != "zstd":
            contestants.append((
                "blosc " + cname, lambda cname=cname: blosc_compress(arr, cname), len,
                lambda f: lambda: blosc.decompress_ptr(f, dst.ctypes.data)))
    reps = min(REPS, CODEC_REPS)
    for who, pack, stored, unpack in contestants:
        t_pack, packed = timed(pack, reps)
        t_unpack, _ = timed(unpack(packed), reps)
        if not np.array_equal(dst, raw):
            raise SystemExit(f"{who}: round trip of {name} differs")
        dst.fill(1)
        codec_rows.append((name, who, (gbps(t_pack), gbps(t_unpack), SIZE / stored(packed))))
        del packed


# -- digest, spill write and verified read --------------------------------------------

def bench_engine(name, arr, tmpdir, rows):
    raw = as_bytes(arr)
    t_ours, _ = timed(lambda: core.engine_digest(raw))
    t_peer, _ = timed(lambda: xxhash.xxh3_128(raw).digest())
    add(rows, "digest", name, t_ours, "xxh3_128 (1 thread)", t_peer)

    written = []

    def drop_written():
        while written:
            os.unlink(written.pop())
        os.sync()

    def ours_write():
        path, length, digest = core.engine_write(raw, tmpdir)
        written.append(path)
        return path, length, digest

    peer_path = os.path.join(tmpdir, "peer.bin")

    def peer_write():
        arr.tofile(peer_path)
        written.append(peer_path)

    t_ours, _ = timed(ours_write, before=drop_written)
    t_peer, _ = timed(peer_write, before=drop_written)
    drop_written()
    add(rows, "write", name, t_ours, "ndarray.tofile", t_peer)

    path, length, digest = core.engine_write(raw, tmpdir)  # stays in the page cache
    assert length == SIZE
    dst = touched(SIZE)

    def peer_read():
        with open(path, "rb", buffering=0) as f:
            n = f.readinto(dst)
        assert n == SIZE

    peer_read()  # both contestants read a file that is wholly in the page cache
    t_ours, got = timed(lambda: core.engine_read_source_into(path, 0, dst, expected=digest))
    assert got == digest and np.array_equal(dst, raw)
    t_peer, _ = timed(peer_read)
    add(rows, "verified read", name, t_ours, "readinto (unverified)", t_peer)
    os.unlink(path)


def add(rows, op, name, t_ours, peer, t_peer):
    rows.append((op, name, gbps(t_ours), peer, gbps(t_peer), t_peer / t_ours, None))
    verdicts.append((op, name, t_peer / t_ours, peer))


# -- report ---------------------------------------------------------------------------


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def print_table(rows):
    head = ("operation", "data set", "pelorin GB/s", "peer", "peer GB/s", "ratio",
            "CR pelorin", "CR peer", "CR ratio")
    fmt = "{:<14}{:<16}{:>13}  {:<24}{:>10}{:>8}{:>12}{:>9}{:>10}"
    print(fmt.format(*head))
    print("-" * 118)
    for op, name, ours, peer, theirs, ratio, cr in rows:
        crs = [f"{cr[0]:.3f}", f"{cr[1]:.3f}", f"{cr[2]:.3f}x"] if cr else ["", "", ""]
        print(fmt.format(op, name, f"{ours:.2f}", peer, f"{theirs:.2f}", f"{ratio:.2f}x", *crs))


def print_codec_table(codec_rows):
    print(f"\npelorin's lz4 beside pelorin's zstd and blosc's codecs (level 1, byte shuffle, "
          f"blosc on {THREADS} threads with 4 MiB blocks); best of {min(REPS, CODEC_REPS)} runs, "
          f"the zstd rows from the table above;\nlz4/row is pelorin lz4's figure over the row's")
    fmt = "{:<16}{:<15}{:>14}{:>17}{:>13}   {:>13}{:>15}{:>13}"
    head = fmt.format("data set", "codec", "compress GB/s", "decompress GB/s", "comp. ratio",
                      "lz4/row comp.", "lz4/row decomp", "lz4/row CR")
    print(head)
    print("-" * len(head))
    lz4 = {name: vals for name, who, vals in codec_rows if who == "pelorin lz4"}
    order = {name: i for i, name in enumerate(dict.fromkeys(r[0] for r in codec_rows))}
    first = ("pelorin lz4", "pelorin zstd")  # then blosc's codecs in the order measured
    for name, who, vals in sorted(codec_rows, key=lambda r: (order[r[0]], r[1] not in first,
                                                             first.index(r[1]) if r[1] in first
                                                             else 0)):
        ours = lz4[name]
        rel = ["", "", ""] if who == "pelorin lz4" else \
            [f"{ours[i] / vals[i]:.2f}x" for i in range(3)]
        print(fmt.format(name, who, f"{vals[0]:.2f}", f"{vals[1]:.2f}", f"{vals[2]:.3f}", *rel))


def print_summary():
    print("\nGoals (pelorin / faster peer):")
    met_all = True
    for op, name, ratio, peer in sorted(verdicts, key=lambda v: list(GOALS).index(v[0])):
        goal, what = GOALS[op]
        met = ratio >= goal
        met_all &= met
        print(f"  {op:<14}{what:<11}>= {goal:.1f}x  {name:<16}{ratio:6.2f}x vs {peer:<24}"
              f"{'MET' if met else 'MISSED'}")
    print("all goals met" if met_all else "some goals MISSED")


def main():
    global SIZE, REPS
    if "--quick" in sys.argv[1:]:
        SIZE, REPS = 16 * MIB, 1
        print("--quick: 16 MiB buffers, one run each; a smoke test, not figures to compare")
    print(f"machine: {cpu_model()}, os.cpu_count() = {THREADS}; pelorin {core.core_version()}, "
          f"blosc {blosc.__version__} (lib {blosc.blosclib_version}), numcodecs "
          f"{numcodecs.__version__}, xxhash {xxhash.VERSION}, numpy {np.__version__}")
    print(f"buffers of {SIZE // MIB} MiB; best of {REPS} runs; outputs preallocated and touched; "
          f"reads are from the page cache; * marks the faster peer")
    print("load average before: %.2f %.2f %.2f (other work on the machine skews results)\n"
          % os.getloadavg())
    data = make_data()
    rows, codec_rows = [], []
    for name, arr in data:
        bench_codec(name, arr, rows, codec_rows)
        bench_codecs(name, arr, codec_rows)
    tmpdir = tempfile.mkdtemp(dir="/tmp")
    try:
        for name, arr in data:
            bench_engine(name, arr, tmpdir, rows)
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)
    rows.sort(key=lambda r: list(GOALS).index(r[0]))
    print_table(rows)
    print_codec_table(codec_rows)
    print_summary()
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
