"""How arrays meet raw bytes: element sizes for the byte shuffle, raw byte views, dtypes
written as text."""

from __future__ import annotations

import ast
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.lib.format as npy_format
from numpy.typing import NDArray

__all__: list[str] = []

# NumPy's own .npy header conversions, typed.
_to_descr: Callable[[np.dtype[Any]], Any] = npy_format.dtype_to_descr
_from_descr: Callable[[Any], np.dtype[Any]] = npy_format.descr_to_dtype

# Element sizes the shuffle accepts.
_ELEMS = (16, 8, 4, 2, 1)


def check_dtype(dtype: np.dtype[Any]) -> None:
    """Refuse dtypes whose items are not plain bytes of a fixed size."""
    if dtype.hasobject:
        raise TypeError(f"pelorin holds fixed-size data; dtype {dtype} holds Python objects")


def elem_size(dtype: np.dtype[Any]) -> int:
    """The element size that groups the bytes of ``dtype`` best for compression: a complex
    number as its two halves, anything else as the largest of 16, 8, 4, 2, 1 that divides
    its item size (a 12-byte record of three floats shuffles as 4-byte words)."""
    size = dtype.itemsize
    if dtype.kind == "c":
        size //= 2
    return next(e for e in _ELEMS if size % e == 0)


def raw_bytes(a: NDArray[Any]) -> NDArray[np.uint8]:
    """The bytes of a C- or Fortran-contiguous array in memory order, as a flat uint8 array
    (a view; works for every dtype, datetimes included, which the buffer protocol refuses)."""
    flat = a.T if (a.flags.f_contiguous and not a.flags.c_contiguous) else a
    return flat.reshape(-1).view(np.uint8)


def fortran_order(a: NDArray[Any]) -> bool:
    """Whether ``a`` is kept in Fortran order: contiguous that way and not the C way."""
    return bool(a.flags.f_contiguous and not a.flags.c_contiguous)


def descr(dtype: np.dtype[Any]) -> Any:
    """``dtype`` as the literal ``.npy`` headers hold (a str, or a list for records)."""
    return _to_descr(dtype)


def parse_header(text: str, keys: frozenset[str]) -> dict[str, Any]:
    """A dict literal with exactly ``keys``, as ``.npy`` headers and packed data carry it.
    Anything else is a ``ValueError``, whatever the text."""
    try:
        d = ast.literal_eval(text)
    except (SyntaxError, ValueError, TypeError, MemoryError, RecursionError) as e:
        raise ValueError(f"header is not a Python literal: {e}") from None
    if not isinstance(d, dict) or set(d) != keys:
        raise ValueError(f"header must be a dict with the keys {sorted(keys)}")
    return d


def header_dtype(descr: Any) -> np.dtype[Any]:
    """The dtype a header names; ``ValueError`` for anything that is not one."""
    try:
        dtype = _from_descr(descr)
    except Exception as e:  # numpy raises a variety of errors for foreign descriptions
        raise ValueError(f"header names no valid dtype: {descr!r}") from e
    return dtype


def header_shape(shape: Any) -> tuple[int, ...]:
    """A shape from a header: a tuple of non-negative ints."""
    if not isinstance(shape, tuple) or not all(
        type(n) is int and n >= 0 for n in shape
    ):
        raise ValueError(f"header shape must be a tuple of non-negative ints: {shape!r}")
    return shape
