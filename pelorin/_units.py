"""Byte sizes as people write them: ``4096``, ``"256 MiB"``, ``"2GB"``, ``"1.5 GiB"``."""

from __future__ import annotations

import operator
import re
from decimal import Decimal, DecimalException
from typing import Union

__all__ = ["SizeLike", "format_size", "parse_size"]

#: An int of bytes, or a string such as ``"256 MiB"``.
SizeLike = Union[int, str]

# Decimal prefixes count in powers of 1000, binary ones (and the bare letters, as `dd`
# and `ulimit` read them) in powers of 1024.
_UNITS = {
    "": 1, "b": 1,
    "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40,
    "kib": 1 << 10, "mib": 1 << 20, "gib": 1 << 30, "tib": 1 << 40,
    "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12,
}
# Sizes are unsigned 64-bit counts everywhere below.
_LIMIT = 1 << 64
_PATTERN = re.compile(r"\s*([0-9]*\.?[0-9]+(?:[eE][0-9]+)?)\s*([A-Za-z]*)\s*")


def parse_size(size: SizeLike) -> int:
    """Return ``size`` in bytes.

    An int (or anything with ``__index__``, but not a bool) is taken as bytes. A string is
    a number and an optional unit: ``B``; ``kB``, ``MB``, ``GB``, ``TB`` (powers of 1000);
    ``KiB``, ``MiB``, ``GiB``, ``TiB`` or the bare ``K``, ``M``, ``G``, ``T`` (powers of
    1024). Units are case-insensitive; a fraction of a byte is dropped. Sizes of 16 EiB
    (2**64 bytes) or more are refused.

    >>> parse_size("256 MiB")
    268435456
    >>> parse_size("2GB")
    2000000000
    >>> parse_size(4096)
    4096
    """
    if isinstance(size, str):
        m = _PATTERN.fullmatch(size)
        unit = _UNITS.get(m.group(2).lower()) if m else None
        if m is None or unit is None:
            raise ValueError(f"not a size: {size!r} (try '256 MiB' or '2GB')")
        try:
            value = Decimal(m.group(1)) * unit
        except DecimalException:  # an exponent beyond what Decimal holds
            value = None
        # Compared before the int is made: "1e999999" would be a million digits.
        if value is None or value >= _LIMIT:
            raise ValueError(f"not a size: {size!r} is 16 EiB or more")
        return int(value)
    if isinstance(size, bool):
        raise TypeError("a size is an int of bytes or a string such as '256 MiB', not a bool")
    try:
        n = operator.index(size)
    except TypeError:
        raise TypeError(
            f"a size is an int of bytes or a string such as '256 MiB', not {type(size).__name__}"
        ) from None
    if n < 0:
        raise ValueError(f"a size cannot be negative: {n}")
    if n >= _LIMIT:
        raise ValueError(f"a size must be below 16 EiB: {n}")
    return n


def format_size(nbytes: int) -> str:
    """Return ``nbytes`` in the largest binary unit that keeps the number at least 1.

    >>> format_size(268435456)
    '256.00 MiB'
    >>> format_size(1000)
    '1000 B'
    """
    if nbytes < 1024:
        return f"{nbytes} B"
    value = float(nbytes)
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        value /= 1024
        if value < 1024 or unit == "TiB":
            break
    return f"{value:.2f} {unit}"
