"""pelorin as the memory of Dask workers.

A :class:`Store` is the ``data`` mapping of a ``distributed`` worker. NumPy arrays (and
tuples or lists of them) live in a :class:`pelorin.Runtime` under the worker's budget,
compressed, spilled and brought back by pelorin; anything else goes to Dask's own
spilling buffer, which shares the same budget. Reading a key returns a new array the
task may keep and write to: the runtime's copy is never handed out, so it can still be
compressed or spilled while the task runs.

How the store and the worker's memory manager cooperate:

- The store's share is the worker's ``memory_limit`` times Dask's ``target`` fraction
  (``distributed.worker.memory.target``, 0.6). Its budget is that share less what the
  worker process already occupies when the store is made. Arrays are compressed when
  they leave memory and spill to disk as their compressed bytes, once: an array read
  back keeps its file until it is deleted.
- Task memory outside the store is left to the memory manager, which measures the
  process: past ``spill`` (0.7) it calls :meth:`Store.evict`, which moves the least
  recently used array out of memory (or, when none is left, spills one of the other
  objects); ``pause`` (0.8) and ``terminate`` (0.95) keep their meaning. (A store made
  with ``process_budget`` also shrinks as the rest of the process grows; the worker
  factories do not ask for it, because it sends arrays to Dask's buffer whenever tasks
  are large.)
- :attr:`Store.spilled_total` tells the scheduler how much of the data is out of memory,
  so its "managed" memory is what the runtime really holds (compressed bytes count as
  what they take).

Start a cluster with :func:`LocalCluster`; start workers from the command line with
``dask worker SCHEDULER --memory-limit 4GiB --preload pelorin.dask``; or pass
:func:`worker_data` as ``data=`` to a ``distributed.Nanny`` or ``Worker``. A worker that
loaded this module as a preload closes its store when it closes.

>>> import numpy as np, pelorin.dask
>>> with pelorin.dask.Store("64 MiB") as store:
...     store["x"] = np.arange(1 << 18, dtype=np.float64)
...     int(store["x"][-1]), store.where("x")
(262143, 'runtime')
"""

from __future__ import annotations

import logging
import os
import tempfile
import threading
import time
import weakref
from collections.abc import Iterator, MutableMapping
from types import TracebackType
from typing import Any, NamedTuple, Optional, Union

import dask.config
import distributed
import numpy as np
from distributed.spill import SpillBuffer
from distributed.worker_memory import parse_memory_limit

from pelorin import _core
from pelorin._units import SizeLike, parse_size
from pelorin.rt import Buffer, Runtime
from pelorin.spill import _remove_tree

__all__ = ["LocalCluster", "Spilled", "Store", "dask_setup", "dask_teardown", "worker_data"]

logger = logging.getLogger("pelorin.dask")

StrPath = Union[str, "os.PathLike[str]"]

# Dask's defaults, used when its configuration turns a threshold off.
_DEFAULT_TARGET = 0.6


class Spilled(NamedTuple):
    """Bytes of data out of memory: ``memory`` as the values measure (what leaving memory
    saved), ``disk`` as written to disk. The worker reports both to the scheduler.

    >>> Spilled(memory=100, disk=40).disk
    40
    """

    memory: int
    disk: int


class _Seq:
    """A tuple or list of arrays, each in a buffer of its own."""

    __slots__ = ("kind", "bufs")

    def __init__(self, kind: type, bufs: list[Buffer]) -> None:
        self.kind = kind
        self.bufs = bufs


_Entry = Union[Buffer, _Seq]


def _buffers(entry: _Entry) -> list[Buffer]:
    return entry.bufs if isinstance(entry, _Seq) else [entry]


class Store(MutableMapping[str, Any]):
    """A Dask worker's ``data``: arrays in a pelorin runtime, other values in Dask's
    spilling buffer, all within ``budget`` bytes.

    - ``budget``: bytes the store's values may take in memory (int or ``"1 GiB"``).
    - ``process_budget``: bytes the whole process may take; the runtime gives up memory
      when the rest of the process grows (``None``: no such bound).
    - ``directory``: where spill files go (a private directory is made inside it and
      removed at :meth:`close`); by default a new temporary directory.
    - ``max_spill``: at most this many bytes on disk (``None``: no limit).
    - ``min_size``: arrays smaller than this are kept as other values (a runtime buffer
      takes whole pages).
    - ``compress_level``: the zstd level for compressing arrays.

    Arrays of exactly ``numpy.ndarray`` type and fixed-size dtype, and flat tuples or
    lists of them, go to the runtime; reading returns fresh, writable copies, equal in
    dtype, shape and values (a non-contiguous array comes back C-contiguous). If the
    runtime cannot take an array (even after making room), it is kept as other values
    are, so nothing is lost.

    >>> import numpy as np, pelorin.dask
    >>> with pelorin.dask.Store("64 MiB") as store:
    ...     store["a"] = (np.zeros(1 << 16), np.ones(1 << 16, np.int8))
    ...     store["b"] = {"not": "an array"}
    ...     a = store["a"]
    ...     (type(a).__name__, a[1].dtype, store.where("b"), len(store))
    ('tuple', dtype('int8'), 'other', 2)
    """

    def __init__(
        self,
        budget: SizeLike,
        *,
        process_budget: Optional[SizeLike] = None,
        directory: Optional[StrPath] = None,
        max_spill: Optional[SizeLike] = None,
        min_size: SizeLike = "256 KiB",
        compress_level: int = 1,
    ) -> None:
        self._budget = parse_size(budget)
        self._min_size = parse_size(min_size)
        self._cleanup: Optional[weakref.finalize] = None
        if directory is None:
            made = tempfile.mkdtemp(prefix="pelorin-dask-")
            self._cleanup = weakref.finalize(self, _remove_tree, made, os.getpid())
            directory = made
        root = os.fspath(directory)
        spill_limit = None if max_spill is None else parse_size(max_spill)
        options: dict[str, Any] = {
            "compress_level": compress_level,
            # Tasks do not use their inputs in a repeating order the service thread could
            # follow: bringing arrays back ahead of use only evicts others.
            "prefetch": False,
            "process_budget": None if process_budget is None else parse_size(process_budget),
        }
        # The runtime gets no process budget of its own: task temporaries outside the store
        # can take so much of a worker that a limit shrinking with the process leaves no
        # room to read an array back, and a task would fail. The store holds back what the
        # process grows by instead, moves arrays out of the runtime when it must, and
        # leaves the rest to Dask's thresholds.
        process = options.pop("process_budget")
        self._emulate: Optional[int] = (
            None if process is None else max(0, process - self._budget))
        # Arrays are compressed before they spill: disk takes their compressed bytes once,
        # and reads them back as such.
        self._runtime = Runtime(self._budget, spill_dir=os.path.join(root, "pelorin"),
                                spill_limit=spill_limit, spill_compressed=True, **options)
        # Other values get at most half the budget; what they hold is kept back from the
        # runtime, so both together stay within the budget.
        self._other = SpillBuffer(
            os.path.join(root, "storage"),
            target=self._budget // 2,
            max_spill=False if spill_limit is None else spill_limit,
        )
        self._arrays: dict[str, _Entry] = {}
        # Keys in order of use, oldest first; evict() takes from the front.
        self._recent: dict[str, None] = {}
        self._lock = threading.RLock()
        self._warned = 0.0
        self._pending: list[Buffer] = []

    # Life ------------------------------------------------------------------------------

    def close(self) -> None:
        """Free every value and remove the spill files. Calling it again does nothing."""
        with self._lock:
            if self._runtime.closed:
                return
            self._arrays.clear()
            self._recent.clear()
            self._runtime.close()
            self._other.clear()
            if self._cleanup is not None:
                self._cleanup()

    def __enter__(self) -> Store:
        return self

    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        self.close()

    @property
    def runtime(self) -> Runtime:
        """The runtime holding the arrays."""
        return self._runtime

    # Mapping ---------------------------------------------------------------------------

    def _array_ok(self, value: object) -> bool:
        return type(value) is np.ndarray and not value.dtype.hasobject

    def _put(self, value: Any) -> Optional[_Entry]:
        """The value in the runtime, or None when it is not for the runtime or does not
        fit."""
        if self._array_ok(value):
            items = [value]
        elif type(value) in (tuple, list) and value and all(map(self._array_ok, value)):
            items = list(value)
        else:
            return None
        nbytes = sum(a.nbytes for a in items)
        if nbytes < self._min_size:
            return None
        bufs: list[Buffer] = []
        try:
            for a in items:
                bufs.append(self._runtime.put(a))
        except MemoryError as e:  # BudgetExceeded: the other buffer takes it
            logger.debug("runtime refused %d bytes: %s", sum(a.nbytes for a in items), e)
            for buf in bufs:
                buf.free()
            return None
        return bufs[0] if len(bufs) == 1 and items[0] is value else _Seq(type(value), bufs)

    def _free(self, entry: _Entry) -> None:
        """Free the entry's buffers; one still viewed by an array is freed later, so that
        deleting a key never fails."""
        for buf in _buffers(entry):
            try:
                buf.free()
            except ValueError:
                self._pending.append(buf)

    def _free_pending(self) -> None:
        pending, self._pending = self._pending, []
        for buf in pending:
            try:
                buf.free()
            except ValueError:
                self._pending.append(buf)

    def _read(self, entry: _Entry) -> Any:
        if isinstance(entry, _Seq):
            return entry.kind(buf.get() for buf in entry.bufs)
        return entry.get()

    def _make_way(self, key: Optional[str], resident_only: bool = False) -> bool:
        """Move the least recently used array other than ``key`` from the runtime to the
        other buffer, so that the runtime has room to bring ``key`` back. Whether one
        moved."""
        order = [k for k in self._recent if k in self._arrays and k != key]
        # Resident ones first: they move without needing room themselves.
        order.sort(key=lambda k: not all(b.state == "resident"
                                         for b in _buffers(self._arrays[k])))
        for victim in order:
            entry = self._arrays[victim]
            if resident_only and not all(b.state == "resident" for b in _buffers(entry)):
                break
            try:
                value = self._read(entry)
            except MemoryError:
                continue
            del self._arrays[victim]
            self._free(entry)
            self._other[victim] = value
            return True
        return False

    def __setitem__(self, key: str, value: Any) -> None:
        with self._lock:
            self._discard(key)
            if self._pending:
                self._free_pending()
            entry = self._put(value)
            if entry is not None:
                self._arrays[key] = entry
            else:
                self._other[key] = value
            self._recent[key] = None
            self._hold_back()

    def __getitem__(self, key: str) -> Any:
        with self._lock:
            entry = self._arrays.get(key)
            if entry is None:
                value = self._other[key]
                self._hold_back()  # reading may have brought a value back from disk
            else:
                while True:
                    try:
                        value = self._read(entry)
                        break
                    except MemoryError:
                        # What the runtime holds cannot shrink enough to bring this
                        # back: other values held back from it go to disk, then other
                        # arrays give way to the other buffer.
                        if self._other.fast and self._other.evict() != -1:
                            self._hold_back()
                        elif self._make_way(key):
                            self._hold_back()
                        else:
                            # Last resort: read past what is held back (the process goes
                            # over its budget for a moment) rather than fail the task.
                            self._runtime.hold_back(0)
                            try:
                                value = self._read(entry)
                            finally:
                                self._hold_back()
                            break
            self._recent.pop(key, None)
            self._recent[key] = None
            return value

    def _discard(self, key: str) -> bool:
        entry = self._arrays.pop(key, None)
        if entry is not None:
            self._free(entry)
        elif key in self._other:
            del self._other[key]
            self._hold_back()
        else:
            return False
        self._recent.pop(key, None)
        return True

    def __delitem__(self, key: str) -> None:
        with self._lock:
            if not self._discard(key):
                raise KeyError(key)

    def __contains__(self, key: object) -> bool:
        return key in self._arrays or key in self._other

    def __iter__(self) -> Iterator[str]:
        return iter(list(self._recent))

    def __len__(self) -> int:
        return len(self._recent)

    def where(self, key: str) -> str:
        """``"runtime"`` if the key's value is held by the runtime, ``"other"`` if by the
        other buffer (``KeyError`` if absent).

        >>> import pelorin.dask
        >>> with pelorin.dask.Store("32 MiB") as store:
        ...     store["n"] = 3
        ...     store.where("n")
        'other'
        """
        if key in self._arrays:
            return "runtime"
        if key in self._other:
            return "other"
        raise KeyError(key)

    # What the memory manager reads and calls --------------------------------------------

    def _hold_back(self) -> None:
        """Keep back from the runtime what the other buffer holds in memory and, when the
        runtime has no process budget of its own, what the process has grown by outside
        the store. Growth the runtime cannot make room for is left to Dask's thresholds;
        for the other buffer's values, they go to disk, then resident arrays move to the
        other buffer, until the runtime can keep them back."""
        other = int(self._other.fast.total_weight)
        if self._emulate is not None:
            st = self._runtime.stats()
            held = int(st["resident_bytes"]) + int(st["compressed_bytes"])
            outside = _core.hwinfo_process_rss() - held - other
            growth = max(0, outside - self._emulate)
            if growth:
                try:
                    self._runtime.hold_back(other + growth)
                    return
                except MemoryError:
                    pass
        while True:
            try:
                self._runtime.hold_back(int(self._other.fast.total_weight))
                return
            except MemoryError:
                if self._other.fast and self._other.evict() != -1:
                    continue
                if not self._make_way(None, resident_only=True):
                    # Disk full or over max_spill: the values stay in memory, over budget,
                    # and Dask's pause threshold is the guard left.
                    now = time.monotonic()
                    if now - self._warned > 5:
                        logger.warning("the store is over its budget: nothing more can spill")
                        self._warned = now
                    return

    @property
    def fast(self) -> list[str]:
        """Keys whose values are in memory as they were stored: resident arrays and other
        values not spilled. The memory manager stops evicting when it is empty.

        >>> import numpy as np, pelorin.dask
        >>> with pelorin.dask.Store("32 MiB") as store:
        ...     store["x"] = np.ones(1 << 16)
        ...     store.fast
        ['x']
        """
        with self._lock:
            if self._runtime.closed:
                return []
            keys = [k for k, e in self._arrays.items()
                    if any(b.state == "resident" for b in _buffers(e))]
            return keys + list(self._other.fast)

    def evict(self) -> int:
        """Move the least recently used value out of memory: an array is compressed or
        spilled by the runtime, another value pickled to disk. Returns the bytes the value
        took in memory, or -1 when nothing could be moved. Never raises.

        >>> import numpy as np, pelorin.dask
        >>> with pelorin.dask.Store("32 MiB") as store:
        ...     store["x"] = np.zeros(1 << 16)
        ...     (store.evict(), store.fast, store["x"].sum())
        (524288, [], 0.0)
        """
        try:
            with self._lock:
                for key in self._recent:
                    entry = self._arrays.get(key)
                    if entry is None:
                        continue
                    freed = sum(buf.nbytes for buf in _buffers(entry)
                                if buf.state == "resident" and self._runtime.evict(buf))
                    if freed:
                        return freed
                if not self._other.fast:
                    return -1
                weight = self._other.evict()
                self._hold_back()
                return weight
        except Exception:
            logger.exception("evicting a value failed; it stays in memory")
            return -1

    @property
    def spilled_total(self) -> Spilled:
        """Bytes of values out of memory, as the worker reports them to the scheduler:
        the values' size less what the runtime still holds in memory, and bytes on disk.

        >>> import numpy as np, pelorin.dask
        >>> with pelorin.dask.Store("32 MiB") as store:
        ...     store["x"] = np.zeros(1 << 16)
        ...     _ = store.evict()
        ...     store.spilled_total.memory > 500_000
        True
        """
        with self._lock:
            other = self._other.spilled_total
            if self._runtime.closed:
                return Spilled(other.memory, other.disk)
            st = self._runtime.stats()
            nbytes = sum(buf.nbytes for e in self._arrays.values() for buf in _buffers(e))
            held = int(st["resident_bytes"]) + int(st["compressed_bytes"])
            on_disk = int(st.get("spill_file_bytes", 0))
            return Spilled(max(0, nbytes - held) + other.memory, on_disk + other.disk)

    def get_metrics(self) -> dict[str, float]:
        """Figures for the worker's metrics: those of Dask's buffer for other values, the
        runtime's bytes in memory, compressed and on disk, and bytes written to disk.

        >>> import pelorin.dask
        >>> with pelorin.dask.Store("32 MiB") as store:
        ...     store.get_metrics()["disk_written_bytes"]
        0
        """
        with self._lock:
            out: dict[str, float] = dict(self._other.get_metrics())
            st = self._runtime.stats() if not self._runtime.closed else {}
            out["runtime_count"] = len(self._arrays)
            for name in ("resident_bytes", "compressed_bytes", "compress_in", "compress_out",
                         "spill_bytes", "written_bytes", "spill_file_bytes"):
                out[f"runtime_{name}"] = st.get(name, 0)
            out["disk_written_bytes"] = (int(st.get("written_bytes", 0))
                                         + int(out["disk_write_bytes_total"]))
            return out

    def __repr__(self) -> str:
        return (f"<pelorin.dask.Store {len(self._arrays)} in the runtime, "
                f"{len(self._other)} other; {self._runtime!r}>")


# Starting workers ----------------------------------------------------------------------


def _fraction() -> float:
    """Dask's target fraction, or its spill fraction when target is off."""
    for name in ("target", "spill"):
        value = dask.config.get(f"distributed.worker.memory.{name}")
        if value:
            return float(value)
    return _DEFAULT_TARGET


def _make_worker_store(worker_local_directory: str, *, memory_limit: int,
                       **options: Any) -> Store:
    share = int(memory_limit * _fraction())
    # The worker's own memory (the interpreter, Dask, its imports) is already there; the
    # values get what is left of the share.
    budget = max(share - _core.hwinfo_process_rss(), share // 4)
    max_spill = dask.config.get("distributed.worker.memory.max-spill")
    return Store(budget, directory=worker_local_directory,
                 max_spill=None if max_spill is False else max_spill, **options)


def worker_data(memory_limit: SizeLike, **options: Any) -> tuple[Any, dict[str, Any]]:
    """The ``data=`` argument that gives a Dask worker with ``memory_limit`` a
    :class:`Store`, made in the worker's process: its budget and process budget are the
    limit times Dask's ``target`` fraction, and spill files go in the worker's directory.
    ``options`` go to :class:`Store` (``min_size``, ``compress_level``).

    >>> import pelorin.dask
    >>> make, kwargs = pelorin.dask.worker_data("1 GiB")
    >>> kwargs
    {'memory_limit': 1073741824}
    >>> # distributed.Nanny(scheduler_address, memory_limit="1 GiB", data=(make, kwargs))
    """
    return (_make_worker_store, {"memory_limit": parse_size(memory_limit), **options})


def dask_setup(worker: Any) -> None:
    """Called by a worker that loads this module as a preload
    (``dask worker ... --preload pelorin.dask``, or ``preload=["pelorin.dask"]``): gives
    the worker a :class:`Store` made as :func:`worker_data` makes it, unless its data
    already is one. It runs before the worker meets the scheduler, so its data is still
    empty. A nanny loading the module is left as it is.

    >>> import distributed, pelorin.dask
    >>> async def worker(scheduler_address):  # what `--preload pelorin.dask` does
    ...     async with distributed.Worker(scheduler_address, memory_limit="2 GiB",
    ...                                   preload=["pelorin.dask"]) as w:
    ...         return type(w.data).__name__
    """
    memory = getattr(worker, "memory_manager", None)
    if memory is None:  # a nanny: its worker loads the preload too
        return
    if isinstance(memory.data, Store):
        return
    if not memory.memory_limit:
        raise ValueError("pelorin.dask needs a memory limit per worker "
                         "(dask worker --memory-limit)")
    if len(memory.data):
        raise RuntimeError("pelorin.dask: the worker already holds data; load it as a "
                           "preload, which runs before the worker takes any")
    store = _make_worker_store(worker.local_directory, memory_limit=memory.memory_limit)
    # The worker's memory manager and its state machine share one mapping.
    memory.data = store
    worker.state.data = store
    logger.info("pelorin.dask: %r", store)


def dask_teardown(worker: Any) -> None:
    """Called by a worker closing with this module as a preload: closes its store, which
    frees the values and removes the spill files.

    >>> import pelorin.dask
    >>> class Worker:  # the part of a worker that is read
    ...     class memory_manager:
    ...         data = pelorin.dask.Store("32 MiB")
    >>> pelorin.dask.dask_teardown(Worker)
    >>> Worker.memory_manager.data.runtime.closed
    True
    """
    memory = getattr(worker, "memory_manager", None)
    if memory is not None and isinstance(memory.data, Store):
        memory.data.close()


def _as_list(value: Union[str, list[str], None]) -> list[str]:
    return [value] if isinstance(value, str) else list(value or [])


def LocalCluster(
    n_workers: int = 2,
    *,
    memory_limit: Union[SizeLike, None] = "auto",
    threads_per_worker: int = 1,
    store_options: Optional[dict[str, Any]] = None,
    **kwargs: Any,
) -> distributed.LocalCluster:
    """A ``distributed.LocalCluster`` whose workers keep their data in a :class:`Store`.

    ``memory_limit`` is per worker, as Dask takes it (``"auto"`` shares the machine's
    memory out); it must come to a number, since the store's budget derives from it.
    ``store_options`` go to :class:`Store`; other arguments go to
    ``distributed.LocalCluster``. The workers load this module as a preload, so each
    closes its store when it closes.

    >>> import distributed, pelorin.dask
    >>> with pelorin.dask.LocalCluster(1, memory_limit="512 MiB",  # doctest: +SKIP
    ...                                processes=False) as cluster:
    ...     with distributed.Client(cluster) as client:
    ...         client.run(lambda dask_worker: type(dask_worker.data).__name__)
    {'inproc://...': 'Store'}
    """
    if memory_limit is None or memory_limit == "auto":
        limit = parse_memory_limit("auto", threads_per_worker, logger=logger)
    else:
        limit = parse_size(memory_limit)
    if not limit:
        raise ValueError("pelorin.dask.LocalCluster needs a memory limit per worker")
    cluster: distributed.LocalCluster = distributed.LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=n_workers,
        threads_per_worker=threads_per_worker,
        memory_limit=limit,
        data=worker_data(limit, **(store_options or {})),
        preload=[*_as_list(kwargs.pop("preload", None)), __name__],
        **kwargs,
    )
    return cluster
