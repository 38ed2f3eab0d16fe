import errno
import gc
import os

import numpy as np
import pytest

import pelorin
import pelorin._core as core
from package_cases import DTYPES, SHAPES, layouts, random_array, same

MiB = 1 << 20


@pytest.fixture
def rt():
    with pelorin.Runtime("64 MiB", spill_dir=None, prefetch=False) as r:
        yield r


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_put_get_every_dtype_and_shape(rt, dtype):
    for shape in SHAPES:
        a = random_array(dtype, shape)
        buf = rt.put(a)
        assert (buf.dtype, buf.shape, buf.nbytes) == (a.dtype, a.shape, a.nbytes)
        assert same(buf.get(), a)
        with buf.read() as view:
            assert same(view, a) and not view.flags.writeable
        # Compressed and restored, the bytes are the same.
        rt.evict(buf)
        assert same(buf.get(), a)


def test_layouts_are_copied_by_value_and_fortran_order_is_kept(rt):
    a = random_array("f8", (6, 5), seed=3)
    for name, x in layouts(a):
        buf = rt.put(x)
        got = buf.get()
        assert np.array_equal(got, x, equal_nan=True), name
        assert got.flags.f_contiguous == (name == "F"), name
    # Array-likes that are not arrays.
    assert rt.put([[1, 2], [3, 4]]).get().tolist() == [[1, 2], [3, 4]]
    assert rt.put(2.5).get().shape == ()


def test_empty_and_write(rt):
    buf = rt.empty((3, 4), "i2")
    assert buf.get().tolist() == [[0] * 4] * 3 and buf.state == "resident"
    with buf.write() as a:
        a[1] = 7
    assert buf.get()[1].tolist() == [7] * 4
    # The array of a finished block takes no more writes, but still reads.
    assert not a.flags.writeable and a[1, 0] == 7
    with pytest.raises(ValueError, match="negative"):
        rt.empty((2, -1))


@pytest.mark.parametrize("shape", [True, (True,), (2, False), 2.5, (3.0,), "3", (np.True_,)],
                         ids=repr)
def test_empty_takes_only_int_dimensions(rt, shape):
    # As in NumPy: a bool or a float is no size, though int() would make one of it.
    with pytest.raises(TypeError):
        rt.empty(shape)
    assert rt.empty(np.int64(3)).shape == (3,) and rt.empty([2, np.uint8(1)]).shape == (2, 1)


@pytest.mark.parametrize("bad", [np.array([object()]), np.zeros(2, [("o", "O")])])
def test_object_arrays_are_refused(rt, bad):
    with pytest.raises(TypeError, match="Python objects"):
        rt.put(bad)


def test_blocks_release_their_pins_when_the_body_raises(rt):
    buf = rt.put(np.arange(10))
    for pin in (buf.read, buf.write):
        with pytest.raises(KeyError):
            with pin() as a:
                raise KeyError("boom")
        del a
    buf.free()  # would be refused while pinned
    assert rt.stats()["buffers"] == 0
    with pytest.raises(pelorin.InvalidArgument, match="unknown buffer"):
        buf.get()


def test_an_array_kept_after_the_block_keeps_the_buffer(rt):
    buf = rt.put(np.arange(4.0))
    with buf.read() as a:
        pass
    with pytest.raises(pelorin.InvalidArgument, match="is pinned"):
        buf.free()
    assert a.tolist() == [0.0, 1.0, 2.0, 3.0]
    del a
    buf.free()


def test_freeing_a_buffer_an_old_array_pins_says_which_array_to_delete(rt):
    buf = rt.put(np.arange(8.0).reshape(2, 4))
    with buf.write() as row:
        row += 1
    # The block's own name, and the way out, whatever name a view goes by.
    with pytest.raises(pelorin.InvalidArgument, match=r"is pinned: `row`, the array named "
                       r"after `as` in `with \.\.\. as row:` \(test_package_runtime\.py, "
                       r"line \d+\).*delete it first \(`del row`\)"):
        buf.free()
    view = row[1]
    del row
    with pytest.raises(pelorin.InvalidArgument, match=r"`row`.*\(`del row`\)"):
        buf.free()
    del view
    buf.free()
    # Pinned for another reason (the pin is still open): the core's message alone.
    other = rt.put(np.zeros(3))
    with other.read():
        with pytest.raises(pelorin.InvalidArgument, match=r"^invalid argument: buffer \d+ "
                           r"is pinned$"):
            other.free()


def test_dropped_buffer_objects_free_their_memory(rt):
    rt.put(np.zeros(MiB))
    gc.collect()
    assert rt.stats()["buffers"] == 0


def test_close_frees_everything_even_under_an_exception():
    with pytest.raises(RuntimeError):
        with pelorin.Runtime("64 MiB", spill_dir=None) as r:
            keep = [r.put(np.ones(1000)), r.derive(lambda: np.arange(3))]
            with keep[0].read() as a:
                raise RuntimeError("in the block")
    assert r.closed and "closed" in repr(r)
    assert a.sum() == 1000  # an array still viewing a buffer stays valid
    for call in (lambda: r.put([1]), lambda: keep[0].get(), r.stats):
        with pytest.raises(ValueError, match="closed"):
            call()
    r.close()  # again: nothing


def test_derive_runs_once_and_recomputes_after_a_drop(rt):
    calls = []

    def double(x):
        calls.append(1)
        return x * 2

    x = rt.put(np.arange(6, dtype=np.int32).reshape(2, 3))
    y = rt.derive(double, x)
    z = rt.derive(lambda a, b: a + b, x, y)  # a chain on a derived buffer
    assert len(calls) == 1
    assert (y.dtype, y.shape) == (np.dtype(np.int32), (2, 3))
    for buf in (z, y):
        assert rt.evict(buf) and buf.state == "dropped"
    assert z.get().tolist() == [[0, 3, 6], [9, 12, 15]]
    assert y.get().tolist() == [[0, 2, 4], [6, 8, 10]]
    assert len(calls) == 2 and rt.stats()["recomputes"] == 2


def test_derive_with_no_inputs_scalars_and_empty_results(rt):
    assert rt.derive(lambda: np.float32(1.5)).get() == np.float32(1.5)
    empty = rt.derive(lambda: np.zeros((0, 3), "u2"))
    assert (empty.shape, empty.get().dtype, empty.nbytes) == ((0, 3), np.dtype("u2"), 0)
    rt.evict(empty)
    assert empty.get().shape == (0, 3)


@pytest.mark.parametrize("options,match", [
    ({"dtype": "f4"}, "dtype float64, not float32"),
    ({"shape": (4,)}, r"shape \(3,\), not \(4,\)"),
])
def test_derive_result_must_match_the_given_dtype_and_shape(rt, options, match):
    with pytest.raises(ValueError, match=match):
        rt.derive(lambda: np.zeros(3), **options)
    assert rt.stats()["buffers"] == 0


def test_derive_misuse(rt):
    with pytest.raises(TypeError, match="returned None"):
        rt.derive(lambda: None)
    with pytest.raises(TypeError, match="Buffers"):
        rt.derive(lambda a: a, np.zeros(3))
    with pelorin.Runtime("16 MiB", spill_dir=None) as other:
        with pytest.raises(ValueError, match="another runtime"):
            rt.derive(lambda a: a, other.put([1]))


def test_a_derive_function_that_changes_is_caught(rt):
    runs = iter(range(100))
    y = rt.derive(lambda: np.full(1000, next(runs)))
    rt.evict(y)
    with pytest.raises(pelorin.IntegrityError, match="not deterministic"):
        y.get()
    assert y.state == "dropped"


def test_a_derive_function_whose_result_changes_shape_on_recompute(rt):
    shapes = iter([(3,), (4,)])
    y = rt.derive(lambda: np.zeros(next(shapes)))
    rt.evict(y)
    with pytest.raises(pelorin.InvalidArgument, match=r"\(4,\) this time"):
        y.get()


@pytest.mark.parametrize("dtype", ["f4", ">i8", "c16", [("a", "u1"), ("b", "<f8")]], ids=str)
@pytest.mark.parametrize("shape", [(17,), (4, 5), (2, 3, 4)])
@pytest.mark.parametrize("fortran", [False, True])
@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
def test_load_npy_reads_what_numpy_saved(rt, tmp_path, dtype, shape, fortran, version):
    a = random_array(dtype, shape, seed=5)
    if fortran:
        a = np.asfortranarray(a)
    path = tmp_path / "a.npy"
    with open(path, "wb") as f:
        np.lib.format.write_array(f, a, version=version)
    before = path.read_bytes()
    buf = rt.load_npy(path)
    assert buf.state == "unloaded"
    got = buf.get()
    assert same(got, a) and got.flags.f_contiguous == a.flags.f_contiguous
    rt.evict(buf)
    assert buf.state == "dropped" and same(buf.get(), a)
    assert path.read_bytes() == before  # never written


def test_load_npy_of_empty_and_scalar_arrays(rt, tmp_path):
    for a in (np.zeros((0, 4)), np.array(3.25)):
        np.save(tmp_path / "a.npy", a)
        assert same(rt.load_npy(tmp_path / "a.npy").get(), a)


def test_load_npy_refusals(rt, tmp_path):
    np.save(tmp_path / "obj.npy", np.array([{"a": 1}, None]), allow_pickle=True)
    with pytest.raises(ValueError, match="pickled"):
        rt.load_npy(tmp_path / "obj.npy")
    np.save(tmp_path / "cut.npy", np.arange(1000))
    data = (tmp_path / "cut.npy").read_bytes()
    cases = {"cut.npy": data[:-8], "head.npy": data[:20], "foreign.npy": b"PK\x03\x04" * 10,
             "empty.npy": b""}
    for name, content in cases.items():
        (tmp_path / name).write_bytes(content)
        with pytest.raises(ValueError):
            rt.load_npy(tmp_path / name)
    with pytest.raises(FileNotFoundError) as info:
        rt.load_npy(tmp_path / "missing.npy")
    assert (info.value.errno, info.value.filename) == (errno.ENOENT, str(tmp_path / "missing.npy"))


def npy(version, header):
    """A .npy file's bytes with `header` as it is (no padding) and one byte of data."""
    width = 2 if version == 1 else 4
    return (b"\x93NUMPY" + bytes([version, 0]) + len(header).to_bytes(width, "little")
            + header + b"\0")


@pytest.mark.parametrize("content, match", [
    # A header that claims 4 GiB, and one that holds 64 KiB: refused before reading it.
    (b"\x93NUMPY\x02\x00\xff\xff\xff\xff{", "longer than the limit"),
    (npy(2, b" " * 65536), "longer than the limit"),
    # The worst cases of a Python literal parser, within the limit.
    (npy(1, b"[" * 65000), "nests too deeply"),
    (npy(1, b"{'descr': " + b"9" * 60000 + b"}"), "more than 20 digits"),
    (npy(2, b"(" * 30000 + b")" * 30000), "nests too deeply"),
    (npy(1, b"{'descr': '<f8', 'fortran_order': False, 'shape': (1,), 'x': __import__}"),
     "header holds"),
    # Sizes beyond 64 bits, and beyond the file.
    (npy(1, b"{'descr': '<f8', 'fortran_order': False, "
            b"'shape': (1073741824, 1073741824, 1073741824)}"), "claims"),
    (npy(1, b"{'descr': '<f8', 'fortran_order': False, 'shape': (1099511627776,)}"),
     "run past the end"),
], ids=["4 GiB", "64 KiB", "deep", "long int", "deep tuple", "name", "2**93 bytes", "8 TiB"])
def test_hostile_npy_headers_are_refused_cheaply(rt, tmp_path, content, match):
    (tmp_path / "h.npy").write_bytes(content)
    with pytest.raises(ValueError, match=match):
        rt.load_npy(tmp_path / "h.npy")


def test_a_changed_npy_file_is_refused_on_reread(rt, tmp_path):
    path = tmp_path / "a.npy"
    np.save(path, np.arange(1000.0))
    buf = rt.load_npy(path)
    assert buf.get()[-1] == 999.0
    rt.evict(buf)
    np.save(path, np.arange(1000.0) + 1)
    with pytest.raises(pelorin.IntegrityError):
        buf.get()


def test_a_npy_larger_than_the_budget_is_processed_and_saved_in_slabs(tmp_path):
    # 40 MiB of float32 rows under a 16 MiB budget: each row normalised in place and
    # counted into a histogram, then saved as one file, against NumPy on the whole array.
    data = np.random.default_rng(3).normal(5.0, 2.0, (101, 100_000)).astype(np.float32)
    src, dst = tmp_path / "in.npy", tmp_path / "out" / "norm.npy"
    np.save(src, data)
    dst.parent.mkdir()
    bins = np.linspace(-4, 4, 33)

    def normalise(a):
        a -= a.mean(axis=1, keepdims=True)
        a /= a.std(axis=1, keepdims=True)
        return np.stack([np.histogram(r, bins)[0] for r in a])

    with pelorin.Runtime("16 MiB", spill_dir=tmp_path / "spill") as r:
        with pytest.raises(pelorin.BudgetExceeded, match=r"load_npy\(path, rows=\d+\)"):
            r.load_npy(src)
        with pytest.raises(pelorin.BudgetExceeded, match="rows="):
            r.load_npy(src, rows=50)
        slabs = r.load_npy(src, slab_bytes="2 MiB")
        assert [s.shape[0] for s in slabs] == [5] * 20 + [1]
        assert all(s.state == "unloaded" for s in slabs)
        hist = []
        for buf in slabs:
            with buf.write() as a:
                hist.append(normalise(a))
        r.save_npy(dst, slabs)
        assert r.stats()["peak_used"] <= 16 * MiB
    expected = data.copy()
    assert np.array_equal(np.concatenate(hist), normalise(expected))
    assert same(np.load(dst), expected)
    assert sorted(os.listdir(dst.parent)) == ["norm.npy"]


def test_a_dropped_slab_is_read_again_verified(rt, tmp_path):
    path = tmp_path / "a.npy"
    data = np.arange(60, dtype=np.int64).reshape(10, 6)
    np.save(path, data)
    slabs = rt.load_npy(path, rows=4)
    for s, lo in zip(slabs, (0, 4, 8)):
        assert same(s.get(), data[lo:lo + 4])
        assert rt.evict(s) and s.state == "dropped"
    assert same(slabs[1].get(), data[4:8])  # read again from its part of the file
    # The second slab's bytes change on disk behind the file's back (same size and
    # modification time): its digest catches it; the other slabs are still good.
    st = path.stat()
    with open(path, "r+b") as f:
        f.seek(st.st_size - data.nbytes + 5 * 6 * 8)
        f.write(np.int64(-1).tobytes())
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    rt.evict(slabs[1])
    with pytest.raises(pelorin.IntegrityError, match="does not match its digest"):
        slabs[1].get()
    assert same(slabs[0].get(), data[:4]) and same(slabs[2].get(), data[8:])


@pytest.mark.parametrize("array, options, shapes", [
    (np.zeros((7, 3)), {"rows": 3}, [(3, 3), (3, 3), (1, 3)]),
    (np.zeros((7, 3)), {"rows": 7}, [(7, 3)]),
    (np.zeros((7, 3)), {"rows": 100}, [(7, 3)]),
    (np.zeros((7, 3)), {"slab_bytes": 48}, [(2, 3)] * 3 + [(1, 3)]),
    (np.zeros((5,), "u1"), {"slab_bytes": "2 B"}, [(2,), (2,), (1,)]),
    (np.zeros((0, 4)), {"rows": 2}, [(0, 4)]),
    (np.zeros((3, 0)), {"rows": 2}, [(2, 0), (1, 0)]),
    (np.asfortranarray(np.zeros(6)), {"rows": 4}, [(4,), (2,)]),  # 1-d: saved in C order
])
def test_load_npy_slab_shapes(rt, tmp_path, array, options, shapes):
    np.save(tmp_path / "a.npy", array)
    slabs = rt.load_npy(tmp_path / "a.npy", **options)
    assert [s.shape for s in slabs] == shapes
    assert same(np.concatenate([s.get() for s in slabs]), np.ascontiguousarray(array))


@pytest.mark.parametrize("array, options, error, match", [
    (np.asfortranarray(np.zeros((4, 3))), {"rows": 2}, ValueError, "Fortran order"),
    (np.array(2.5), {"rows": 1}, ValueError, "0-d"),
    (np.zeros((4, 3)), {"rows": 0}, ValueError, "at least one row"),
    (np.zeros((4, 3)), {"rows": 2.0}, TypeError, "an int"),
    (np.zeros((4, 3)), {"rows": 2, "slab_bytes": 64}, TypeError, "not both"),
    (np.zeros((4, 3)), {"slab_bytes": 16}, ValueError, "holds no whole row"),
])
def test_load_npy_slab_refusals(rt, tmp_path, array, options, error, match):
    np.save(tmp_path / "a.npy", array)
    with pytest.raises(error, match=match):
        rt.load_npy(tmp_path / "a.npy", **options)
    assert rt.stats()["buffers"] == 0


@pytest.mark.parametrize("dtype", ["f4", ">i8", "M8[ms]", [("a", "u1"), ("b", "<f8")]], ids=str)
@pytest.mark.parametrize("parts", [
    [(2, 3, "C")], [(2, 3, "F")], [(3, "C")], [((), "C")],
    [(2, 3, "C"), (1, 3, "F"), (0, 3, "C"), (4, 3, "C")],
], ids=["one", "fortran", "1-d", "0-d", "slabs"])
def test_save_npy_is_what_numpy_loads(rt, tmp_path, dtype, parts):
    arrays = []
    for i, (*shape, order) in enumerate(parts):
        shape = tuple(shape[0]) if shape and shape[0] == () else tuple(shape)
        a = random_array(dtype, shape, seed=i)
        arrays.append(np.asfortranarray(a) if order == "F" else a)
    bufs = [rt.put(a) for a in arrays]
    rt.save_npy(tmp_path / "a.npy", bufs if len(bufs) > 1 else bufs[0])
    back = np.load(tmp_path / "a.npy")
    expected = np.concatenate(arrays).astype(arrays[0].dtype) if len(arrays) > 1 else arrays[0]
    assert same(back, expected)
    if len(arrays) == 1:
        assert back.flags.f_contiguous == expected.flags.f_contiguous
        bufs[0].save(tmp_path / "b.npy")
        assert (tmp_path / "b.npy").read_bytes() == (tmp_path / "a.npy").read_bytes()


def test_save_npy_refusals_write_nothing(rt, tmp_path):
    target = tmp_path / "a.npy"
    target.write_bytes(b"old")
    a, b = rt.put(np.zeros((2, 3), "f4")), rt.put(np.zeros((2, 4), "f4"))
    cases = [
        ([a, rt.put(np.zeros((2, 3), "f8"))], ValueError, "dtype float64"),
        ([a, b], ValueError, r"rows of shape \(4,\)"),
        ([a, rt.put(np.float32(1))], ValueError, "0-d"),
        ([], ValueError, "at least one buffer"),
        ([a, np.zeros((2, 3), "f4")], TypeError, "expected a Buffer"),
    ]
    with pelorin.Runtime("16 MiB", spill_dir=None) as other:
        cases.append(([a, other.put(np.zeros((2, 3), "f4"))], ValueError, "another runtime"))
        for bufs, error, match in cases:
            with pytest.raises(error, match=match):
                rt.save_npy(target, bufs)
    # A failure while writing (a slab freed under it) leaves the old file as it was.
    gone = rt.put(np.zeros((1, 3), "f4"))
    gone.free()
    with pytest.raises(pelorin.InvalidArgument, match="unknown buffer"):
        rt.save_npy(target, [a, gone])
    assert os.listdir(tmp_path) == ["a.npy"] and target.read_bytes() == b"old"


INDEXES = [0, -1, 2, slice(1, 3), slice(None, None, -2), (Ellipsis, 1), (1, slice(0, 4, 2)),
           (-2, -1), np.array([2, 0]), np.array([True, False, True, False]), (None, 1),
           Ellipsis, ()]


@pytest.mark.parametrize("key", INDEXES, ids=repr)
def test_indexing_a_buffer_copies_what_numpy_gives(rt, key):
    a = np.arange(20.0).reshape(4, 5)
    buf = rt.put(a)
    got, want = buf[key], a[key]
    assert type(got) is type(want) and np.array_equal(got, want)
    if isinstance(got, np.ndarray):
        assert got.flags.writeable and got.flags.owndata
        got[...] = -1
    assert same(buf.get(), a)
    buf.free()  # nothing kept it pinned


def test_a_buffer_behaves_like_an_array_where_it_costs_nothing_hidden(rt):
    a = np.arange(6, dtype=np.int16).reshape(3, 2)
    buf, scalar = rt.put(a), rt.put(np.float32(1.5))
    assert len(buf) == 3 and [r.tolist() for r in buf] == a.tolist()
    for bad in (lambda: buf[3], lambda: buf[0, 2], lambda: buf[-4]):
        with pytest.raises(IndexError):
            bad()
    with pytest.raises(TypeError, match="unsized"):
        len(scalar)
    assert scalar and rt.empty((0, 2))  # a buffer object is true, whatever its length
    with pytest.raises(TypeError, match="inside `with buf.write"):
        buf[0] = 1
    with pytest.raises(TypeError):
        buf += 1
    assert same(np.asarray(buf), a) and same(np.asarray(scalar), np.array(np.float32(1.5)))
    assert same(np.asarray(buf, dtype="f8"), a.astype("f8")) and np.sum(buf) == a.sum()
    assert same(buf.__array__(copy=True), a)
    with pytest.raises(ValueError, match="without a copy"):
        buf.__array__(copy=False)
    assert repr(buf) == "<pelorin.Buffer id=1 int16 (3, 2) 12 B resident>"
    records = np.array([(1, 2.5), (3, 4.5)], [("a", "u1"), ("b", "<f8")])
    rec = rt.put(records)
    first = rec[0]  # a record NumPy would give as a view: copied, so the pin goes
    rec.free()
    assert first == records[0]
    rt.evict(buf)
    assert repr(buf).endswith("12 B compressed>") or repr(buf).endswith("12 B resident>")


def test_core_add_file_of_a_missing_file_is_a_file_not_found_error(tmp_path):
    r = core.RtRuntime(64 * MiB, prefetch=False)
    with pytest.raises(FileNotFoundError) as info:
        r.add_file(tmp_path / "nope", 0, 8, 8)
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        errno.ENOENT, os.strerror(errno.ENOENT), str(tmp_path / "nope"))


def test_passthroughs_take_sizes(rt):
    buf = rt.put(np.zeros(MiB, np.uint8))
    limit = rt.limit()
    rt.hold_back("2 MiB")
    assert rt.limit() == limit - 2 * MiB
    rt.hold_back(0)
    assert rt.evict(buf) and buf.state == "compressed"
    rt.prefetch(buf)
    assert rt.predict() is None
    stats = rt.stats()
    assert stats["budget"] == 64 * MiB and stats["compressions"] == 1
    with pytest.raises(TypeError, match="expected a Buffer"):
        rt.evict(buf.id)


def test_reprs(rt):
    buf = rt.put(np.zeros((2, 3), np.float32))
    assert repr(buf) == "<pelorin.Buffer id=1 float32 (2, 3) 24 B resident>"
    assert "budget=64.00 MiB" in repr(rt) and "buffers=1" in repr(rt)
    pin = rt._rt().pin(buf.id)
    assert repr(pin).startswith("<pelorin._core.RtPin read-only, 24 bytes at 0x")
    with pin:
        view = memoryview(pin)
    assert "released, 1 views" in repr(pin)
    view.release()
    assert "unpinned, 0 views" in repr(pin)
    buf.free()
    assert repr(buf).endswith("freed>")


def test_rtpin_context_manager_releases_even_under_an_exception():
    r = core.RtRuntime(64 * MiB, prefetch=False)
    id_ = r.alloc(4096, 4)
    with pytest.raises(ZeroDivisionError):
        with r.pin(id_, write=True) as pin:
            1 / 0
    assert pin.unpinned
    with pytest.raises(BufferError, match="released"):
        memoryview(pin)
    r.free(id_)


@pytest.mark.parametrize("text,value", [
    (4096, 4096), ("0", 0), ("256 MiB", 256 * MiB), ("2GB", 2 * 10**9), ("1.5 GiB", 3 << 29),
    ("64k", 64 << 10), ("10 kB", 10000), ("7 b", 7), (" 3 mib ", 3 * MiB), (np.int64(5), 5),
])
def test_parse_size(text, value):
    assert pelorin.parse_size(text) == value


@pytest.mark.parametrize("text,error", [
    ("-1 MiB", ValueError), ("12 parsecs", ValueError), ("", ValueError), ("MiB", ValueError),
    (-1, ValueError), (True, TypeError), (1.5, TypeError), (None, TypeError),
    # Sizes are 64-bit counts; the exponent is looked at before a huge int is made.
    ("1e400", ValueError), ("1e999999999", ValueError), ("16777216 TiB", ValueError),
    ("18446744073709551616", ValueError), (1 << 64, ValueError),
])
def test_parse_size_refusals(text, error):
    with pytest.raises(error):
        pelorin.parse_size(text)


def test_runtime_options_take_sizes():
    with pelorin.Runtime("1 GiB", spill_dir=None, lookahead="8 MiB", process_budget="20 GiB",
                         compress_level=3, policy="lru") as r:
        assert r.stats()["budget"] == 1 << 30
    with pytest.raises(pelorin.InvalidArgument, match="too small"):
        pelorin.Runtime("1 MiB", spill_dir=None)
    with pytest.raises(pelorin.InvalidArgument, match="policy"):
        pelorin.Runtime("1 GiB", spill_dir=None, policy="fifo")  # type: ignore[arg-type]


def test_the_new_users_case():
    # 16 noisy float32 arrays of 64 MiB under a 256 MiB budget: a mean per array and a
    # running sum, three passes, each checked against NumPy on the same arrays.
    n, count, seeds = 16 * MiB, 16, range(16)
    make = lambda s: lambda: np.random.default_rng(s).random(n, np.float32)  # noqa: E731
    with pelorin.Runtime("256 MiB", spill_dir=None) as rt:
        bufs = [rt.derive(make(s)) for s in seeds]
        results = []
        for _ in range(3):
            total = np.zeros(n, np.float32)
            means = []
            for buf in bufs:
                with buf.read() as a:
                    means.append(a.mean())
                    total += a
            results.append((means, float(total.sum())))
        assert rt.stats()["peak_used"] <= 256 * MiB
    total = np.zeros(n, np.float32)
    means = []
    for s in seeds:
        a = make(s)()
        means.append(a.mean())
        total += a
    assert all(r == (means, float(total.sum())) for r in results)


def test_spill_directory_is_private_under_the_cache_dir_and_removed(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    r = pelorin.Runtime("64 MiB")
    d = r.spill_dir
    assert d is not None and d.parent == tmp_path / "cache" / "pelorin"
    assert (os.stat(d).st_mode & 0o777) == 0o700
    r.close()
    assert not d.exists()
    with pelorin.Runtime("64 MiB", spill_dir=tmp_path / "mine") as r:
        assert r.spill_dir.parent == tmp_path / "mine"
    assert list((tmp_path / "mine").iterdir()) == []
    with pelorin.Runtime("64 MiB", spill_dir=None) as r:
        assert r.spill_dir is None


def test_each_codec_compresses_restores_and_spills_as_its_pieces_exactly(tmp_path):
    rng = np.random.default_rng(3)
    n = 3 * MiB // 2  # 6 MiB of float32: two pieces, the second short
    arrays = [np.rint(np.sin(np.arange(n) * 1e-3 * k) * 1000 + 2048 + rng.normal(0, 0.6, n))
              .astype(np.float32) for k in (1, 2)]
    stored = {}
    for codec in ("zstd", "lz4", "auto"):
        with pelorin.Runtime("64 MiB", spill_dir=tmp_path, spill_compressed=True,
                             prefetch=False, codec=codec) as r:
            bufs = [r.put(a) for a in arrays]
            for b in bufs:
                assert r.evict(b) and b.state == "compressed"
            stored[codec] = r.stats()["compress_out"]
            for a, b in zip(arrays, bufs):  # from the pieces
                assert same(b.get(), a)
            for b in bufs:  # to disk as the clean copy's pieces, then back through them
                while r.evict(b):
                    pass
                assert b.state == "spilled"
            for a, b in zip(arrays, bufs):
                assert same(b.get(), a)
            assert r.stats()["spill_reads"] == len(bufs)
    # The codec reached the runtime: zstd's pieces are the smaller; "auto" chose one of the
    # two for each buffer.
    assert stored["zstd"] < stored["lz4"] < sum(a.nbytes for a in arrays) // 2
    assert stored["zstd"] <= stored["auto"] <= stored["lz4"]


def test_incompressible_data_spills_under_the_budget():
    rng = np.random.default_rng(1)
    arrays = [rng.integers(0, 2**32, 4 * MiB, dtype=np.uint32) for _ in range(8)]  # 128 MiB
    with pelorin.Runtime("64 MiB") as r:
        bufs = [r.put(a) for a in arrays]
        for a, b in zip(arrays, bufs):
            assert same(b.get(), a)
        spill_dir = r.spill_dir
        assert any(p.suffix == ".plspill" for p in spill_dir.iterdir())
    assert not spill_dir.exists()
