"""The buffer runtime: NumPy arrays kept within a memory budget.

A :class:`Runtime` owns buffers. Each :class:`Buffer` knows its dtype and shape; its bytes
live in the runtime, which compresses, spills to disk or drops (when they can be read back
or re-computed) the buffers not in use to stay within the budget. Code sees the bytes only
inside ``with buf.read() as a:`` or ``with buf.write() as a:``, where the buffer is pinned
in memory and ``a`` is a NumPy array over it, with no copy.

>>> import numpy as np, pelorin
>>> with pelorin.Runtime("64 MiB") as rt:
...     buf = rt.put(np.arange(6, dtype=np.float32).reshape(2, 3))
...     with buf.read() as a:
...         float(a.sum())
15.0

:func:`pelorin.transparent` (:mod:`pelorin.pager`) is the other way in: inside its block
NumPy places large arrays in a pager that compresses the pages not in use, with no change to
the code that uses them.
"""

from __future__ import annotations

import contextlib
import linecache
import math
import operator
import os
import re
import secrets
import sys
import weakref
from collections.abc import Callable, Iterable, Iterator
from pathlib import Path
from types import EllipsisType, FrameType, TracebackType
from typing import IO, Any, Literal, Optional, Union, cast, overload

import numpy as np
import numpy.lib.format as npy_format
from numpy.typing import ArrayLike, DTypeLike, NDArray

from pelorin import _core
from pelorin._arrays import check_dtype, descr, elem_size, fortran_order, raw_bytes
from pelorin._errors import BudgetExceeded, InvalidArgument
from pelorin._npy import read_header as read_npy_header
from pelorin._units import SizeLike, format_size, parse_size
from pelorin.spill import _new_runtime_dir, _remove_tree

# Also importable from here.
from pelorin.pager import transparent as transparent
from pelorin.spill import spill_root as spill_root

__all__ = ["Buffer", "Runtime"]

StrPath = Union[str, "os.PathLike[str]"]
#: A buffer's state: in memory, compressed in memory, on disk, out of memory with a way
#: back (re-read or re-computed), or a file-backed buffer not read yet.
State = str


# Runtime -------------------------------------------------------------------------------


class Runtime:
    """Buffers of NumPy data kept within ``budget`` bytes.

    ``budget`` and the other sizes are ints of bytes or strings such as ``"256 MiB"``.
    Buffers not in use are compressed in memory, written to the disk tier, or dropped when
    they can be read back from their file or re-computed, so that what they hold in memory
    stays within the budget.

    Keyword options:

    - ``spill_dir``: where buffers spill to disk. The default (``...``) is a private
      directory under the user's cache directory (see :func:`pelorin.spill.spill_root`); a
      path puts the private directory there (a missing last part of the path is made, for
      its owner only; a path missing more is a ``FileNotFoundError``); ``None`` turns
      spilling off. The directory
      and every spill file go at :meth:`close`; those of a process that ended without
      closing (killed, ``os._exit``) go when the next runtime is made under the same
      directory.
    - ``spill_limit``: at most this many bytes on disk (``None``: no limit).
    - ``spill_compressed``: buffers that compress are compressed before they spill and
      written as their compressed bytes (by default a buffer in memory is written as it
      is when that is the faster way to free it).
    - ``codec``: what compresses buffers: ``"zstd"`` (the default: smaller pieces, for
      data that must fit in the budget or goes to disk), ``"lz4"`` (restores faster, for
      pieces somewhat larger) or ``"auto"``: each buffer gets the codec whose measured
      speeds, and ratio on that buffer, make its eviction cheapest per byte freed.
    - ``compress_level``: the zstd level for compressing buffers (1 is fast).
    - ``min_saving``: compress a buffer only when this share of it is saved.
    - ``policy``: ``"reuse"`` (the default) or ``"lru"``, which buffers give way first.
    - ``prefetch``: a service thread brings buffers back ahead of use, following the
      order they were used in before.
    - ``lookahead``: bytes of upcoming buffers the service thread brings back.
    - ``process_budget``: bytes the whole process may occupy; the runtime's share
      shrinks when the rest of the process grows.

    A runtime is a context manager; :meth:`close` frees every buffer.

    >>> import numpy as np, pelorin
    >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
    ...     buf = rt.empty((4, 4), np.int64)
    ...     with buf.write() as a:
    ...         a[:] = 7
    ...     int(buf.get().sum())
    112
    """

    def __init__(
        self,
        budget: SizeLike,
        *,
        spill_dir: Union[StrPath, None, EllipsisType] = ...,
        spill_limit: Optional[SizeLike] = None,
        compress_level: int = 1,
        min_saving: float = 0.15,
        policy: Literal["reuse", "lru"] = "reuse",
        prefetch: bool = True,
        lookahead: Optional[SizeLike] = None,
        process_budget: Optional[SizeLike] = None,
        spill_compressed: bool = False,
        codec: Literal["zstd", "lz4", "auto"] = "zstd",
    ) -> None:
        options: dict[str, Any] = {
            "codec": codec,
            "compress_level": compress_level,
            "min_saving": min_saving,
            "policy": policy,
            "prefetch": prefetch,
            "process_budget": None if process_budget is None else parse_size(process_budget),
        }
        if lookahead is not None:
            options["lookahead"] = parse_size(lookahead)
        budget_bytes = parse_size(budget)
        self._spill_dir: Optional[Path] = None
        self._cleanup: Optional[weakref.finalize] = None
        if spill_dir is not None:
            root = spill_root() if spill_dir is ... else Path(spill_dir)
            made, lock_fd = _new_runtime_dir(root)
            self._spill_dir = Path(made)
            # Removed at close, or when the runtime is collected, or at exit; by the next
            # runtime on the same root when the process dies first.
            self._cleanup = weakref.finalize(self, _remove_tree, made, os.getpid(), lock_fd)
            options["spill_dir"] = made
            if spill_limit is not None:
                options["spill_limit"] = parse_size(spill_limit)
            if spill_compressed:
                options["spill_compressed"] = True
        try:
            self._core: Optional[_core.RtRuntime] = _core.RtRuntime(budget_bytes, **options)
        except BaseException:
            if self._cleanup is not None:
                self._cleanup()
            raise
        self._budget = budget_bytes
        self._ids: set[int] = set()

    # Life ------------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._core is None

    @property
    def spill_dir(self) -> Optional[Path]:
        """The private directory this runtime spills to, or ``None`` when it does not."""
        return self._spill_dir

    def close(self) -> None:
        """Free every buffer and remove the spill directory. Calling it again does nothing.

        A buffer an array still views stays in memory until that array is gone.
        """
        rt = self._core
        if rt is None:
            return
        # Newest first: derived buffers go before the buffers they are computed from.
        for id_ in sorted(self._ids, reverse=True):
            try:
                rt.free(id_)
            except (ValueError, RuntimeError, MemoryError):
                # Still viewed by an array: a write pin ends its lineage, so nothing keeps
                # the runtime alive once the last view goes.
                with contextlib.suppress(ValueError, RuntimeError, MemoryError, OSError):
                    rt.pin(id_, write=True).release()
        self._ids.clear()
        self._core = None
        if self._cleanup is not None:
            self._cleanup()

    def __enter__(self) -> Runtime:
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._core is None:
            return "<pelorin.Runtime closed>"
        st = self._core.stats()
        spill = f" spill_dir={str(self._spill_dir)!r}" if self._spill_dir else ""
        return (
            f"<pelorin.Runtime budget={format_size(self._budget)} "
            f"used={format_size(int(st['used']))} buffers={st['buffers']}{spill}>"
        )

    def _rt(self) -> _core.RtRuntime:
        rt = self._core
        if rt is None:
            raise ValueError("the runtime is closed")
        return rt

    # Making buffers --------------------------------------------------------------------

    def _adopt(
        self,
        id_: int,
        dtype: np.dtype[Any],
        shape: tuple[int, ...],
        fortran: bool,
        nbytes: int,
        inputs: tuple[Buffer, ...] = (),
    ) -> Buffer:
        self._ids.add(id_)
        return Buffer(self, id_, dtype, shape, fortran, nbytes, inputs)

    def _alloc(self, dtype: np.dtype[Any], shape: tuple[int, ...], fortran: bool) -> Buffer:
        nbytes = dtype.itemsize * math.prod(shape)
        # An empty array still gets a buffer (of one byte, which it never shows).
        id_ = self._rt().alloc(nbytes, elem_size(dtype)) if nbytes else self._rt().alloc(1, 1)
        return self._adopt(id_, dtype, shape, fortran, nbytes)

    def empty(
        self, shape: Union[int, tuple[int, ...]], dtype: DTypeLike = np.float64
    ) -> Buffer:
        """A new buffer of ``shape`` and ``dtype``, filled with zeros. Dimensions are ints;
        a bool or a float is a ``TypeError``, as in NumPy.

        >>> import pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     rt.empty((2, 3), "int16").get().tolist()
        [[0, 0, 0], [0, 0, 0]]
        """
        dt = np.dtype(dtype)
        check_dtype(dt)
        dims = tuple(_dim(n) for n in (shape if isinstance(shape, Iterable) else (shape,)))
        if any(n < 0 for n in dims):
            raise ValueError(f"negative dimensions are not allowed: {dims}")
        return self._alloc(dt, dims, False)

    def put(self, array: ArrayLike) -> Buffer:
        """A new buffer holding a copy of ``array`` (anything :func:`numpy.asarray` takes).

        The buffer keeps the array's dtype (byte order included) and shape, and its memory
        order when it is Fortran-contiguous.

        >>> import numpy as np, pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     buf = rt.put([[1.5, 2.5], [3.5, 4.5]])
        ...     (buf.dtype, buf.shape, buf.get()[1, 0])
        (dtype('float64'), (2, 2), 3.5)
        """
        a = np.asarray(array)
        check_dtype(a.dtype)
        buf = self._alloc(a.dtype, a.shape, fortran_order(a))
        if buf.nbytes:
            with buf.write() as dst:
                dst[...] = a
        return buf

    @overload
    def load_npy(self, path: StrPath) -> Buffer: ...

    @overload
    def load_npy(self, path: StrPath, *, rows: int) -> list[Buffer]: ...

    @overload
    def load_npy(self, path: StrPath, *, slab_bytes: SizeLike) -> list[Buffer]: ...

    def load_npy(
        self,
        path: StrPath,
        *,
        rows: Optional[int] = None,
        slab_bytes: Optional[SizeLike] = None,
    ) -> Union[Buffer, list[Buffer]]:
        """A buffer backed by the data of a ``.npy`` file, read when first used; with
        ``rows=`` or ``slab_bytes=``, a list of such buffers, one per slab of whole rows.

        Only the header is read now. The file is never written; once read, the data is
        verified against the digest taken at the first read whenever it is read again,
        and a file changed since it was registered is refused.

        A file larger than the budget can hold at once is loaded in slabs along its first
        axis: ``rows=n`` gives slabs of ``n`` rows, ``slab_bytes=`` slabs of as many whole
        rows as fit in that size; the last slab may be shorter. Each slab is a buffer of its
        own, read (and after a drop re-read) from its part of the file. Slabs need a file in
        C order with at least one dimension: a Fortran-order or 0-d file is a
        ``ValueError``. Without them, a file the budget cannot hold raises
        :class:`~pelorin.BudgetExceeded` at once, saying which ``rows=`` would fit.

        >>> import numpy as np, os, tempfile, pelorin
        >>> path = os.path.join(tempfile.mkdtemp(), "a.npy")
        >>> np.save(path, np.arange(10).reshape(5, 2))
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     print(rt.load_npy(path).get()[-1].tolist())
        ...     print([s.shape for s in rt.load_npy(path, rows=2)])
        [8, 9]
        [(2, 2), (2, 2), (1, 2)]
        """
        name = os.fspath(path)
        with open(path, "rb") as f:
            dtype, shape, fortran = read_npy_header(f, name)
            offset = f.tell()
        nbytes = dtype.itemsize * math.prod(shape)
        if nbytes >> 64:
            raise ValueError(f"{name}: the .npy header claims {nbytes} bytes")
        if rows is None and slab_bytes is None:
            # Registered first, so that a file shorter than its header says is refused as such.
            buf = self._file_buffer(path, offset, dtype, shape, fortran)
            if nbytes > self._rt().limit():
                buf.free()
                raise BudgetExceeded(self._too_big_for_one(name, nbytes, shape, dtype))
            return buf
        if rows is not None and slab_bytes is not None:
            raise TypeError("give rows= or slab_bytes=, not both")
        if not shape:
            raise ValueError(f"{name} holds a 0-d array, which has no rows to load in "
                             f"slabs; load it whole with load_npy(path)")
        if fortran and len(shape) > 1:
            raise ValueError(f"{name} is in Fortran order, where a row is not one run of "
                             f"bytes; load it whole with load_npy(path), or save it in C order")
        row_bytes = dtype.itemsize * math.prod(shape[1:])
        if rows is not None:
            per = _dim(rows)
            if per < 1:
                raise ValueError(f"rows={per}: a slab holds at least one row")
        else:
            limit = parse_size(cast(SizeLike, slab_bytes))
            if row_bytes > limit:
                raise ValueError(f"slab_bytes={format_size(limit)} holds no whole row of "
                                 f"{name} (a row is {format_size(row_bytes)})")
            per = limit // row_bytes if row_bytes else max(shape[0], 1)
        per = min(per, max(shape[0], 1))
        if per * row_bytes > self._rt().limit():
            raise BudgetExceeded(
                f"slabs of {per} rows of {name} are {format_size(per * row_bytes)}, more than "
                f"the budget can hold at once ({format_size(self._rt().limit())}); "
                f"{_rows_hint(row_bytes, self._rt().limit())}")
        slabs = []
        for lo in range(0, max(shape[0], 1), per):
            n = min(per, shape[0] - lo)
            slabs.append(self._file_buffer(path, offset + lo * row_bytes, dtype,
                                           (n,) + shape[1:], False))
        return slabs

    def _file_buffer(self, path: StrPath, offset: int, dtype: np.dtype[Any],
                     shape: tuple[int, ...], fortran: bool) -> Buffer:
        nbytes = dtype.itemsize * math.prod(shape)
        if nbytes == 0:
            return self._alloc(dtype, shape, fortran)
        id_ = self._rt().add_file(path, offset, nbytes, elem_size(dtype))
        return self._adopt(id_, dtype, shape, fortran, nbytes)

    def _too_big_for_one(self, name: str, nbytes: int, shape: tuple[int, ...],
                         dtype: np.dtype[Any]) -> str:
        limit = self._rt().limit()
        text = (f"{name} holds {format_size(nbytes)} of data, more than the budget can hold "
                f"at once ({format_size(limit)} of {format_size(self._budget)})")
        if len(shape) < 1:
            return text
        return f"{text}; {_rows_hint(dtype.itemsize * math.prod(shape[1:]), limit)}"

    def save_npy(self, path: StrPath, buffers: Union[Buffer, Iterable[Buffer]]) -> None:
        """Write ``buffers`` (one buffer, or slabs of the same dtype and trailing shape, in
        order along the first axis) to ``path`` as one ``.npy`` file that
        :func:`numpy.load` reads back exactly.

        One buffer at a time is pinned and written, so the file may be larger than the
        budget. The data goes to a temporary file beside ``path``, renamed over it only
        once complete: a failure leaves no partial file. Slabs that do not fit together
        are a ``ValueError`` before anything is written. ``path`` is used as given (no
        ``.npy`` is added).

        >>> import numpy as np, os, tempfile, pelorin
        >>> path = os.path.join(tempfile.mkdtemp(), "out.npy")
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     rt.save_npy(path, [rt.put(np.ones((2, 3))), rt.put(np.zeros((1, 3)))])
        >>> np.load(path).tolist()
        [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [0.0, 0.0, 0.0]]
        """
        bufs = [buffers] if isinstance(buffers, Buffer) else list(buffers)
        for b in bufs:
            self._own(b)
        if not bufs:
            raise ValueError("save_npy needs at least one buffer (the file's dtype comes "
                             "from them)")
        first = bufs[0]
        if len(bufs) == 1:
            shape, fortran = first.shape, first._fortran
        else:
            for i, b in enumerate(bufs):
                if b.ndim == 0:
                    raise ValueError(f"slab {i} ({b!r}) is 0-d: slabs are joined along "
                                     f"their first axis")
                if b.dtype != first.dtype:
                    raise ValueError(f"slab {i} has dtype {b.dtype}, slab 0 {first.dtype}")
                if b.shape[1:] != first.shape[1:]:
                    raise ValueError(f"slab {i} has rows of shape {b.shape[1:]}, slab 0 "
                                     f"{first.shape[1:]}")
            shape = (sum(b.shape[0] for b in bufs),) + first.shape[1:]
            fortran = False
        header = {"descr": descr(first.dtype), "fortran_order": fortran, "shape": shape}
        target = os.fspath(path)
        folder, base = os.path.split(os.path.abspath(target))
        fd, temp = _new_file_beside(folder, base)
        try:
            with os.fdopen(fd, "wb") as f:
                try:
                    _write_header_1_0(f, header)
                except ValueError:  # a header longer than version 1 holds
                    _write_header_2_0(f, header)
                for b in bufs:
                    with b.read() as a:
                        _write_rows(f, a, fortran)
            os.replace(temp, target)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temp)
            raise

    def derive(
        self,
        func: Callable[..., ArrayLike],
        *inputs: Buffer,
        dtype: DTypeLike = None,
        shape: Optional[tuple[int, ...]] = None,
    ) -> Buffer:
        """A buffer holding ``func(*arrays)``, where ``arrays`` view the ``inputs``.

        ``func`` runs once now; its result's dtype and shape become the buffer's (given
        ``dtype`` and ``shape`` must match them, else ``ValueError``). When memory is
        short the buffer may be dropped and is then computed again from its inputs on its
        next use, and checked to be the same bytes (``IntegrityError`` if not): ``func``
        must be deterministic. Writing to the buffer or to an input ends that link.

        >>> import numpy as np, pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     x = rt.put(np.arange(4.0))
        ...     y = rt.derive(lambda a: a * 2, x)
        ...     y.get().tolist()
        [0.0, 2.0, 4.0, 6.0]
        """
        rt = self._rt()
        for b in inputs:
            if not isinstance(b, Buffer):
                raise TypeError(f"derive inputs are Buffers, not {type(b).__name__}")
            if b._runtime is not self:
                raise ValueError(f"{b!r} belongs to another runtime")
        want_dtype = None if dtype is None else np.dtype(dtype)
        want_shape = None if shape is None else tuple(shape)

        def result_of(value: Any) -> NDArray[Any]:
            if value is None:
                raise TypeError("the derive function returned None; it must return its result")
            r = np.asarray(value)
            check_dtype(r.dtype)
            if want_dtype is not None and r.dtype != want_dtype:
                raise ValueError(f"the derive function gave dtype {r.dtype}, not {want_dtype}")
            if want_shape is not None and r.shape != want_shape:
                raise ValueError(f"the derive function gave shape {r.shape}, not {want_shape}")
            return r

        with contextlib.ExitStack() as stack:
            arrays = [stack.enter_context(b.read()) for b in inputs]
            first = result_of(func(*arrays))
        del arrays
        out_dtype, out_shape = first.dtype, first.shape
        nbytes = first.nbytes
        views = [(b.dtype, b.shape, b._fortran, b.nbytes) for b in inputs]
        pending = [first]  # the first computation's result, copied in by the first call

        # Called by the core with a memoryview of the output and the inputs' pins; it holds
        # no reference to this runtime, so a lineage makes no cycle through it.
        def compute(out: memoryview, pins: list[_core.RtPin]) -> None:
            if pending:
                result = pending.pop()
            else:
                args = [_array(p, *v) for p, v in zip(pins, views)]
                result = result_of(func(*args))
                if result.dtype != out_dtype or result.shape != out_shape:
                    raise ValueError(
                        f"the derive function gave {result.dtype} {result.shape} this time, "
                        f"not {out_dtype} {out_shape}"
                    )
            if nbytes:
                np.frombuffer(out, dtype=out_dtype).reshape(out_shape)[...] = result

        ids = [b.id for b in inputs]
        try:
            if nbytes:
                id_ = rt.derive(ids, nbytes, elem_size(out_dtype), compute)
            else:
                id_ = rt.derive(ids, 1, 1, compute)
        finally:
            pending.clear()
        return self._adopt(id_, out_dtype, out_shape, False, nbytes, inputs)

    # The runtime at work ---------------------------------------------------------------

    def _own(self, buf: Buffer) -> int:
        if not isinstance(buf, Buffer):
            raise TypeError(f"expected a Buffer, not {type(buf).__name__}")
        if buf._runtime is not self:
            raise ValueError(f"{buf!r} belongs to another runtime")
        return buf.id

    def evict(self, buf: Buffer) -> bool:
        """Move ``buf`` out of memory now: compressed, spilled or dropped, as the runtime
        would to make room. Returns whether memory was freed (False for a pinned buffer).

        >>> import numpy as np, pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     buf = rt.put(np.zeros(1 << 20))
        ...     (rt.evict(buf), buf.state)
        (True, 'compressed')
        """
        return self._rt().evict(self._own(buf))

    def prefetch(self, buf: Buffer) -> None:
        """Ask the service thread to bring ``buf`` back into memory now, ahead of its use.

        >>> import numpy as np, pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     buf = rt.put(np.zeros(1 << 20))
        ...     rt.evict(buf)
        ...     rt.prefetch(buf)  # returns at once; the bytes come back in the background
        True
        """
        self._rt().prefetch(self._own(buf))

    def hold_back(self, nbytes: SizeLike) -> None:
        """Keep ``nbytes`` of the budget for memory the runtime does not own (replacing the
        amount held back before; ``0`` gives it back).

        >>> import pelorin
        >>> with pelorin.Runtime("64 MiB", spill_dir=None) as rt:
        ...     before = rt.limit()
        ...     rt.hold_back("16 MiB")
        ...     before - rt.limit()
        16777216
        """
        self._rt().hold_back(parse_size(nbytes))

    def limit(self) -> int:
        """Bytes buffers may occupy: the budget less the compression headroom and what is
        held back.

        >>> import pelorin
        >>> with pelorin.Runtime("64 MiB", spill_dir=None) as rt:
        ...     rt.limit() < 64 << 20
        True
        """
        return self._rt().limit()

    def stats(self) -> dict[str, Union[int, float]]:
        """The runtime's counters (bytes used, compressions, restores, pins, ...).

        >>> import pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     rt.stats()["budget"]
        33554432
        """
        return self._rt().stats()

    def predict(self) -> Optional[dict[str, Union[int, float, bool]]]:
        """The predicted cost of repeating the last cycle of buffer uses, or ``None`` until a
        buffer was used twice.

        >>> import numpy as np, pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     a, b = rt.put(np.zeros(10)), rt.put(np.ones(10))
        ...     for buf in (a, b, a, b):
        ...         _ = buf.get()
        ...     rt.predict()["cycle_pins"]
        2
        """
        return self._rt().predict()


# .npy files -----------------------------------------------------------------------------

# NumPy's own header writers, typed: they pad the header so that the data is aligned.
_write_header_1_0: Callable[[IO[bytes], dict[str, Any]], None] = \
    npy_format.write_array_header_1_0
_write_header_2_0: Callable[[IO[bytes], dict[str, Any]], None] = \
    npy_format.write_array_header_2_0
# Rows copied at once when a slab must change its memory order on the way out.
_COPY_BYTES = 4 << 20


def _rows_hint(row_bytes: int, limit: int) -> str:
    """What to pass to ``load_npy`` for a file whose rows are ``row_bytes`` each."""
    if row_bytes > limit:
        return (f"even one row ({format_size(row_bytes)}) does not fit: give the runtime a "
                f"larger budget")
    rows = max(1, limit // 4 // max(row_bytes, 1))
    return (f"load it in slabs of whole rows with load_npy(path, rows={rows}) "
            f"(or slab_bytes=), {format_size(rows * row_bytes)} each")


def _new_file_beside(folder: str, name: str) -> tuple[int, str]:
    """A new, empty file in ``folder`` with a hidden name made from ``name``, opened for
    writing, and its path. Made with the permissions ``open`` gives (the umask applies)."""
    for _ in range(100):
        temp = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        return fd, temp
    raise FileExistsError(f"no unused temporary name for {name} in {folder}")


def _write_rows(f: IO[bytes], a: NDArray[Any], fortran: bool) -> None:
    """Writes the bytes of ``a`` in C order (Fortran order when ``fortran``), copying a
    few rows at a time when its memory is in the other order."""
    if a.size == 0:
        return
    if fortran or a.flags.c_contiguous:
        f.write(raw_bytes(a).data)
        return
    step = max(1, _COPY_BYTES // max(1, a[0].nbytes))
    for lo in range(0, a.shape[0], step):
        f.write(raw_bytes(np.ascontiguousarray(a[lo:lo + step])).data)


# Buffers --------------------------------------------------------------------------------


def _array(
    pin: _core.RtPin, dtype: np.dtype[Any], shape: tuple[int, ...], fortran: bool, nbytes: int
) -> NDArray[Any]:
    """The array of ``dtype`` and ``shape`` over a pin, without copying."""
    if nbytes == 0:
        a: NDArray[Any] = np.empty(shape, dtype)
        a.flags.writeable = pin.writable
        return a
    # An RtPin exports the buffer protocol, which these type stubs cannot express.
    flat = np.frombuffer(cast(memoryview, pin), dtype=dtype, count=nbytes // dtype.itemsize)
    return flat.reshape(shape, order="F" if fortran else "C")


class Buffer:
    """One array's worth of data in a :class:`Runtime`.

    Made by :meth:`Runtime.put`, :meth:`Runtime.empty`, :meth:`Runtime.load_npy` and
    :meth:`Runtime.derive`. A buffer is freed by :meth:`free`, when the object is
    collected, or when its runtime closes.

    >>> import numpy as np, pelorin
    >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
    ...     buf = rt.put(np.ones((3, 2), np.float32))
    ...     (buf.shape, buf.dtype, buf.nbytes, buf.state)
    ((3, 2), dtype('float32'), 24, 'resident')
    """

    __slots__ = ("_runtime", "_id", "_dtype", "_shape", "_fortran", "_nbytes", "_inputs",
                 "_kept", "__weakref__")

    def __init__(
        self,
        runtime: Runtime,
        id_: int,
        dtype: np.dtype[Any],
        shape: tuple[int, ...],
        fortran: bool,
        nbytes: int,
        inputs: tuple[Buffer, ...],
    ) -> None:
        self._runtime = runtime
        self._id = id_
        self._dtype = dtype
        self._shape = shape
        self._fortran = fortran
        self._nbytes = nbytes
        self._inputs = inputs  # kept alive: a derived buffer is computed from them
        # Pins of blocks that ended while their array was still referred to, with the
        # block's `with` statement: what to point at when freeing fails.
        self._kept: list[tuple[_core.RtPin, str]] = []

    @property
    def id(self) -> int:
        """The runtime's id of this buffer."""
        return self._id

    @property
    def dtype(self) -> np.dtype[Any]:
        """The dtype of the data."""
        return self._dtype

    @property
    def shape(self) -> tuple[int, ...]:
        """The shape of the data."""
        return self._shape

    @property
    def ndim(self) -> int:
        """The number of dimensions."""
        return len(self._shape)

    @property
    def size(self) -> int:
        """The number of elements."""
        return math.prod(self._shape)

    @property
    def nbytes(self) -> int:
        """Bytes of data (what an array of this dtype and shape holds)."""
        return self._nbytes

    @property
    def runtime(self) -> Runtime:
        """The runtime holding the buffer."""
        return self._runtime

    @property
    def state(self) -> State:
        """``"resident"``, ``"compressed"``, ``"dropped"`` (out of memory, with a way back),
        ``"unloaded"`` (a file not read yet), or ``"spilled"`` (in a spill file)."""
        return self._runtime._rt().state(self._id)

    @contextlib.contextmanager
    def _pinned(self, write: bool) -> Iterator[NDArray[Any]]:
        pin = self._runtime._rt().pin(self._id, write=write)
        with pin:
            a = _array(pin, self._dtype, self._shape, self._fortran, self._nbytes)
            try:
                yield a
            finally:
                # An array kept past the block still keeps the buffer pinned (its memory
                # stays valid), but takes no more writes.
                a.flags.writeable = False
        del a
        if self._kept:
            self._kept = [k for k in self._kept if not k[0].unpinned]
        if not pin.unpinned:
            self._kept.append((pin, _with_statement(sys._getframe(1), write)))

    def _why_pinned(self, error: InvalidArgument) -> InvalidArgument:
        """``error`` (the core's "buffer N is pinned"), saying which array of a finished
        ``read()`` or ``write()`` block still holds the pin, when one does."""
        kept = [where for pin, where in self._kept if not pin.unpinned]
        if not kept:
            return error
        return InvalidArgument(f"{error}: {kept[-1]}")

    def read(self) -> contextlib.AbstractContextManager[NDArray[Any]]:
        """Pin the buffer and give a read-only array over its memory, without a copy.

        Leaving the block releases the pin; an array kept after it keeps the buffer in
        memory until the array is gone.

        >>> import numpy as np, pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     buf = rt.put(np.arange(3))
        ...     with buf.read() as a:
        ...         (a.tolist(), a.flags.writeable)
        ([0, 1, 2], False)
        """
        return self._pinned(False)

    def write(self) -> contextlib.AbstractContextManager[NDArray[Any]]:
        """Pin the buffer for writing and give a writable array over its memory.

        Writing ends the buffer's own lineage (a derived buffer becomes plain data) and is
        refused while a buffer derived from it is out of memory and would need the old
        bytes to be computed again.

        >>> import numpy as np, pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     buf = rt.empty(3, np.int32)
        ...     with buf.write() as a:
        ...         a[:] = [4, 5, 6]
        ...     buf.get().tolist()
        [4, 5, 6]
        """
        return self._pinned(True)

    def get(self) -> NDArray[Any]:
        """A copy of the data as a new array.

        >>> import numpy as np, pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     rt.put(np.eye(2)).get()
        array([[1., 0.],
               [0., 1.]])
        """
        with self.read() as a:
            return np.array(a, copy=True, order="K")

    def save(self, path: StrPath) -> None:
        """Write the buffer to ``path`` as a ``.npy`` file (see :meth:`Runtime.save_npy`).

        >>> import numpy as np, os, tempfile, pelorin
        >>> path = os.path.join(tempfile.mkdtemp(), "b.npy")
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     rt.put(np.arange(3)).save(path)
        >>> np.load(path).tolist()
        [0, 1, 2]
        """
        self._runtime.save_npy(path, self)

    # Like an array, where that costs nothing hidden: each of these copies what it returns
    # under a read pin held only for the copy. Arithmetic in place belongs in a write block.

    def __array__(self, dtype: DTypeLike = None, copy: Optional[bool] = None) -> NDArray[Any]:
        if copy is False:
            raise ValueError("a Buffer's data cannot be viewed without a copy outside a "
                             "block; use `with buf.read() as a:`")
        a = self.get()
        return a if dtype is None else a.astype(dtype, copy=False)

    def __len__(self) -> int:
        if not self._shape:
            raise TypeError("len() of unsized object")
        return self._shape[0]

    def __bool__(self) -> bool:
        # A buffer object is always true, as before it had a length: its values would take
        # a pin to judge, and `if buf:` must not fail for a 0-d buffer.
        return True

    def __getitem__(self, key: Any) -> Any:
        """A copy of ``buf[key]``, indexed as NumPy indexes the array.

        >>> import numpy as np, pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     buf = rt.put(np.arange(6).reshape(2, 3))
        ...     (len(buf), buf[-1].tolist(), buf[..., 1].tolist(), int(buf[0, 2]))
        (2, [3, 4, 5], [1, 4], 2)
        """
        with self.read() as a:
            part = a[key]
            if isinstance(part, np.ndarray) and np.may_share_memory(part, a):
                part = part.copy()
            elif isinstance(part, np.void):  # a record is a view of the array's memory
                part = part.copy()
            del a
            return part

    def __setitem__(self, key: Any, value: Any) -> None:
        raise TypeError("a Buffer is written inside `with buf.write() as a:` "
                        "(`a[...] = value`), where its memory is pinned")

    def __iter__(self) -> Iterator[Any]:
        for i in range(len(self)):
            yield self[i]

    def free(self) -> None:
        """Give the buffer's memory back now. Using the buffer afterwards is an error.

        >>> import pelorin
        >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        ...     buf = rt.empty(10)
        ...     buf.free()
        ...     rt.stats()["buffers"]
        0
        """
        try:
            self._runtime._rt().free(self._id)
        except InvalidArgument as e:
            raise self._why_pinned(e) from None
        self._runtime._ids.discard(self._id)

    def __del__(self) -> None:
        try:
            rt = self._runtime
            core = rt._core
            if core is not None and self._id in rt._ids:
                core.free(self._id)
                rt._ids.discard(self._id)
        except Exception:  # still viewed, or needed by a dropped derived buffer: kept
            pass

    def __repr__(self) -> str:
        rt = self._runtime
        if rt._core is None or self._id not in rt._ids:
            state = "freed" if rt._core is not None else "closed"
        else:
            try:
                state = rt._core.state(self._id)
            except InvalidArgument:
                state = "freed"
        return (
            f"<pelorin.Buffer id={self._id} {self._dtype} {self._shape} "
            f"{format_size(self._nbytes)} {state}>"
        )


_AS_NAME = re.compile(r"\bwith\b.*\bas\s+([A-Za-z_][A-Za-z0-9_]*)")


def _with_statement(frame: Optional[FrameType], write: bool) -> str:
    """What keeps a buffer pinned after a block whose array is still referred to, naming
    the block's ``with`` statement: the first frame from ``frame`` outwards that is neither
    this module's nor contextlib's, which is at the statement's line while the block exits.
    Only the line is kept, no reference to anything in the frame."""
    how = "write" if write else "read"
    while frame is not None and frame.f_globals.get("__name__") in (__name__, "contextlib"):
        frame = frame.f_back
    where, name = "", None
    if frame is not None:
        filename, line = frame.f_code.co_filename, frame.f_lineno
        where = f" ({os.path.basename(filename)}, line {line})"
        m = _AS_NAME.search(linecache.getline(filename, line))
        name = m.group(1) if m else None
    if name is None:
        return (f"an array from a `with buf.{how}() as ...:` block{where} (the array named "
                f"after `as`, or a view of it) is still alive after the block and keeps the "
                f"buffer pinned; delete it with `del` first")
    return (f"`{name}`, the array named after `as` in `with ... as {name}:`{where}, or a "
            f"view of it, is still alive after the block and keeps the buffer pinned; "
            f"delete it first (`del {name}`)")


def _dim(n: Any) -> int:
    """One dimension of a shape: an int (or anything with ``__index__``), never a bool."""
    if isinstance(n, (bool, np.bool_)):
        raise TypeError(f"a dimension is an int, not a bool: {n!r}")
    try:
        return operator.index(n)
    except TypeError:
        raise TypeError(f"a dimension is an int, not {type(n).__name__}: {n!r}") from None
