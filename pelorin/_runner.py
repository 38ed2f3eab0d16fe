"""Running an unchanged program inside :func:`pelorin.transparent`, the way ``python3 -m
cProfile`` runs one: ``python3 -m pelorin run [options] script.py [args...]`` or ``... run
[options] -m module [args...]``.

The program sees what Python would give it: ``__name__ == "__main__"``, ``sys.argv`` of
the script (or the module's file) and its arguments, the script's folder first on
``sys.path``. It ends with the status Python would give, and one line of the pager's
figures follows on standard error whatever the ending.
"""

from __future__ import annotations

import os
import runpy
import sys
import time
from collections.abc import Mapping, Sequence
from types import TracebackType
from typing import Optional, TextIO

from pelorin import host
from pelorin._units import SizeLike, format_size, parse_size
from pelorin.pager import transparent

__all__ = ["BACKENDS", "check_budget", "exit_status", "run", "summary"]

#: The pager's fault paths, as ``transparent(backend=...)`` names them.
BACKENDS = ("auto", "userfaultfd", "signals")

# The pager's chunk, which the runner leaves at its default.
_CHUNK = 1 << 20
# Eviction starts only once eight chunks are in use beyond the compressed bytes, which
# count against the budget too: with less than twice that, the budget is exceeded as soon
# as anything has been compressed.
MIN_BUDGET = 16 * _CHUNK

# Status of a program ended by Ctrl-C, as a shell reports a process ended by SIGINT.
_INTERRUPTED = 128 + 2

def check_budget(budget: SizeLike) -> int:
    """``budget`` in bytes, or a ``ValueError`` that says why the pager could not keep to
    it.

    >>> check_budget("4 MiB")
    Traceback (most recent call last):
    ...
    ValueError: a budget of 4.00 MiB is too small to make progress: the pager needs ...
    """
    n = parse_size(budget)
    if n < MIN_BUDGET:
        raise ValueError(
            f"a budget of {format_size(n)} is too small to make progress: the pager needs at "
            f"least {format_size(MIN_BUDGET)} (eight {format_size(_CHUNK)} chunks in use "
            f"while faults wait, and room for the compressed ones)")
    return n


def exit_status(code: object, stderr: Optional[TextIO] = None) -> int:
    """The status Python exits with for ``SystemExit(code)``: ``None`` is 0, an int is
    itself, anything else is printed on ``stderr`` and gives 1.

    >>> [exit_status(None), exit_status(3)]
    [0, 3]
    >>> exit_status("bad input", sys.stdout)
    bad input
    1
    """
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    print(code, file=sys.stderr if stderr is None else stderr)
    return 1


def summary(stats: Mapping[str, object], seconds: float) -> str:
    """One line of the pager's figures after a run of ``seconds``; keys it does not know
    are left out, and so are figures the run did not use (nothing written, say).

    >>> summary({"budget": 64 << 20, "peak_used": 3 << 20, "faults": 1204, "restores": 380,
    ...          "evictions": 7, "compress_in": 7 << 20, "compress_out": 1 << 20,
    ...          "overruns": 0, "backend": "signals", "written_bytes": 0}, 2.5)
    'pelorin run: 2.5 s, budget 64.00 MiB (signals), peak 3.00 MiB, 1,204 faults, ..., 0 overruns'
    """
    def size(key: str) -> str:
        value = stats.get(key, 0)
        return format_size(value) if isinstance(value, int) else "?"

    def count(key: str, what: str) -> str:
        value = stats.get(key, 0)
        return f"{value:,} {what}" if isinstance(value, int) else f"? {what}"

    backend = stats.get("backend")
    parts = [f"{seconds:.1f} s",
             f"budget {size('budget')}" + (f" ({backend})" if backend else ""),
             f"peak {size('peak_used')}",
             count("faults", "faults"), count("restores", "restores"),
             count("evictions", "evictions")]
    if stats.get("compress_in"):
        parts.append(f"compressed {size('compress_in')} to {size('compress_out')}")
    if stats.get("written_bytes"):
        parts.append(f"written {size('written_bytes')}")
    parts.append(count("overruns", "overruns"))
    return "pelorin run: " + ", ".join(parts)


def _own_frames_removed(tb: Optional[TracebackType]) -> Optional[TracebackType]:
    """``tb`` without the leading frames of this module and of ``runpy``, so a program's
    traceback reads as when Python runs it."""
    # By module name: runpy's code may be frozen into the interpreter, with no file.
    while tb is not None and tb.tb_frame.f_globals.get("__name__") in ("runpy", __name__):
        tb = tb.tb_next
    return tb


def _print_exception(e: BaseException) -> None:
    """Report ``e`` through ``sys.excepthook``, as Python reports what a program leaves
    uncaught."""
    # The hook prints the exception's own traceback, whatever it is handed.
    tb = _own_frames_removed(e.__traceback__)
    sys.excepthook(type(e), e.with_traceback(tb), tb)


def _execute(target: str, module: bool) -> None:
    if module:
        # `python -m` keeps the working folder first on sys.path, as `python -m pelorin` did.
        runpy.run_module(target, run_name="__main__", alter_sys=True)
        return
    if not sys.flags.safe_path and sys.path and os.path.isfile(target):
        # Python puts the script's folder first, links resolved, where `-m pelorin` put the
        # working folder. A folder or zip with a `__main__.py` is put there by runpy.
        sys.path[0] = os.path.dirname(os.path.realpath(target))
    elif not sys.flags.safe_path and sys.path:
        del sys.path[0]
    runpy.run_path(target, run_name="__main__")


def run(target: str, args: Sequence[str], *, module: bool = False,
        budget: Optional[SizeLike] = None, threshold: Optional[SizeLike] = None,
        backend: str = "auto") -> int:
    """Run the script ``target`` (or, with ``module``, the module of that name) with
    ``args`` inside :func:`pelorin.transparent` and return the status Python would exit
    with. The summary of the pager's figures goes to standard error at the end; a budget
    or pager that cannot work is reported in one line there instead, with status 2, and
    the program does not run.

    ``budget`` defaults to :func:`pelorin.host.suggest_budget` (half the usable memory);
    ``threshold`` to the pager's own (16 MiB).

    >>> run("example.py", [], budget="256 MiB")  # doctest: +SKIP
    8128.0
    pelorin run: 1.1 s, budget 256.00 MiB (userfaultfd), peak 254.00 MiB, 2,163 faults, ...
    0
    """
    try:
        limit = check_budget(host.suggest_budget() if budget is None else budget)
        paging = transparent(limit, threshold=threshold, backend=backend)
        pager = paging.__enter__()
    except Exception as e:  # a size that cannot work, or the pager's own refusal
        print(f"pelorin run: {e}", file=sys.stderr)
        return 2
    saved_argv, saved_path = sys.argv, list(sys.path)
    sys.argv = [target, *args]  # runpy puts the file in argv[0], as Python does
    start = time.monotonic()
    status = 0
    try:
        _execute(target, module)
    except SystemExit as e:
        status = exit_status(e.code)
    except ImportError as e:
        if _own_frames_removed(e.__traceback__) is None:
            # runpy found no such module: Python says so in one line.
            print(f"{sys.executable}: {e}", file=sys.stderr)
        else:
            _print_exception(e)
        status = 1
    except BaseException as e:
        _print_exception(e)
        status = _INTERRUPTED if isinstance(e, KeyboardInterrupt) else 1
    finally:
        seconds = time.monotonic() - start
        sys.argv, sys.path[:] = saved_argv, saved_path
        paging.__exit__(None, None, None)
        try:
            sys.stdout.flush()  # the program's own output comes first
        except (OSError, ValueError):
            pass  # closed by the program, or a closed pipe: the summary still goes out
        print(summary(pager.stats(), seconds), file=sys.stderr, flush=True)
    return status
