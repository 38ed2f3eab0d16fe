import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import ROOT
from pelorin import demo

MiB = 1 << 20


def run_demo(*args, timeout=600):
    return subprocess.run([sys.executable, "-m", "pelorin", "demo", *args], cwd=ROOT,
                          capture_output=True, text=True, timeout=timeout)


def png_size(path):
    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def test_the_three_ways_agree_and_stay_within_their_budgets(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    out, report = tmp_path / "out", tmp_path / "demo.json"
    r = run_demo("--data", "256MiB", "--out", str(out), "--json", str(report))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "All 3 ways gave the same results" in r.stdout
    assert r.stdout.splitlines()[0].endswith("for pelorin, codec lz4.")  # the default

    doc = json.loads(report.read_text())
    assert (doc["data_bytes"], doc["codec"]) == (256 * MiB, "lz4")
    ways = {w["name"]: w for w in doc["ways"]}
    assert list(ways) == ["numpy", "runtime", "transparent"]
    assert len({w["digest"] for w in ways.values()}) == 1
    for name, w in ways.items():
        assert w["matched"] is True and w["seconds"] > 0, name
        assert {"name", "seconds", "peak_rss_bytes", "budget_bytes", "matched"} <= set(w)
    assert ways["numpy"]["budget_bytes"] is None
    # Plain NumPy holds all the data; the other two hold their budget plus a margin.
    assert ways["numpy"]["peak_rss_bytes"] - ways["numpy"]["base_rss_bytes"] >= 256 * MiB
    for name in ("runtime", "transparent"):
        w = ways[name]
        assert w["budget_bytes"] == 64 * MiB
        above = w["peak_rss_bytes"] - w["base_rss_bytes"]
        # A sanitizer's shadow memory counts in every resident figure.
        if os.environ.get("PELORIN_SANITIZER") != "address":
            assert above <= w["budget_bytes"] + doc["margin_bytes"], (name, above >> 20)
            assert w["within_budget"] is True
        # The last pass moved data out of memory and back: compressed or, for the runtime,
        # spilled (whose reads the restored column leaves out).
        spilled = w["spilled_bytes"] or 0
        assert w["compressed_bytes"] + spilled > 0, name
        assert w["restored_bytes"] > 0 or spilled > 0, name

    # The table says, for each way in order, whether it kept to its budget; a legend follows.
    lines = r.stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("way "))
    col = lines[at].index("within budget")
    within = [line[col:].split()[0] for line in lines[at + 1:at + 4]]
    assert within[0] == "-" and all(w in ("yes", "no") for w in within[1:])
    assert os.environ.get("PELORIN_SANITIZER") == "address" or within[1:] == ["yes", "yes"]
    assert "within budget: peak RSS above the interpreter's own" in r.stdout

    width, height = png_size(out / "demo.png")
    assert 400 <= width <= 2000 and 300 <= height <= 1500


def test_the_ways_agree_with_the_other_codec(tmp_path, monkeypatch):
    # A small run: the codec reaches pelorin's ways, and the results do not depend on it.
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    report = tmp_path / "demo.json"
    r = run_demo("--data", "64MiB", "--budget", "30MiB", "--codec", "zstd",
                 "--out", str(tmp_path / "out"), "--json", str(report))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[0].endswith("for pelorin, codec zstd.")
    assert "All 3 ways gave the same results" in r.stdout
    doc = json.loads(report.read_text())
    assert doc["codec"] == "zstd"
    assert next(w for w in doc["ways"] if w["name"] == "transparent")["compressed_bytes"] > 0


@pytest.mark.parametrize("args, message", [
    (["--budget", "4MiB"], "too small to make progress"),
    (["--budget", "1GiB"], "holds all"),
    (["--budget", "-1"], "--budget: not a size"),
    (["--data", "16MiB"], "too small: the demo needs at least"),
    (["--data", "lots"], "--data: not a size"),
    (["--data", "1e400"], "--data: not a size: '1e400' is 16 EiB or more"),
    (["--data", "1000TiB"], "more than this machine can hold"),
    (["--json", "/proc/no/such/place.json"], "cannot write in /proc/no/such"),
    (["--json", "{tmp}"], "is a folder"),
    (["--out", "{tmp}/file"], "is not a folder"),
    (["--peers", "--bogus"], "unrecognized arguments: --bogus"),
    (["--codec", "gzip"], "--codec gzip: no such codec; the codecs are zstd, lz4"),
])
def test_arguments_that_cannot_work_are_refused_before_any_work(tmp_path, args, message):
    # One line on standard error and status 2, before the minutes a run takes.
    (tmp_path / "file").write_text("")
    args = [a.format(tmp=tmp_path) for a in args]
    r = run_demo("--data", "256MiB", "--out", str(tmp_path / "out"), *args, timeout=120)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith("python3 -m pelorin") and r.stderr.count("\n") == 1, r.stderr
    assert message in r.stderr
    assert not (tmp_path / "out").exists()


def test_a_way_that_fails_shows_as_failed_and_fails_the_run(tmp_path, monkeypatch):
    # The child reports its exception; the parent neither hides it nor counts a match.
    plan = demo.Plan.make("32MiB", "28.1MiB")
    with open(tmp_path / "progress", "w") as stream:
        bad = demo._run_way(plan, "nowhere", stream)
    assert bad.digest is None and "no way named 'nowhere'" in bad.error

    good = demo.WayResult("numpy", seconds=1.0, digest="ab")
    monkeypatch.setattr(demo, "_run_way",
                        lambda plan, way, stream: good if way == "numpy" else bad)
    with open(tmp_path / "report", "w") as stream:
        status = demo.run("32MiB", "28.1MiB", out=str(tmp_path / "out"), stream=stream,
                          ways=("numpy", "nowhere"))
    assert status == 1
    assert "failed" in (tmp_path / "report").read_text()


def test_a_way_that_stops_making_progress_is_stopped_not_waited_for(tmp_path):
    # No child reports anything within a millisecond of starting, so this one counts as
    # hung: it must be ended and reported, with what it printed when told to stop.
    plan = demo.Plan.make("32MiB", "28.1MiB")
    with open(tmp_path / "progress", "w") as stream:
        res = demo._run_way(plan, "numpy", stream, stall_seconds=0.001)
    assert res.digest is None and res.matched is None
    assert res.error.startswith("no progress for 0.001 s: stopped")
    assert "Fatal Python error" in res.stderr or res.stderr == ""


def test_an_interrupted_demo_leaves_no_spill_files(tmp_path):
    # Interrupt the demo itself (not its process group) while the runtime's way has files
    # on disk: the child must be ended so that it removes them.
    root = tmp_path / "cache" / "pelorin"
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"))
    proc = subprocess.Popen([sys.executable, "-m", "pelorin", "demo", "--data", "128MiB",
                             "--budget", "32MiB", "--out", str(tmp_path / "out")],
                            cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 300
        while not list(root.glob("rt-*/*.plspill")):
            assert proc.poll() is None and time.monotonic() < deadline, "".join(lines)
            time.sleep(0.01)
        os.kill(proc.pid, signal.SIGINT)
        proc.wait(120)
    finally:
        if proc.poll() is None:
            proc.kill()
    reader.join(10)
    assert "KeyboardInterrupt" in "".join(lines)
    assert list(root.iterdir()) == []


def test_the_main_job_builds_only_the_extension_and_the_tests_build_everything(tmp_path):
    # The scripts run in a copy of the tree, with cmake replaced by one that notes its
    # arguments and Debian's package check by nothing.
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    for name in ("run.sh", "build.sh"):
        (scripts / name).write_text((ROOT / "scripts" / name).read_text())
    (scripts / "setup.sh").write_text("true\n")
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    (bin_ / "cmake").write_text(f'#!/bin/sh\necho "$*" >> {tmp_path}/cmake.log\n')
    (bin_ / "cmake").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_}:{os.environ['PATH']}")

    def builds(*command):
        log = tmp_path / "cmake.log"
        log.unlink(missing_ok=True)
        subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, timeout=60)
        return [line for line in log.read_text().splitlines() if line.startswith("--build")]

    assert builds("bash", "scripts/run.sh", "--help") == ["--build build --target _core"]
    assert builds("bash", "scripts/build.sh") == ["--build build"]
    test_sh = (ROOT / "scripts" / "test.sh").read_text()
    assert "\nbash scripts/build.sh || exit 1\n" in test_sh
