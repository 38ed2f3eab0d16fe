import contextlib
import ctypes
import errno
import gc
import mmap
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import pelorin._core as core
import pelorin._errors as errors
from conftest import ROOT, threads_named

MiB = 1 << 20


@contextlib.contextmanager
def paged(pager):
    """NumPy allocates through `pager` in this thread's context for the block."""
    previous = core.numpy_set_handler(pager.numpy_handler())
    try:
        yield
    finally:
        core.numpy_set_handler(previous)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * mmap.PAGESIZE


def wait_for_threads(name, count):
    deadline = time.monotonic() + 10
    while threads_named(name) != count and time.monotonic() < deadline:
        time.sleep(0.01)
    return threads_named(name)


def run_script(code, timeout=120):
    """Runs `code` in a fresh interpreter (with the source tree importable)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, cwd=ROOT,
                          env={**os.environ, "PYTHONPATH": str(ROOT)})


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


BACKENDS = ["userfaultfd", "signals"]


@pytest.fixture(params=BACKENDS)
def backend(request):
    """The fault path's tests run once per backend."""
    return request.param


@pytest.fixture
def make(backend):
    """RtPager with the test's backend."""
    def made(*args, **kwargs):
        p = core.RtPager(*args, backend=backend, **kwargs)
        assert p.stats()["backend"] == backend
        return p
    return made


# --- construction, regions and statistics ------------------------------------------------

STATS_KEYS = [
    "budget", "limit", "used", "peak_used", "regions", "mapped_bytes", "resident_bytes",
    "compressed_bytes", "faults", "zero_fills", "restores", "restored_ahead", "restore_seconds",
    "evictions", "compress_in", "compress_out", "compress_seconds", "incompressible", "overruns",
    "spurious", "outside_peak", "limit_low", "trims", "written_bytes", "spilled_bytes", "spills",
    "spill_reads", "spill_failures", "backend", "thrashing", "working_set", "over_budget_bytes",
]


def test_defaults_and_fresh_statistics():
    p = core.RtPager(64 * MiB)
    assert p.limit() == 63 * MiB
    st = p.stats()
    assert list(st) == STATS_KEYS
    assert st["budget"] == 64 * MiB and st["limit"] == st["limit_low"] == 63 * MiB
    assert all(v == 0 for k, v in st.items() if k not in ("budget", "limit", "limit_low", "backend"))
    assert st["backend"] == "userfaultfd"  # auto: this machine grants kernel-mode faults
    assert isinstance(st["restore_seconds"], float) and isinstance(st["compress_seconds"], float)


CHUNK_TEXT = ("invalid argument: chunk {} must be a multiple of the page size (" +
              str(mmap.PAGESIZE) + ") and of the element size {}, at most 4194304")


@pytest.mark.parametrize("kwargs,exc,text", [
    (dict(budget=2 * MiB - 1), errors.InvalidArgument,
     "invalid argument: a budget of 2097151 bytes cannot hold two chunks of 1048576"),
    (dict(budget=64 * MiB, chunk=5 * MiB), errors.InvalidArgument, CHUNK_TEXT.format(5 * MiB, 4)),
    (dict(budget=64 * MiB, elem=3), errors.InvalidArgument, CHUNK_TEXT.format(MiB, 3)),
    (dict(budget=64 * MiB, chunk=4096 + 8, elem=8), errors.InvalidArgument,
     CHUNK_TEXT.format(4104, 8)),
    (dict(budget=-1), OverflowError, None),
    (dict(budget=64 * MiB, min_saving="x"), TypeError, None),
    (dict(budget=64 * MiB, process_budget="x"), TypeError, None),
    (dict(budget=64 * MiB, compress_level=2**31), OverflowError, None),
    (dict(budget=64 * MiB, codec="zlib"), errors.InvalidArgument,
     'invalid argument: unknown codec "zlib"; the codecs are "zstd", "lz4", '
     'or "auto" to choose by measuring'),
    (dict(budget=64 * MiB, codec=1), TypeError, None),
    (dict(budget=64 * MiB, spill_limit=MiB), errors.InvalidArgument,
     "invalid argument: spill_limit needs a spill_dir"),
    (dict(budget=64 * MiB, spill_dir="/dev/null"), errors.InvalidArgument,
     "invalid argument: spill_dir /dev/null is not a directory"),
    (dict(budget=64 * MiB, spill_dir="/nonexistent/pelorin"), FileNotFoundError, None),
    (dict(budget=64 * MiB, on_overrun="ignore"), errors.InvalidArgument,
     'invalid argument: on_overrun must be None, "allow", "warn" or "raise", not "ignore"'),
], ids=["budget", "chunk", "elem", "chunk-elem", "negative", "min_saving", "process_budget",
        "level", "codec", "codec-type", "spill_limit", "spill_dir-file", "spill_dir-missing",
        "on_overrun"])
def test_refused(kwargs, exc, text):
    with pytest.raises(exc) as info:
        core.RtPager(**kwargs)
    if text is not None:
        assert str(info.value) == text
    elif exc is FileNotFoundError:
        assert info.value.errno == errno.ENOENT
    else:  # conversion errors name the argument
        name = [k for k in kwargs if k != "budget"] or ["budget"]
        assert f"while processing '{name[0]}'" in info.value.__notes__


def test_map_unmap_through_python(make):
    p = make(16 * MiB, chunk=2 * MiB)
    a = p.map(3 * MiB)
    b = p.map(1)
    assert b == a + 4 * MiB and a % (2 * MiB) == 0
    view = (ctypes.c_ubyte * (4 * MiB)).from_address(a)
    assert bytes(view[0:16]) == bytes(16) and view[4 * MiB - 1] == 0
    view[5] = 7
    assert p.stats()["zero_fills"] == 2 and p.stats()["mapped_bytes"] == 6 * MiB
    with pytest.raises(errors.InvalidArgument, match=r"^invalid argument: a region holds at least one byte$"):
        p.map(0)
    with pytest.raises(errors.InvalidArgument,
                       match=rf"^invalid argument: {hex(a + 2 * MiB)} is not a region of this pager$"):
        p.unmap(a + 2 * MiB)
    assert p.unmap(a) == 4 * MiB and p.unmap(b) == 2 * MiB
    assert p.stats()["used"] == 0 and p.stats()["regions"] == 0
    with pytest.raises(errors.BudgetExceeded, match="address space is used up"):
        p.map(1 << 50)


# --- the NumPy handler -------------------------------------------------------------------

def test_handler_places_large_arrays_only():
    p = core.RtPager(64 * MiB)
    h = p.numpy_handler()
    assert type(h).__name__ == "PyCapsule" and "mem_handler" in repr(h)
    with paged(p):
        big = np.zeros(32 * MiB // 8)
        assert p.stats()["regions"] == 1
        small = np.ones(128)
        assert p.stats()["regions"] == 1
        assert big.sum() == 0 and small.sum() == 128
    assert np.core.multiarray.get_handler_name(big) == "pelorin_pager"
    assert np.core.multiarray.get_handler_name(small) == "pelorin_pager"  # kept, default memory
    assert np.core.multiarray.get_handler_name(np.zeros(10)) != "pelorin_pager"
    del big
    assert p.stats()["regions"] == 0


def test_threshold_zero_means_every_array():
    p = core.RtPager(64 * MiB, threshold=0)
    with paged(p):
        a = np.ones(3, dtype=np.uint8)
        assert p.stats()["regions"] == 1 and a.sum() == 3


def test_realloc_moves_blocks_by_threshold(make):
    p = make(64 * MiB, threshold=4 * MiB)
    with paged(p):
        a = np.arange(8 * MiB // 8, dtype=np.int64)
        assert p.stats()["regions"] == 1
        a.resize(1024, refcheck=False)  # below the threshold: to NumPy's memory
        assert p.stats()["regions"] == 0 and same_bits(a, np.arange(1024, dtype=np.int64))
        a.resize(16 * MiB // 8, refcheck=False)  # NumPy's block stays NumPy's
        assert p.stats()["regions"] == 0
        assert same_bits(a[:1024], np.arange(1024, dtype=np.int64)) and not a[1024:].any()
        b = np.arange(6 * MiB // 8, dtype=np.int64)
        b.resize(12 * MiB // 8, refcheck=False)  # pager to pager
        assert p.stats()["regions"] == 1
        assert same_bits(b[:6 * MiB // 8], np.arange(6 * MiB // 8, dtype=np.int64))


def test_set_handler_checks_and_returns_the_previous():
    p = core.RtPager(64 * MiB)
    h = p.numpy_handler()
    before = core.numpy_set_handler(h)
    try:
        assert core.numpy_set_handler(h) is h
    finally:
        core.numpy_set_handler(None)
    assert core.numpy_set_handler(before) is not h
    for bad in ("handler", 1, h.__class__):
        with pytest.raises(TypeError, match="mem_handler"):
            core.numpy_set_handler(bad)


def test_pager_lives_until_its_last_array(make):
    gc.collect()
    base = wait_for_threads("pelorin-pager", threads_named("pelorin-pager"))
    p = make(16 * MiB)
    with paged(p):
        a = np.arange(40 * MiB // 8, dtype=np.float64)
        b = np.ones(20 * MiB // 8)
    del p
    gc.collect()
    assert threads_named("pelorin-pager") == base + 1
    assert a.sum() == np.arange(40 * MiB // 8, dtype=np.float64).sum() and b.sum() == len(b)
    del a
    assert threads_named("pelorin-pager") == base + 1
    del b
    assert wait_for_threads("pelorin-pager", base) == base


# --- exact data under pressure -----------------------------------------------------------

def workload(seed, n):
    """The same computation on whatever memory NumPy hands out; returns its results."""
    rng = np.random.default_rng(seed)
    smooth = np.arange(n, dtype=np.float64) * 0.25 + seed       # compresses well
    noise = rng.random(n)                                        # does not compress
    ints = rng.integers(0, 1 << 62, size=n, dtype=np.int64)
    out = {"sums": np.array([smooth.sum(), noise.sum(), ints.sum(), noise[::7].sum()])}
    mixed = smooth * noise + 1.5
    mixed /= 3
    out["mixed"] = mixed
    out["slice"] = ints[n // 3: n // 3 + n // 4].copy()
    out["stride"] = noise[::5].copy()
    grown = smooth.copy()
    grown.resize(n + n // 2, refcheck=False)
    grown[n:] = noise[: n // 2]
    out["grown"] = grown
    ints ^= 0x5555
    out["ints"] = ints
    shrunk = noise.copy()
    shrunk.resize(n // 3, refcheck=False)
    out["shrunk"] = shrunk
    return out


def test_exact_data_under_pressure_from_several_threads(make):
    budget = 24 * MiB
    p = make(budget, threshold=MiB)
    n = 2 * MiB // 8 * 3 // 2  # 3 MiB per array; each thread holds ~7 arrays at once
    seeds = range(5)
    got, failures = {}, []

    def run(seed):
        try:
            with paged(p):
                got[seed] = workload(seed, n)
                # Read everything again after other threads pushed it out.
                got[seed] = {k: v.copy() for k, v in got[seed].items()}
        except BaseException as e:  # reported below
            failures.append(e)

    threads = [threading.Thread(target=run, args=(s,)) for s in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads) and not failures
    st = p.stats()
    assert st["mapped_bytes"] >= 0 and st["evictions"] > 0 and st["restores"] > 0
    assert st["incompressible"] > 0  # the random arrays were tried and kept
    for s in seeds:
        want = workload(s, n)
        assert want.keys() == got[s].keys()
        for k in want:
            assert same_bits(got[s][k], want[k]), (s, k)


def test_each_codec_pages_exactly_and_its_own_way(make):
    # Sensor-like float32 data, twice the budget, through two passes. The chunks each codec
    # stored differ in size (zstd's are smaller), so the choice reached the pager.
    rng = np.random.default_rng(4)
    n = MiB  # 4 MiB per array
    want = [np.rint(np.sin(np.arange(n) * 1e-3 * (k + 1)) * 1000 + 2048
                    + rng.normal(0, 0.6, n)).astype(np.float32) for k in range(4)]
    ratio = {}
    for codec in ("zstd", "lz4"):
        p = make(8 * MiB, threshold=MiB, codec=codec)
        with paged(p):
            arrays = [np.empty(n, np.float32) for _ in want]
            for a, w in zip(arrays, want):
                a[:] = w
            for _ in range(2):
                for a, w in zip(arrays, want):
                    assert same_bits(a, w)
        st = p.stats()
        assert st["evictions"] > 0 and st["restores"] > 0, codec
        ratio[codec] = st["compress_in"] / st["compress_out"]
        del arrays
    assert ratio["zstd"] > ratio["lz4"] > 2


def test_budget_is_real(make):
    budget, chunk = 48 * MiB, MiB
    p = make(budget, chunk=chunk)
    gc.collect()
    base = resident_bytes()
    margin = 16 * MiB
    highest = 0
    with paged(p):
        arrays = [np.full(budget // 8, float(i)) for i in range(4)]  # 4x the budget
        for _ in range(3):
            for a in arrays:
                a += 1.0
                highest = max(highest, resident_bytes() - base)
                assert a[len(a) // 2] == a[0]
            for a in arrays:
                a.sum()
                highest = max(highest, resident_bytes() - base)
        used = p.stats()["used"]
        assert abs((resident_bytes() - base) - used) <= margin
    assert highest <= budget + 8 * chunk + margin
    assert p.stats()["evictions"] > 0
    del arrays


def test_process_budget_trims_to_what_the_process_leaves(make):
    gc.collect()
    p = make(256 * MiB, process_budget=resident_bytes() + 80 * MiB, threshold=MiB)
    with paged(p):
        a = np.arange(48 * MiB // 8, dtype=np.float64)
    outside = np.ones(80 * MiB // 8)  # the rest of the process grows: the pager must shrink
    deadline = time.monotonic() + 10
    while p.stats()["resident_bytes"] > 9 * MiB and time.monotonic() < deadline:
        time.sleep(0.01)
    st = p.stats()
    assert st["trims"] > 0 and st["limit_low"] < st["limit"] and st["outside_peak"] > 0
    assert st["resident_bytes"] <= 9 * MiB
    assert same_bits(a, np.arange(48 * MiB // 8, dtype=np.float64)) and outside[-1] == 1


# --- nothing hangs -----------------------------------------------------------------------

def test_two_threads_on_one_compressed_chunk(make):
    p = make(2 * MiB, threshold=MiB)
    with paged(p):
        a = np.arange(12 * MiB // 8, dtype=np.int64)  # the first chunks are compressed
    before = p.stats()
    seen = [None, None]

    def read(k):
        seen[k] = int(a[k * 1000 + 1])

    ts = [threading.Thread(target=read, args=(k,)) for k in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout=60)
    assert seen == [1, 1001]
    after = p.stats()
    assert after["restores"] - before["restores"] == 1
    assert after["spurious"] - before["spurious"] <= 1


def test_writes_during_eviction(make):
    p = make(8 * MiB, threshold=MiB)
    with paged(p):
        arrays = [np.zeros(4 * MiB // 8) for _ in range(4)]
    stop = threading.Event()

    def writer(a, v):
        while not stop.is_set():
            a[:] = v
            a += 1
        a[:] = v

    ts = [threading.Thread(target=writer, args=(a, i)) for i, a in enumerate(arrays)]
    for t in ts:
        t.start()
    time.sleep(1.0)
    stop.set()
    for t in ts:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in ts)
    assert all((a == i).all() for i, a in enumerate(arrays))
    assert p.stats()["evictions"] > 0


def test_touch_after_unmap_ends_the_process(backend):
    r = run_script(f"""
        import ctypes, pelorin._core as core
        p = core.RtPager(8 << 20, backend={backend!r})
        a = p.map(1 << 20)
        ctypes.c_char.from_address(a).value = b"x"
        p.unmap(a)
        print("unmapped", flush=True)
        ctypes.c_char.from_address(a).value = b"y"
        print("not reached")
    """)
    assert r.returncode == -signal.SIGSEGV and r.stdout == "unmapped\n"


# --- other fault handlers, forks, system calls -------------------------------------------

FAULTHANDLER = """
    import ctypes, faulthandler, os, signal, sys, time
    import numpy as np
    import pelorin._core as core
    seen = []
    def wait_for(done):
        while not done():
            time.sleep(0.001)
    {before}
    p = core.RtPager(8 << 20, backend={backend!r})
    core.numpy_set_handler(p.numpy_handler())
    a = np.arange(8 << 20, dtype=np.int32)      # 32 MiB: most of it compressed
    {after}
    assert a.sum() == np.arange(8 << 20, dtype=np.int64).sum()
    print("paged", flush=True)
    ctypes.string_at(0)                         # a real invalid access
"""

SETTLE = "p.unmap(p.map(1))"  # the pager's handler back in front now, not in up to 20 ms


# reports: faulthandler's reports on stderr; crash: whether the one report is the crash's
# own (None: it depends on whether the pager's handler was back in front at the first fault)
@pytest.mark.parametrize("before,after,reports,crash", [
    ("faulthandler.enable()", "", 1, True),
    # signals: in the moment before the pager's handler is back in front, a pager fault
    # makes it print one spurious report and step aside; userfaultfd: pager faults never
    # reach it
    ("", "faulthandler.enable()", 1, None),
    ("", f"faulthandler.enable(); {SETTLE}", 1, True),
    # a handler that no longer does anything does not keep the crash from ending the process
    ("", f"faulthandler.enable(); {SETTLE}; faulthandler.disable()", 0, False),
    # Python's handler only notes the signal: pager faults must not retry for ever behind
    # it; a sent signal reaches it, and a real invalid access ends the process
    ("", "signal.signal(signal.SIGSEGV, lambda *a: seen.append(1)); "
         "os.kill(os.getpid(), signal.SIGSEGV); wait_for(lambda: seen)", 0, False),
    ("", "", 0, False),
], ids=["enabled-before", "enabled-after", "enabled-after-settled", "enabled-then-disabled",
        "python-handler", "never"])
def test_other_fault_handlers(backend, before, after, reports, crash):
    r = run_script(FAULTHANDLER.format(before=before, after=after, backend=backend), timeout=60)
    assert r.returncode == -signal.SIGSEGV, r.stderr
    assert "paged\n" == r.stdout
    assert r.stderr.count("Fatal Python error: Segmentation fault") == reports
    if crash or (crash is None and backend == "userfaultfd"):
        assert "ctypes" in r.stderr.split("Fatal Python error")[1]  # the crash's own traceback


def test_forked_children(backend):
    r = run_script(f"""
        import multiprocessing as mp, sys
        import numpy as np
        import pelorin._core as core
        p = core.RtPager(4 << 20, threshold=1 << 20, backend={backend!r})
        core.numpy_set_handler(p.numpy_handler())
        a = np.arange(4 << 20, dtype=np.int32)   # 16 MiB: the tail resident, the head not
        def tail():
            sys.exit(0 if a[-1] == (4 << 20) - 1 else 3)
        def fresh():                              # the child's own arrays use NumPy's memory
            b = np.ones(8 << 20, dtype=np.uint8)
            sys.exit(0 if b.sum() == 8 << 20 and p.stats()["regions"] == 1 else 3)
        def head():
            sys.exit(4 if a[0] == 0 else 3)
        def teardown():                           # the child's copy goes; the parent's stays
            global a, p
            core.numpy_set_handler(None)
            del a, p
            import gc
            gc.collect()
            sys.exit(0)
        ctx = mp.get_context("fork")
        codes = []
        for f in (tail, fresh, head, teardown):
            c = ctx.Process(target=f)
            c.start()
            c.join(60)
            codes.append(c.exitcode)
        print(codes, int(a.sum() == np.arange(4 << 20, dtype=np.int64).sum()), flush=True)
    """)
    assert r.stdout == f"[0, 0, {-signal.SIGABRT}, 0] 1\n", r.stderr
    assert "pelorin pager: a forked child touched pager memory that is not resident" in r.stderr


# --- the disk tier ------------------------------------------------------------------------

SPILL_CHUNK = 128 * 1024


def spill_files(directory):
    return sorted(pathlib.Path(directory).glob("*.plspill"))


BLOCK_WORDS = 1 << 15  # small beside the budgets below: the blocks are the test's own memory


def fill_blocks(a, seed, random):
    """Fills `a` (uint64) block by block: random words, or words with a zero high half
    (about 2:1 under the codec). check_blocks makes the same blocks again to compare."""
    rng = np.random.default_rng(seed)
    for lo in range(0, len(a), BLOCK_WORDS):
        block = rng.integers(0, 1 << 63, size=min(BLOCK_WORDS, len(a) - lo), dtype=np.uint64)
        a[lo:lo + len(block)] = block if random else block & 0xFFFFFFFF


def check_blocks(a, seed, random):
    rng = np.random.default_rng(seed)
    for lo in range(0, len(a), BLOCK_WORDS):
        block = rng.integers(0, 1 << 63, size=min(BLOCK_WORDS, len(a) - lo), dtype=np.uint64)
        if not np.array_equal(a[lo:lo + len(block)], block if random else block & 0xFFFFFFFF):
            return False
    return True


@pytest.mark.parametrize("times", [4, 16])
@pytest.mark.parametrize("random", [False, True], ids=["compressible", "random"])
def test_disk_tier_keeps_data_exact_and_the_budget_real(make, tmp_path, times, random):
    budget, threads = 4 * MiB, 3
    words = times * budget // threads // 8
    highest, failures, wrong = [0], [], []

    def run(p, seed, base):
        try:
            with paged(p):
                a = np.empty(words, np.uint64)
                fill_blocks(a, seed, random)
                highest[0] = max(highest[0], resident_bytes() - base)
                for _ in range(2):
                    if not check_blocks(a, seed, random):
                        wrong.append(seed)
                    highest[0] = max(highest[0], resident_bytes() - base)
                del a
        except BaseException as e:  # reported below
            failures.append(e)

    def run_threads(p):
        gc.collect()
        base = resident_bytes()
        ts = [threading.Thread(target=run, args=(p, s, base)) for s in range(threads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(timeout=300)
        assert not any(t.is_alive() for t in ts) and not failures and not wrong

    # A first run pays what the process keeps for good: the pool's threads with their codec
    # contexts and buffers, and the malloc arenas of the threads, which later threads take
    # over. The figures below are those of the second.
    warm = make(budget, chunk=SPILL_CHUNK, threshold=2 * MiB, spill_dir=tmp_path)
    run_threads(warm)
    del warm
    p = make(budget, chunk=SPILL_CHUNK, threshold=2 * MiB, spill_dir=tmp_path)
    highest[0] = 0
    run_threads(p)
    st = p.stats()
    assert st["spills"] > 0 and st["spill_reads"] > 0 and st["spill_failures"] == 0
    assert st["written_bytes"] > 0
    # Within the budget but for the designed overrun (with signals NumPy's new arrays are
    # opened ahead as far as the budget goes, and may meet other threads' chunks).
    assert st["peak_used"] <= budget + 8 * SPILL_CHUNK, list(st.items())
    # The kernel's figure: the pager's budget, its designed overrun, and room for the
    # codec, the spill writer's threads and each thread's block. Not under AddressSanitizer,
    # whose quarantine keeps freed buffers resident.
    if os.environ.get("PELORIN_SANITIZER") != "address":
        assert highest[0] <= budget + 8 * SPILL_CHUNK + 12 * MiB, highest[0] / MiB
    # The arrays are gone: so are their files.
    assert st["spilled_bytes"] == 0 and spill_files(tmp_path) == []


@pytest.mark.parametrize("harm", ["flip", "truncate", "delete"])
def test_a_harmed_spill_file_ends_the_process_never_wrong_bytes(backend, tmp_path, harm):
    r = run_script(f"""
        import os, pathlib
        import numpy as np
        import pelorin._core as core
        d = pathlib.Path({str(tmp_path)!r})
        p = core.RtPager(2 << 20, chunk=1 << 17, threshold=1 << 20, backend={backend!r},
                         spill_dir=d)
        core.numpy_set_handler(p.numpy_handler())
        a = np.random.default_rng(1).integers(0, 1 << 63, size=1 << 20, dtype=np.uint64)
        want = np.random.default_rng(1).integers(0, 1 << 63, size=1 << 20, dtype=np.uint64)
        files = sorted(d.glob("*.plspill"))
        assert files, p.stats()
        for f in files:
            if {harm!r} == "delete":
                f.unlink()
            elif {harm!r} == "truncate":
                os.truncate(f, 1000)
            else:
                at = f.stat().st_size // 2
                with open(f, "r+b") as fh:
                    fh.seek(at)
                    b = fh.read(1)
                    fh.seek(at)
                    fh.write(bytes([b[0] ^ 1]))
        print("same" if np.array_equal(a, want) else "wrong bytes", flush=True)
    """)
    assert r.returncode == -signal.SIGABRT, (r.returncode, r.stdout, r.stderr)
    assert r.stdout == ""
    line = next(ln for ln in r.stderr.splitlines() if ln.startswith("pelorin pager: "))
    assert "could not be read back from spill file " + str(tmp_path) in line
    why = {"flip": "does not match its digest", "truncate": "bytes, ", "delete": "is gone"}
    assert why[harm] in line, line


def test_a_full_spill_limit_runs_over_and_counts_it(make, tmp_path):
    p = make(2 * MiB, chunk=SPILL_CHUNK, threshold=MiB, spill_dir=tmp_path,
             spill_limit=3 * SPILL_CHUNK)
    with paged(p):
        a = np.empty(8 * MiB // 8, np.uint64)
        fill_blocks(a, 5, True)
        assert check_blocks(a, 5, True)
    st = p.stats()
    assert st["spill_failures"] > 0 and st["overruns"] > 0
    assert st["spilled_bytes"] <= 3 * SPILL_CHUNK and len(spill_files(tmp_path)) <= 3
    assert st["used"] > st["limit"]  # over the budget, as counted
    del a


def test_a_fork_after_spilling_leaves_the_parents_files(backend, tmp_path):
    r = run_script(f"""
        import multiprocessing as mp, pathlib, sys, gc
        import numpy as np
        import pelorin._core as core
        d = pathlib.Path({str(tmp_path)!r})
        p = core.RtPager(2 << 20, chunk=1 << 17, threshold=1 << 20, backend={backend!r},
                         spill_dir=d)
        core.numpy_set_handler(p.numpy_handler())
        a = np.random.default_rng(2).integers(0, 1 << 63, size=1 << 20, dtype=np.uint64)
        before = set(d.glob("*.plspill"))      # the pager thread may still add some
        def head():                               # spilled: the child cannot have it
            sys.exit(4 if a[0] == 0 else 3)
        def teardown():                           # the child's copy goes, the files stay
            global a, p
            core.numpy_set_handler(None)
            del a, p
            gc.collect()
            sys.exit(0)
        ctx = mp.get_context("fork")
        codes = []
        for f in (head, teardown):
            c = ctx.Process(target=f)
            c.start()
            c.join(60)
            codes.append(c.exitcode)
        kept = before <= set(d.glob("*.plspill"))
        want = np.random.default_rng(2).integers(0, 1 << 63, size=1 << 20, dtype=np.uint64)
        print(codes, len(before) > 0, kept, np.array_equal(a, want), flush=True)
    """)
    assert r.stdout == f"[{-signal.SIGABRT}, 0] True True True\n", r.stderr
    assert "pelorin pager: a forked child touched pager memory that is not resident" in r.stderr


def test_system_calls_need_prefault_with_signals(tmp_path):
    p = core.RtPager(32 * MiB, threshold=MiB, backend="signals")
    path = tmp_path / "data"
    src = np.arange(8 * MiB // 8, dtype=np.float64)
    src.tofile(path)
    with paged(p):
        # Fresh blocks are opened up to the budget: reads straight into them work.
        assert same_bits(np.fromfile(path, dtype=np.float64), src)
        assert same_bits(np.load(_saved(tmp_path, src)), src)
        b = np.empty_like(src)
        with open(path, "rb", buffering=0) as f:
            assert f.readinto(b) == src.nbytes
        assert same_bits(b, src)
        # Chunks pushed out meanwhile are not: the kernel reports EFAULT ...
        z = np.zeros(8 * MiB // 8)
        filler = [np.ones(8 * MiB // 8) for _ in range(5)]
        with open(path, "rb", buffering=0) as f, pytest.raises(OSError) as info:
            f.readinto(z)
        assert info.value.errno == 14
        # ... until they are made resident.
        addr = z.__array_interface__["data"][0]
        assert p.prefault(addr, z.nbytes) == z.nbytes
        with open(path, "rb", buffering=0) as f:
            assert f.readinto(z) == src.nbytes
        assert same_bits(z, src)
        del filler


def test_system_calls_wait_for_chunks_with_userfaultfd(tmp_path):
    # Files larger than the pager holds resident, read into chunks that are fresh or were
    # compressed: the kernel holds each system call until the chunk is filled.
    p = core.RtPager(8 * MiB, threshold=MiB, backend="userfaultfd")
    path = tmp_path / "data"
    src = np.arange(40 * MiB // 8, dtype=np.float64)
    src.tofile(path)
    with paged(p):
        assert same_bits(np.fromfile(path, dtype=np.float64), src)
        assert same_bits(np.load(_saved(tmp_path, src)), src)
        z = np.zeros(40 * MiB // 8)
        z[::4096] = 1.0                        # every chunk written, most pushed out
        with open(path, "rb", buffering=0) as f:
            assert f.readinto(z) == src.nbytes
        assert same_bits(z, src)
        z[:] = 0.0
        fd = os.open(path, os.O_RDONLY)
        try:
            assert os.readv(fd, [z]) == src.nbytes
        finally:
            os.close(fd)
        assert same_bits(z, src)
        with open(path, "rb") as f:            # os.read's bytes, copied into pager memory
            z[:] = np.frombuffer(f.read(), dtype=np.float64)
        assert same_bits(z, src)
    assert p.stats()["restores"] > 0


def _saved(tmp_path, a):
    path = tmp_path / "a.npy"
    np.save(path, a)
    return path


def test_mapping_limit_fails_a_map_not_the_process():
    # 4 KiB chunks and a large budget: the pager could need more mappings than Linux allows.
    p = core.RtPager(1 << 30, chunk=mmap.PAGESIZE, threshold=MiB, backend="signals")
    small = p.map(8 * MiB)
    with pytest.raises(errors.BudgetExceeded, match="memory mappings"):
        p.map(256 * MiB)
    with paged(p):
        a = np.ones(256 * MiB // 8)  # NumPy falls back to its own memory
    assert p.stats()["regions"] == 1 and a.sum() == len(a)
    p.unmap(small)


def mappings_inside(lo, hi):
    with open("/proc/self/maps") as f:
        return sum(lo <= int(line.split("-")[0], 16) < hi for line in f)


def test_userfaultfd_chunks_cost_no_mappings():
    # 70,000 chunks with every other one resident: more than the signal path's mapping
    # limit allows. Read-only chunks hold zero pages, so this takes no memory.
    n = 70_000
    p = core.RtPager(48 << 30, backend="userfaultfd")
    a = p.map(n * MiB)
    view = np.frombuffer((ctypes.c_ubyte * (n * MiB)).from_address(a), dtype=np.uint8)
    assert view[:: 2 * MiB].sum() == 0
    for k in range(0, n, 7001):
        view[k * MiB + 5] = k % 251 + 1
    st = p.stats()
    assert st["zero_fills"] == n // 2 + sum(k % 2 for k in range(0, n, 7001))
    assert mappings_inside(a, a + n * MiB) <= 4
    assert all(view[k * MiB + 5] == k % 251 + 1 for k in range(0, n, 7001))
    del view
    assert p.unmap(a) == n * MiB


@pytest.mark.parametrize("backend,text", [
    ("mmap", 'invalid argument: backend must be "auto", "userfaultfd" or "signals", not "mmap"'),
])
def test_unknown_backend(backend, text):
    with pytest.raises(errors.InvalidArgument) as info:
        core.RtPager(8 * MiB, backend=backend)
    assert str(info.value) == text
