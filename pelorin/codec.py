"""Arrays packed into self-describing bytes, and back.

:func:`pack` records the dtype (byte order included), the shape, the memory order, the
digest of the array's bytes and a digest of all that and of the compressed data; the data
goes as byte-shuffled 4 MiB chunks, each compressed by the codec :func:`pack` was given
(zstd frames by default, or LZ4 blocks), made and read by the core in parallel.
:func:`unpack` gives back exactly the array that was packed, and refuses damaged, cut or
foreign bytes with ``ValueError`` or :class:`~pelorin.IntegrityError`, whatever they hold:
it checks all it can (the digest of the header and the compressed data, each piece's size
against what it must expand to) before it makes the array, and no piece can expand beyond
its chunk.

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
from typing import Any, Iterator, Literal, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from pelorin import _core
from pelorin._arrays import (
    HEADER_LIMIT,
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

__all__ = ["CHUNK", "CodecChoice", "CodecName", "MAGIC", "pack", "unpack"]

#: The first bytes of packed data.
MAGIC = b"\x93PELORIN"
#: Bytes of the array covered by one compressed piece.
CHUNK = 4194304

#: The codecs the core compresses with: ``"zstd"`` (the smaller pieces, for data that
#: must fit or goes to disk) and ``"lz4"`` (faster to restore, somewhat larger).
CodecName = Literal["zstd", "lz4"]
#: What :func:`pack` takes: a codec, or ``"auto"`` to let it measure which one suits.
CodecChoice = Literal["zstd", "lz4", "auto"]

_VERSION = 2
# magic, version, the id of the codec of every piece (0, zstd, in data written before the
# byte named one), two reserved bytes, header length, digest of the array's bytes, digest
# of everything before the array (this prefix up to it, the header, the piece sizes and the
# pieces), which is checked before anything is decompressed
_PREFIX = struct.Struct("<8sBB2xI16s16s")
_CHECKED = _PREFIX.size - 16
_KEYS = frozenset({"descr", "shape", "fortran_order", "elem"})
# Piece sizes follow the header, one little-endian u32 per piece.
_SIZES = np.dtype("<u4")
# The first format: magic, version, three reserved bytes, header length, and one digest over
# the header, the pieces and the array's bytes, with the piece sizes in the header. It is
# still read: the array is then checked piece by piece before it is made.
_V1_PREFIX = struct.Struct("<8sB3xI16s")
_V1_KEYS = frozenset({"descr", "shape", "fortran_order", "elem", "pieces"})
# Its header lists every piece's size, so a large array has a long header.
_V1_HEADER_LIMIT = 1 << 20

BytesLike = Union[bytes, bytearray, memoryview]


def _check_digest(prefix: BytesLike, header: bytes, sizes: BytesLike, body: BytesLike) -> bytes:
    # The pieces through their own digest: no copy of them is made.
    return _core.engine_digest(
        bytes(prefix) + header + bytes(sizes) + _core.engine_digest(body))


def pack(array: ArrayLike, level: int = 1, *, codec: CodecChoice = "zstd") -> bytes:
    """``array`` as self-describing compressed bytes, made by ``codec``: ``"zstd"`` at
    ``level`` (1 is fast), ``"lz4"``, which unpacks faster, takes more bytes and has no
    level, or ``"auto"``, which times both on a megabyte of the array and takes the one that
    spends the least time (packing and unpacking) per byte it saves. :func:`unpack` reads
    any of them. Another name is a ``ValueError`` that lists these.

    >>> import numpy as np
    >>> from pelorin import codec
    >>> data = codec.pack(np.zeros((1000, 1000)))
    >>> len(data) < 8_000_000 // 100
    True
    >>> len(codec.pack(np.zeros((1000, 1000)), codec="lz4")) < 8_000_000 // 100
    True
    """
    a = np.asarray(array)
    check_dtype(a.dtype)
    fortran = fortran_order(a)
    if not (a.flags.c_contiguous or fortran):
        a = np.ascontiguousarray(a)
    raw = raw_bytes(a)
    elem = elem_size(a.dtype)
    compressed = _core.codec_pack(raw, elem, level, codec)
    # ascii() escapes field names beyond ASCII, so the header stays ASCII.
    header = ascii({
        "descr": descr(a.dtype),
        "shape": a.shape,
        "fortran_order": fortran,
        "elem": elem,
    }).encode("ascii")
    if len(header) > HEADER_LIMIT:
        raise ValueError(f"dtype {a.dtype} takes a header of {len(header)} bytes to describe, "
                         f"more than the {HEADER_LIMIT} packed data may have")
    sizes = np.array(compressed.piece_sizes, _SIZES).tobytes()
    start = _PREFIX.pack(MAGIC, _VERSION, compressed.codec_id, len(header),
                         _core.engine_digest(raw), bytes(16))
    # The digest of the pieces is taken where they are, so they are copied only once.
    check = _core.engine_digest(start[:_CHECKED] + header + sizes + compressed.digest())
    return compressed.tobytes(start[:_CHECKED] + check + header + sizes)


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
    if len(view) < _V1_PREFIX.size:
        raise ValueError(f"{len(view)} bytes are too short for packed data")
    magic, version, header_len, _ = _V1_PREFIX.unpack_from(view)
    if magic != MAGIC:
        raise ValueError("not packed pelorin data (wrong magic)")
    if version not in (1, _VERSION):
        raise ValueError(f"packed data of format version {version} is not supported")
    prefix = _V1_PREFIX if version == 1 else _PREFIX
    limit = _V1_HEADER_LIMIT if version == 1 else HEADER_LIMIT
    if header_len > limit:
        raise ValueError(f"packed data has a header of {header_len} bytes, more than the "
                         f"limit of {limit}")
    if len(view) < prefix.size or header_len > len(view) - prefix.size:
        raise ValueError("packed data is cut short (header)")
    header = bytes(view[prefix.size : prefix.size + header_len])
    try:
        text = header.decode("ascii")
    except UnicodeDecodeError:
        raise ValueError("packed data has a damaged header") from None
    d = parse_header(text, _V1_KEYS if version == 1 else _KEYS, limit)
    dtype = header_dtype(d["descr"])
    if dtype.hasobject:
        raise ValueError("packed data names a dtype of Python objects")
    shape = header_shape(d["shape"])
    fortran, elem = d["fortran_order"], d["elem"]
    if not isinstance(fortran, bool):
        raise ValueError("packed data has a damaged header (fortran_order)")
    if type(elem) is not int or elem not in (1, 2, 4, 8, 16) or dtype.itemsize % elem:
        raise ValueError(f"packed data has a damaged header (element size {elem!r})")
    nbytes = dtype.itemsize * math.prod(shape)
    count = -(-nbytes // CHUNK)
    at = prefix.size + header_len
    codec_id = 0
    if version == 1:
        sizes = d["pieces"]
        if (not isinstance(sizes, list) or len(sizes) != count
                or not all(type(n) is int and n > 0 for n in sizes)):
            raise ValueError("packed data has a damaged header (pieces)")
        body = view[at:]
    else:
        magic, version, codec_id, header_len, array_digest, check = _PREFIX.unpack_from(view)
        if count * _SIZES.itemsize > len(view) - at:
            raise ValueError(f"packed data is cut short (sizes of {count} pieces)")
        table = view[at : at + count * _SIZES.itemsize]
        body = view[at + len(table) :]
        # Everything that can be checked is, before the array is made: a header may claim
        # any size, and decompressing first would make that memory real.
        if _check_digest(view[:_CHECKED], header, table, body) != check:
            raise IntegrityError("packed data does not match its digest")
        sizes = np.frombuffer(table, _SIZES).tolist()
    if sum(sizes) != len(body):
        raise ValueError(f"packed data holds {len(body)} bytes of pieces, not {sum(sizes)}")
    # Each piece is checked before any is decompressed: that it can expand to its chunk and
    # that its frame says it does, since the decompressor would allocate what it claims.
    try:
        compressed = _core.Compressed.from_pieces(body, sizes, nbytes, elem, codec_id)
    except ValueError as e:
        raise ValueError(f"packed data is damaged ({e})") from None
    # A header may claim anything: no more than the machine has.
    if nbytes > (1 << 30) and nbytes > int(_core.hwinfo_memory()["total_bytes"]):
        raise ValueError(f"packed data claims {nbytes} bytes, more than this machine has")

    if version == 1:
        # The first format's digest covers the array's bytes, so they are checked before the
        # array is made: one piece at a time, each digest chunk being exactly one piece.
        parts = b"".join(_core.engine_digest_parts(chunk) for chunk in
                         _one_by_one(body, sizes, nbytes, elem))
        array_digest = _core.engine_digest_combine(nbytes, parts)
        check = _core.engine_digest(bytes(view[:16]) + header + _core.engine_digest(body)
                                    + array_digest)
        if check != _V1_PREFIX.unpack_from(view)[3]:
            raise IntegrityError("packed data does not match its digest")
    out = np.empty(shape[::-1] if fortran else shape, dtype)
    raw = out.reshape(-1).view(np.uint8)
    _restore(compressed, raw)
    if _core.engine_digest(raw) != array_digest:
        raise IntegrityError("packed data does not match its digest")
    return out.T if fortran else out


def _restore(compressed: _core.Compressed, dst: NDArray[np.uint8]) -> None:
    try:
        compressed.unpack_into(dst)
    except ValueError as e:
        raise ValueError(f"packed data is damaged: {e}") from None


def _one_by_one(body: memoryview, sizes: list[int], nbytes: int,
                elem: int) -> Iterator[NDArray[np.uint8]]:
    # Each piece's bytes in turn, in one chunk's worth of memory (the pieces are checked).
    chunk = np.empty(min(CHUNK, nbytes), np.uint8)
    at = 0
    for i, size in enumerate(sizes):
        want = min(CHUNK, nbytes - i * CHUNK)
        piece = body[at : at + size]
        _restore(_core.Compressed.from_pieces(piece, [size], want, elem), chunk[:want])
        yield chunk[:want]
        at += size
