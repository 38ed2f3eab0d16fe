"""How arrays meet raw bytes: element sizes for the byte shuffle, raw byte views, dtypes
written as text."""

from __future__ import annotations

import re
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


#: Longest header text read: a version 1 ``.npy`` file cannot hold more, and NumPy writes
#: version 1 whenever its header fits. Anything longer is refused before it is parsed.
HEADER_LIMIT = 65535

# Nesting deep enough for records of records, shallow enough that no parse recurses far.
_MAX_DEPTH = 32
# Tokens of the literals headers hold: punctuation, quoted strings, integers, constants.
_TOKEN = re.compile(r"""\s*(?:
    (?P<punct>[{}\[\](),:])
  | (?P<str>'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*")
  | (?P<int>-?[0-9]+)(?![0-9A-Za-z_.])
  | (?P<const>True|False|None)(?![0-9A-Za-z_])
)""", re.VERBOSE | re.DOTALL)
_ESCAPE = re.compile(r"\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|.)", re.DOTALL)
_SIMPLE_ESCAPES = {"\\": "\\", "'": "'", '"': '"', "n": "\n", "r": "\r", "t": "\t"}
_CONSTANTS = {"True": True, "False": False, "None": None}
_CLOSERS = {"{": "}", "[": "]", "(": ")"}


def _unescape(body: str) -> str:
    # The escapes repr() writes, and no others.
    def one(m: re.Match[str]) -> str:
        e = m.group(1)
        if e in _SIMPLE_ESCAPES:
            return _SIMPLE_ESCAPES[e]
        if len(e) > 1 and int(e[1:], 16) <= 0x10FFFF:
            return chr(int(e[1:], 16))
        raise ValueError(f"header holds an unknown escape \\{e[:1]}")
    return _ESCAPE.sub(one, body)


class _Literal:
    """A strict reader of the dict literals headers hold: dicts, lists, tuples, strings,
    integers of at most 20 digits, True, False and None; nothing is evaluated. Time and
    memory are linear in the text, and nesting is bounded."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.at = 0

    def token(self) -> tuple[str, str]:
        m = _TOKEN.match(self.text, self.at)
        if m is None or m.lastgroup is None:
            rest = self.text[self.at:].lstrip()
            raise ValueError(f"header holds {rest[:20]!r}" if rest else "header ends early")
        self.at = m.end()
        return m.lastgroup, m.group(m.lastgroup)

    def peek(self) -> str:
        m = _TOKEN.match(self.text, self.at)
        return m.group("punct") or "" if m is not None else ""

    def value(self, depth: int = 0) -> Any:
        if depth > _MAX_DEPTH:
            raise ValueError("header nests too deeply")
        kind, tok = self.token()
        if kind == "str":
            return _unescape(tok[1:-1])
        if kind == "int":
            if len(tok.lstrip("-")) > 20:
                raise ValueError("header holds an integer of more than 20 digits")
            return int(tok)
        if kind == "const":
            return _CONSTANTS[tok]
        if tok not in _CLOSERS:
            raise ValueError(f"header holds {tok!r} where a value belongs")
        close = _CLOSERS[tok]
        items: list[Any] = []
        comma = False
        while self.peek() != close:
            key = self.value(depth + 1)
            if tok == "{":
                if type(key) is not str:
                    raise ValueError("header has a dict key that is not a string")
                if self.token()[1] != ":":
                    raise ValueError("header has a dict key without a value")
                items.append((key, self.value(depth + 1)))
            else:
                items.append(key)
            if self.peek() == close:
                break
            if self.token()[1] != ",":
                raise ValueError("header lacks a comma between items")
            comma = True
        self.token()
        if tok == "{":
            d = dict(items)
            if len(d) != len(items):
                raise ValueError("header repeats a key")
            return d
        if tok == "[":
            return items
        # (x) is x itself; (x,) and () are tuples.
        return items[0] if len(items) == 1 and not comma else tuple(items)


def parse_header(text: str, keys: frozenset[str], limit: int = HEADER_LIMIT) -> dict[str, Any]:
    """A dict literal with exactly ``keys``, as ``.npy`` headers and packed data carry it.
    Anything else is a ``ValueError``, whatever the text; text longer than ``limit`` is
    refused unread."""
    if len(text) > limit:
        raise ValueError(f"header of {len(text)} bytes is longer than the limit of {limit}")
    reader = _Literal(text)
    d = reader.value()
    if reader.at != len(text) and text[reader.at:].strip():
        raise ValueError(f"header holds {text[reader.at:].strip()[:20]!r} after its dict")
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
