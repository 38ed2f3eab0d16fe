import hashlib
import os
import threading

import numpy as np
import pytest

import pelorin._core as core
import pelorin._errors as errors
from conftest import run_python

MiB = 1 << 20


@pytest.fixture
def rt():
    return core.RtRuntime(64 * MiB, prefetch=False)


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "data.bin"
    data = np.random.default_rng(7).integers(0, 256, 3 * MiB, dtype=np.uint8).tobytes()
    path.write_bytes(data)
    return path, data


def read(rt, id):
    p = rt.pin(id)
    out = bytes(p)
    p.release()
    return out


def test_unloaded_resident_dropped_resident(rt, data_file):
    path, data = data_file
    id = rt.add_file(path, 4096, MiB, 4)
    s = rt.stats()
    assert rt.state(id) == "unloaded" and s["used"] == 0 and s["buffers"] == 1
    assert read(rt, id) == data[4096:4096 + MiB]
    s = rt.stats()
    assert rt.state(id) == "resident" and (s["loads"], s["load_bytes"], s["rereads"]) == (1, MiB, 0)
    assert rt.evict(id) is True and rt.state(id) == "dropped" and rt.stats()["used"] == 0
    assert read(rt, id) == data[4096:4096 + MiB]
    s = rt.stats()
    assert (s["loads"], s["rereads"], s["reread_bytes"]) == (1, 1, MiB) and s["read_seconds"] > 0


def test_registration(rt, data_file, tmp_path):
    path, data = data_file
    size = len(data)
    assert rt.state(rt.add_file(str(path), size - MiB, MiB, 1)) == "unloaded"  # ends at the end
    with pytest.raises(errors.InvalidArgument) as info:
        rt.add_file(path, size - MiB + 1, MiB, 1)
    assert str(info.value) == (
        f"invalid argument: {MiB} bytes from offset {size - MiB + 1} run past the end of {path} "
        f"({size} bytes)")
    with pytest.raises(errors.InvalidArgument, match="run past the end"):
        rt.add_file(path, 2**64 - 1, 2, 1)  # the end saturates instead of wrapping
    for other in (tmp_path, "/dev/null"):
        with pytest.raises(errors.InvalidArgument, match=f"^invalid argument: {other} is not a regular file$"):
            rt.add_file(other, 0, 1, 1)
    with pytest.raises(OSError, match="No such file or directory"):
        rt.add_file(tmp_path / "missing", 0, 1, 1)
    with pytest.raises(OSError, match="file name contained an unexpected NUL byte"):
        rt.add_file(str(path) + "\0", 0, 1, 1)
    with pytest.raises(errors.InvalidArgument, match="element size 3 must be"):
        rt.add_file(path, 0, 9, 3)
    with pytest.raises(errors.InvalidArgument, match="a buffer holds at least one byte"):
        rt.add_file(path, 0, 0, 1)
    assert rt.stats()["buffers"] == 1


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_one_open_file_per_path(rt, data_file, tmp_path):
    path, data = data_file
    rt.add_file(path, 0, 4096, 1)
    before = open_fds()
    same = [f"{path.parent}//{path.name}", f"{path.parent}/./{path.name}", f"{path}/"[:-1]]
    ids = [rt.add_file(p, 4096, 4096, 1) for p in same]
    assert open_fds() == before
    link = tmp_path / "link.bin"
    link.symlink_to(path)
    ids.append(rt.add_file(link, 4096, 4096, 1))
    assert open_fds() == before + 1
    assert {read(rt, id) for id in ids} == {data[4096:8192]}


FIFO_CALLS = {
    "add_file": ("c.RtRuntime(64 << 20, prefetch=False).add_file(p, 0, 16, 1)",
                 "InvalidArgument"),
    "engine_read_source_into": ("c.engine_read_source_into(p, 0, bytearray(16))", "ValueError"),
}


@pytest.mark.parametrize("call", FIFO_CALLS)
def test_fifo_is_refused_without_waiting_for_a_writer(tmp_path, call):
    # In a child: were the call to wait for a writer, the child is killed and the test fails.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code, exc = FIFO_CALLS[call]
    out = run_python(
        "import pelorin._core as c\n"
        f"p = {str(fifo)!r}\n"
        "try:\n"
        f"    {code}\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n")
    assert out.stdout == f"{exc} invalid argument: {fifo} is not a regular file\n", out.stderr


@pytest.mark.parametrize("how", ["delete", "rename"])
def test_file_gone_from_its_path_is_read_through_the_open_file(rt, data_file, tmp_path, how):
    path, data = data_file
    loaded = rt.add_file(path, 0, MiB, 1)
    fresh = rt.add_file(path, MiB, MiB, 1)
    assert read(rt, loaded) == data[:MiB]
    assert rt.evict(loaded) and rt.state(loaded) == "dropped"
    if how == "delete":
        os.remove(path)
    else:
        os.rename(path, tmp_path / "elsewhere.bin")
    assert read(rt, loaded) == data[:MiB]  # a verified re-read
    assert read(rt, fresh) == data[MiB:2 * MiB]  # a first load
    s = rt.stats()
    assert (s["loads"], s["rereads"]) == (2, 1)


def rewrite_in_place(path, data):
    path.write_bytes(data)


def replace_by_rename(path, data):
    new = path.with_suffix(".new")
    new.write_bytes(data)
    os.replace(new, path)


@pytest.mark.parametrize("replace, old_survives", [(replace_by_rename, True),
                                                    (rewrite_in_place, False)])
def test_path_registered_again_after_its_file_changed(rt, data_file, replace, old_survives):
    path, data = data_file
    old = rt.add_file(path, 0, MiB, 1)
    assert read(rt, old) == data[:MiB]
    rt.evict(old)
    new_data = bytes(range(256)) * (5 * MiB // 256)  # another size, other bytes
    replace(path, new_data)
    new = rt.add_file(path, 0, MiB, 1)
    assert read(rt, new) == new_data[:MiB]
    rt.evict(new)
    assert read(rt, new) == new_data[:MiB]
    if old_survives:  # the old file lives on through the buffers that were made of it
        assert read(rt, old) == data[:MiB]
    else:  # the file the old buffer was made of is gone
        with pytest.raises(errors.IntegrityError, match="changed since it was registered"):
            rt.pin(old)


def test_a_file_closes_with_its_last_buffer(rt, tmp_path):
    paths = []
    for i in range(20):
        paths.append(tmp_path / f"{i}.bin")
        paths[-1].write_bytes(bytes([i]) * 8192)
    before = open_fds()
    ids = [rt.add_file(p, 0, 4096, 1) for p in paths]
    second = rt.add_file(paths[0], 4096, 4096, 1)  # shares the first file's descriptor
    assert open_fds() == before + 20
    assert [read(rt, id)[0] for id in ids[:3]] == [0, 1, 2]
    for id in ids:
        rt.free(id)
    assert open_fds() == before + 1
    assert read(rt, second) == bytes(4096)
    rt.free(second)
    assert open_fds() == before
    with pytest.raises(errors.InvalidArgument, match="run past the end"):
        rt.add_file(paths[0], 8192, 1, 1)
    assert open_fds() == before and rt.stats()["buffers"] == 0


def keep_times(path, change):
    st = os.stat(path)
    change()
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


CHANGES = {
    "mtime": (lambda p: os.utime(p, ns=(0, os.stat(p).st_mtime_ns + 1000)),
              "changed since it was registered (size or modification time)"),
    "size": (lambda p: keep_times(p, lambda: open(p, "ab").write(b"x")),
             "changed since it was registered (size or modification time)"),
    "bytes": (lambda p: keep_times(p, lambda: open(p, "r+b").write(b"\xff" * 8)),
              "data read back does not match its digest"),
}


@pytest.mark.parametrize("change", CHANGES)
def test_changed_file_is_caught(rt, data_file, change):
    path, data = data_file
    id = rt.add_file(path, 0, MiB, 1)
    read(rt, id)
    rt.evict(id)
    alter, text = CHANGES[change]
    alter(path)
    for _ in range(2):
        with pytest.raises(errors.IntegrityError) as info:
            rt.pin(id)
        assert str(info.value).endswith(text)
        assert rt.state(id) == "dropped" and rt.stats()["used"] == 0


def test_first_load_is_trusted(rt, data_file):
    path, data = data_file
    id = rt.add_file(path, 0, MiB, 1)
    keep_times(path, lambda: open(path, "r+b").write(b"\xff" * 8))
    assert read(rt, id)[:9] == b"\xff" * 8 + data[8:9]
    rt.evict(id)
    assert read(rt, id)[:8] == b"\xff" * 8


def test_written_file_buffers_are_kept_or_compressed(rt, tmp_path):
    path = tmp_path / "zeros.bin"
    path.write_bytes(bytes(4 * MiB))
    id = rt.add_file(path, 0, 4 * MiB, 1)
    p = rt.pin(id, write=True)
    np.frombuffer(p, np.uint8)[:8] = 1
    p.release()
    assert rt.evict(id) and rt.state(id) == "compressed"
    assert read(rt, id)[:9] == b"\x01" * 8 + b"\x00"
    assert path.read_bytes() == bytes(4 * MiB)


@pytest.mark.parametrize("prefetch", [False, True])
def test_mixed_workload_over_four_times_the_budget(tmp_path, prefetch):
    """File-backed buffers and buffers derived from them, pinned round-robin by two threads
    (and, with prefetching, read ahead by the service thread), always hold the bytes the
    test computed independently."""
    budget = 24 * MiB
    rt = core.RtRuntime(budget, prefetch=prefetch)
    size, n = 4 * MiB, 12
    rng = np.random.default_rng(3)
    path = tmp_path / "big.bin"
    raw = rng.integers(0, 256, size * n, dtype=np.uint8)
    path.write_bytes(raw.tobytes())
    expected = {}
    files = []
    for i in range(n):
        id = rt.add_file(path, i * size, size, 1)
        files.append(id)
        expected[id] = hashlib.blake2b(raw[i * size:(i + 1) * size].tobytes()).digest()

    def plus(k):
        def func(out, inputs):
            np.add(np.frombuffer(inputs[0], np.uint8), k, out=np.frombuffer(out, np.uint8),
                   casting="unsafe")
        return func

    for i, src in enumerate(files):
        id = rt.derive([src], size, 1, plus(i + 1))
        expected[id] = hashlib.blake2b(
            (raw[i * size:(i + 1) * size] + np.uint8(i + 1)).tobytes()).digest()
    ids = sorted(expected)
    failures = []

    def worker(start):
        try:
            for round in range(3):
                for k in range(len(ids)):
                    id = ids[(start + k) % len(ids)]
                    p = rt.pin(id)
                    got = hashlib.blake2b(p).digest()
                    p.release()
                    if got != expected[id]:
                        failures.append((id, round))
        except BaseException as e:  # noqa: B036 - reported below
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(s,)) for s in (0, len(ids) // 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
    s = rt.stats()
    assert s["drops"] > 0 and s["rereads"] > 0 and s["recomputes"] > 0
    assert (s["prefetches"] > 0) == prefetch
    assert s["used"] <= rt.limit() and s["peak_used"] <= rt.limit()
