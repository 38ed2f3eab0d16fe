import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT
from pelorin import _runner

# Big enough for the pager's floor, small enough that the program below pages.
BUDGET = "64MiB"

# A program that checks what it was given as Python would give it, then fills 128 MiB of
# arrays above the threshold and checks every one, so pages leave memory and come back.
PROGRAM = textwrap.dedent("""
    import os, sys
    import numpy as np

    assert __name__ == "__main__", __name__
    assert sys.modules["__main__"].__dict__ is globals()
    print("argv", sys.argv)
    print("path0", sys.path[0])
    arrays = [np.full(1 << 22, i, np.float32) for i in range(32)]
    assert all((a == i).all() for i, a in enumerate(arrays))
    how = sys.argv[1] if len(sys.argv) > 1 else ""
    if how == "raise":
        def inner():
            raise RuntimeError("the program failed")
        inner()
    elif how == "exit":
        sys.exit(int(sys.argv[2]) if sys.argv[2].isdigit() else sys.argv[2])
    elif how == "none":
        raise SystemExit
    elif how == "interrupt":
        raise KeyboardInterrupt
    print("done")
""")


def pelorin_run(*args, cwd=ROOT, env=None):
    return subprocess.run([sys.executable, "-m", "pelorin", "run", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, **(env or {})})


def summary_line(stderr):
    lines = [line for line in stderr.splitlines() if line.startswith("pelorin run: ")]
    assert len(lines) == 1, stderr
    return lines[0]


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "prog.py"
    path.write_text(PROGRAM)
    return path


def test_a_script_runs_paged_with_its_own_argv(script):
    # Options after the script are the program's, not pelorin's.
    out = pelorin_run("--budget", BUDGET, "--threshold", "1MiB", str(script),
                      "--budget", "x", "--", "-m")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        f"argv {[str(script), '--budget', 'x', '--', '-m']}",
        f"path0 {script.parent}", "done"]
    line = summary_line(out.stderr)
    assert out.stderr.endswith(line + "\n")
    assert "budget 64.00 MiB" in line and "0 overruns" in line
    # 128 MiB of arrays under 64 MiB: pages were compressed and some came back.
    assert "compressed " in line and " 0 restores" not in line


@pytest.mark.parametrize("args, status, stderr_has", [
    (["raise"], 1, ['File "{script}", line ', "in inner", "RuntimeError: the program failed"]),
    (["exit", "3"], 3, []),
    (["exit", "not a number"], 1, ["not a number\n"]),
    (["none"], 0, []),
    (["interrupt"], 130, ["KeyboardInterrupt"]),
])
def test_the_program_keeps_its_exit_status(script, args, status, stderr_has):
    out = pelorin_run("--budget", BUDGET, str(script), *args)
    assert out.returncode == status, out.stderr
    assert "done" not in out.stdout
    for text in stderr_has:
        assert text.format(script=script) in out.stderr
    # The traceback is the program's alone; the summary follows it.
    assert "runpy" not in out.stderr and "_runner" not in out.stderr
    assert out.stderr.endswith(summary_line(out.stderr) + "\n")


def test_a_module_runs_as_main(tmp_path):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "__init__.py").write_text("")
    (tmp_path / "pkg" / "tool.py").write_text(PROGRAM)
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()
    env = {"PYTHONPATH": os.pathsep.join([str(tmp_path), str(ROOT)])}
    out = pelorin_run("--budget", BUDGET, "-m", "pkg.tool", "exit", "3", cwd=elsewhere,
                      env=env)
    assert out.returncode == 3, out.stderr
    # As `python -m`: argv[0] is the module's file, the working folder first on the path.
    assert out.stdout.splitlines() == [
        f"argv {[str(tmp_path / 'pkg' / 'tool.py'), 'exit', '3']}", f"path0 {elsewhere}"]
    summary_line(out.stderr)
    out = pelorin_run("--budget", BUDGET, "-m", "pkg.missing", cwd=elsewhere, env=env)
    assert out.returncode == 1 and "No module named pkg.missing" in out.stderr


def test_help():
    out = pelorin_run("--help")
    assert out.returncode == 0
    for text in ("script.py", "-m", "--budget", "--threshold", "--backend", "16 MiB"):
        assert text in out.stdout


@pytest.mark.parametrize("args, message", [
    (["--budget", "4MiB", "{script}"], "too small to make progress"),
    (["--budget", "lots", "{script}"], "--budget: not a size"),
    (["--threshold", "-1", "{script}"], "--threshold: "),
    (["--backend", "mmap", "{script}"], "invalid choice"),
    (["{script}.missing"], "no such file"),
    ([], "give a script to run"),
    (["-m"], "expected a module name"),
])
def test_wrong_arguments_are_refused_before_the_program_runs(script, args, message):
    out = pelorin_run(*[a.format(script=script) for a in args])
    assert (out.returncode, out.stdout, out.stderr.count("\n")) == (2, "", 1), out.stderr
    assert message in out.stderr


def test_the_summary_takes_figures_it_does_not_know():
    stats = {"budget": 1 << 30, "peak_used": 812 << 20, "faults": 1204, "restores": 380,
             "evictions": 9, "compress_in": 0, "overruns": 2, "backend": "signals",
             "written_bytes": 3 << 20, "spills": 4, "spill_seconds": 0.5}
    assert _runner.summary(stats, 1.25) == (
        "pelorin run: 1.2 s, budget 1.00 GiB (signals), peak 812.00 MiB, 1,204 faults, "
        "380 restores, 9 evictions, written 3.00 MiB, 2 overruns")
    assert _runner.summary({}, 0).startswith("pelorin run: 0.0 s, budget 0 B, peak 0 B")
