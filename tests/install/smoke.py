"""Run from outside the source tree after installing the package: the installed copy works."""

import pathlib
import subprocess
import sys
import sysconfig

import numpy as np

import pelorin
import pelorin._core as core
from pelorin import codec

here = pathlib.Path(pelorin.__file__).resolve().parent
site = pathlib.Path(sysconfig.get_paths()["purelib"]).resolve()
assert here.parent == site, f"pelorin imported from {here}, not from {site}"
assert pathlib.Path(core.__file__).name == "_core.abi3.so", core.__file__
for name in ("py.typed", "_core.pyi"):
    assert (here / name).is_file(), f"{name} is not installed"

with pelorin.Runtime("64 MiB") as rt:
    a = np.arange(1 << 20, dtype=np.float32)
    buf = rt.put(a)
    y = rt.derive(lambda x: x * 2, buf)
    rt.evict(y)
    assert np.array_equal(y.get(), a * 2)
    with buf.read() as view:
        assert view.sum() == a.sum()
assert np.array_equal(codec.unpack(codec.pack(a)), a)
assert len(pelorin.digest(a)) == 16

out = subprocess.run([sys.executable, "-m", "pelorin", "info"], capture_output=True, text=True)
assert out.returncode == 0 and "budget" in out.stdout, out.stderr
script = pathlib.Path(sys.executable).parent / "pelorin"
out = subprocess.run([script, "--help"], capture_output=True, text=True)
assert out.returncode == 0 and "info" in out.stdout, out.stderr
print(f"installed package OK: pelorin {pelorin.__version__} from {here}")
