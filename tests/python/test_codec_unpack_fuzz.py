"""Randomised damage to packed data: `pelorin.codec.unpack` must refuse it with ValueError or
IntegrityError, or give back exactly the array that was packed; never another exception, a
crash or different bytes. Seeds are pack() outputs of each codec; mutations act on raw bytes,
the codec byte and the header's fields (with its length kept consistent), and half the results are signed again
with a matching check digest, so the checks behind that one are reached too.

The run is the same every time: PELORIN_FUZZ_SEED (default 1) seeds it and
PELORIN_FUZZ_ROUNDS sets the rounds per array (default 300). `scripts/fuzz.sh` runs it
longer with a new seed, which it prints; a seed that finds a fault becomes a fixed case in
test_package_codec.py."""

import ast
import os
import random
import struct
import warnings

import numpy as np
import pytest

import pelorin._core as core
from package_cases import PACKED_PREFIX as PREFIX
from pelorin import IntegrityError, codec
from pelorin._arrays import raw_bytes

ROUNDS = int(os.environ.get("PELORIN_FUZZ_ROUNDS", "300"))
SEED = int(os.environ.get("PELORIN_FUZZ_SEED", "1"))

SEEDS = {
    "f32": np.linspace(0, 1, 1000, dtype=np.float32),
    "i16_2d": np.arange(600, dtype=">i2").reshape(20, 30),
    "fortran_c16": np.asfortranarray(np.arange(48, dtype=np.complex128).reshape(6, 8)),
    "bytes": np.frombuffer(b"pelorin " * 100, np.uint8),
    "empty": np.zeros((0, 3), np.float64),
    "two_pieces": np.arange(codec.CHUNK // 8 + 100, dtype=np.int64),
    "record": np.zeros(50, dtype=[("a", "<u4"), ("b", "<f8")]),
}


def split(data):
    """Prefix, header, and the rest (piece sizes, then pieces)."""
    n = PREFIX.unpack_from(data)[3]
    return data[: PREFIX.size], data[PREFIX.size : PREFIX.size + n], data[PREFIX.size + n :]


def join(prefix, header, body):
    magic, version, codec_id, _, array_digest, check = PREFIX.unpack(prefix)
    return PREFIX.pack(magic, version, codec_id, len(header), array_digest, check) + header + body


def literal(header):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # escapes an earlier mutation made
        return ast.literal_eval(header.decode())


def sign(data):
    """`data` with a check digest that matches it, where its header says where the piece
    sizes end; otherwise as it is."""
    try:
        prefix, header, rest = split(data)
        d = literal(header)
        nbytes = np.dtype(d["descr"]).itemsize * int(np.prod(d["shape"]))
        count = -(-nbytes // codec.CHUNK)
    except Exception:  # noqa: BLE001: no header to go by
        return data
    sizes, pieces = rest[: 4 * count], rest[4 * count :]
    check = core.engine_digest(prefix[:32] + header + sizes + core.engine_digest(pieces))
    return prefix[:32] + check + header + rest


WEIRD = [0, -1, 1, 3, 2**63, 1.5, None, True, "x", "<f4", "|O", [], [1], (1 << 40,), (-1,),
         (1 << 31,), (codec.CHUNK + 1,),
         (2**31, 2**31), [0, 0], {"a": 1}, b"\x00"]


def bitflip(rng, data):
    b = bytearray(data)
    if b:
        b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
    return bytes(b)


def set_bytes(rng, data):
    b = bytearray(data)
    for _ in range(rng.randint(1, 8)):
        if b:
            b[rng.randrange(len(b))] = rng.choice([0, 0xFF, 0x7F, 0x80, rng.randrange(256)])
    return bytes(b)


def truncate(rng, data):
    return data[: rng.randrange(len(data) + 1)]


def insert(rng, data):
    at = rng.randrange(len(data) + 1)
    return data[:at] + rng.randbytes(rng.randint(1, 32)) + data[at:]


def header_len(rng, data):
    if len(data) < PREFIX.size:
        return data
    p = bytearray(data[: PREFIX.size])
    struct.pack_into("<I", p, 12, rng.choice([0, 1, len(data), 1 << 16, 2**32 - 1,
                                             rng.randrange(len(data) + 8)]))
    return bytes(p) + data[PREFIX.size :]


def header_field(rng, data):
    try:
        prefix, header, body = split(data)
        d = literal(header)
        if not isinstance(d, dict) or not d:
            return data
    except (ValueError, SyntaxError, struct.error, RecursionError, MemoryError):
        return data  # an earlier mutation left no header to work on
    key = rng.choice(sorted(d))
    d[key] = rng.choice(WEIRD + [d[key]])
    if rng.random() < 0.3:
        d[rng.choice(["extra", "descr"])] = rng.choice(WEIRD)
    return join(prefix, repr(d).encode(), body)


def header_text(rng, data):
    if len(data) < PREFIX.size:
        return data
    prefix, header, body = split(data)
    h = bytearray(header)
    if h:
        at = rng.randrange(len(h))
        h[at : at + 1] = rng.choice([b"", b"(", b"]", b"'", b"\\", b"9" * 30, b"\xff", b"{"])
    return join(prefix, bytes(h), body)


def body_swap(rng, data):
    if len(data) < PREFIX.size:
        return data
    prefix, header, body = split(data)
    other = codec.pack(rng.choice(list(SEEDS.values())), codec=rng.choice(CODECS))
    return join(prefix, header, split(other)[2])


def codec_byte(rng, data):
    # Pieces read as another codec's, or as one there is none of.
    if len(data) < PREFIX.size:
        return data
    return data[:9] + bytes([rng.choice([0, 1, 2, 255])]) + data[10:]


MUTATORS = [bitflip, set_bytes, truncate, insert, header_len, header_field, header_text,
            body_swap, codec_byte]
CODECS = ["zstd", "lz4"]


@pytest.mark.parametrize("codec_name", CODECS)
@pytest.mark.parametrize("name", sorted(SEEDS))
def test_damaged_packed_data_is_refused_or_exact(name, codec_name):
    array = SEEDS[name]
    packed = codec.pack(array, codec=codec_name)
    rng = random.Random(f"{SEED}-{name}-{codec_name}")
    for round_ in range(ROUNDS):
        data = packed
        for _ in range(rng.randint(1, 3)):
            data = rng.choice(MUTATORS)(rng, data)
        if rng.random() < 0.5:
            data = sign(data)
        where = f"seed {SEED}, array {name}, round {round_}"
        try:
            got = codec.unpack(data)
        except (ValueError, IntegrityError):
            continue
        except Exception as e:  # noqa: BLE001: any other failure is the fault sought
            pytest.fail(f"{where}: {type(e).__name__}: {e}")
        # The array's bytes are checked against their digest: they come back exactly.
        assert raw_bytes(got).tobytes() == raw_bytes(array).tobytes(), where
        if split(data)[1] == split(packed)[1]:
            assert got.dtype == array.dtype and got.shape == array.shape, where
            assert got.tobytes() == array.tobytes(), where
        else:
            # A header signed again may name another dtype or shape of the same bytes.
            assert got.nbytes == array.nbytes, where
