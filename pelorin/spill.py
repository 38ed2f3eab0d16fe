"""Arrays written to spill files and read back verified.

A spill file holds an array's raw bytes in C order and nothing else (no header), with
permissions for its owner only; the digest returned by :func:`write` lets :func:`read`
prove that what comes back is what went out.

>>> import numpy as np, tempfile
>>> from pelorin import spill
>>> a = np.arange(10, dtype=np.int32)
>>> f = spill.write(a, tempfile.mkdtemp())
>>> spill.read(f.path, like=a, digest=f.digest).tolist()
[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]
"""

from __future__ import annotations

import math
import operator
import os
import stat
from pathlib import Path
from typing import Any, NamedTuple, Optional, Protocol, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from pelorin import _core
from pelorin._arrays import check_dtype, raw_bytes

__all__ = ["SpillFile", "digest", "read", "write"]

StrPath = Union[str, "os.PathLike[str]"]


class _Shaped(Protocol):
    @property
    def dtype(self) -> np.dtype[Any]: ...

    @property
    def shape(self) -> tuple[int, ...]: ...


class SpillFile(NamedTuple):
    """A spill file made by :func:`write`: where, how many bytes, and their digest.

    >>> import numpy as np, tempfile
    >>> from pelorin import spill
    >>> path, nbytes, digest = spill.write(np.zeros(8), tempfile.mkdtemp())
    >>> (nbytes, len(digest))
    (64, 16)
    """

    path: Path
    nbytes: int
    digest: bytes


def _c_bytes(array: ArrayLike) -> NDArray[np.uint8]:
    a = np.asarray(array)
    check_dtype(a.dtype)
    return raw_bytes(np.ascontiguousarray(a))


def digest(array: ArrayLike) -> bytes:
    """The 16-byte digest of the array's bytes in C order (dtype and shape not included):
    XXH3-128 over 4 MiB chunks, the form every check in pelorin uses.

    >>> import numpy as np, pelorin
    >>> len(pelorin.digest(np.zeros(3)))
    16
    >>> pelorin.digest(np.zeros(3)) == pelorin.digest(np.zeros(3, order="F"))
    True
    """
    return _core.engine_digest(_c_bytes(array))


def write(array: ArrayLike, directory: StrPath) -> SpillFile:
    """Write the array's bytes (C order) to a new file in ``directory``, readable only by
    its owner. The caller removes the file when done with it.

    >>> import numpy as np, tempfile
    >>> from pelorin import spill
    >>> spill.write(np.ones(4, np.float64), tempfile.mkdtemp()).nbytes
    32
    """
    path, nbytes, dig = _core.engine_write(_c_bytes(array), directory)
    return SpillFile(Path(path), nbytes, dig)


def read(path: StrPath, like: _Shaped, digest: Optional[bytes] = None) -> NDArray[Any]:
    """The array in the spill file at ``path``, of the dtype and shape of ``like`` (an
    array, a :class:`~pelorin.Buffer` or anything with ``dtype`` and ``shape``).

    With ``digest`` the bytes read are checked against it, and a mismatch raises
    :class:`~pelorin.IntegrityError`. A file of another size than ``like`` needs, or a path
    that is no regular file, raises ``ValueError`` before the array is made.

    >>> import numpy as np, tempfile
    >>> from pelorin import spill
    >>> a = np.eye(2)
    >>> f = spill.write(a, tempfile.mkdtemp())
    >>> spill.read(f.path, like=a).tolist()
    [[1.0, 0.0], [0.0, 1.0]]
    """
    dtype = np.dtype(like.dtype)
    check_dtype(dtype)
    shape = tuple(operator.index(n) for n in like.shape)
    if any(n < 0 for n in shape):
        raise ValueError(f"negative dimensions are not allowed: {shape}")
    nbytes = dtype.itemsize * math.prod(shape)
    # The file first: the array is made only for a file that can fill it.
    st = os.stat(path)
    name = os.fspath(path)
    if not stat.S_ISREG(st.st_mode):
        what = "a directory" if stat.S_ISDIR(st.st_mode) else "not a regular file"
        raise ValueError(f"{name} is {what}, not a spill file")
    if st.st_size != nbytes:
        raise ValueError(f"{name} holds {st.st_size} bytes; {dtype} {shape} needs {nbytes}")
    out = np.empty(shape, dtype)
    _core.engine_read_source_into(path, 0, raw_bytes(out), digest)
    return out
