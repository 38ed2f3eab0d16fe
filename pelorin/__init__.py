"""pelorin: large NumPy arrays kept within a fixed memory budget.

The names users write against:

- :class:`Runtime` and its :class:`Buffer` objects: arrays held in a budget, compressed,
  spilled to disk or dropped and re-computed when memory is short (:mod:`pelorin.rt`).
- :func:`transparent`: NumPy's large arrays paged and compressed inside a block
  (:mod:`pelorin.pager`).
- :mod:`pelorin.codec`: arrays packed into verified, compressed bytes and back.
- :func:`digest` and :mod:`pelorin.spill`: digests and verified spill files of arrays.
- :mod:`pelorin.host` and :class:`FileMap`: the machine's figures, and mapped files.
- :mod:`pelorin.dask`: the data store of Dask workers (imported on its own, as it needs
  ``distributed``).
- The exceptions :class:`InvalidArgument`, :class:`IntegrityError` and
  :class:`BudgetExceeded`.

>>> import numpy as np, pelorin
>>> with pelorin.Runtime("64 MiB") as rt:
...     buf = rt.put(np.arange(1_000_000, dtype=np.float32))
...     with buf.read() as a:
...         float(a[-1])
999999.0

The native core is :mod:`pelorin._core`; ``python3 -m pelorin --help`` lists the commands.
"""

from pelorin import codec, host, pager, rt, spill
from pelorin._errors import BudgetExceeded, IntegrityError, InvalidArgument
from pelorin._units import SizeLike, format_size, parse_size
from pelorin.filemap import FileMap
from pelorin.pager import transparent
from pelorin.rt import Buffer, Runtime
from pelorin.spill import digest

__version__ = "0.1.0"

__all__ = [
    "Buffer",
    "BudgetExceeded",
    "FileMap",
    "IntegrityError",
    "InvalidArgument",
    "Runtime",
    "SizeLike",
    "__version__",
    "codec",
    "digest",
    "format_size",
    "host",
    "pager",
    "parse_size",
    "rt",
    "spill",
    "transparent",
]
