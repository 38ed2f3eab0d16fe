"""Private spill directories of processes that ended without removing them: the next
runtime on the same root removes them, and only them."""
import os
import select
import subprocess
import sys
import textwrap
import time

import numpy as np

import pelorin
from conftest import ROOT
from pelorin import spill

DEADLINE = 120  # only to catch a hang

# A runtime that spills, then ends as argv[2] says ("wait" stays until its stdin closes).
CHILD = textwrap.dedent("""
    import os, resource, signal, sys
    sys.path.insert(0, {root!r})
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    import numpy as np
    import pelorin
    rt = pelorin.Runtime("16 MiB", spill_dir=sys.argv[1], prefetch=False)
    rng = np.random.default_rng(5)
    bufs = [rt.put(rng.integers(0, 2**32, 2**20, dtype=np.uint32)) for _ in range(8)]
    files = [n for n in os.listdir(rt.spill_dir) if n.endswith(".plspill")]
    print(rt.spill_dir, len(files), flush=True)
    how = sys.argv[2]
    if how == "fork":
        # A child sharing the runtime's directory outlives its parent until stdin closes.
        if os.fork() == 0:
            sys.stdin.read()
            os._exit(0)
        os._exit(0)
    if how == "wait":
        sys.stdin.read()
        os._exit(0)
    {{"SIGKILL": lambda: os.kill(os.getpid(), signal.SIGKILL),
      "SIGTERM": lambda: os.kill(os.getpid(), signal.SIGTERM),
      "_exit": lambda: os._exit(3),
      "abort": os.abort}}[how]()
""").format(root=str(ROOT))


def start(root, how):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(root), how],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], DEADLINE)
    assert ready, f"the runtime of {how} hung"
    path, files = proc.stdout.readline().split()
    assert int(files) > 0  # it spilled
    return proc, path


def sweep(root):
    with pelorin.Runtime("16 MiB", spill_dir=root, prefetch=False) as r:
        return r.spill_dir


def rt_dirs(root):
    return sorted(str(p) for p in root.iterdir() if p.name.startswith("rt-"))


def test_dirs_of_dead_processes_go_and_live_ones_stay(tmp_path):
    live, live_dir = start(tmp_path, "wait")
    forked, forked_dir = start(tmp_path, "fork")
    try:
        dead = []
        for how in ("SIGKILL", "SIGTERM", "_exit", "abort"):
            proc, path = start(tmp_path, how)
            assert proc.wait(DEADLINE) != 0, how
            assert any(n.endswith(".plspill") for n in os.listdir(path)), how
            # Each runtime made removed the directory the one before left behind.
            assert not any(os.path.exists(d) for d in dead), how
            dead.append(path)
        assert forked.wait(DEADLINE) == 0  # the parent is gone, its forked child is not
        # A dead process's pid may belong to a live one by now: it does not matter.
        name = next(n for n in os.listdir(dead[-1]) if n.endswith(".plspill"))
        os.rename(os.path.join(dead[-1], name),
                  os.path.join(dead[-1], f"{os.getpid()}-1-1.plspill"))

        mine = sweep(tmp_path)
        assert rt_dirs(tmp_path) == sorted([live_dir, forked_dir])
        assert any(n.endswith(".plspill") for n in os.listdir(live_dir))
        assert not mine.exists()
    finally:
        live.communicate("", timeout=DEADLINE)
        forked.stdin.close()
    # Once the forked child has ended too, nothing holds either directory.
    for _ in range(DEADLINE * 10):
        sweep(tmp_path)
        if rt_dirs(tmp_path) == []:
            break
        time.sleep(0.1)
    assert list(tmp_path.iterdir()) == []


def test_a_forked_child_leaves_its_parents_spill_files_alone(tmp_path):
    # The child ends through the interpreter's exit, which runs the clean-ups registered
    # for exit: the parent's directory must survive it.
    code = textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {str(ROOT)!r})
        import numpy as np
        import pelorin
        rt = pelorin.Runtime("16 MiB", spill_dir={str(tmp_path)!r}, prefetch=False)
        arrays = [np.random.default_rng(k).integers(0, 2**32, 2**20, dtype=np.uint32)
                  for k in range(8)]
        bufs = [rt.put(a) for a in arrays]
        pid = os.fork()
        if pid == 0:
            rt.close()  # refused work in a child is not the parent's files going
            sys.exit(0)
        assert os.waitpid(pid, 0)[1] == 0
        assert all((b.get() == a).all() for a, b in zip(arrays, bufs))
        rt.close()
        print(os.listdir({str(tmp_path)!r}))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=DEADLINE)
    assert out.returncode == 0 and out.stdout == "[]\n", out.stderr


def make_dir(root, name, lock=True, files=(), age=0.0):
    d = root / name
    d.mkdir(mode=0o700)
    if lock:
        (d / "lock").touch()
    for f in files:
        (d / f).write_bytes(b"x")
    if age:
        old = time.time() - age
        os.utime(d, (old, old))
    return d


def test_only_our_dead_dirs_are_removed_and_nothing_is_followed(tmp_path):
    root, outside = tmp_path / "root", tmp_path / "outside"
    root.mkdir()
    # Something a link named like ours points at: a dead-looking directory of its own.
    target = make_dir(tmp_path, "outside", files=["1-2-3.plspill"])
    (root / "rt-linkdirx").symlink_to(outside)
    (root / "rt-afilexxx").write_bytes(b"not a directory")
    (root / "other").mkdir()  # not our name
    (root / "other" / "lock").touch()
    kept = {
        # Extra content we did not make stays, and so does the directory around it.
        "foreign": make_dir(root, "rt-foreignx", files=["1-2-3.plspill", "notes.txt"]),
        # A spill name linking outside is not removed, nor what it points at.
        "linked": make_dir(root, "rt-linkedxx"),
        # A lock file that is a link is not ours to take.
        "lock-link": make_dir(root, "rt-locklink", lock=False),
        # Without a lock: being made, or left by a runtime still using its files.
        "young": make_dir(root, "rt-youngxxx", lock=False, files=["1-2-3.plspill"]),
        "live pid": make_dir(root, "rt-livepidx", lock=False, age=7200,
                             files=[f"{os.getpid()}-2-3.plspill"]),
    }
    (kept["linked"] / "4-5-6.plspill").symlink_to(outside / "1-2-3.plspill")
    (kept["lock-link"] / "lock").symlink_to(outside / "lock")
    gone = {
        "dead": make_dir(root, "rt-deadxxxx", files=["1-2-3.plspill", "1-2-4.plspill"]),
        "abandoned": make_dir(root, "rt-abandonx", lock=False, age=7200,
                              files=["999999999-2-3.plspill"]),
    }
    if os.geteuid() == 0:
        # Another user's directory, and another user's file in a dead one of ours.
        kept["other user"] = make_dir(root, "rt-otheruse", files=["1-2-3.plspill"])
        os.chown(kept["other user"], 65534, 65534)
        kept["their file"] = make_dir(root, "rt-theirfil", files=["1-2-3.plspill"])
        os.chown(kept["their file"] / "1-2-3.plspill", 65534, 65534)
    before = {d: sorted(os.listdir(d)) for d in kept.values()}

    sweep(root)
    for what, d in gone.items():
        assert not os.path.lexists(d), what
    assert sorted(os.listdir(kept["foreign"])) == ["notes.txt"]
    assert sorted(os.listdir(kept["linked"])) == ["4-5-6.plspill"]
    if os.geteuid() == 0:
        assert os.listdir(kept["their file"]) == ["1-2-3.plspill"]
    for what in ("lock-link", "young", "live pid", "other user"):
        if what in kept:
            assert sorted(os.listdir(kept[what])) == before[kept[what]], what
    assert sorted(os.listdir(target)) == ["1-2-3.plspill", "lock"]
    assert (root / "rt-linkdirx").is_symlink() and (root / "rt-afilexxx").is_file()
    assert os.listdir(root / "other") == ["lock"]


def test_a_runtime_being_made_is_never_swept(tmp_path, monkeypatch):
    # Another runtime sweeps the root at the worst moment: the directory is made and its
    # lock file created, but not locked yet.
    flock = spill.fcntl.flock
    swept = []

    def sweep_first(fd, op):
        if not swept:
            swept.append(True)
            spill._sweep_dead(tmp_path)
        return flock(fd, op)

    monkeypatch.setattr(spill.fcntl, "flock", sweep_first)
    a = np.random.default_rng(1).integers(0, 2**32, 2**20, dtype=np.uint32)
    with pelorin.Runtime("16 MiB", spill_dir=tmp_path, prefetch=False) as r:
        assert swept and r.spill_dir.is_dir()
        bufs = [r.put(a) for _ in range(4)]
        assert all((b.get() == a).all() for b in bufs)
        assert sorted(os.listdir(r.spill_dir))[-1] == "lock"
    assert list(tmp_path.iterdir()) == []
