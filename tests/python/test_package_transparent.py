import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import pelorin
import pelorin._core as core
from conftest import ROOT

MiB = 1 << 20


def pager_available():
    try:
        core.RtPager(64 * MiB)
    except NotImplementedError:
        return False
    return True


pytestmark = pytest.mark.skipif(not pager_available(), reason="the pager is not built yet")


def handler_name():
    return np.core.multiarray.get_handler_name()


def test_large_arrays_go_to_the_pager_and_stay_valid_after_the_block():
    before = handler_name()
    with pelorin.transparent("64 MiB", threshold="1 MiB") as pager:
        assert handler_name() == "pelorin_pager"
        big = np.arange(4 * MiB, dtype=np.float32)
        small = np.ones(16)
        assert pager.stats()["regions"] == 1
    assert handler_name() == before
    assert big[-1] == 4 * MiB - 1 and small.sum() == 16
    del big


def test_a_pass_under_the_budget_with_lz4_is_exact():
    rng = np.random.default_rng(2)
    want = [np.rint(np.sin(np.arange(MiB) * 1e-3) * 900 + 2048 + rng.normal(0, 0.6, MiB))
            .astype(np.float32) for _ in range(4)]  # 16 MiB through 8 MiB
    with pelorin.transparent("8 MiB", threshold="1 MiB", codec="lz4") as pager:
        arrays = [w.copy() for w in want]
        for a, w in zip(arrays, want):
            assert a.tobytes() == w.tobytes()
        stats = pager.stats()
    assert stats["evictions"] > 0 and stats["restores"] > 0
    assert stats["compress_out"] < stats["compress_in"] // 2
    del arrays


@pytest.mark.parametrize("backend", ["signals", "auto"])
@pytest.mark.parametrize("data", ["smooth", "random"])
def test_sequential_passes_restore_ahead_and_stay_exact(backend, data, tmp_path):
    # Passes over arrays held compressed or in spill files, reading and writing: the chunks
    # ahead of each pass are restored before it reaches them, and every byte is as the
    # plain arrays have it.
    rng = np.random.default_rng(5)
    want = [np.sin(np.arange(4 * MiB, dtype=np.float32) * (k + 1) * 1e-5) if data == "smooth"
            else rng.random(4 * MiB, dtype=np.float32) for k in range(4)]
    with pelorin.transparent("8 MiB", threshold="1 MiB", backend=backend,
                             spill_dir=tmp_path) as pager:
        arrays = [w.copy() for w in want]
        for _ in range(3):
            for a, w in zip(arrays, want):
                assert a.tobytes() == w.tobytes()
                a += 1
                w += 1
        stats = pager.stats()
    assert stats["restored_ahead"] > 0
    assert stats["restored_ahead"] <= stats["restores"]
    if data == "random":
        assert stats["spill_reads"] > 0
    del arrays


def test_auto_keeps_compressing_what_only_one_codec_compresses():
    # Four bits of noise a byte: zstd halves it, LZ4 saves nothing; LZ4's turns must not
    # leave chunks resident for good.
    rng = np.random.default_rng(4)
    want = [rng.integers(0, 16, 4 * MiB, dtype=np.uint8) for _ in range(4)]
    with pelorin.transparent("8 MiB", threshold="1 MiB", codec="auto") as pager:
        arrays = [w.copy() for w in want]
        for a, w in zip(arrays, want):
            assert a.tobytes() == w.tobytes()
        stats = pager.stats()
    assert stats["incompressible"] == 0
    assert stats["evictions"] > 16 and stats["restores"] > 0
    assert stats["compress_out"] < 0.7 * stats["compress_in"]
    del arrays


def test_the_handler_is_restored_after_an_exception_and_when_nested():
    before = handler_name()
    with pytest.raises(KeyError):
        with pelorin.transparent("64 MiB"):
            with pelorin.transparent("32 MiB"):
                raise KeyError("inner")
    assert handler_name() == before


def test_as_a_decorator_each_call_gets_its_own_pager():
    seen = []

    @pelorin.transparent("64 MiB", threshold=0)
    def work(n):
        a = np.zeros(n)
        seen.append(handler_name())
        return a

    assert work(10).shape == (10,) and work(20).shape == (20,)
    assert seen == ["pelorin_pager"] * 2
    assert handler_name() != "pelorin_pager"


@pytest.mark.parametrize("backend", ["signals", "auto"])
def test_files_larger_than_the_budget_read_exactly(tmp_path, backend):
    # NumPy reads a binary file with one read into the whole array and ignores a short
    # one: where system calls cannot fault chunks in, the tail would read as zeros.
    src = np.arange(24 << 20, dtype=np.uint32)  # 96 MiB through a 32 MiB pager
    path = tmp_path / "big.bin"
    src.tofile(path)
    np.save(tmp_path / "big.npy", src)
    with pelorin.transparent("32 MiB", threshold="1 MiB", backend=backend):
        assert np.array_equal(np.fromfile(path, dtype=np.uint32), src)
        assert np.array_equal(np.load(tmp_path / "big.npy"), src)
        with open(path, "rb") as f:  # offset from where the file is, then count items
            f.seek(8)
            part = np.fromfile(f, dtype=np.uint32, count=5 << 20, offset=8)
            assert f.tell() == 16 + part.nbytes
        assert np.array_equal(part, src[4:4 + (5 << 20)])
        # Past the end: the whole items there are, as NumPy gives them.
        tail = np.fromfile(path, dtype=np.uint32, count=4 << 20, offset=src.nbytes - 4096)
        assert np.array_equal(tail, src[-1024:])
        small = np.fromfile(path, dtype="<u2", count=10)  # not pager memory
        assert small.tolist() == src[:5].view("<u2").tolist()
    assert np.fromfile is not None and np.array_equal(np.fromfile(path, np.uint32, 3), src[:3])


@pytest.mark.parametrize("backend", ["signals", "auto"])
def test_blocks_in_a_loop_give_back_what_they_took(backend):
    # A long-running program enters blocks again and again: each pager's descriptors,
    # mappings and thread go when it does, so the 10,000th block works like the first
    # (with the usual limit of 1024 descriptors, a descriptor kept per block would not).
    code = f"""
        import gc, os
        import numpy as np
        import pelorin
        def counts():
            gc.collect()
            with open("/proc/self/maps") as f:
                maps = sum(1 for _ in f)
            return len(os.listdir("/proc/self/fd")), maps, len(os.listdir("/proc/self/task"))
        def block(nbytes):
            with pelorin.transparent("1 MiB", chunk="4 KiB", threshold="4 KiB",
                                     backend={backend!r}):
                a = np.ones(nbytes // 4, np.float32)  # faults on every chunk
                assert a.sum() == nbytes // 4
        block(4 << 20)  # evicts: the codec's pool and the allocator's arenas are set up
        block(4096)
        before = counts()
        for _ in range(10000):
            block(4096)
        print(*before, *counts())
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=600, cwd=ROOT,
                         env={**os.environ, "PYTHONPATH": str(ROOT)})
    assert out.returncode == 0, out.stderr
    fds, maps, threads, fds_after, maps_after, threads_after = map(int, out.stdout.split())
    # The pool's worker threads serve every pager and may go idle for good meanwhile.
    assert fds_after == fds and threads_after <= threads
    if os.environ.get("PELORIN_SANITIZER") == "address":
        return  # the sanitizer maps heap regions and per-thread state of its own as it goes
    # The interpreter's and the allocator's own arenas may split or join a mapping or two;
    # a pager's leftovers would be one or more per block.
    assert abs(maps_after - maps) <= 4


def spill_files(root):
    return sorted(root.glob("rt-*/*.plspill"))


@pytest.mark.parametrize("spill_dir", [..., None], ids=["default", "none"])
def test_the_disk_tier_is_on_by_default_and_leaves_nothing(tmp_path, monkeypatch, spill_dir):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    root = tmp_path / "pelorin"
    want = np.random.default_rng(3).integers(0, 1 << 63, size=2 * MiB, dtype=np.uint64)
    with pelorin.transparent("4 MiB", chunk="256 KiB", threshold="1 MiB",
                             spill_dir=spill_dir) as pager:
        a = want.copy()  # 16 MiB that does not compress, 4x the budget
        assert np.array_equal(a, want)
        st = pager.stats()
        on_disk = spill_files(root)
    if spill_dir is None:
        assert st["spills"] == st["written_bytes"] == 0 and st["incompressible"] > 0
        assert st["used"] > 2 * st["budget"]  # the designed pager: random data stays
        assert not spill_files(root)
    else:
        assert st["spills"] > 0 and st["spill_reads"] > 0 and st["spilled_bytes"] > 0
        assert st["used"] <= st["budget"] + 8 * 256 * 1024
        assert len(on_disk) > 0 and all(f.stat().st_mode & 0o777 == 0o600 for f in on_disk)
    assert np.array_equal(a, want)  # after the block, too
    del a, pager
    assert not spill_files(root)  # each file went with its chunk or its pager


def test_a_killed_processes_files_go_with_the_next_pager_on_the_root(tmp_path):
    code = f"""
        import os, signal
        import numpy as np
        import pelorin
        with pelorin.transparent("2 MiB", chunk="128 KiB", threshold="1 MiB",
                                 spill_dir={str(tmp_path)!r}) as pager:
            a = np.random.default_rng(0).integers(0, 1 << 63, size=1 << 20, dtype=np.uint64)
            print(pager.stats()["spills"], flush=True)
            os.kill(os.getpid(), signal.SIGKILL)
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True, timeout=120, cwd=ROOT,
                         env={**os.environ, "PYTHONPATH": str(ROOT)})
    assert out.returncode == -9 and int(out.stdout) > 0, out.stderr
    left = spill_files(tmp_path)
    assert left
    with pelorin.transparent("2 MiB", spill_dir=tmp_path):
        pass
    assert not left[0].parent.exists()


# --- data in use larger than the budget ------------------------------------------------------

# 24 MiB of float32 in rows of 8 KiB: a column touches every 64 KiB chunk, so each column
# pass brings back every chunk the budget could not hold, as a separable filter along axis 0
# does.
SHAPE, COLUMNS = (3072, 2048), 192
SMALL_CHUNKS = {"chunk": "64 KiB", "threshold": "1 MiB"}


def column_passes(a, start):
    for j in range(COLUMNS):
        a[:, j] += start + j


def column_oracle(rounds):
    want = np.zeros(SHAPE, np.float32)
    for r in range(rounds):
        want[:, :COLUMNS] += r + np.arange(COLUMNS, dtype=np.float32)
    return want


@pytest.mark.parametrize("options,warned", [({}, 1), ({"on_overrun": "warn"}, 1),
                                            ({"on_overrun": "allow"}, 0)])
def test_column_passes_over_more_than_the_budget_run_over_it(options, warned):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pelorin.transparent("16 MiB", **SMALL_CHUNKS, **options) as pager:
            a = np.zeros(SHAPE, np.float32)
            column_passes(a, 0)
            b = np.ones(MiB, np.float32)  # the first allocation after: the warning comes here
            column_passes(a, 1)  # thrashing again is not said again
            del b
            stats = pager.stats()
    assert np.array_equal(a, column_oracle(2))
    told = [w for w in seen if issubclass(w.category, ResourceWarning)]
    assert len(told) == warned, [str(w.message) for w in seen]
    if warned:
        text = str(told[0].message)
        assert "the budget of 16.00 MiB" in text and 'on_overrun="raise"' in text, text
        assert told[0].filename == __file__
        seen_ws = float(text.split("about ")[1].split(" MiB")[0])
        assert 22 <= seen_ws <= 48, text
    assert stats["thrashing"] >= 1 and stats["overruns"] == 0
    assert 22 * MiB <= stats["working_set"] <= 48 * MiB  # with pieces compressed ahead
    assert 0 < stats["over_budget_bytes"] <= 16 * MiB
    # Kept to the budget, the two rounds bring back about 12,000 chunks; running over, only
    # those before it was seen (more when passes restored ahead before it was).
    assert stats["restores"] < 9000, stats


def test_raise_keeps_the_budget_and_fails_the_next_allocation():
    with pytest.raises(pelorin.BudgetExceeded) as info:
        with pelorin.transparent("16 MiB", on_overrun="raise", **SMALL_CHUNKS) as pager:
            a = np.zeros(SHAPE, np.float32)
            column_passes(a, 0)  # thrashes, slowly, and every fault is served
            np.ones(MiB, np.float32)
    text = str(info.value)
    assert "budget of 16.00 MiB" in text, text
    # 24 MiB in use; the estimate also counts the pieces the reclaimer compressed ahead,
    # more of them on a loaded machine, where the reclaimer runs ahead of a slowed pass.
    assert 22 <= float(text.split("about ")[1].split(" MiB")[0]) <= 72, text
    assert isinstance(info.value.__cause__, MemoryError)  # NumPy's, from the allocation
    stats = pager.stats()
    assert stats["thrashing"] >= 1 and stats["over_budget_bytes"] == 0
    assert stats["peak_used"] <= 16 * MiB + 8 * 64 * 1024
    assert np.array_equal(a, column_oracle(1))


@pytest.mark.skipif(os.environ.get("PELORIN_SANITIZER") == "address",
                    reason="AddressSanitizer's slowdown changes which chunks the reclaimer "
                           "takes while the copy runs")
def test_data_within_the_budget_says_nothing():
    # The array and the room the reclaimer keeps free fit the budget; the copy goes beyond it.
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pelorin.transparent("40 MiB", **SMALL_CHUNKS) as pager:
            a = np.zeros(SHAPE, np.float32)
            column_passes(a, 0)
            column_passes(a, 1)
            b = a.copy()  # one pass more over a copy: 48 MiB touched in all, each once more
            assert float(b.sum()) == float(column_oracle(2).sum())
    assert not [w for w in seen if issubclass(w.category, ResourceWarning)]
    assert pager.stats()["thrashing"] == 0
    with pytest.raises(pelorin.InvalidArgument, match="on_overrun"):
        pelorin.transparent("32 MiB", on_overrun="ignore")  # type: ignore[arg-type]
