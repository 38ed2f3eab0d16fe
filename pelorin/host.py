"""The machine and the process, for choosing budgets.

>>> from pelorin import host
>>> h = host.info()
>>> h.cpu.logical_cpus >= 1 and h.memory.total_bytes > 0
True
>>> host.suggest_budget() >= host.MIN_BUDGET
True
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Union

from pelorin import _core

__all__ = ["MIN_BUDGET", "Cpu", "Disk", "HostInfo", "Memory", "Pressure", "info",
           "suggest_budget"]

#: The smallest budget a runtime accepts: twice the compression headroom.
MIN_BUDGET = 2 * 4210688

StrPath = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True)
class Cpu:
    """The CPU: its brand text (empty when unknown) and the logical CPUs online.

    >>> from pelorin import host
    >>> host.info().cpu.logical_cpus > 0
    True
    """

    brand: str
    logical_cpus: int


@dataclass(frozen=True)
class Memory:
    """Memory in bytes. ``available_bytes`` is the cautious figure (free now or cheapest to
    reclaim), ``kernel_available_bytes`` the kernel's own; the container's limit and free
    memory are ``None`` outside a memory-limited container. ``usable_bytes`` is the smaller
    of the container's free memory and ``available_bytes``.

    >>> from pelorin import host
    >>> m = host.info().memory
    >>> m.usable_bytes <= m.available_bytes <= m.total_bytes
    True
    """

    total_bytes: int
    available_bytes: int
    kernel_available_bytes: int
    swap_total_bytes: int
    swap_free_bytes: int
    cgroup_limit_bytes: Optional[int]
    cgroup_free_bytes: Optional[int]
    usable_bytes: int


@dataclass(frozen=True)
class Disk:
    """The file system holding ``path``: its size and the bytes free for us.

    >>> from pelorin import host
    >>> d = host.info("/").disk
    >>> d.total_bytes >= d.available_bytes
    True
    """

    path: Path
    total_bytes: int
    available_bytes: int


@dataclass(frozen=True)
class Pressure:
    """The system's memory pressure: ``"normal"``, ``"warning"`` or ``"critical"``, with
    the stall averages of the last 10 s where the system reports them.

    >>> from pelorin import host
    >>> p = host.info().pressure
    >>> p is None or p.level in ("normal", "warning", "critical")
    True
    """

    level: str
    source: str
    some_avg10: Optional[float]
    full_avg10: Optional[float]
    raw_level: int


@dataclass(frozen=True)
class HostInfo:
    """A snapshot of the host: CPU, memory, the disk that spill files go to, this
    process's footprint (``None`` when unknown) and the memory pressure (``None`` where
    the system does not report it).

    >>> from pelorin import host
    >>> sorted(vars(host.info()))
    ['cpu', 'disk', 'memory', 'pressure', 'process_bytes']
    """

    cpu: Cpu
    memory: Memory
    disk: Disk
    process_bytes: Optional[int]
    pressure: Optional[Pressure]


def _memory() -> Memory:
    m = _core.hwinfo_memory()
    return Memory(**m)


def _pressure() -> Optional[Pressure]:
    try:
        return Pressure(**_core.pressure_current())
    except OSError:
        return None


def info(path: Optional[StrPath] = None) -> HostInfo:
    """Host figures now; ``disk`` is the file system of ``path`` (by default the one spill
    files go to).

    >>> from pelorin import host
    >>> host.info("/").disk.path
    PosixPath('/')
    """
    if path is None:
        from pelorin.spill import spill_root

        try:
            path = spill_root()
        except OSError:  # no spill directory can be made: report the home directory's disk
            path = Path.home()
    return HostInfo(
        cpu=Cpu(**_core.hwinfo_cpu()),
        memory=_memory(),
        disk=Disk(**_core.hwinfo_disk(path)),
        process_bytes=_core.process_footprint(),
        pressure=_pressure(),
    )


def suggest_budget(fraction: float = 0.5) -> int:
    """A budget for a runtime, in bytes, by this rule:

    ``fraction`` (one half) of the usable memory (the smaller of the container's free
    memory and the host's cautious available figure), halved again under a ``"warning"``
    memory pressure and quartered under ``"critical"``, rounded down to whole MiB, and
    never below :data:`MIN_BUDGET`.

    >>> from pelorin import host
    >>> host.suggest_budget() % (1 << 20) == 0 or host.suggest_budget() == host.MIN_BUDGET
    True
    """
    if not 0 < fraction <= 1:
        raise ValueError(f"fraction must be in (0, 1], not {fraction}")
    budget = _memory().usable_bytes * fraction
    pressure = _pressure()
    if pressure is not None:
        budget *= {"warning": 0.5, "critical": 0.25}.get(pressure.level, 1.0)
    return max(MIN_BUDGET, int(budget) >> 20 << 20)
