import numpy as np
import pytest

import pelorin
from package_cases import DTYPES, SHAPES, layouts, random_array, same
from pelorin import codec

DAMAGE = (ValueError, pelorin.IntegrityError)


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_round_trip_every_dtype_and_shape(dtype):
    for shape in SHAPES:
        a = random_array(dtype, shape, seed=1)
        for level in (1, 9):
            assert same(codec.unpack(codec.pack(a, level)), a)


def test_layouts_and_memory_order():
    a = random_array("f4", (5, 4), seed=2)
    for name, x in layouts(a):
        got = codec.unpack(codec.pack(x))
        assert np.array_equal(got, x, equal_nan=True), name
        assert got.flags.f_contiguous == (name == "F"), name
    # bytearray and memoryview inputs to unpack
    data = codec.pack(a)
    assert same(codec.unpack(bytearray(data)), a)
    assert same(codec.unpack(memoryview(data)), a)


def test_several_chunks_compress_and_each_is_checked():
    a = np.repeat(np.arange(3 * codec.CHUNK // 8 // 1000, dtype=np.float64), 1000)[:655361]
    big = np.concatenate([a] * 2)  # about 10 MiB: three pieces
    data = codec.pack(big)
    assert len(data) < big.nbytes // 20
    assert same(codec.unpack(data), big)
    damaged = bytearray(data)
    damaged[-5] ^= 0x40  # in the last piece
    with pytest.raises(DAMAGE):
        codec.unpack(bytes(damaged))


@pytest.fixture(scope="module")
def packed():
    a = np.array([[1.5, -2.0, np.nan], [0.0, 1e300, -0.0]], dtype=">f8")
    return codec.pack(a)


def test_every_truncation_is_refused(packed):
    for n in range(len(packed)):
        with pytest.raises(DAMAGE):
            codec.unpack(packed[:n])
    with pytest.raises(DAMAGE):
        codec.unpack(packed + b"\0")


def test_every_flipped_bit_is_caught(packed):
    # Header and data alike: a change anywhere raises one of the two errors.
    for i in range(len(packed)):
        for bit in (0x01, 0x80):
            damaged = bytearray(packed)
            damaged[i] ^= bit
            with pytest.raises(DAMAGE):
                codec.unpack(bytes(damaged))


def test_foreign_bytes_are_refused(packed, tmp_path):
    np.save(tmp_path / "a.npy", np.arange(10))
    rng = np.random.default_rng(0)
    foreign = [b"", b"\x93PELORIN", (tmp_path / "a.npy").read_bytes(), rng.bytes(4096),
               packed[:12] + b"\xff\xff\xff\x7f" + packed[16:],  # a huge header length
               ]
    for data in foreign:
        with pytest.raises(DAMAGE):
            codec.unpack(data)


@pytest.mark.parametrize("header", [
    "{'descr': '<f8', 'shape': (10**13,), 'fortran_order': False, 'elem': 8, 'pieces': [1]}",
    "{'descr': '|O', 'shape': (1,), 'fortran_order': False, 'elem': 8, 'pieces': [1]}",
    "{'descr': '<f8', 'shape': (-1,), 'fortran_order': False, 'elem': 8, 'pieces': [1]}",
    "{'descr': '<f8', 'shape': (1,), 'fortran_order': 0, 'elem': 8, 'pieces': [1]}",
    "{'descr': '<f8', 'shape': (1,), 'fortran_order': False, 'elem': 3, 'pieces': [1]}",
    "{'descr': 'nonsense', 'shape': (1,), 'fortran_order': False, 'elem': 8, 'pieces': [1]}",
    "{'descr': '<f8', 'shape': (1,), 'fortran_order': False, 'elem': 8, 'pieces': [0, 1]}",
    "{'descr': '<f8', 'shape': (1,), 'fortran_order': False, 'elem': 8}",
    "[" * 10000,
    "__import__('os').system('false')",
])
def test_crafted_headers_are_refused_before_any_work(header):
    # A well-formed frame with a hostile header: refused, never trusted for sizes.
    body = b"x"
    h = header.encode()
    data = codec.MAGIC + bytes([1, 0, 0, 0]) + len(h).to_bytes(4, "little") + bytes(16) + h + body
    with pytest.raises(ValueError):
        codec.unpack(data)


def test_object_arrays_are_refused():
    with pytest.raises(TypeError):
        codec.pack(np.array([None, 1], dtype=object))
