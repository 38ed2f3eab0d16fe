"""Reading the header of a ``.npy`` file without loading its data."""

from __future__ import annotations

from typing import Any, BinaryIO

import numpy as np

from pelorin._arrays import HEADER_LIMIT, header_dtype, header_shape, parse_header

__all__: list[str] = []

_MAGIC = b"\x93NUMPY"
_KEYS = frozenset({"descr", "fortran_order", "shape"})


def read_header(f: BinaryIO, name: str) -> tuple[np.dtype[Any], tuple[int, ...], bool]:
    """The dtype, shape and order of a ``.npy`` file, leaving ``f`` at the data. ``name``
    is the file's name in error messages."""
    magic = f.read(8)
    if len(magic) < 8 or magic[:6] != _MAGIC:
        raise ValueError(f"{name} is not a .npy file")
    major = magic[6]
    if major not in (1, 2, 3):
        raise ValueError(f"{name}: .npy format version {major}.{magic[7]} is not supported")
    width = 2 if major == 1 else 4
    raw = f.read(width)
    if len(raw) < width:
        raise ValueError(f"{name}: the .npy header is cut short")
    length = int.from_bytes(raw, "little")
    # Refused unread: a version 2 header may claim 4 GiB.
    if length > HEADER_LIMIT:
        raise ValueError(f"{name}: the .npy header of {length} bytes is longer than the "
                         f"limit of {HEADER_LIMIT}")
    header = f.read(length)
    if len(header) < length:
        raise ValueError(f"{name}: the .npy header is cut short")
    try:
        text = header.decode("utf-8" if major == 3 else "latin1")
    except UnicodeDecodeError:
        raise ValueError(f"{name}: the .npy header is not text") from None
    d = parse_header(text, _KEYS)
    dtype = header_dtype(d["descr"])
    if dtype.hasobject:
        raise ValueError(f"{name} holds pickled Python objects, which pelorin does not load")
    if not isinstance(d["fortran_order"], bool):
        raise ValueError(f"{name}: fortran_order must be True or False")
    return dtype, header_shape(d["shape"]), d["fortran_order"]
