"""The demonstration behind ``python3 -m pelorin demo``: one out-of-core workload, three ways.

The data are many float32 recordings of a 12-bit sensor: smooth signals with noise, which
compress to about an eighth, so that what is compressed and what is in use can share a
budget of a quarter. The workload makes several passes over them; each pass reduces every
recording and updates it in place. It runs

1. with plain NumPy, everything in memory (skipped when the data would not fit);
2. in a :class:`pelorin.Runtime` under a budget (a quarter of the data by default);
3. in :func:`pelorin.transparent` with the same budget, the plain NumPy code unchanged.

The last two compress with the codec the demo is given (``"lz4"``, which ran the demo
fastest, unless told otherwise).

Each way runs in a process of its own, so the resident memory the kernel reports for it
(sampled from ``/proc/<pid>/statm`` while it works) is its own. Every way must give the same
digest of its results.

>>> plan = Plan.make("256 MiB", None)
>>> (plan.recordings, format_size(plan.budget_bytes))
(32, '64.00 MiB')
"""

from __future__ import annotations

import importlib
import json
import math
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import IO, Any, Optional, cast, get_args

import numpy as np
from numpy.typing import NDArray

from pelorin._units import SizeLike, format_size, parse_size
from pelorin.codec import CodecName

__all__ = ["Plan", "WayResult", "check_arguments", "fill_recording", "legend", "run",
           "table", "update", "workload"]

MiB = 1 << 20
#: Bytes of one recording (2 Mi float32 samples).
RECORDING_BYTES = 8 * MiB
#: Passes over the data; each reduces and updates every recording.
PASSES = 3
_PAGE = os.sysconf("SC_PAGE_SIZE")
# The pager's chunk: it may run over its budget by a few of these while faults wait.
_CHUNK = 1 * MiB
#: What a way may hold above its budget and still count as within it: the pager's designed
#: overrun of up to 8 chunks, plus the codec's working buffers, worker threads' stacks,
#: their allocator arenas and freed temporaries the allocator keeps, which no budget
#: accounts for.
MARGIN_BYTES = 8 * _CHUNK + 40 * MiB
#: A way that reports no progress for this long is stopped and shown as failed.
STALL_SECONDS = 120.0
#: The three ways the demo compares, in order.
WAYS = ("numpy", "runtime", "transparent")
#: Other tools run on request (``--peers``), for comparison.
PEERS = ("memmap", "zict")
_TITLES = {"numpy": "plain NumPy", "runtime": "pelorin.Runtime",
           "transparent": "pelorin.transparent", "memmap": "numpy.memmap",
           "zict": "zict + blosc"}


@dataclass(frozen=True)
class Plan:
    """The sizes of one demonstration: data, budget and the recordings they make, and the
    codec pelorin's ways compress with.

    >>> p = Plan.make("1 GiB", "200 MiB")
    >>> (p.recordings, p.data_bytes == p.recordings * RECORDING_BYTES)
    (128, True)
    >>> Plan.make("256 MiB", "8 MiB")
    Traceback (most recent call last):
    ...
    ValueError: a budget of 8.00 MiB is too small to make progress: ...
    """

    data_bytes: int
    budget_bytes: int
    recordings: int
    samples: int = RECORDING_BYTES // 4
    codec: CodecName = "lz4"

    @staticmethod
    def make(data: SizeLike, budget: Optional[SizeLike], codec: str = "lz4") -> Plan:
        """A plan for about ``data`` bytes (rounded to whole recordings) under ``budget``
        (default: a quarter of the data), compressed by ``codec``; ``ValueError`` when they
        cannot work."""
        name = _codec_name(codec)
        want = parse_size(data)
        recordings = want // RECORDING_BYTES
        if recordings < 4:
            raise ValueError(f"--data {format_size(want)} is too small: the demo needs at "
                             f"least {format_size(4 * RECORDING_BYTES)} (four recordings)")
        data_bytes = recordings * RECORDING_BYTES
        budget_bytes = data_bytes // 4 if budget is None else parse_size(budget)
        # Two recordings pinned at once, the compression headroom, and the room the pager
        # needs while its faults wait.
        floor = 2 * RECORDING_BYTES + 4210688 + 8 * _CHUNK
        if budget_bytes < floor:
            raise ValueError(
                f"a budget of {format_size(budget_bytes)} is too small to make progress: "
                f"each way needs at least {format_size(floor)} (two recordings of "
                f"{format_size(RECORDING_BYTES)} in use, plus working room); give a larger "
                f"--budget, or a --data of {format_size(4 * floor)} or more for the default "
                f"budget of a quarter")
        if budget_bytes >= data_bytes:
            raise ValueError(
                f"a budget of {format_size(budget_bytes)} holds all "
                f"{format_size(data_bytes)} of data: nothing would be out of core "
                f"(give a smaller --budget or a larger --data)")
        return Plan(data_bytes, budget_bytes, recordings, codec=name)


def _codec_name(codec: str) -> CodecName:
    """``codec`` when the core has a codec of that name, else a ``ValueError`` that lists
    the names.

    >>> _codec_name("lz4")
    'lz4'
    >>> _codec_name("gzip")
    Traceback (most recent call last):
    ...
    ValueError: --codec gzip: no such codec; the codecs are zstd, lz4
    """
    names: tuple[str, ...] = get_args(CodecName)
    if codec not in names:
        raise ValueError(f"--codec {codec}: no such codec; the codecs are {', '.join(names)}")
    return cast(CodecName, codec)


# The workload ---------------------------------------------------------------------------

#: Standard deviation of the sensor noise, in counts of the 12-bit reading.
NOISE_COUNTS = 0.6
_NOISE_LEN = 1 << 20
_BLOCK = 1 << 16  # samples worked on at once: temporaries stay small
_noise: Optional[NDArray[np.int8]] = None


def _noise_pool(samples: int) -> NDArray[np.int8]:
    # Sensor noise of about one count, drawn once: drawing it for every recording would
    # cost more than the workload.
    global _noise
    if _noise is None or _noise.size < _NOISE_LEN + samples:
        rng = np.random.default_rng(7)
        pool = np.empty(_NOISE_LEN + samples, np.int8)
        for lo in range(0, pool.size, _BLOCK):
            part = pool[lo:lo + _BLOCK]
            part[...] = np.rint(rng.normal(0.0, NOISE_COUNTS, part.size))
        _noise = pool
    return _noise


def fill_recording(index: int, out: NDArray[np.float32]) -> None:
    """Write recording ``index`` into ``out``: a 12-bit reading of a slow wave plus noise.

    >>> a = np.empty(1000, np.float32)
    >>> fill_recording(0, a)
    >>> bool((a == np.rint(a)).all()) and 0 < a.min() and a.max() < 4096
    True
    """
    rng = np.random.default_rng(index)
    w, phase, amp = rng.uniform(1e-5, 5e-4), rng.uniform(0.0, 6.28), rng.uniform(200.0, 1200.0)
    noise = _noise_pool(out.size)
    offset = (index * 1_000_003) % _NOISE_LEN
    # In blocks, so that no temporary as large as the recording is made.
    for lo in range(0, out.size, _BLOCK):
        part = out[lo:lo + _BLOCK]
        part[...] = np.arange(lo, lo + part.size, dtype=np.float32)
        part *= np.float32(w)
        part += np.float32(phase)
        np.sin(part, out=part)
        part *= np.float32(amp)
        part += np.float32(2048.0)
        np.rint(part, out=part)
        np.add(part, noise[offset + lo:offset + lo + part.size], out=part, casting="unsafe")


def update(step: int, a: NDArray[np.float32]) -> tuple[float, float, float]:
    """Pass ``step`` over one recording: its sum, sum of squares and peak (float64
    reductions), then an in-place update: the baseline moved to mid-scale (pass 0), spikes
    clipped (pass 1), counts turned into millivolts (pass 2 and later).

    >>> a = np.array([2047.0, 2049.0, 2084.0, 2048.0], np.float32)
    >>> update(0, a), a.tolist()
    ((8228.0, 16925970.0, 2084.0), [2038.0, 2040.0, 2075.0, 2039.0])
    """
    total = float(a.sum(dtype=np.float64))
    squares = math.fsum(float(np.einsum("i,i->", b, b, dtype=np.float64))
                        for b in (a[lo:lo + _BLOCK] for lo in range(0, a.size, _BLOCK)))
    peak = float(a.max())
    mean = total / a.size
    if step == 0:
        a += np.float32(2048 - round(mean))
    elif step == 1:
        std = math.sqrt(max(squares / a.size - mean * mean, 0.0))
        np.minimum(a, np.float32(math.floor(mean + 3.0 * std)), out=a)
    else:
        a *= np.float32(0.5)
    return total, squares, peak


def _digest_of(arrays: Iterator[NDArray[Any]], reductions: list[tuple[float, float, float]]
               ) -> str:
    from pelorin.spill import digest

    parts = b"".join(digest(a) for a in arrays)
    parts += np.asarray(reductions, np.float64).tobytes()
    return digest(np.frombuffer(parts, np.uint8)).hex()


def workload(plan: Plan, way: str, step: Callable[[int, int], None]) -> dict[str, Any]:
    """Run the workload one way in this process; ``step(done, total)`` is called after each
    recording of each pass. Returns the digest of the results and the way's figures.

    >>> workload(Plan(4 * 4096, 16 * MiB, 4, 1024), "numpy", lambda d, t: None)["digest"][:8]
    '...'
    """
    if way == "numpy":
        result = _run_numpy(plan, step)
        del result["last_pass"]
        return result
    if way == "runtime":
        return _run_runtime(plan, step)
    if way == "transparent":
        return _run_transparent(plan, step)
    if way == "memmap":
        return _run_memmap(plan, step)
    if way == "zict":
        return _run_zict(plan, step)
    raise ValueError(f"no way named {way!r}; the ways are {', '.join(WAYS)}")


Counters = Callable[[], dict[str, int]]


def _passes(plan: Plan, visit: Callable[[int, int], tuple[float, float, float]],
            step: Callable[[int, int], None], marks: list[float],
            counters: Optional[Counters] = None
            ) -> tuple[list[tuple[float, float, float]], dict[str, int]]:
    """The passes over every recording, with the time each began in ``marks``; returns the
    reductions and how much each of the ``counters`` grew in the last pass."""
    total = (PASSES + 1) * plan.recordings
    done = 0
    reductions: list[tuple[float, float, float]] = []
    before: dict[str, int] = {}
    for p in range(PASSES):
        if p == PASSES - 1 and counters is not None:
            before = counters()
        marks.append(time.perf_counter())
        for i in range(plan.recordings):
            reductions.append(visit(p, i))
            done += 1
            step(done, total)
    marks.append(time.perf_counter())
    after = counters() if counters is not None else {}
    return reductions, {k: after[k] - before[k] for k in after}


def _run_numpy(plan: Plan, step: Callable[[int, int], None],
               counters: Optional[Counters] = None) -> dict[str, Any]:
    start = time.perf_counter()
    data = []
    total = (PASSES + 1) * plan.recordings
    for i in range(plan.recordings):
        a = np.empty(plan.samples, np.float32)
        fill_recording(i, a)
        data.append(a)
        step(i + 1, total)
    marks: list[float] = []
    reductions, grew = _passes(plan, lambda p, i: update(p, data[i]),
                               lambda d, t: step(d + plan.recordings, t), marks, counters)
    return {"digest": _digest_of(iter(data), reductions),
            "seconds": time.perf_counter() - start, "pass_seconds": _last_pass(marks),
            "last_pass": grew}


def _last_pass(marks: list[float]) -> Optional[float]:
    return marks[-1] - marks[-2] if len(marks) >= 2 else None


def _run_transparent(plan: Plan, step: Callable[[int, int], None]) -> dict[str, Any]:
    import pelorin

    # The same code as plain NumPy; only the block around it differs.
    with pelorin.transparent(plan.budget_bytes, threshold=_CHUNK, codec=plan.codec) as pager:
        result = _run_numpy(plan, step, lambda: {k: int(v) for k, v in pager.stats().items()
                                                 if k in ("compress_in", "restores",
                                                          "written_bytes")})
        st = pager.stats()
    grew = result.pop("last_pass")
    result.update(compressed_bytes=grew["compress_in"], spilled_bytes=grew["written_bytes"],
                  restored_bytes=grew["restores"] * _CHUNK,
                  overruns=int(st["overruns"]), peak_used_bytes=int(st["peak_used"]))
    return result


def _scratch_dir() -> str:
    from pelorin.spill import spill_root

    # On a disk where one can be found: a file system in memory would hide the cost.
    return tempfile.mkdtemp(prefix="demo-", dir=spill_root())


def _run_memmap(plan: Plan, step: Callable[[int, int], None]) -> dict[str, Any]:
    import shutil

    start = time.perf_counter()
    folder = _scratch_dir()
    try:
        data = np.memmap(os.path.join(folder, "data.f32"), np.float32, "w+",
                         shape=(plan.recordings, plan.samples))
        total = (PASSES + 1) * plan.recordings
        for i in range(plan.recordings):
            fill_recording(i, data[i])
            step(i + 1, total)
        marks: list[float] = []
        reductions, _ = _passes(plan, lambda p, i: update(p, data[i]),
                                lambda d, t: step(d + plan.recordings, t), marks)
        data.flush()
        digest = _digest_of((np.asarray(data[i]) for i in range(plan.recordings)), reductions)
        del data
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return {"digest": digest, "seconds": time.perf_counter() - start,
            "pass_seconds": _last_pass(marks)}


def _run_zict(plan: Plan, step: Callable[[int, int], None]) -> dict[str, Any]:
    import shutil

    zict: Any = importlib.import_module("zict")
    blosc: Any = importlib.import_module("blosc")

    moved = {"compress_in": 0, "written": 0, "restored": 0}

    def pack(a: NDArray[np.float32]) -> bytes:
        packed: bytes = blosc.compress(a, typesize=4, cname="zstd", clevel=1,
                                       shuffle=blosc.SHUFFLE)
        moved["compress_in"] += a.nbytes
        moved["written"] += len(packed)
        return packed

    def unpack(b: bytes) -> NDArray[np.float32]:
        a = np.frombuffer(bytearray(blosc.decompress(b)), np.float32)
        moved["restored"] += a.nbytes
        return a

    start = time.perf_counter()
    folder = _scratch_dir()
    try:
        # The usual pairing: arrays in memory up to the budget, the rest compressed on disk.
        store: Any = zict.Buffer({}, zict.Func(pack, unpack, zict.File(folder)),
                                 n=plan.budget_bytes, weight=lambda k, v: v.nbytes)
        total = (PASSES + 1) * plan.recordings
        for i in range(plan.recordings):
            a = np.empty(plan.samples, np.float32)
            fill_recording(i, a)
            store[str(i)] = a
            del a
            step(i + 1, total)

        def visit(p: int, i: int) -> tuple[float, float, float]:
            a = store[str(i)]
            r = update(p, a)
            store[str(i)] = a
            return r

        marks: list[float] = []
        reductions, grew = _passes(plan, visit, lambda d, t: step(d + plan.recordings, t),
                                   marks, lambda: dict(moved))
        digest = _digest_of((store[str(i)] for i in range(plan.recordings)), reductions)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return {"digest": digest, "seconds": time.perf_counter() - start,
            "pass_seconds": _last_pass(marks), "compressed_bytes": grew["compress_in"],
            "spilled_bytes": grew["written"], "restored_bytes": grew["restored"]}


def _run_runtime(plan: Plan, step: Callable[[int, int], None]) -> dict[str, Any]:
    import pelorin

    start = time.perf_counter()
    total = (PASSES + 1) * plan.recordings
    with pelorin.Runtime(plan.budget_bytes, codec=plan.codec) as rt:
        bufs = []
        for i in range(plan.recordings):
            # A recording is derived from nothing: until it is first written, the runtime
            # may drop it and generate it again rather than store it.
            def make(i: int = i) -> NDArray[np.float32]:
                a = np.empty(plan.samples, np.float32)
                fill_recording(i, a)
                return a
            bufs.append(rt.derive(make))
            step(i + 1, total)
        marks: list[float] = []
        predicted: list[Optional[float]] = []

        def visit(p: int, i: int) -> tuple[float, float, float]:
            if i == 0:
                guess = rt.predict()
                predicted.append(None if guess is None else float(guess["seconds"]))
            with bufs[i].write() as a:
                return update(p, a)

        def counters() -> dict[str, int]:
            st = rt.stats()
            return {"compress_in": int(st["compress_in"]), "written": int(st["written_bytes"]),
                    "restored": int(st["decompress_bytes"]) + int(st["reread_bytes"])
                    + int(st["recompute_bytes"])}

        reductions, grew = _passes(plan, visit, lambda d, t: step(d + plan.recordings, t),
                                   marks, counters)
        digest = _digest_of((b.get() for b in bufs), reductions)
        st = rt.stats()
    return {
        "digest": digest,
        "seconds": time.perf_counter() - start,
        "pass_seconds": _last_pass(marks),
        "predicted_pass_seconds": predicted[-1] if predicted else None,
        "compressed_bytes": grew["compress_in"],
        "spilled_bytes": grew["written"],
        "restored_bytes": grew["restored"],
        "peak_used_bytes": int(st["peak_used"]),
    }


# One way in a child process -------------------------------------------------------------


@dataclass
class WayResult:
    """What the parent saw of one way: its figures, and resident memory over time.

    >>> WayResult("numpy").skipped is None
    True
    """

    name: str
    seconds: Optional[float] = None
    peak_rss_bytes: Optional[int] = None
    base_rss_bytes: Optional[int] = None
    budget_bytes: Optional[int] = None
    matched: Optional[bool] = None
    digest: Optional[str] = None
    # Bytes compressed, written to disk, and decompressed, re-read or re-computed during
    # the last pass.
    compressed_bytes: Optional[int] = None
    spilled_bytes: Optional[int] = None
    restored_bytes: Optional[int] = None
    pass_seconds: Optional[float] = None
    predicted_pass_seconds: Optional[float] = None
    overruns: Optional[int] = None
    within_budget: Optional[bool] = None
    skipped: Optional[str] = None
    error: Optional[str] = None
    stderr: Optional[str] = None  # all of it, when the process died
    samples: list[tuple[float, int]] = field(default_factory=list)


#: A child asked to stop gets this long to remove its spill and scratch files before it is
#: killed.
_STOP_SECONDS = 15.0


def _stop_on_sigterm(signum: int, frame: Any) -> None:
    # Unwinds the way's blocks, so its runtime and scratch folder remove their files.
    raise SystemExit(128 + signum)


def _child_main(argv: Sequence[str]) -> int:
    signal.signal(signal.SIGTERM, _stop_on_sigterm)
    way, plan_json = argv
    plan = Plan(**json.loads(plan_json))
    out = sys.stdout

    def say(**msg: Any) -> None:
        out.write(json.dumps(msg) + "\n")
        out.flush()

    say(event="start")
    try:
        result = workload(plan, way, lambda d, t: say(event="step", done=d, total=t))
    except Exception as e:  # reported to the parent, which shows it in the table
        say(event="error", message=f"{type(e).__name__}: {e}")
        return 1
    say(event="end", **result)
    return 0


def _rss(pid: int) -> Optional[int]:
    try:
        with open(f"/proc/{pid}/statm", "rb") as f:
            return int(f.read().split()[1]) * _PAGE
    except (OSError, IndexError, ValueError):
        return None


class _Progress:
    """A bar on a terminal, a line every tenth of the way elsewhere."""

    def __init__(self, title: str, stream: IO[str]) -> None:
        self._title = title
        self._stream = stream
        self._bar: Any = None
        self._shown = -1
        if stream.isatty():
            try:
                # Optional and untyped: loaded by name.
                tqdm: Any = importlib.import_module("tqdm").tqdm
                self._bar = tqdm(total=1, desc=f"{title:<20}", unit="step", leave=True,
                                 file=stream, dynamic_ncols=True)
            except ImportError:
                pass

    def update(self, done: int, total: int) -> None:
        if self._bar is not None:
            self._bar.total = total
            self._bar.n = done
            self._bar.refresh()
            return
        tenth = done * 10 // total
        if tenth != self._shown:
            self._shown = tenth
            print(f"  {self._title}: {done * 100 // total}% ({done}/{total} steps)",
                  file=self._stream, flush=True)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


def _stop(proc: subprocess.Popen[str]) -> None:
    """Ends a child that is still running the way it cleans up: SIGTERM, then a wait; SIGKILL
    only when it does not end in time, or when the wait itself is interrupted."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(_STOP_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    except BaseException:  # interrupted again meanwhile: it must not outlive the demo
        proc.kill()
        proc.wait()
        raise


def _first_clue(stderr: str, status: int) -> str:
    """The line of a dead child's standard error that says what happened."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    for line in lines:
        if line.startswith(("Fatal Python error", "pelorin pager:")):
            return line
    signal = f"killed by signal {-status}" if status < 0 else f"exit status {status}"
    return lines[-1] + f" ({signal})" if lines else signal


def _run_way(plan: Plan, way: str, stream: IO[str], stall_seconds: float = STALL_SECONDS
             ) -> WayResult:
    res = WayResult(way, budget_bytes=plan.budget_bytes if way in ("runtime", "transparent", "zict")
                    else None)
    root = str(Path(__file__).resolve().parent.parent)
    env = dict(os.environ)
    env["PYTHONPATH"] = root + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    code = "import sys, pelorin.demo as d; sys.exit(d._child_main(sys.argv[1:]))"
    plan_json = json.dumps(asdict(plan))
    # Standard error goes to a file: a pipe read only at the end could fill and block it.
    errors = tempfile.TemporaryFile("w+")
    proc = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", code, way, plan_json],
                            stdout=subprocess.PIPE, stderr=errors, text=True, env=env)
    t0 = time.perf_counter()
    last = [t0]  # when the child last said anything
    stalled = threading.Event()
    stop = threading.Event()

    def watch() -> None:
        while not stop.is_set():
            now = time.perf_counter()
            rss = _rss(proc.pid)
            if rss is not None:
                res.samples.append((now - t0, rss))
            if not stalled.is_set() and now - last[0] > stall_seconds:
                # A hung way must not hang the demo. SIGABRT first: faulthandler prints
                # where each thread was; SIGKILL if even that does not end it.
                stalled.set()
                proc.send_signal(signal.SIGABRT)
                if stop.wait(5.0):
                    return
                proc.kill()
            stop.wait(0.02)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    bar = _Progress(_TITLES.get(way, way), stream)
    end: Optional[dict[str, Any]] = None
    assert proc.stdout is not None
    try:
        for line in proc.stdout:
            last[0] = time.perf_counter()
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg["event"] == "start":
                res.base_rss_bytes = _rss(proc.pid)
            elif msg["event"] == "step":
                bar.update(msg["done"], msg["total"])
            elif msg["event"] == "error":
                res.error = msg["message"]
            elif msg["event"] == "end":
                end = msg
        status = proc.wait()
    finally:
        stop.set()
        watcher.join()
        bar.close()
        _stop(proc)
    errors.seek(0)
    stderr = errors.read()
    errors.close()
    if stalled.is_set() and end is None:
        res.error = f"no progress for {stall_seconds:g} s: stopped (the JSON has its traceback)"
        res.stderr = stderr
    elif end is None and res.error is None:
        res.error = f"the process ended early: {_first_clue(stderr, status)}"
        res.stderr = stderr
    if end is not None:
        for key in ("digest", "seconds", "compressed_bytes", "spilled_bytes", "restored_bytes",
                    "pass_seconds", "predicted_pass_seconds", "overruns"):
            setattr(res, key, end.get(key))
    if res.samples:
        res.peak_rss_bytes = max(r for _, r in res.samples)
    if res.budget_bytes is not None and res.peak_rss_bytes is not None and end is not None:
        res.within_budget = res.peak_rss_bytes - (res.base_rss_bytes or 0) <= \
            res.budget_bytes + MARGIN_BYTES
    return res


# The report -----------------------------------------------------------------------------


def _size(n: Optional[int]) -> str:
    return "n/a" if n is None else format_size(n)


def _secs(s: Optional[float]) -> str:
    return "n/a" if s is None else f"{s:.1f} s"


def table(results: Sequence[WayResult]) -> str:
    """The results as a text table, one row per way; :func:`legend` explains its columns.

    >>> print(table([WayResult("numpy", seconds=1.0, peak_rss_bytes=MiB, matched=True)]))
    way          run time  pass: predicted/measured  peak RSS  budget  within budget  ...
    plain NumPy  1.0 s     n/a                       1.00 MiB  none    -              ...
    """
    head = ["way", "run time", "pass: predicted/measured", "peak RSS", "budget",
            "within budget", "compressed/pass", "spilled/pass", "restored/pass", "result"]
    rows = [head]
    for r in results:
        title = _TITLES.get(r.name, r.name)
        if r.skipped is not None:
            rows.append([title, "skipped"] + [""] * (len(head) - 3) + [r.skipped])
            continue
        budget = "none" if r.budget_bytes is None else format_size(r.budget_bytes)
        if r.error is not None:
            # The whole message is in the JSON; the table keeps its rows readable.
            error = r.error if len(r.error) <= 100 else r.error[:97] + "..."
            rows.append([title, "failed", "", _size(r.peak_rss_bytes), budget]
                        + [""] * (len(head) - 6) + [error])
            continue
        verdict = "matches" if r.matched else "DIFFERS"
        if r.overruns:
            verdict += f" ({r.overruns} overruns)"
        passes = "n/a" if r.pass_seconds is None else (
            f"{_secs(r.predicted_pass_seconds)} / {_secs(r.pass_seconds)}"
            if r.name == "runtime" else f"- / {_secs(r.pass_seconds)}")
        within = "-" if r.budget_bytes is None else (
            "n/a" if r.within_budget is None else "yes" if r.within_budget else "no")
        moved = ["-"] * 3 if r.name in ("numpy", "memmap") else [
            _size(r.compressed_bytes), _size(r.spilled_bytes), _size(r.restored_bytes)]
        rows.append([title, _secs(r.seconds), passes, _size(r.peak_rss_bytes), budget,
                     within, *moved, verdict])
    widths = [max(len(row[c]) for row in rows) for c in range(len(head))]
    return "\n".join("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip()
                     for row in rows)


def legend() -> str:
    """What the columns of :func:`table` mean, printed under it.

    >>> print(legend().splitlines()[0])
    run time: the whole run, making the data included.
    """
    return "\n".join([
        "run time: the whole run, making the data included.",
        f"pass: the last of {PASSES} passes; predicted: what Runtime.predict() said before it.",
        "/pass: bytes compressed, written to disk, and restored by decompressing, re-reading "
        "or re-computing, in that last pass (n/a: not done by that way).",
        f"within budget: peak RSS above the interpreter's own <= budget + an allowance of "
        f"{format_size(MARGIN_BYTES)} (codec, threads, allocator).",
    ])


def _plot(results: Sequence[WayResult], plan: Plan, path: Path) -> None:
    matplotlib: Any = importlib.import_module("matplotlib")
    matplotlib.use("Agg")  # no display needed
    plt: Any = importlib.import_module("matplotlib.pyplot")

    fig, ax = plt.subplots(figsize=(8, 4.5), dpi=100)
    colours = {"numpy": "tab:gray", "runtime": "tab:blue", "transparent": "tab:orange",
               "memmap": "tab:green", "zict": "tab:purple"}
    # Each way's memory above its own interpreter's, the figure its budget is checked on:
    # a way counts as within its budget up to the allowance, so both lines are drawn.
    for r in results:
        if r.samples:
            base = r.base_rss_bytes or 0
            xs = [t for t, _ in r.samples]
            ys = [max(b - base, 0) / MiB for _, b in r.samples]
            ax.plot(xs, ys, label=_TITLES.get(r.name, r.name), color=colours.get(r.name),
                    linewidth=1.5)
    ax.axhline(plan.budget_bytes / MiB, color="tab:red", linestyle="--",
               label=f"budget {format_size(plan.budget_bytes)}")
    ax.axhline((plan.budget_bytes + MARGIN_BYTES) / MiB, color="tab:red", linestyle=":",
               label=f"budget + allowance of {format_size(MARGIN_BYTES)} "
                     f"(within budget below this)")
    ax.set_xlabel("seconds")
    ax.set_ylabel("resident memory above the interpreter's (MiB)")
    ax.set_title(f"{format_size(plan.data_bytes)} of data, {PASSES} passes")
    ax.legend(loc="best", fontsize="small")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def _available_memory() -> Optional[int]:
    try:
        from pelorin import host
        return host.info().memory.usable_bytes
    except Exception:  # the figure only decides whether to skip plain NumPy
        return None


def check_arguments(data: SizeLike, budget: Optional[SizeLike], out: str,
                    json_path: Optional[str], codec: str = "lz4") -> Plan:
    """The plan for these arguments, or a ``ValueError`` that says which one cannot work,
    found before any work starts and before anything is made on disk.

    >>> check_arguments("256 MiB", None, "pelorin-demo", "/")
    Traceback (most recent call last):
    ...
    ValueError: --json / is a folder; give the name of a file to write
    """
    for flag, value in (("--data", data), ("--budget", budget)):
        try:
            if value is not None:
                parse_size(value)
        except (TypeError, ValueError) as e:
            raise ValueError(f"{flag}: {e}") from None
    plan = Plan.make(data, budget, codec)
    try:
        from pelorin import host

        h = host.info()
        room = h.memory.total_bytes + h.disk.available_bytes
    except Exception:  # the figures only catch sizes no machine could hold
        room = None
    if room is not None and plan.data_bytes > room:
        raise ValueError(f"--data {format_size(plan.data_bytes)} is more than this machine "
                         f"can hold ({format_size(room)} of memory and free disk)")
    # The folder for the picture is made when missing: what is there must allow that.
    folder = Path(out)
    if folder.exists() and not folder.is_dir():
        raise ValueError(f"--out {out} is not a folder")
    while not folder.exists() and folder != folder.parent:
        folder = folder.parent
    if not folder.is_dir() or not os.access(folder, os.W_OK | os.X_OK):
        raise ValueError(f"cannot write in {out}: {folder} is not a folder this user may "
                         f"write in")
    if json_path is not None:
        target = Path(json_path)
        if target.is_dir():
            raise ValueError(f"--json {json_path} is a folder; give the name of a file to write")
        if not target.parent.is_dir():
            raise ValueError(f"cannot write in {target.parent}: no such folder")
        if (not os.access(target.parent, os.W_OK | os.X_OK)
                or (target.exists() and not os.access(target, os.W_OK))):
            raise ValueError(f"cannot write in {target.parent}: permission denied")
    return plan


def run(data: SizeLike = "512 MiB", budget: Optional[SizeLike] = None, out: str = "pelorin-demo",
        json_path: Optional[str] = None, stream: Optional[IO[str]] = None,
        ways: Sequence[str] = WAYS, codec: str = "lz4") -> int:
    """Run the demonstration, print its table and write the picture into ``out``; returns
    the exit status (0 when every way that ran gave the same results).

    >>> run("256 MiB", "4 MiB")  # doctest: +ELLIPSIS
    pelorin demo: a budget of 4.00 MiB is too small to make progress: ...
    2
    """
    if stream is None:
        stream = sys.stdout
    try:
        plan = check_arguments(data, budget, out, json_path, codec)
    except ValueError as e:
        print(f"pelorin demo: {e}", file=stream)
        return 2
    outdir = Path(out)
    # Refuse an unusable folder now, not after minutes of work.
    for folder in ([Path(json_path).parent] if json_path is not None else []) + [outdir]:
        try:
            folder.mkdir(parents=True, exist_ok=True)
            if not os.access(folder, os.W_OK | os.X_OK):
                raise PermissionError(f"no permission to write in {folder}")
        except OSError as e:
            print(f"pelorin demo: cannot write in {folder}: {e}", file=stream)
            return 2
    print(f"pelorin demo: {plan.recordings} recordings of {format_size(RECORDING_BYTES)} "
          f"({format_size(plan.data_bytes)}), {PASSES} passes of reductions and in-place "
          f"updates, under a budget of {format_size(plan.budget_bytes)} for pelorin, "
          f"codec {plan.codec}.",
          file=stream, flush=True)
    results: list[WayResult] = []
    for way in ways:
        if way == "numpy":
            avail = _available_memory()
            if avail is not None and plan.data_bytes > avail * 0.8:
                results.append(WayResult(way, skipped=f"needs {format_size(plan.data_bytes)};"
                                         f" {format_size(avail)} available"))
                continue
        results.append(_run_way(plan, way, stream))
    reference = next((r.digest for r in results if r.digest is not None), None)
    for r in results:
        if r.digest is not None:
            r.matched = r.digest == reference
    print("", file=stream)
    print(table(results), file=stream)
    print("", file=stream)
    print(legend(), file=stream)
    ran = [r for r in results if r.digest is not None]
    if len(ran) > 1 and all(r.matched for r in ran):
        which = f"All {len(ran)} ways" if len(ran) == len(results) else \
            f"The {len(ran)} ways that finished"
        print(f"\n{which} gave the same results (digest {reference}).", file=stream)
    try:
        png = outdir / "demo.png"
        _plot(results, plan, png)
        print(f"Resident memory over time: {png}", file=stream)
    except ImportError:
        print("No picture: matplotlib is not installed (apt-get install python3-matplotlib).",
              file=stream)
    if json_path is not None:
        doc = {"data_bytes": plan.data_bytes, "budget_bytes": plan.budget_bytes,
               "recordings": plan.recordings, "passes": PASSES, "codec": plan.codec,
               "margin_bytes": MARGIN_BYTES,
               "ways": [{k: v for k, v in asdict(r).items() if k != "samples"}
                        for r in results]}
        Path(json_path).write_text(json.dumps(doc, indent=2) + "\n")
        print(f"Figures as JSON: {json_path}", file=stream)
    failed = any(r.error is not None or r.matched is False for r in results)
    return 1 if failed else 0
