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


def test_lz4_buffers_compress_restore_and_spill_as_their_pieces_exactly(tmp_path):
    rng = np.random.default_rng(3)
    n = 3 * MiB // 2  # 6 MiB of float32: two pieces, the second short
    arrays = [np.rint(np.sin(np.arange(n) * 1e-3 * k) * 1000 + 2048 + rng.normal(0, 0.6, n))
              .astype(np.float32) for k in (1, 2)]
    stored = {}
    for codec in ("zstd", "lz4"):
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
    # The codec reached the runtime: zstd's pieces are the smaller.
    assert stored["zstd"] < stored["lz4"] < sum(a.nbytes for a in arrays) // 2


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
