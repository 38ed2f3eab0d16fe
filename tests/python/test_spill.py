"""The disk tier (spill_dir, spill_limit), clean copies and the cost they save, from Python."""
import os
import pathlib
import random
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import pelorin._core as core
import pelorin._errors as errors

MiB = 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")
ROOT = pathlib.Path(__file__).resolve().parents[2]


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def noisy(n_floats, seed):
    """The user's data: a sine plus 1e-3 noise; compresses about 1.6x."""
    rng = np.random.default_rng(seed)
    x = np.sin(np.arange(n_floats, dtype=np.float32) * np.float32(1e-3))
    x += rng.standard_normal(n_floats, dtype=np.float32) * np.float32(1e-3)
    return x


def random_floats(n_floats, seed):
    """Random bytes: nothing to compress."""
    return np.random.default_rng(seed).integers(0, 256, 4 * n_floats, np.uint8).view(np.float32)


def smooth(n_floats, seed):
    return np.round(np.sin(np.arange(n_floats) * 1e-4 + seed) * 64).astype(np.float32)


def put(rt, b, data):
    p = rt.pin(b, write=True)
    np.frombuffer(p, np.float32)[:] = data
    p.release()
    return core.engine_digest(data.view(np.uint8))


def digest_of(rt, b):
    p = rt.pin(b)
    try:
        return core.engine_digest(np.frombuffer(p, np.uint8))
    finally:
        p.release()


def spill_files(d):
    return sorted(n for n in os.listdir(d) if n.endswith(".plspill"))


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"spill_limit": MiB}, errors.InvalidArgument, "spill_limit needs a spill_dir"),
    ({"spill_dir": "/nonexistent/pelorin"}, OSError, "No such file or directory"),
    ({"spill_dir": __file__}, errors.InvalidArgument, "is not a directory"),
    ({"spill_dir": 3}, TypeError, ""),
    ({"spill_dir": "/tmp", "spill_limit": -1}, OverflowError, ""),
])
def test_options_are_checked(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        core.RtRuntime(64 * MiB, **kwargs)


def test_without_a_spill_dir_nothing_is_written(tmp_path):
    rt = core.RtRuntime(16 * MiB, prefetch=False)
    b = rt.alloc(4 * MiB, 4)
    put(rt, b, np.random.default_rng(0).integers(0, 256, 4 * MiB, np.uint8).view(np.float32))
    assert rt.evict(b) is False  # random bytes: not worth compressing, and no disk
    s = rt.stats()
    assert (s["written_bytes"], s["spills"], s["spill_files"]) == (0, 0, 0)


def test_the_users_case_runs_within_the_budget(tmp_path):
    """16 arrays of 64 MiB of noisy float32 under a 256 MiB budget."""
    n, nbuf, budget = 16 * MiB, 16, 256 * MiB
    base = rss()
    peak = 0
    rt = core.RtRuntime(budget, spill_dir=tmp_path)
    ids, digests = [], []
    for k in range(nbuf):
        b = rt.alloc(4 * n, 4)
        p = rt.pin(b, write=True)
        v = np.frombuffer(p, np.float32)
        for off in range(0, n, MiB):  # filled in place, a slice at a time
            v[off:off + MiB] = noisy(MiB, k * 100 + off // MiB)
        digests.append(core.engine_digest(v.view(np.uint8)))
        del v
        p.release()
        ids.append(b)
        peak = max(peak, rss())
    for _ in range(2):
        for b, want in zip(ids, digests):
            assert digest_of(rt, b) == want
            peak = max(peak, rss())
    s = rt.stats()
    assert s["spills"] >= nbuf - 4 and s["spill_reads"] >= nbuf
    assert s["written_bytes"] > 0 and s["peak_used"] <= rt.limit()
    # The kernel's figure, but under AddressSanitizer, whose quarantine keeps freed buffers.
    if os.environ.get("PELORIN_SANITIZER") != "address":
        assert peak - base <= budget + 32 * MiB, (peak - base) / MiB
    del rt
    assert spill_files(tmp_path) == []


def test_stress_threads_over_eight_times_the_budget(tmp_path):
    budget, size, nbuf, nthreads = 32 * MiB, 2 * MiB, 128, 4
    rt = core.RtRuntime(budget, spill_dir=tmp_path)
    lock = threading.Lock()
    ids = {}
    for i in range(nbuf):
        b = rt.alloc(size, 4)
        data = smooth(size // 4, i) if i % 2 else noisy(size // 4, i)
        ids[i] = [b, put(rt, b, data)]
    failures = []

    def worker(seed):
        r = random.Random(seed)
        mine = [i for i in range(nbuf) if i % nthreads == seed]
        try:
            for step in range(120):
                i = r.choice(mine)
                b, want = ids[i]
                op = r.random()
                if op < 0.45:
                    got = digest_of(rt, b)
                    if got != want:
                        failures.append((i, "read"))
                elif op < 0.75:
                    data = (smooth if r.random() < 0.5 else noisy)(size // 4, 1000 * seed + step)
                    ids[i][1] = put(rt, b, data)
                elif op < 0.9:
                    rt.evict(b)
                else:
                    rt.free(b)
                    nb = rt.alloc(size, 4)
                    ids[i] = [nb, put(rt, nb, noisy(size // 4, step))]
        except Exception as e:  # noqa: BLE001 - reported below with the thread's seed
            with lock:
                failures.append((seed, repr(e)))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(nthreads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for i, (b, want) in ids.items():
        assert digest_of(rt, b) == want, i
    s = rt.stats()
    assert s["spills"] > 0 and s["compressions"] > 0 and s["used"] <= rt.limit()
    del rt
    assert spill_files(tmp_path) == []


@pytest.fixture
def small_fs(tmp_path):
    """A 12 MiB tmpfs, where this test may mount one."""
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12m,mode=0700", "tmpfs", str(mnt)],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a small file system here; the core tests inject the fault")
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], check=True)


def test_a_full_disk_loses_nothing(small_fs):
    rt = core.RtRuntime(32 * MiB, spill_dir=small_fs, prefetch=False)
    held = {}
    for k in range(3):  # 24 MiB that cannot be compressed: within the limit
        b = rt.alloc(8 * MiB, 4)
        held[b] = put(rt, b, random_floats(2 * MiB, k))
    # Each new buffer spills one: the first file fits, the second fills the disk mid-write.
    b = rt.alloc(8 * MiB, 4)
    held[b] = put(rt, b, random_floats(2 * MiB, 3))
    with pytest.raises(errors.BudgetExceeded, match="the spill directory .* is full: No space left"):
        rt.alloc(8 * MiB, 4)
    s = rt.stats()
    assert s["spill_failures"] == 1 and s["spills"] == 1
    assert len(spill_files(small_fs)) == s["spill_files"] == 1  # no partial file left
    (spilled,) = [b for b in held if rt.state(b) == "spilled"]
    for b, want in held.items():
        if b != spilled:  # bringing it back would need room the disk cannot give
            assert rt.state(b) == "resident" and digest_of(rt, b) == want
    # Freeing the spilled buffer gives space back, and spilling resumes.
    rt.free(spilled)
    del held[spilled]
    b = rt.alloc(8 * MiB, 4)
    held[b] = put(rt, b, random_floats(2 * MiB, 4))
    assert rt.stats()["spills"] == 2
    for b, want in held.items():
        if rt.state(b) == "resident":
            assert digest_of(rt, b) == want


def test_the_spill_limit_is_a_full_disk(tmp_path):
    rt = core.RtRuntime(16 * MiB, spill_dir=tmp_path, spill_limit=6 * MiB, prefetch=False)
    a = rt.alloc(4 * MiB, 4)
    want = put(rt, a, random_floats(MiB, 0))
    assert rt.evict(a) and rt.state(a) == "spilled"
    b = rt.alloc(8 * MiB, 4)
    put(rt, b, random_floats(2 * MiB, 1))
    with pytest.raises(errors.BudgetExceeded, match="is full: spill_limit of 6.00 MiB reached"):
        rt.alloc(8 * MiB, 4)
    assert rt.stats()["spill_file_bytes"] <= 6 * MiB
    rt.free(b)
    assert digest_of(rt, a) == want


@pytest.mark.parametrize("change,text", [
    (lambda p: os.truncate(p, 100), "bytes, 4194304 were written"),
    (lambda p: p.write_bytes(b"\1" * 4 * MiB), "data read back does not match its digest"),
    (lambda p: p.unlink(), "is gone"),
])
def test_a_file_changed_behind_the_runtime_is_refused(tmp_path, change, text):
    rt = core.RtRuntime(64 * MiB, spill_dir=tmp_path, prefetch=False)
    b = rt.alloc(4 * MiB, 4)
    put(rt, b, noisy(MiB, 0))
    assert rt.evict(b) and rt.state(b) == "spilled"
    (name,) = spill_files(tmp_path)
    change(tmp_path / name)
    with pytest.raises(errors.IntegrityError, match=text):
        rt.pin(b)
    rt.free(b)


def test_files_go_with_the_runtime_even_while_pins_live(tmp_path):
    rt = core.RtRuntime(16 * MiB, spill_dir=tmp_path)
    ids = [rt.alloc(4 * MiB, 4) for _ in range(4)]
    for k, b in enumerate(ids):
        put(rt, b, noisy(MiB, k))
    assert spill_files(tmp_path)
    pin = rt.pin(ids[-1])
    del rt
    assert spill_files(tmp_path) == []
    assert np.frombuffer(pin, np.float32)[:4].tolist() == noisy(MiB, 3)[:4].tolist()
    pin.release()


CHILD = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {root!r})
    import numpy as np
    import pelorin._core as core
    rt = core.RtRuntime(16 * 2**20, spill_dir=sys.argv[1], prefetch=False)
    for k in range(3):
        b = rt.alloc(4 * 2**20, 4)
        p = rt.pin(b, write=True)
        np.frombuffer(p, np.uint8)[:] = np.random.default_rng(k).integers(0, 256, 4 * 2**20)
        p.release()
        rt.evict(b)
    print(len(os.listdir(sys.argv[1])), flush=True)
    if sys.argv[2] == "wait":
        sys.stdin.read()
    os._exit(0)  # no clean-up: as if the process died
""")


def test_files_of_dead_processes_are_swept_and_live_ones_kept(tmp_path):
    script = CHILD.format(root=str(ROOT))
    live = subprocess.Popen([sys.executable, "-c", script, str(tmp_path), "wait"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert int(live.stdout.readline()) == 3
        mine = spill_files(tmp_path)
        dead = subprocess.run([sys.executable, "-c", script, str(tmp_path), "exit"],
                              capture_output=True, text=True, check=True)
        assert int(dead.stdout) == 6  # its runtime left the live process's files alone
        core.RtRuntime(16 * MiB, spill_dir=tmp_path, prefetch=False)
        assert spill_files(tmp_path) == mine
        assert all(n.startswith(f"{live.pid}-") for n in mine)
    finally:
        live.communicate("")
    core.RtRuntime(16 * MiB, spill_dir=tmp_path, prefetch=False)
    assert spill_files(tmp_path) == []


@pytest.mark.parametrize("write", [False, True])
def test_clean_copies_spare_recompression_and_predict_counts_it(write):
    """A cycle of read pins compresses each buffer once; a write pin ends the clean copy,
    so every eviction compresses again, and predict() charges for it."""
    rt = core.RtRuntime(2 * 4210688 + 12 * MiB, prefetch=False)
    ids = [rt.alloc(4 * MiB, 4) for _ in range(6)]
    for k, b in enumerate(ids):
        put(rt, b, smooth(MiB, k))
    for _ in range(3):
        for b in ids:
            rt.pin(b, write=write).release()
    before = rt.stats()["compressions"]
    for b in ids:
        rt.pin(b, write=write).release()
    s = rt.stats()
    p = rt.predict()
    if write:
        assert s["compressions"] > before and s["clean_drops"] == 0
        assert p["evict_seconds"] > 0
    else:
        assert s["compressions"] == before and s["clean_drops"] > 0
        assert p["evict_seconds"] == 0
    assert p["seconds"] == pytest.approx(p["compute_seconds"] + p["restore_seconds"]
                                         + p["evict_seconds"])


@pytest.mark.parametrize("make,packs", [(smooth, True), (random_floats, False)])
def test_spill_compressed_writes_compressed_bytes_once(tmp_path, make, packs):
    """With spill_compressed, what compresses reaches disk as its pieces, and a cycle of
    reads after that writes nothing more; what does not compress is written as it is."""
    rt = core.RtRuntime(2 * 4210688 + 12 * MiB, prefetch=False, spill_dir=str(tmp_path),
                        spill_compressed=True)
    ids, digests = [], []
    for k in range(8):  # 32 MiB through 12 MiB
        ids.append(rt.alloc(4 * MiB, 4))
        digests.append(put(rt, ids[-1], make(MiB, k)))
    for b in ids:  # everything out: to the pieces and then the disk, or straight to disk
        while rt.evict(b):
            pass
        assert rt.state(b) == "spilled"
    s = rt.stats()
    assert s["spills"] == len(ids)
    if packs:
        assert s["compressions"] == len(ids) and s["written_bytes"] < len(ids) * MiB
    else:
        assert s["compressions"] == 0 and s["written_bytes"] == len(ids) * 4 * MiB
    written = s["written_bytes"]
    for _ in range(2):
        for b, d in zip(ids, digests):
            assert digest_of(rt, b) == d
    s = rt.stats()
    assert (s["written_bytes"], s["spills"]) == (written, len(ids))
    assert len(spill_files(tmp_path)) == len(ids)
