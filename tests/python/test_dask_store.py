import numpy as np
import pytest

pytest.importorskip("distributed")

import pelorin.dask  # noqa: E402

MIB = 1 << 20


def _same(a, b):
    """Equal in type, and for arrays in dtype, shape and bytes."""
    assert type(a) is type(b)
    if isinstance(a, (tuple, list)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            _same(x, y)
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        if a.dtype.kind in "fc":  # bit for bit: NaNs and signed zeros too
            np.testing.assert_array_equal(np.ascontiguousarray(a).view(np.uint8),
                                          np.ascontiguousarray(b).view(np.uint8))
        else:
            np.testing.assert_array_equal(a, b)
    else:
        assert a == b


rng = np.random.default_rng(7)
big = rng.random((512, 512))
CASES = {
    "float": (big, "runtime"),
    "fortran": (np.asfortranarray(rng.integers(0, 9, (700, 300), dtype=np.int32)), "runtime"),
    "strided view": (big[::2, 1::3], "runtime"),
    "big-endian": (big.astype(">f4"), "runtime"),
    "records": (np.zeros(40_000, dtype=[("t", "<M8[ns]"), ("v", "<f4"), ("s", "S3")]),
                "runtime"),
    "nan and -0.0": (np.tile(np.array([np.nan, -0.0, np.inf]), 100_000), "runtime"),
    "tuple": ((big, big[:10].astype(np.int8)), "runtime"),
    "list": ([big.T, big], "runtime"),
    "small array": (np.arange(10), "other"),
    "0-d": (np.array(3.5), "other"),
    "objects": (np.array([{"a": 1}] * 100_000, dtype=object), "other"),
    "subclass": (np.ma.masked_array(big, mask=big > 0.5), "other"),
    "mixed tuple": ((big, "label"), "other"),
    "empty tuple": ((), "other"),
    "dict": ({"k": [1, 2]}, "other"),
}


@pytest.fixture
def store(tmp_path):
    with pelorin.dask.Store("64 MiB", directory=tmp_path) as s:
        yield s


@pytest.mark.parametrize("name", list(CASES))
def test_values_come_back_exactly_also_after_eviction(store, name):
    value, where = CASES[name]
    store["k"] = value
    assert store.where("k") == where
    got = store["k"]
    if isinstance(value, np.ma.MaskedArray):
        assert type(got) is np.ma.MaskedArray and (got.mask == value.mask).all()
    elif name == "objects":
        assert got is value  # kept as Dask's buffer keeps it
    else:
        _same(value, got)
    while store.evict() != -1:
        pass
    assert store.fast == []
    if name not in ("objects", "subclass"):
        _same(value, store["k"])


def test_a_read_value_is_the_task_s_own(store):
    store["x"] = big.copy()
    a = store["x"]
    a[:] = -1  # the task writes to what it read
    assert store["x"][0, 0] == big[0, 0]
    kept = store["x"]
    store.evict()
    del store["x"]  # the runtime's copy goes; the task's does not
    np.testing.assert_array_equal(kept, big)


def test_overwrite_delete_and_missing_keys(store):
    store["x"] = big
    store["x"] = "now a string"
    assert store.where("x") == "other" and store.runtime.stats()["buffers"] == 0
    store["x"] = (big, big)
    assert store.runtime.stats()["buffers"] == 2
    assert list(store) == ["x"] and "x" in store and len(store) == 1
    del store["x"]
    assert store.runtime.stats()["buffers"] == 0 and len(store) == 0
    with pytest.raises(KeyError):
        store["x"]
    with pytest.raises(KeyError):
        del store["x"]
    with pytest.raises(KeyError):
        store.where("x")


def test_four_times_the_budget_of_noise_loses_nothing(tmp_path):
    # Noise does not compress: once the runtime is full (or its disk tier takes the rest),
    # arrays it refuses go to Dask's buffer, which spills them to disk.
    arrays = {f"k{i}": np.random.default_rng(i).random(MIB) for i in range(16)}  # 8 MiB each
    with pelorin.dask.Store("32 MiB", directory=tmp_path) as store:
        for k, a in arrays.items():
            store[k] = a
        st = store.runtime.stats()
        assert st["resident_bytes"] + st["compressed_bytes"] <= 32 * MIB
        spilled = store.spilled_total
        assert spilled.disk > 0 and spilled.memory > 0
        for k, a in arrays.items():
            _same(a, store[k])
        assert store.get_metrics()["disk_written_bytes"] >= spilled.disk
    assert list(tmp_path.iterdir()) == [] or all(
        not any(p.iterdir()) for p in tmp_path.iterdir())


def test_memory_manager_protocol(store):
    assert store.evict() == -1  # nothing to move
    store["a"] = np.zeros(MIB // 8)  # 1 MiB, compresses to almost nothing
    store["b"] = np.zeros(MIB // 8)
    store["o"] = list(range(1000))
    _ = store["a"]  # "b" is now the least recently used array
    assert set(store.fast) == {"a", "b", "o"}
    assert store.evict() == MIB and store.runtime.stats()["compressed_bytes"] > 0
    assert set(store.fast) == {"a", "o"}
    assert store.spilled_total.memory > MIB - 64 * 1024
    # Other values' memory is kept back from the runtime, so both share one budget.
    held = store.runtime.limit()
    store["p"] = list(range(100_000))
    assert store.runtime.limit() < held
    del store["p"]
    assert store.runtime.limit() == held
    assert store.evict() == MIB and store.evict() > 0  # then the other value spills
    assert store.fast == [] and store.evict() == -1
    assert store["o"] == list(range(1000))


def test_worker_data_builds_a_store_in_the_worker_directory(tmp_path):
    import dask

    make, kwargs = pelorin.dask.worker_data("1 GiB", min_size="1 MiB")
    with dask.config.set({"distributed.worker.memory.target": 0.5}):
        store = make(worker_local_directory=str(tmp_path), **kwargs)
    with store:
        # The share less what the process already holds.
        assert 128 * MIB <= store.runtime.stats()["budget"] < 512 * MIB
        store["x"] = np.zeros(MIB // 8 - 1)  # below min_size
        assert store.where("x") == "other"
    # The factory form distributed.Worker(data=...) takes: (callable, kwargs).
    assert callable(make) and isinstance(kwargs, dict)


def test_deleting_a_key_whose_buffer_is_still_viewed(store):
    store["x"] = big
    with store._arrays["x"].read() as view:  # a view the store did not hand out
        del store["x"]  # must not fail inside Dask's state machine
        assert "x" not in store and view[0, 0] == big[0, 0]
    del view
    store["y"] = big  # freed at the next change
    assert store.runtime.stats()["buffers"] == 1


def test_preload_gives_a_worker_a_store_and_closes_it(tmp_path):
    # What `dask worker SCHEDULER --preload pelorin.dask` does, on an in-process worker.
    import asyncio

    import distributed

    async def run():
        async with distributed.Scheduler(dashboard_address=":0") as scheduler:
            async with distributed.Worker(scheduler.address, memory_limit="1 GiB",
                                          preload=["pelorin.dask"], nthreads=1,
                                          local_directory=str(tmp_path)) as worker:
                store = worker.data
                assert isinstance(store, pelorin.dask.Store)
                assert worker.state.data is store
                async with distributed.Client(scheduler.address,
                                              asynchronous=True) as client:
                    future = client.submit(np.arange, 1 << 18, dtype=np.float64)
                    total = await client.submit(np.sum, future)
                    assert total == (1 << 18) * ((1 << 18) - 1) // 2
                    assert store.where(future.key) == "runtime"
            assert store.runtime.closed

    asyncio.run(run())


def test_preload_needs_a_memory_limit(tmp_path):
    class Memory:
        memory_limit = 0
        data: dict = {}

    class Worker:
        memory_manager = Memory()
        local_directory = str(tmp_path)

    with pytest.raises(ValueError, match="memory limit"):
        pelorin.dask.dask_setup(Worker())
    del Worker.memory_manager  # a nanny loading the module: nothing to do
    pelorin.dask.dask_setup(Worker())


def test_forked_child_leaves_the_store_directory():
    # A child forked from a process with a store (a process pool's worker) runs the
    # store's exit cleanup when it exits: it must not remove its parent's spill files.
    import os
    import subprocess
    import sys
    import textwrap
    code = textwrap.dedent("""
        import os, sys, numpy as np, pelorin.dask
        store = pelorin.dask.Store("16 MiB", min_size=0)
        arrays = [np.random.default_rng(i).random(1 << 19) for i in range(8)]
        for i, a in enumerate(arrays):   # 32 MiB that does not compress, through 16 MiB
            store[str(i)] = a
        pid = os.fork()
        if pid == 0:
            sys.exit(0)          # the interpreter's exit cleanup runs in the child
        os.waitpid(pid, 0)
        assert all(np.array_equal(store[str(i)], a) for i, a in enumerate(arrays))
        store.close()
        print("ok")
    """)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, env={**os.environ, "PYTHONPATH": root})
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr
