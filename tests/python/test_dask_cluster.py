"""A real two-worker LocalCluster with pelorin stores, over data four times its memory."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

pytest.importorskip("distributed")

from conftest import ROOT  # noqa: E402

LIMIT = 400 << 20  # per worker
TIMEOUT = 1200  # on two busy cores; unloaded it takes a few minutes


def _session_members(sid):
    """Pids of live processes in session ``sid``, from /proc."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        # After the name: state, ppid, pgrp, session, ...
        if int(fields[3]) == sid and fields[0] != "Z":
            pids.append(int(entry))
    return pids


def test_workload_four_times_the_cluster_memory():
    cmd = [sys.executable, str(ROOT / "bench" / "dask_bench.py"), "--store", "pelorin",
           "--limit", str(LIMIT), "--scale", "4", "--check", "--json"]
    # A session of its own: whatever the cluster starts can be found, and killed if the
    # run hangs, by the session id.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"the cluster run did not end within {TIMEOUT} s")
    finally:
        for _ in range(100):  # workers may take a moment to exit after the parent
            left = _session_members(proc.pid)
            if not left:
                break
            time.sleep(0.1)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    assert proc.returncode == 0, err[-4000:]
    assert left == [], "the cluster left processes behind"
    r = json.loads(out.strip().splitlines()[-1])
    assert r["worker_store"] == ["Store"]
    assert r["matches_numpy"] is True
    # The walk alone is twice the cluster's memory; with steps and the rechunked copy the
    # intermediates come to about four times it.
    assert r["walk_bytes"] >= 2 * 2 * LIMIT * 0.95
    assert len(r["peak_rss"]) == 2
    # Arrays are compressed before they spill, and each is written once: raw bytes, or
    # rewrites on every eviction, would write several times the walk.
    assert 0 < r["disk_written"] < r["walk_bytes"], r["disk_written_by"]
    for peak in r["peak_rss"]:
        # Task temporaries and copies in flight lie outside any store and take the workers
        # past their limit (Dask's own store too); what the bound shows is that each
        # worker's share of the walk is not held in memory as it is.
        assert 0 < peak < r["walk_bytes"] / 2, f"a worker peaked at {peak >> 20} MiB"
