"""Forked children.

A child made by `os.fork()` (or by `multiprocessing` with the fork start method) has only
the thread that forked: the parent's pool threads, spill write threads and service threads
are gone, and a lock one of them held stays held. The child can still use every module
function: the per-chunk loops run serially on its one thread. A runtime made before the
fork refuses every use in the child with `InvalidArgument` ("this runtime belongs to
process P ...") and never hangs, and dropping it there hangs and crashes nothing.

Every child runs behind a deadline: it reports through a pipe, and one that has not
finished in time is killed, which fails the test instead of hanging the suite. Before each
fork the parent has started its pools (a spill write, a multi-chunk pack, digest and
verified read) and keeps a runtime busy: its service thread restores buffers, another
thread evicts and pins them, and a third waits inside a re-computation it started.
"""

import gc
import multiprocessing
import os
import pickle
import select
import signal
import threading
import time
import traceback

import numpy as np
import pytest

import pelorin._core as core
from pelorin._errors import InvalidArgument

MiB = 1 << 20
CHUNK = core.DIGEST_CHUNK
DEADLINE = 60.0  # seconds a child may take; a hang is killed at this point


def in_child(fn, deadline=DEADLINE):
    """Runs fn() in a child made by os.fork() and returns what it returned; an exception it
    raised is raised here as AssertionError with the child's traceback. Fails the test when
    the child has not finished within `deadline` seconds (the child is killed then)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into the test runner
        code = 3
        try:
            os.close(r)
            try:
                report = ("ok", fn())
            except BaseException as e:  # noqa: BLE001 - everything goes back to the parent
                report = ("raised", f"{type(e).__name__}: {e}", traceback.format_exc())
            try:
                data = pickle.dumps(report)
            except Exception:  # noqa: BLE001
                data = pickle.dumps(("raised", "unpicklable result", repr(report)))
            view = memoryview(data)
            while view:
                view = view[os.write(w, view):]
            code = 0
        finally:
            os._exit(code)

    os.close(w)
    end = time.monotonic() + deadline
    chunks = []
    status = None
    try:
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([r], [], [], left)
            if ready:
                data = os.read(r, 1 << 16)
                if not data:
                    break
                chunks.append(data)
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                break
            status = None
            time.sleep(0.01)
    finally:
        os.close(r)
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    if status is None:
        pytest.fail(f"the forked child did not finish within {deadline} s (it hung)")
    assert os.waitstatus_to_exitcode(status) == 0, f"child ended with status {status}"
    outcome = pickle.loads(b"".join(chunks))
    if outcome[0] != "ok":
        raise AssertionError(f"in the child: {outcome[1]}\n{outcome[2]}")
    return outcome[1]


def outcome_of(call):
    """('ok', type name) or ('raised', exception class name): what a call does, so the
    parent and the child can be compared whatever the function returns."""
    try:
        return ("ok", type(call()).__name__)
    except Exception as e:  # noqa: BLE001
        return ("raised", type(e).__name__)


class Parent:
    """The state the parent forks with: data, its digest, a spill file, a packed copy, and
    a runtime kept busy by three threads until stop()."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.data = np.random.default_rng(11).integers(0, 64, 3 * CHUNK + 12345, dtype=np.uint8)
        # Start every pool: the spill writer, the per-chunk loops and the ordered read.
        self.path, self.length, self.digest = core.engine_write(self.data, str(tmp))
        self.parts = core.engine_digest_parts(self.data)
        assert core.engine_digest(self.data) == self.digest
        self.packed = core.codec_pack(self.data[: 3 * CHUNK], 4, 3)
        back = bytearray(len(self.data))
        assert core.engine_read_source_into(self.path, 0, back, self.digest) == self.digest

        self.rt = core.RtRuntime(64 * MiB, prefetch=True)
        self.ids = []
        for i in range(4):
            b = self.rt.alloc(4 * MiB, 4)
            pin = self.rt.pin(b, write=True)
            np.frombuffer(pin, np.uint32)[:] = np.arange(MiB, dtype=np.uint32) * (i + 1)
            pin.release()
            self.ids.append(b)
        self.kept = self.rt.pin(self.ids[0])  # a pin the child inherits
        self.kept_view = np.frombuffer(self.kept, np.uint8)
        self.kept_bytes = self.kept_view.tobytes()

        # A re-computation that waits inside its function until stop(): its buffer is busy.
        self.source = self.rt.alloc(MiB, 1)
        self.release = threading.Event()
        self.computing = threading.Event()
        calls = [0]

        def func(out, inputs):
            calls[0] += 1
            out[:] = bytes(inputs[0])
            if calls[0] == 2:
                self.computing.set()
                self.release.wait(120)

        self.derived = self.rt.derive([self.source], MiB, 1, func)
        assert self.rt.evict(self.derived)
        self.stop_event = threading.Event()
        self.errors = []
        self.threads = [threading.Thread(target=self._recompute),
                        threading.Thread(target=self._churn)]
        for t in self.threads:
            t.start()
        assert self.computing.wait(30)

    def _recompute(self):
        try:
            self.rt.pin(self.derived).release()
        except Exception as e:  # noqa: BLE001
            self.errors.append(e)

    def _churn(self):
        # Compresses the buffers and asks the service thread to bring them back, over and
        # over, so a fork often finds the runtime mutex held or a restore under way.
        try:
            while not self.stop_event.is_set():
                for b in self.ids[1:]:
                    self.rt.evict(b)
                    self.rt.prefetch(b)
                self.rt.pin(self.ids[1]).release()
        except Exception as e:  # noqa: BLE001
            self.errors.append(e)

    def stop(self):
        self.stop_event.set()
        self.release.set()
        for t in self.threads:
            t.join(60)
        assert not any(t.is_alive() for t in self.threads)
        assert not self.errors, self.errors


@pytest.fixture(scope="module")
def parent(tmp_path_factory):
    p = Parent(tmp_path_factory.mktemp("fork"))
    yield p
    p.stop()
    # The parent's runtime is unharmed by its children.
    pin = p.rt.pin(p.derived)
    assert bytes(pin) == bytes(p.rt.pin(p.source))
    pin.release()
    # Gone with its service thread before the next module counts threads.
    p.kept_view = p.kept = pin = p.rt = None
    gc.collect()


def refused(call, parent_pid):
    """Checks that `call` raises the forked-child refusal; returns its text."""
    with pytest.raises(InvalidArgument) as info:
        call()
    text = str(info.value)
    assert f"this runtime belongs to process {parent_pid}; a forked child" in text
    assert f"(process {os.getpid()}) cannot use it" in text
    return text


def _spill_roundtrip(p):
    path, length, digest = core.engine_write(p.data, str(p.tmp))
    assert (length, digest) == (len(p.data), p.digest)
    back = bytearray(length)
    assert core.engine_read_source_into(path, 0, back, digest) == digest
    assert bytes(back) == p.data.tobytes()
    os.unlink(path)


def _pack_roundtrip(p):
    words = p.data[: 3 * CHUNK]
    packed = core.codec_pack(words, 4, 3)
    out = np.empty_like(words)
    packed.unpack_into(out)
    assert np.array_equal(out, words)
    # What the parent packed unpacks in the child too.
    out[:] = 0
    p.packed.unpack_into(out)
    assert np.array_equal(out, words)
    assert packed.stored_bytes == p.packed.stored_bytes


def _filemap(p):
    m = core.FileMap(p.path)
    assert m.prefetch(0, len(p.data)) == len(p.data)
    assert 0.0 <= m.resident() <= 1.0
    del m


def _new_runtime(p):
    # A runtime of the child's own, with a service thread of its own, works in full.
    rt = core.RtRuntime(32 * MiB, prefetch=True)
    a = rt.alloc(4 * MiB, 4)
    pin = rt.pin(a, write=True)
    np.frombuffer(pin, np.uint32)[:] = 7
    pin.release()
    assert rt.evict(a) and rt.state(a) == "compressed"
    rt.prefetch(a)
    pin = rt.pin(a)
    assert np.all(np.frombuffer(pin, np.uint32) == 7)
    pin.release()
    f = rt.add_file(p.path, 0, len(p.data), 1)
    pin = rt.pin(f)
    assert bytes(pin) == p.data.tobytes()
    pin.release()
    d = rt.derive([a], 4 * MiB, 4, lambda out, ins: np.copyto(
        np.frombuffer(out, np.uint32), np.frombuffer(ins[0], np.uint32) + 1))
    assert rt.evict(d)
    pin = rt.pin(d)
    assert np.all(np.frombuffer(pin, np.uint32) == 8)
    pin.release()
    rt.hold_back(MiB)
    assert rt.limit() > 0 and rt.nbytes(a) == 4 * MiB
    rt.pin(a).release()  # pinned before: a cycle to predict
    assert rt.stats()["recomputes"] == 1 and rt.predict() is not None
    for b in (a, f, d):
        rt.free(b)
    del rt


# Every module function, as the child calls it. Each returns normally or raises.
MODULE_CALLS = {
    "core_version": lambda p: core.core_version() == core.__version__,
    "hwinfo_memory": lambda p: core.hwinfo_memory()["total_bytes"] > 0,
    "hwinfo_cpu": lambda p: core.hwinfo_cpu()["logical_cpus"] >= 1,
    "hwinfo_process_rss": lambda p: core.hwinfo_process_rss() > 0,
    "hwinfo_disk": lambda p: core.hwinfo_disk(str(p.tmp))["total_bytes"] > 0,
    "pressure_current": lambda p: core.pressure_current()["level"] in (
        "normal", "warn", "critical", "unknown"),
    "process_footprint": lambda p: core.process_footprint() > 0,
    "engine_digest": lambda p: core.engine_digest(p.data) == p.digest,
    "engine_digest_parts": lambda p: core.engine_digest_parts(p.data) == p.parts,
    "engine_digest_combine": lambda p: core.engine_digest_combine(len(p.data), p.parts) == p.digest,
    "engine_read_source_into": lambda p: core.engine_read_source_into(
        p.path, 0, bytearray(len(p.data)), p.digest) == p.digest,
    "engine_write": lambda p: _spill_roundtrip(p) is None,
    "codec_pack": lambda p: _pack_roundtrip(p) is None,
    "FileMap": lambda p: _filemap(p) is None,
    "RtRuntime": lambda p: _new_runtime(p) is None,
}

# Functions whose outcome depends on the platform or on work not done yet: the child must
# do what the parent does.
SAME_AS_PARENT = {
    "metal_wrap": lambda: core.metal_wrap(0, 4096),
    "metal_release": lambda: core.metal_release(0),
    "RtPager": lambda: core.RtPager(64 * MiB),
    "numpy_set_handler": lambda: core.numpy_set_handler(None),
}


def test_every_module_function_is_covered():
    covered = set(MODULE_CALLS) | set(SAME_AS_PARENT)
    callables = {n for n in core.__all__ if callable(getattr(core, n))}
    # RtPin and Compressed are made only by the core; the child uses both above.
    assert callables - covered == {"RtPin", "Compressed"}


@pytest.mark.parametrize("name", sorted(MODULE_CALLS))
def test_module_function_in_child(parent, name):
    call = MODULE_CALLS[name]
    assert call(parent) is True  # as in the parent
    assert in_child(lambda: call(parent)) is True


@pytest.mark.parametrize("name", sorted(SAME_AS_PARENT))
def test_module_function_in_child_as_in_parent(parent, name):
    call = SAME_AS_PARENT[name]
    assert in_child(lambda: outcome_of(call)) == outcome_of(call)


RUNTIME_CALLS = {
    "limit": lambda p: p.rt.limit(),
    "hold_back": lambda p: p.rt.hold_back(0),
    "alloc": lambda p: p.rt.alloc(MiB, 1),
    "add_file": lambda p: p.rt.add_file(p.path, 0, 16, 1),
    "pin": lambda p: p.rt.pin(p.ids[2]),
    "pin_busy": lambda p: p.rt.pin(p.derived),  # its re-computation never ends in the child
    "pin_write": lambda p: p.rt.pin(p.ids[3], write=True),
    "free": lambda p: p.rt.free(p.ids[3]),
    "free_busy": lambda p: p.rt.free(p.derived),
    "prefetch": lambda p: p.rt.prefetch(p.ids[1]),
    "derive": lambda p: p.rt.derive([], MiB, 1, lambda o, i: None),
    "predict": lambda p: p.rt.predict(),
    "evict": lambda p: p.rt.evict(p.ids[2]),
    "evict_busy": lambda p: p.rt.evict(p.derived),
    "state": lambda p: p.rt.state(p.ids[0]),
    "nbytes": lambda p: p.rt.nbytes(p.ids[0]),
    "stats": lambda p: p.rt.stats(),
    "pin_release": lambda p: p.kept.release(),
}


@pytest.mark.parametrize("name", sorted(RUNTIME_CALLS))
def test_runtime_of_parent_refused_in_child(parent, name):
    ppid = os.getpid()

    def child():
        text = refused(lambda: RUNTIME_CALLS[name](parent), ppid)
        # Refused again on a second try: nothing was left half done.
        refused(lambda: RUNTIME_CALLS[name](parent), ppid)
        return text

    text = in_child(child)
    assert text.startswith("invalid argument: this runtime belongs to process")
    assert text.endswith("make a new runtime in the child")


def test_parent_objects_in_child_read_and_drop(parent):
    def child():
        # Views made before the fork, and new ones, read the child's copy of the pinned bytes.
        assert parent.kept_view.tobytes() == parent.kept_bytes
        assert bytes(memoryview(parent.kept)) == parent.kept_bytes
        assert not parent.kept.unpinned and parent.kept.nbytes == 4 * MiB
        # Dropping the runtime, its pins and views, and collecting, neither locks nor joins.
        rt, parent.rt = parent.rt, None
        parent.kept_view = None
        parent.kept = None
        del rt
        gc.collect()
        # The child still makes and uses a runtime of its own.
        _new_runtime(parent)
        return True

    assert in_child(child) is True
    assert parent.rt is not None and parent.kept is not None  # only the child dropped them


CHILD_EXITS_NORMALLY = """
import os, sys, threading
sys.path.insert(0, {root!r})
import numpy as np
import pelorin._core as c
MiB = 1 << 20
data = np.arange(3 * c.DIGEST_CHUNK, dtype=np.uint8)
c.engine_write(data, {tmp!r})
r = c.RtRuntime(64 * MiB, prefetch=True)
ids = [r.alloc(4 * MiB, 4) for _ in range(4)]
kept = r.pin(ids[0])
view = np.frombuffer(kept, np.uint8)
stop = threading.Event()
def churn():
    while not stop.is_set():
        for b in ids[1:]:
            r.evict(b)
            r.prefetch(b)
t = threading.Thread(target=churn, daemon=True)
t.start()
pid = os.fork()
if pid == 0:
    # The parent's runtime, pin and view are still referenced when the interpreter ends.
    c.engine_write(data, {tmp!r})
    sys.exit(7)
stop.set()
t.join()
_, status = os.waitpid(pid, 0)
print("child", os.waitstatus_to_exitcode(status))
"""


def test_child_that_exits_normally(tmp_path):
    # A child that leaves through the interpreter's normal exit (module teardown with the
    # parent's runtime, pin and view still referenced, then the static destructors) ends
    # promptly. Run in a process of its own, so the exit is a real one.
    import pathlib
    import subprocess
    import sys

    code = CHILD_EXITS_NORMALLY.format(root=str(pathlib.Path(core.__file__).parents[1]),
                                       tmp=str(tmp_path))
    try:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        pytest.fail("the forked child hung at exit")
    assert out.returncode == 0 and out.stdout == "child 7\n", out.stderr


def test_grandchild(parent):
    # A runtime the child made is refused in the child's own forked child, and the
    # grandchild's loops run serially too.
    def child():
        rt = core.RtRuntime(16 * MiB, prefetch=True)
        a = rt.alloc(MiB, 1)
        me = os.getpid()

        def grandchild():
            refused(lambda: rt.pin(a), me)
            _spill_roundtrip(parent)
            _pack_roundtrip(parent)
            return True

        assert in_child(grandchild) is True
        rt.pin(a).release()  # still the child's own
        return True

    assert in_child(child) is True


def _pool_work(seed):
    data = np.random.default_rng(seed).integers(0, 256, 2 * CHUNK + seed, dtype=np.uint8)
    directory = os.environ.get("PELORIN_FORK_TEST_DIR", "/tmp")
    path, length, digest = core.engine_write(data, directory)
    back = bytearray(length)
    ok = core.engine_read_source_into(path, 0, back, digest) == digest and core.engine_digest(data) == digest
    os.unlink(path)
    return ok


def test_multiprocessing_fork_pool(parent, monkeypatch):
    monkeypatch.setenv("PELORIN_FORK_TEST_DIR", str(parent.tmp))
    ctx = multiprocessing.get_context("fork")
    pool = ctx.Pool(2)
    try:
        assert pool.map_async(_pool_work, range(4)).get(timeout=DEADLINE) == [True] * 4
    except multiprocessing.TimeoutError:
        pytest.fail("a worker forked by multiprocessing hung")
    finally:
        pool.terminate()
        pool.join()
