import os
import subprocess
import sys

import pytest

import pelorin
from pelorin import host

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_info_fields(tmp_path):
    h = host.info(tmp_path)
    assert h.cpu.logical_cpus == os.cpu_count()
    m = h.memory
    assert 0 < m.usable_bytes <= m.available_bytes <= m.total_bytes
    assert h.disk.path == tmp_path and h.disk.total_bytes >= h.disk.available_bytes
    assert h.process_bytes is None or h.process_bytes > 0
    assert h.pressure is None or h.pressure.level in ("normal", "warning", "critical")


@pytest.mark.parametrize("usable,level,fraction,expected", [
    (8 << 30, "normal", 0.5, 4 << 30),
    (8 << 30, "warning", 0.5, 2 << 30),
    (8 << 30, "critical", 0.5, 1 << 30),
    (8 << 30, None, 0.25, 2 << 30),
    ((3 << 30) + 12345, "normal", 1.0, 3 << 30),  # whole MiB
    (1 << 20, "normal", 0.5, host.MIN_BUDGET),
])
def test_suggest_budget_rule(monkeypatch, usable, level, fraction, expected):
    memory = host.Memory(16 << 30, usable, usable, 0, 0, None, None, usable)
    pressure = None if level is None else host.Pressure(level, "psi", 0.0, 0.0, 1)
    monkeypatch.setattr(host, "_memory", lambda: memory)
    monkeypatch.setattr(host, "_pressure", lambda: pressure)
    assert host.suggest_budget(fraction) == expected


def test_suggest_budget_fits_a_runtime():
    budget = host.suggest_budget(0.01)
    with pelorin.Runtime(budget, spill_dir=None, prefetch=False) as rt:
        assert rt.stats()["budget"] == budget
    with pytest.raises(ValueError):
        host.suggest_budget(0)


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "pelorin", *args], capture_output=True,
                          text=True, cwd=ROOT, timeout=120)


def test_cli_help_and_info(tmp_path):
    out = run_cli("--help")
    assert out.returncode == 0 and "info" in out.stdout
    out = run_cli("info", str(tmp_path))
    assert out.returncode == 0, out.stderr
    keys = [line.split()[0] for line in out.stdout.splitlines()]
    assert keys == ["cpu", "memory", "container", "usable", "swap", "disk", "process",
                    "pressure", "budget"]
    assert str(tmp_path) in out.stdout
    # Wrong arguments: one line on standard error and status 2, no traceback.
    for args, message in [(["nonsense"], "invalid choice"),
                          (["info", "/no/such/path"], "No such file or directory"),
                          (["info", "a", "b"], "unrecognized arguments")]:
        out = run_cli(*args)
        assert (out.returncode, out.stdout, out.stderr.count("\n")) == (2, "", 1), out.stderr
        assert message in out.stderr


def test_filemap_context_manager(tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(b"z" * 10000)
    with pytest.raises(ZeroDivisionError):
        with pelorin.FileMap(path) as m:
            assert (m.file_length, m.length % 4096, m.prefetch()) == (10000, 0, 10000)
            assert 0.0 <= m.resident() <= 1.0 and "f.bin" in repr(m)
            1 / 0
    assert m.closed and "closed" in repr(m)
    with pytest.raises(ValueError, match="closed"):
        m.resident()
    with pytest.raises(FileNotFoundError) as info:
        pelorin.FileMap(tmp_path / "missing")
    assert info.value.filename == str(tmp_path / "missing")
