"""Transparent paging: NumPy's large arrays kept within a budget, unchanged code.

Inside a :func:`transparent` block NumPy places arrays of ``threshold`` bytes or more in a
pager. Their pages stay inaccessible until touched; a touched chunk is made resident
(zero-filled the first time, decompressed afterwards), and the chunks not in use are
compressed to keep the pager within its budget; what memory cannot hold goes to spill
files (the disk tier, on by default as for :class:`pelorin.Runtime`).

>>> import numpy as np, pelorin
>>> with pelorin.transparent("64 MiB") as pager:  # doctest: +SKIP
...     a = np.ones(1 << 24)
...     float(a.sum())
16777216.0
"""

from __future__ import annotations

import atexit
import contextlib
import contextvars
import os
import threading
from collections.abc import Callable
from pathlib import Path
from types import EllipsisType, TracebackType
from typing import Any, Literal, Optional, Union

import numpy as np
from numpy.typing import DTypeLike, NDArray

from pelorin import _core
from pelorin._errors import BudgetExceeded, InvalidArgument
from pelorin._units import SizeLike, format_size, parse_size
from pelorin.codec import CodecChoice
from pelorin.spill import StrPath, _new_runtime_dir, _remove_tree, spill_root

__all__ = ["transparent", "OnOverrun"]

OnOverrun = Literal["allow", "warn", "raise"]

# The pager of the innermost `transparent` block of this context, when its backend cannot
# serve system calls that write into chunks that are not resident.
_syscall_pager: contextvars.ContextVar[Optional[_core.RtPager]] = contextvars.ContextVar(
    "pelorin_syscall_pager", default=None)
_numpy_fromfile: Callable[..., NDArray[Any]] = np.fromfile

# The private spill directory of this process's pagers under each root, made on first use
# the way a Runtime makes its own. A pager lives on after its block for as long as its
# arrays do, and removes each of its files itself when the chunk comes back or the pager
# goes; the directory goes at exit, or, when the process is killed, with the next runtime
# or pager made on the same root. A forked child makes its own.
_pager_dirs: dict[tuple[int, str], str] = {}
_pager_dirs_lock = threading.Lock()


def _pager_dir(root: Path) -> str:
    key = (os.getpid(), os.path.abspath(root))
    with _pager_dirs_lock:
        made = _pager_dirs.get(key)
        if made is None or not os.path.isdir(made):
            made, lock_fd = _new_runtime_dir(root)
            atexit.register(_remove_tree, made, os.getpid(), lock_fd)
            _pager_dirs[key] = made
        return made


def _fromfile(file: Any, dtype: DTypeLike = float, count: int = -1, sep: str = "",
              offset: int = 0, **kwargs: Any) -> NDArray[Any]:
    """``numpy.fromfile``, exact inside a :class:`transparent` block whose backend cannot
    serve system calls: NumPy reads a binary file with one read into the whole array and
    ignores a short read, so the chunks the pager could not make resident would stay
    zero. Here the array is read in pieces made resident first."""
    pager = _syscall_pager.get()
    if pager is None or sep != "" or kwargs or offset < 0:
        return _numpy_fromfile(file, dtype, count, sep, offset, **kwargs)
    try:
        dt = np.dtype(dtype)
    except TypeError:
        return _numpy_fromfile(file, dtype, count, sep, offset)
    if dt.itemsize == 0 or dt.hasobject:
        return _numpy_fromfile(file, dtype, count, sep, offset)
    if isinstance(file, (str, bytes, os.PathLike)):
        with open(file, "rb") as f:
            return _read_paged(pager, f, dt, count, offset)
    if not hasattr(file, "readinto") or not hasattr(file, "fileno"):
        return _numpy_fromfile(file, dtype, count, sep, offset)
    return _read_paged(pager, file, dt, count, offset)


def _read_paged(pager: _core.RtPager, f: Any, dt: np.dtype[Any], count: int,
                offset: int) -> NDArray[Any]:
    if offset:
        f.seek(offset, os.SEEK_CUR)
    if count < 0:
        count = max(0, os.fstat(f.fileno()).st_size - f.tell()) // dt.itemsize
    out: NDArray[Any] = np.empty(count, dt)
    raw = out.view(np.uint8)
    view = memoryview(raw)  # type: ignore[arg-type]
    address = raw.ctypes.data
    total, done = raw.nbytes, 0
    piece = max(1, pager.limit() // 4)
    paged = True
    while done < total:
        n = total - done
        if paged:
            try:
                ready = pager.prefault(address + done, min(piece, n))
            except InvalidArgument:  # NumPy put the array where it would have anyway
                paged = False
            else:
                if ready == 0:
                    raise BudgetExceeded(
                        f"numpy.fromfile: the pager has no room to read into its array "
                        f"({format_size(total)}, budget {format_size(pager.limit())})")
                n = min(ready, n)
        n = f.readinto(view[done:done + n])
        if not n:
            break  # the file ends early: the whole items read, as NumPy gives them
        done += n
    if done < total:
        return out[:done // dt.itemsize].copy()
    return out


class transparent(contextlib.ContextDecorator):
    """Inside the block, NumPy places arrays of ``threshold`` bytes or more in a new pager
    that keeps them within ``budget`` by compressing the pages not in use.

    The block yields the pager (``pager.stats()``). Leaving it restores NumPy's previous
    memory handler, also after an exception; arrays made inside stay valid afterwards.
    Options, sizes as ints or strings: ``chunk`` (the paging unit, 1 MiB), ``elem``
    (element size for the byte shuffle, 4), ``codec`` (``"lz4"``, the default: faster to
    compress and restore, for larger pieces; ``"zstd"`` for the smaller pieces; or
    ``"auto"``, chunk by chunk the one that has cost least time per byte saved; with the
    disk tier, pieces beyond half the budget go to disk whichever it is),
    ``compress_level`` (1, for zstd), ``min_saving``
    (0.15), ``threshold`` (16 MiB), ``process_budget`` (none), ``backend`` (``"auto"``:
    userfaultfd where the kernel grants it, else signals; see :class:`pelorin._core.RtPager`).
    It works as a decorator too, with a new pager for each call.

    ``spill_dir`` gives the pager a disk tier, as for :class:`pelorin.Runtime`: chunks that
    do not compress, and compressed chunks beyond half the budget, go to private spill files
    and are read back verified, so the budget holds for any data. The default (``...``) is
    a private directory under :func:`pelorin.spill.spill_root`; a path is a root under
    which the private directory is made; ``None`` turns the tier off (chunks that do not
    compress then stay in memory). ``spill_limit`` caps the bytes on disk; a full disk or
    limit keeps chunks in memory, over the budget, counted in ``stats()["spill_failures"]``.
    A spill file changed or removed under the pager ends the process with a ``pelorin
    pager:`` message: a page fault cannot raise. Each file goes when its chunk comes back
    or the pager goes, the private directory at exit.

    ``on_overrun`` says what happens when the arrays in use do not fit the budget and the
    pager thrashes, bringing back chunks it compressed out moments ago (a column-wise pass
    over a row-major array larger than the budget touches every chunk for each column).
    ``"warn"`` (the default) runs over the budget while they are in use, by up to the budget
    again and no more than half the memory the host has free, and gives one
    ``ResourceWarning`` naming the budget and the working set it saw. ``"allow"`` does the
    same silently. ``"raise"`` keeps to the budget; the next large allocation while the
    pager thrashes fails, and the block raises :class:`pelorin.BudgetExceeded` with the
    reason (inside it, NumPy's ``MemoryError``, as for any allocation that fails). A page
    fault never raises. ``pager.stats()`` counts the episodes (``"thrashing"``), the largest
    ``"working_set"`` seen and the most held over the budget (``"over_budget_bytes"``).

    Where the backend cannot serve system calls (signals, or userfaultfd in user mode),
    ``numpy.fromfile`` and ``np.load`` called inside the block read in pieces the pager
    makes resident first, so files larger than the budget read exactly (NumPy's own single
    read would stop short, unreported). ``numpy.fromfile`` stays that wrapper afterwards,
    handing every call outside such a block to NumPy's own.

    >>> import numpy as np, pelorin
    >>> with pelorin.transparent("64 MiB") as pager:  # doctest: +SKIP
    ...     a = np.zeros(1 << 25)
    ...     pager.stats()["regions"]
    1
    """

    def __init__(
        self,
        budget: SizeLike,
        *,
        chunk: Optional[SizeLike] = None,
        elem: int = 4,
        compress_level: int = 1,
        min_saving: float = 0.15,
        threshold: Optional[SizeLike] = None,
        process_budget: Optional[SizeLike] = None,
        backend: str = "auto",
        codec: CodecChoice = "lz4",
        spill_dir: Union[StrPath, None, EllipsisType] = ...,
        spill_limit: Optional[SizeLike] = None,
        on_overrun: OnOverrun = "warn",
    ) -> None:
        if on_overrun not in ("allow", "warn", "raise"):
            raise InvalidArgument(
                f'on_overrun must be "allow", "warn" or "raise", not {on_overrun!r}')
        self._args = (budget, chunk, elem, compress_level, min_saving, threshold,
                      process_budget, backend, codec, spill_dir, spill_limit, on_overrun)
        self._budget = parse_size(budget)
        self._spill_root = (None if spill_dir is None else
                            spill_root() if spill_dir is ... else Path(spill_dir))
        self._spill_limit = None if spill_limit is None else parse_size(spill_limit)
        self._options: dict[str, Any] = {
            "elem": elem,
            "codec": codec,
            "compress_level": compress_level,
            "min_saving": min_saving,
            "process_budget": None if process_budget is None else parse_size(process_budget),
            "backend": backend,
            "on_overrun": on_overrun,
        }
        if chunk is not None:
            self._options["chunk"] = parse_size(chunk)
        if threshold is not None:
            self._options["threshold"] = parse_size(threshold)
        self._previous: list[object] = []
        self._tokens: list[contextvars.Token[Optional[_core.RtPager]]] = []
        self._pagers: list[_core.RtPager] = []

    def _recreate_cm(self) -> transparent:
        (budget, chunk, elem, level, saving, threshold, process, backend, codec, spill_dir,
         spill_limit, on_overrun) = self._args
        return transparent(budget, chunk=chunk, elem=elem, compress_level=level,
                           min_saving=saving, threshold=threshold, process_budget=process,
                           backend=backend, codec=codec, spill_dir=spill_dir,
                           spill_limit=spill_limit, on_overrun=on_overrun)

    def __enter__(self) -> _core.RtPager:
        global _numpy_fromfile
        spill: dict[str, Any] = {}
        if self._spill_root is not None:
            spill["spill_dir"] = _pager_dir(self._spill_root)
            spill["spill_limit"] = self._spill_limit
        pager = _core.RtPager(self._budget, **self._options, **spill)
        exact = pager.stats()["backend"] == "userfaultfd"
        if not exact and np.fromfile is not _fromfile:
            _numpy_fromfile, np.fromfile = np.fromfile, _fromfile  # type: ignore[assignment]
        self._previous.append(_core.numpy_set_handler(pager.numpy_handler()))
        self._tokens.append(_syscall_pager.set(None if exact else pager))
        self._pagers.append(pager)
        return pager

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        _core.numpy_set_handler(self._previous.pop())
        _syscall_pager.reset(self._tokens.pop())
        pager = self._pagers.pop()
        # NumPy raises its own MemoryError over any the allocator could give; the pager's
        # refusal says why.
        refusal = pager.take_refusal()
        if (refusal is not None and isinstance(exc, MemoryError)
                and not isinstance(exc, BudgetExceeded)):
            raise BudgetExceeded(refusal) from exc
        pager.check_overrun()

    def __repr__(self) -> str:
        return f"<pelorin.transparent budget={format_size(self._budget)}>"
