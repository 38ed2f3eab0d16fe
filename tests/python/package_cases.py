"""Arrays of every fixed-size dtype NumPy has, in the shapes that break code: shared by the
package's tests."""

import struct

import numpy as np

DTYPES = [
    "?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8",
    "f2", "f4", "f8", "g", "c8", "c16", "G",
    "M8[ns]", "m8[s]", "S5", "U3", "V7",
    ">i4", ">f8", ">c16", "<u2", ">U2",
    [("a", "<i4"), ("b", ">f8"), ("c", "S3")],
    [("x", "f4", (2, 3)), ("y", [("p", "u1"), ("q", ">i2")])],
]
SHAPES = [(), (0,), (3, 0, 2), (7,), (5, 6)]


def random_array(dtype, shape, seed=0):
    """An array of random bytes: every bit pattern, NaNs and odd bools included, so that
    comparing bytes is the exact oracle."""
    dt = np.dtype(dtype)
    n = int(np.prod(shape)) * dt.itemsize
    raw = np.random.default_rng(seed).bytes(n)
    return np.frombuffer(raw, dtype=dt).reshape(shape).copy() if n else np.zeros(shape, dt)


def same(a, b):
    """Equal dtype, shape and bytes (in C order)."""
    return (a.dtype == b.dtype and a.shape == b.shape
            and np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes())


def layouts(a):
    """The same values as C-, Fortran-ordered and strided arrays."""
    yield "C", a
    yield "F", np.asfortranarray(a)
    if a.ndim and a.shape[0] > 1:
        big = np.concatenate([a, a])
        yield "strided", big[::2]
        yield "reversed", a[::-1]


# Packed data: magic, version, codec id, reserved, header length, array digest, check digest.
PACKED_PREFIX = struct.Struct("<8sBB2xI16s16s")


def forge(header, pieces, array_digest=bytes(16), signed=True, sizes=None, codec_id=0):
    """Packed data made by hand from a header (text or bytes), pieces of codec ``codec_id``
    and, when they are to differ from the pieces' lengths, their recorded sizes. Signed with
    the check digest unless ``signed`` is False, so that the checks behind that one are
    reached."""
    import pelorin._core as core
    from pelorin import codec

    h = header.encode() if isinstance(header, str) else header
    table = np.array([len(p) for p in pieces] if sizes is None else sizes, "<u4").tobytes()
    body = b"".join(pieces)
    start = PACKED_PREFIX.pack(codec.MAGIC, 2, codec_id, len(h), array_digest, bytes(16))[:32]
    check = core.engine_digest(start + h + table + core.engine_digest(body)) if signed \
        else bytes(16)
    return start + check + h + table + body
