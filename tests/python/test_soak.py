"""Soak: the runtime (compressed, spilled, derived and file-backed buffers), the pager
(through NumPy) and the engine functions, used together from several threads over data 8x
their budgets. Every byte is checked against an independent hash (BLAKE2), memory against
the budgets, and at the end no spill file, mapping or pelorin thread may be left.

A short run is part of the suite, with a fixed seed. PELORIN_SOAK_SECONDS makes it longer
(the documented long run: PELORIN_SOAK_SECONDS=600) and PELORIN_SOAK_SEED sets another seed
(PELORIN_SOAK_SEED=random draws one); the seed is printed and named in every failure."""

import gc
import hashlib
import os
import pathlib
import random
import threading
import time

import numpy as np

import pelorin
from pelorin import codec, spill

from conftest import threads_named

MiB = 1 << 20
SECONDS = float(os.environ.get("PELORIN_SOAK_SECONDS", "6"))
_seed = os.environ.get("PELORIN_SOAK_SEED", "1")
SEED = random.SystemRandom().randrange(1 << 32) if _seed == "random" else int(_seed)
BUDGET = 16 * MiB
PAGER_BUDGET = 8 * MiB
BUF = 1 * MiB  # bytes per buffer: 128 of them make 128 MiB, 8x the budget


def blake(a):
    return hashlib.blake2b(np.ascontiguousarray(a).view(np.uint8), digest_size=16).digest()


def compressible(seed, n=BUF // 4):
    return (np.arange(n, dtype=np.int32) // 7 + seed).astype(np.int32)


def mappings():
    return pathlib.Path("/proc/self/maps").read_text().splitlines()


def pelorin_threads():
    # The threads runtimes and pagers own; the spill writers are process-wide and stay.
    return {n: threads_named(n) for n in ("pelorin-rt", "pelorin-pager")}


def test_soak(tmp_path):
    print(f"soak seed {SEED}, {SECONDS} s (replay with PELORIN_SOAK_SEED={SEED})")
    # A first short round sets up what stays for good (pool threads and their stacks,
    # allocator arenas, NumPy's caches), so that what the second leaves is pelorin's.
    soak(tmp_path / "warm", 0.5)
    gc.collect()
    maps_before = mappings()
    soak(tmp_path / "run", SECONDS)
    gc.collect()
    maps_after = mappings()
    if os.environ.get("PELORIN_SANITIZER") == "address":
        return  # the sanitizer maps heap regions and per-thread state of its own as it goes
    # Threads that first run in the second round bring the allocator's arenas and stacks of
    # their own (a few mappings each), so some may stay; a leak per operation would be
    # hundreds.
    new = sorted(set(maps_after) - set(maps_before))
    assert len(maps_after) - len(maps_before) <= 32, (
        f"soak seed {SEED}: {len(maps_after) - len(maps_before)} more mappings than after "
        "the first round; new ones:\n" + "\n".join(new[:20]))


def soak(tmp_path, seconds):
    where = f"soak seed {SEED}"
    spill_root = tmp_path / "spill"
    files = tmp_path / "files"
    files.mkdir(parents=True)
    errors = []
    stop = threading.Event()

    with pelorin.Runtime(BUDGET, spill_dir=spill_root, prefetch=True) as rt:
        rng = np.random.default_rng(SEED)
        # [buffer, expected hash, lock, writable]; the hash changes only under the lock.
        entries = []
        for i in range(32):
            path = files / f"f{i}.npy"
            np.save(path, rng.random(BUF // 4, dtype=np.float32))
            src = rt.load_npy(path)
            entries.append([src, blake(np.load(path)), threading.Lock(), False])
            twice = rt.derive(lambda x: x * 2 + 1, src)
            entries.append([twice, blake(np.load(path) * 2 + 1), threading.Lock(), False])
        for i in range(64):
            a = rng.random(BUF // 8) if i % 2 else compressible(i)
            entries.append([rt.put(a), blake(a), threading.Lock(), True])

        def runtime_worker(k):
            r = random.Random(f"{SEED}-rt-{k}")
            while not stop.is_set():
                e = r.choice(entries)
                with e[2]:
                    op = r.random()
                    if op < 0.6:
                        with e[0].read() as a:
                            if blake(a) != e[1]:
                                errors.append(f"{where}: buffer {e[0].id} came back wrong")
                    elif op < 0.8:
                        rt.evict(e[0])
                    elif e[3]:
                        with e[0].write() as a:
                            a[...] = np.roll(a, 1)
                            e[1] = blake(a)
                    used = rt.stats()["used"]
                    if used > BUDGET:
                        errors.append(f"{where}: runtime uses {used} bytes of {BUDGET}")

        def pager_worker():
            r = np.random.default_rng(SEED + 1)
            with pelorin.transparent(PAGER_BUDGET, threshold="1 MiB") as pager:
                arrays = [compressible(int(s), 2 * MiB // 4) for s in r.integers(0, 1000, 32)]
                hashes = [blake(a) for a in arrays]  # 64 MiB, 8x the pager's budget
                while not stop.is_set():
                    i = int(r.integers(len(arrays)))
                    if blake(arrays[i]) != hashes[i]:
                        errors.append(f"{where}: pager array {i} came back wrong")
                    arrays[i] += 1
                    hashes[i] = blake(arrays[i])
                st = pager.stats()
                if st["peak_used"] > PAGER_BUDGET and st["overruns"] == 0:
                    errors.append(f"{where}: pager peaked at {st['peak_used']} bytes")
                del arrays

        def engine_worker():
            r = np.random.default_rng(SEED + 2)
            d = tmp_path / "engine"
            d.mkdir(exist_ok=True)
            while not stop.is_set():
                a = r.integers(0, 50, BUF // 4, dtype=np.int32)
                if blake(codec.unpack(codec.pack(a))) != blake(a):
                    errors.append(f"{where}: codec round trip differs")
                f = spill.write(a, d)
                if blake(spill.read(f.path, a, f.digest)) != blake(a):
                    errors.append(f"{where}: spill round trip differs")
                os.remove(f.path)

        def guard(fn, *args):
            def run():
                try:
                    fn(*args)
                except BaseException as e:  # noqa: BLE001: reported below with the seed
                    errors.append(f"{where}: {fn.__name__}: {type(e).__name__}: {e}")
            return threading.Thread(target=run)

        threads = [guard(runtime_worker, k) for k in range(3)]
        threads += [guard(pager_worker), guard(engine_worker)]
        for t in threads:
            t.start()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join(timeout=300)
        assert not any(t.is_alive() for t in threads), f"{where}: a worker hangs"
        assert not errors, "\n".join(errors[:20])
        assert rt.stats()["peak_used"] <= BUDGET, where

    gc.collect()
    assert not spill_root.exists() or not any(spill_root.rglob("*.plspill")), where
    none = {n: 0 for n in pelorin_threads()}
    assert _settles(lambda: pelorin_threads() == none), f"{where}: {pelorin_threads()} left"


def _settles(ok, seconds=120.0):
    # A bound for a hang only: under load, threads that were told to stop take a while.
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ok():
            return True
        time.sleep(0.05)
    return ok()
