"""Whole files mapped read-only, with their page-cache residency.

>>> import os, tempfile
>>> from pelorin import FileMap
>>> path = os.path.join(tempfile.mkdtemp(), "data.bin")
>>> _ = open(path, "wb").write(b"x" * 10000)
>>> with FileMap(path) as m:
...     (m.file_length, m.prefetch())
(10000, 10000)
"""

from __future__ import annotations

import os
from pathlib import Path
from types import TracebackType
from typing import Optional, Union

from pelorin import _core

__all__ = ["FileMap"]

StrPath = Union[str, "os.PathLike[str]"]


class FileMap:
    """A read-only mapping of the whole file at ``path`` (clean pages the system can drop
    and read again at any time). A context manager: leaving the block unmaps it.

    >>> import os, tempfile
    >>> from pelorin import FileMap
    >>> path = os.path.join(tempfile.mkdtemp(), "f")
    >>> _ = open(path, "wb").write(b"abc")
    >>> m = FileMap(path)
    >>> (m.length % 4096, 0.0 <= m.resident() <= 1.0)
    (0, True)
    >>> m.close()
    """

    def __init__(self, path: StrPath) -> None:
        self._path = Path(os.fspath(path))
        self._map: Optional[_core.FileMap] = _core.FileMap(path)

    def _m(self) -> _core.FileMap:
        if self._map is None:
            raise ValueError("the file map is closed")
        return self._map

    @property
    def path(self) -> Path:
        """The file mapped."""
        return self._path

    @property
    def address(self) -> int:
        """The address of the first mapped byte."""
        return self._m().addr

    @property
    def length(self) -> int:
        """Bytes mapped (whole pages)."""
        return self._m().length

    @property
    def file_length(self) -> int:
        """Bytes in the file."""
        return self._m().file_length

    @property
    def closed(self) -> bool:
        """True once unmapped."""
        return self._map is None

    def resident(self) -> float:
        """The share of the mapping's pages in memory, from 0.0 to 1.0."""
        return self._m().resident()

    def prefetch(self, offset: int = 0, length: Optional[int] = None) -> int:
        """Read ``length`` bytes at ``offset`` (by default the whole file) into the page
        cache; returns the bytes read."""
        m = self._m()
        return m.prefetch(offset, m.file_length if length is None else length)

    def close(self) -> None:
        """Unmap the file (once nothing else holds the mapping). Calling it again does
        nothing."""
        self._map = None

    def __enter__(self) -> FileMap:
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._map is None:
            return f"<pelorin.FileMap {str(self._path)!r} closed>"
        return (
            f"<pelorin.FileMap {str(self._path)!r} {self._map.file_length} bytes, "
            f"{self._map.resident():.0%} resident>"
        )
