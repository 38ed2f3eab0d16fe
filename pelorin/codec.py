"""Arrays packed into self-describing bytes, and back.

:func:`pack` records the dtype (byte order included), the shape, the memory order and a
digest that covers this header, the compressed data and the array's bytes; the data goes as zstd frames of
byte-shuffled 4 MiB chunks. :func:`unpack` gives back exactly the array that was packed,
and refuses damaged, cut or foreign bytes with ``ValueError`` or
:class:`~pelorin.IntegrityError`, whatever they hold.

>>> import numpy as np
>>> from pelorin import codec
>>> a = np.linspace(0, 1, 1000, dtype=np.float32)
>>> data = codec.pack(a)
>>> bool((codec.unpack(data) == a).all())
True
"""

from __future__ import annotations

import math
import struct
from typing import Any, Union

import numpy as np
import zstandard
from numpy.typing import ArrayLike, NDArray

from pelorin import _core
from pelorin._arrays import (
    check_dtype,
    descr,
    elem_size,
    fortran_order,
    header_dtype,
    header_shape,
    parse_header,
    raw_bytes,
)
from pelorin._errors import IntegrityError

__all__ = ["CHUNK", "MAGIC", "pack", "unpack"]

#: The first bytes of packed data.
MAGIC = b"\x93PELORIN"
#: Bytes of the array covered by one compressed piece.
CHUNK = 4194304

_VERSION = 1
# magic, version, three reserved bytes, header length, digest
_PREFIX = struct.Struct("<8sB3xI16s")
_KEYS = frozenset({"descr", "shape", "fortran_order", "elem", "pieces"})
_MAX_HEADER = 1 << 24

BytesLike = Union[bytes, bytearray, memoryview]


def _shuffle(chunk: NDArray[np.uint8], elem: int) -> NDArray[np.uint8]:
    # Byte i of every element together: the planes of a float array compress far better.
    return chunk if elem == 1 else np.ascontiguousarray(chunk.reshape(-1, elem).T)


def _digest(prefix: bytes, header: bytes, body: memoryview, raw: NDArray[np.uint8]) -> bytes:
    # Over the header, the compressed pieces and the array's bytes: a change anywhere shows,
    # even one the decompressor would not notice.
    return _core.engine_digest(
        prefix + header + _core.engine_digest(body) + _core.engine_digest(raw)
    )


def pack(array: ArrayLike, level: int = 1) -> bytes:
    """``array`` as self-describing compressed bytes (zstd ``level``, 1 is fast).

    >>> import numpy as np
    >>> from pelorin import codec
    >>> data = codec.pack(np.zeros((1000, 1000)))
    >>> len(data) < 8_000_000 // 100
    True
    """
    a = np.asarray(array)
    check_dtype(a.dtype)
    fortran = fortran_order(a)
    if not (a.flags.c_contiguous or fortran):
        a = np.ascontiguousarray(a)
    raw = raw_bytes(a)
    elem = elem_size(a.dtype)
    compressor = zstandard.ZstdCompressor(level=level)
    pieces = [
        compressor.compress(_shuffle(raw[i : i + CHUNK], elem).data)
        for i in range(0, raw.size, CHUNK)
    ]
    header = repr({
        "descr": descr(a.dtype),
        "shape": a.shape,
        "fortran_order": fortran,
        "elem": elem,
        "pieces": [len(p) for p in pieces],
    }).encode("ascii")
    prefix = _PREFIX.pack(MAGIC, _VERSION, len(header), bytes(16))[:16]
    body = b"".join(pieces)
    digest = _digest(prefix, header, memoryview(body), raw)
    return b"".join([_PREFIX.pack(MAGIC, _VERSION, len(header), digest), header, body])


def unpack(data: BytesLike) -> NDArray[Any]:
    """The array that :func:`pack` packed into ``data``.

    Raises ``ValueError`` for bytes that are not packed data or are cut short or damaged
    in their structure, and :class:`~pelorin.IntegrityError` when the header or the array
    bytes do not match the digest.

    >>> import numpy as np
    >>> from pelorin import codec
    >>> b = codec.unpack(codec.pack(np.array([1, 2, 3], ">i2")))
    >>> (b.tolist(), b.dtype)
    ([1, 2, 3], dtype('>i2'))
    """
    view = memoryview(data)
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    view = view.cast("B")
    if len(view) < _PREFIX.size:
        raise ValueError(f"{len(view)} bytes are too short for packed data")
    magic, version, header_len, digest = _PREFIX.unpack_from(view)
    if magic != MAGIC:
        raise ValueError("not packed pelorin data (wrong magic)")
    if version != _VERSION:
        raise ValueError(f"packed data of format version {version} is not supported")
    if header_len > min(len(view) - _PREFIX.size, _MAX_HEADER):
        raise ValueError("packed data is cut short (header)")
    header = bytes(view[_PREFIX.size : _PREFIX.size + header_len])
    try:
        text = header.decode("ascii")
    except UnicodeDecodeError:
        raise ValueError("packed data has a damaged header") from None
    d = parse_header(text, _KEYS)
    dtype = header_dtype(d["descr"])
    if dtype.hasobject:
        raise ValueError("packed data names a dtype of Python objects")
    shape = header_shape(d["shape"])
    fortran, elem, sizes = d["fortran_order"], d["elem"], d["pieces"]
    if not isinstance(fortran, bool):
        raise ValueError("packed data has a damaged header (fortran_order)")
    if type(elem) is not int or elem not in (1, 2, 4, 8, 16) or dtype.itemsize % elem:
        raise ValueError(f"packed data has a damaged header (element size {elem!r})")
    nbytes = dtype.itemsize * math.prod(shape)
    count = -(-nbytes // CHUNK)
    if (not isinstance(sizes, list) or len(sizes) != count
            or not all(type(n) is int and n > 0 for n in sizes)):
        raise ValueError("packed data has a damaged header (pieces)")
    body = view[_PREFIX.size + header_len :]
    if sum(sizes) != len(body):
        raise ValueError(f"packed data holds {len(body)} bytes of pieces, not {sum(sizes)}")
    # A header may claim anything: no more than the machine has.
    if nbytes > (1 << 30) and nbytes > int(_core.hwinfo_memory()["total_bytes"]):
        raise ValueError(f"packed data claims {nbytes} bytes, more than this machine has")

    out = np.empty(shape[::-1] if fortran else shape, dtype)
    raw = out.reshape(-1).view(np.uint8)
    decompressor = zstandard.ZstdDecompressor()
    at = 0
    for i, size in enumerate(sizes):
        lo = i * CHUNK
        want = min(CHUNK, nbytes - lo)
        try:
            chunk = decompressor.decompress(body[at : at + size], max_output_size=want)
        except zstandard.ZstdError as e:
            raise ValueError(f"packed data is damaged (piece {i}): {e}") from None
        if len(chunk) != want:
            raise ValueError(f"packed data is damaged (piece {i} gives {len(chunk)} bytes)")
        planes = np.frombuffer(chunk, np.uint8)
        if elem > 1:
            raw[lo : lo + want].reshape(-1, elem)[...] = planes.reshape(elem, -1).T
        else:
            raw[lo : lo + want] = planes
        at += size
    prefix = bytes(view[:16])
    if _digest(prefix, header, body, raw) != digest:
        raise IntegrityError("packed data does not match its digest")
    return out.T if fortran else out

