"""Arrays of every fixed-size dtype NumPy has, in the shapes that break code: shared by the
package's tests."""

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
