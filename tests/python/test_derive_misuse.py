"""Derive functions that misbehave: keep views of their output, use the buffer they are
computing, raise interrupts, race with writers of their inputs. None of it may crash,
hang, corrupt another buffer or lose data."""
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import pelorin._core as core
import pelorin._errors as errors

MiB = 1 << 20


@pytest.fixture
def rt():
    return core.RtRuntime(64 * MiB, prefetch=False)


def read(rt, id):
    p = rt.pin(id)
    out = bytes(p)
    p.release()
    return out


KEEPERS = {
    "memoryview slice": lambda out: out[:],
    "numpy array": lambda out: np.frombuffer(out, np.uint8),
}


@pytest.mark.parametrize("keep", KEEPERS.values(), ids=KEEPERS.keys())
def test_output_kept_by_the_first_computation_stays_the_buffers(rt, keep):
    kept = {}

    def func(out, inputs):
        out[:] = b"\x05" * len(out)
        kept["view"] = keep(out)

    d = rt.derive([], MiB, 1, func)
    # The view keeps the buffer pinned: it cannot be evicted or freed under it.
    assert rt.evict(d) is False and rt.state(d) == "resident"
    with pytest.raises(errors.InvalidArgument, match="pinned"):
        rt.free(d)
    other = rt.alloc(MiB, 1)
    memoryview(kept["view"]).cast("B")[:8] = b"CORRUPT!"
    assert read(rt, other) == bytes(MiB)  # never aliases another buffer
    del kept["view"]
    # It was written through the view after the call, so it is an ordinary buffer now:
    # its bytes survive eviction instead of being computed back to fives.
    assert rt.evict(d) is True
    assert read(rt, d) == b"CORRUPT!" + b"\x05" * (MiB - 8)
    assert rt.stats()["recomputes"] == 0
    rt.free(d)


def test_output_kept_by_a_recomputation_is_a_copy(rt):
    kept = {}
    calls = [0]

    def func(out, inputs):
        calls[0] += 1
        out[:] = b"\x07" * len(out)
        if calls[0] == 2:
            kept["view"] = np.frombuffer(out, np.uint8)

    d = rt.derive([], MiB, 1, func)
    assert rt.evict(d) is True
    assert read(rt, d) == b"\x07" * MiB
    rt.evict(d)
    rt.free(d)
    other = rt.alloc(MiB, 1)
    kept["view"][:] = 1  # memory of its own, valid after the buffer is gone
    assert kept["view"].sum() == MiB
    assert read(rt, other) == bytes(MiB)


def test_derive_function_sees_releases_when_it_keeps_nothing(rt):
    seen = []
    d = rt.derive([], 4096, 1, lambda out, inputs: seen.append(out))
    with pytest.raises(ValueError, match="released"):
        seen[0][0]
    assert rt.evict(d) is True  # not left pinned


@pytest.mark.parametrize("inputs", [range(2**62), range(2**40), range(5, 2**40)],
                         ids=["2**62", "2**40", "from 5"])
def test_huge_input_sequences_fail_at_the_first_unknown_id(rt, inputs):
    with pytest.raises(errors.InvalidArgument, match=r"unknown buffer \d+"):
        rt.derive(inputs, 16, 1, lambda out, i: None)
    assert rt.stats()["buffers"] == 0 if "buffers" in rt.stats() else True


# What a derive function does to its own buffer while the buffer is computed again.
OWN_USES = {
    "pin": lambda rt, id: rt.pin(id),
    "write pin": lambda rt, id: rt.pin(id, write=True),
    "evict": lambda rt, id: rt.evict(id),
    "free": lambda rt, id: rt.free(id),
}


@pytest.mark.parametrize("use", OWN_USES.values(), ids=OWN_USES.keys())
def test_recomputation_using_its_own_buffer_fails_cleanly(rt, use):
    a = rt.alloc(MiB, 1)
    ids = {}
    calls = [0]
    caught = []

    def func(out, inputs):
        calls[0] += 1
        out[:] = bytes(inputs[0])
        if calls[0] == 2:
            try:
                use(rt, ids["d"])
            except errors.InvalidArgument as e:
                caught.append(str(e))
                raise

    ids["d"] = rt.derive([a], MiB, 1, func)
    rt.evict(ids["d"])
    with pytest.raises(errors.InvalidArgument, match="being computed on this thread"):
        rt.pin(ids["d"])
    assert caught and "being computed on this thread" in caught[0]
    # The buffer is still there and can be computed once the function behaves.
    assert rt.state(ids["d"]) == "dropped"
    assert read(rt, ids["d"]) == bytes(MiB)


def test_recomputation_that_needs_room_taken_by_itself_fails_with_budget(rt):
    limit = rt.limit()
    big = (limit // 2) & ~0xFFFFF
    calls = [0]

    def func(out, inputs):
        calls[0] += 1
        if calls[0] == 2:
            rt.alloc(limit - big, 1)  # room only by evicting what is being computed

    filler = rt.alloc(limit - big - MiB, 1)
    d = rt.derive([], big, 1, func)
    rt.evict(d)
    rt.pin(filler).release()
    with pytest.raises(errors.BudgetExceeded):
        p = rt.pin(d)
        p.release()


# Exceptions a derive function may raise that must come back unchanged.
PASSING = [KeyboardInterrupt, SystemExit, MemoryError, GeneratorExit]


@pytest.mark.parametrize("kind", PASSING, ids=lambda k: k.__name__)
@pytest.mark.parametrize("when", ["first", "again"])
def test_interrupts_in_derive_functions_propagate_unchanged(rt, kind, when):
    calls = [0]

    def func(out, inputs):
        calls[0] += 1
        if when == "first" or calls[0] == 2:
            raise kind("stop")

    if when == "first":
        with pytest.raises(kind):
            rt.derive([], 4096, 1, func)
        return
    d = rt.derive([], 4096, 1, func)
    rt.evict(d)
    with pytest.raises(kind):
        rt.pin(d)
    # The next error of this thread is its own again.
    with pytest.raises(errors.InvalidArgument, match="unknown buffer 999"):
        rt.pin(999)


def test_ordinary_exceptions_still_become_invalid_argument(rt):
    with pytest.raises(errors.InvalidArgument, match="ZeroDivisionError"):
        rt.derive([], 16, 1, lambda out, inputs: 1 / 0)


def test_ctrl_c_stops_a_long_derive():
    # SIGINT arrives while the function runs; the program stops with KeyboardInterrupt.
    code = textwrap.dedent("""
        import os, signal, threading, time
        import pelorin._core as core
        rt = core.RtRuntime(64 << 20, prefetch=False)
        def func(out, inputs):
            threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
            time.sleep(30)
        try:
            rt.derive([], 4096, 1, func)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, cwd=str(__import__("conftest").ROOT))
    assert out.stdout.strip() == "interrupted", out.stderr


def test_a_write_to_an_input_during_derive_leaves_an_ordinary_buffer(rt):
    a = rt.alloc(MiB, 1)
    started, written = threading.Event(), threading.Event()

    def writer():
        started.wait()
        p = rt.pin(a, write=True)
        np.frombuffer(p, np.uint8)[:] = 9
        p.release()
        written.set()

    t = threading.Thread(target=writer)
    t.start()

    def func(out, inputs):
        out[:] = bytes(inputs[0])  # zeros: the input as it was
        started.set()
        written.wait(30)

    d = rt.derive([a], MiB, 1, func)
    t.join()
    # Not re-computable from the changed input: it keeps its own bytes when evicted,
    # and the input can still be written.
    assert rt.evict(d) is True and rt.state(d) == "compressed"
    assert read(rt, d) == bytes(MiB)
    rt.pin(a, write=True).release()
    assert rt.stats()["recomputes"] == 0


def test_an_input_left_open_for_writing_leaves_an_ordinary_buffer(rt):
    a = rt.alloc(MiB, 1)
    w = rt.pin(a, write=True)
    d = rt.derive([a], MiB, 1, lambda out, inputs: None)
    w.release()
    assert rt.evict(d) is True and rt.state(d) == "compressed"


def test_untouched_inputs_still_give_a_lineage(rt):
    a = rt.alloc(MiB, 1)
    rt.pin(a, write=True).release()  # written before, not during
    d = rt.derive([a], MiB, 1, lambda out, inputs: None)
    assert rt.evict(d) is True and rt.state(d) == "dropped"
