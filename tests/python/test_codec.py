import lz4.block
import numpy as np
import pytest
import zstandard

import pelorin._core as core
from conftest import ticks_during

CHUNK = 4194304
CODECS = ["zstd", "lz4"]
LZ4_BLOCK = 131072  # chunk bytes one block of an LZ4 piece covers


def unshuffle(planes, itemsize):
    return np.frombuffer(planes, np.uint8).reshape(itemsize, -1).T.tobytes()


def lz4_blocks(piece, itemsize):
    """An LZ4 piece read by python-lz4: the chunk's length (4 bytes, little-endian), then
    for each block of LZ4_BLOCK chunk bytes its size and one block of its byte planes."""
    length, at, out = int.from_bytes(piece[:4], "little"), 4, b""
    for off in range(0, length, LZ4_BLOCK):
        n = int.from_bytes(piece[at:at + 4], "little")
        block = lz4.block.decompress(piece[at + 4:at + 4 + n],
                                     uncompressed_size=min(LZ4_BLOCK, length - off))
        out += unshuffle(block, itemsize)
        at += 4 + n
    assert at == len(piece)
    return out


# Each codec's id, and its pieces as its own library reads them, back to the chunk: a zstd
# frame of the shuffled chunk, or LZ4 blocks of shuffled blocks.
DECODE = {
    "zstd": (0, lambda piece, itemsize: unshuffle(
        zstandard.ZstdDecompressor().decompress(piece), itemsize)),
    "lz4": (2, lz4_blocks),
}


def smooth(n_bytes, dtype=np.float32):
    n = n_bytes // np.dtype(dtype).itemsize
    return (np.sin(np.arange(n) * 1e-4) * 1000).astype(dtype)


@pytest.mark.parametrize("itemsize,dtype", [(1, np.uint8), (2, np.int16), (4, np.float32),
                                            (8, np.float64), (16, np.complex128)])
@pytest.mark.parametrize("n_bytes", [0, 16, CHUNK - 16, CHUNK, CHUNK + 16, 2 * CHUNK + 48])
@pytest.mark.parametrize("codec", CODECS)
def test_round_trip(itemsize, dtype, n_bytes, codec):
    arr = smooth(n_bytes, dtype)
    c = core.codec_pack(memoryview(arr).cast("B"), itemsize, codec=codec)
    assert (c.raw_bytes, c.codec_id) == (n_bytes, DECODE[codec][0])
    out = np.empty_like(arr)
    assert c.unpack_into(memoryview(out).cast("B")) is None
    assert out.tobytes() == arr.tobytes()


def test_levels_and_random_data():
    rng = np.random.default_rng(1)
    data = rng.integers(0, 256, CHUNK + 5, dtype=np.uint8).tobytes()
    for codec, level in [("zstd", -3), ("zstd", 1), ("zstd", 9), ("lz4", 1), ("lz4", 9)]:
        c = core.codec_pack(data, 1, level=level, codec=codec)
        out = bytearray(len(data))
        c.unpack_into(out)
        assert bytes(out) == data
        # incompressible: every piece is a full frame or block, so the copy can be larger
        assert c.stored_bytes > c.raw_bytes


def test_empty_buffer():
    c = core.codec_pack(b"", 4)
    assert (c.raw_bytes, c.stored_bytes) == (0, 0)
    c.unpack_into(bytearray())


@pytest.mark.parametrize("itemsize", [1, 2, 4, 8, 16])
@pytest.mark.parametrize("codec", CODECS)
def test_pieces_are_plain_frames_of_shuffled_chunks(hooks, itemsize, codec):
    """Decode the pieces with the codec's own package and NumPy alone."""
    raw = smooth(CHUNK + 4096 * 16, np.float32).tobytes()
    pieces = hooks.codec_pieces(raw, itemsize, 1, DECODE[codec][0])
    assert len(pieces) == 2
    assert sum(map(len, pieces)) == core.codec_pack(raw, itemsize, codec=codec).stored_bytes
    restored = b""
    for piece in pieces:
        chunk = DECODE[codec][1](piece, itemsize)
        assert len(chunk) in (CHUNK, len(raw) - CHUNK)
        restored += chunk
    assert restored == raw


@pytest.mark.parametrize("itemsize,n", [(3, 24), (0, 24), (32, 64), (8, 12), (16, 8)])
def test_bad_itemsize(itemsize, n):
    with pytest.raises(ValueError) as info:
        core.codec_pack(bytes(n), itemsize)
    assert str(info.value) == f"element size {itemsize} does not divide the buffer ({n} bytes)"


@pytest.mark.parametrize("delta", [-1, 1])
def test_destination_size_must_match(delta):
    c = core.codec_pack(bytes(64), 4)
    out = bytearray(b"\x07" * (64 + delta))
    with pytest.raises(ValueError) as info:
        c.unpack_into(out)
    assert str(info.value) == f"destination holds {64 + delta} bytes, compressed data expands to 64"
    assert out == b"\x07" * (64 + delta)


@pytest.mark.parametrize("dst,exc,text", [
    (bytes(64), ValueError, "destination buffer is read-only"),
    (bytes(63), ValueError, "destination buffer is read-only"),  # borrow before length
    (memoryview(bytearray(128))[::2], ValueError, "buffer must be C-contiguous"),
    (memoryview(np.zeros(8, np.float64)), BufferError, "buffer contents are not compatible with u8"),
])
def test_destination_borrow(dst, exc, text):
    c = core.codec_pack(bytes(64), 4)
    with pytest.raises(exc, match=text):
        c.unpack_into(dst)


@pytest.mark.parametrize("data,exc", [
    (memoryview(bytearray(16))[::2], ValueError),
    (memoryview(np.zeros(2, np.float64)), BufferError),
    ("text", TypeError),
])
def test_source_borrow(data, exc):
    with pytest.raises(exc):
        core.codec_pack(data, 1)


def test_argument_conversions():
    with pytest.raises(OverflowError) as info:
        core.codec_pack(b"", -1)
    assert info.value.__notes__ == ["while processing 'itemsize'"]
    with pytest.raises(OverflowError) as info:
        core.codec_pack(b"", 1, level=2**31)
    assert info.value.__notes__ == ["while processing 'level'"]


def test_compressed_is_immutable_and_independent():
    src = bytearray(smooth(CHUNK * 2).tobytes())
    c = core.codec_pack(src, 4)
    expected = bytes(src)
    src[:] = bytes(len(src))  # the copy does not refer to its source
    out = bytearray(len(src))
    c.unpack_into(out)
    assert out == expected
    with pytest.raises(AttributeError):
        c.raw_bytes = 1


def test_interpreter_lock_released_while_packing():
    data = np.random.default_rng(3).integers(0, 256, 64 * CHUNK, dtype=np.uint8)
    out = np.empty_like(data)
    packed = []
    assert ticks_during(lambda: packed.append(core.codec_pack(data, 1))) > 3
    assert ticks_during(lambda: packed[0].unpack_into(out)) > 3
    assert np.array_equal(out, data)


def split(data, sizes):
    at, out = 0, []
    for n in sizes:
        out.append(bytes(data[at : at + n]))
        at += n
    return out


@pytest.mark.parametrize("itemsize", [1, 4, 16])
def test_pieces_leave_and_come_back_as_bytes(itemsize):
    # Out through tobytes, decoded by the zstandard package and NumPy alone; pieces that
    # package made come back in through from_pieces and the core restores them.
    raw = smooth(2 * CHUNK + 4096, np.float32).tobytes()
    c = core.codec_pack(raw, itemsize)
    data = c.tobytes()
    assert len(c.piece_sizes) == 3 and sum(c.piece_sizes) == len(data) == c.stored_bytes
    assert c.tobytes(b"head") == b"head" + data
    assert c.digest() == core.engine_digest(data)
    dctx = zstandard.ZstdDecompressor()
    planes = [np.frombuffer(dctx.decompress(p), np.uint8) for p in split(data, c.piece_sizes)]
    assert b"".join(p.reshape(itemsize, -1).T.tobytes() for p in planes) == raw
    cctx = zstandard.ZstdCompressor(level=3)
    chunks = [np.frombuffer(raw[i : i + CHUNK], np.uint8) for i in range(0, len(raw), CHUNK)]
    theirs = [cctx.compress(ch.reshape(-1, itemsize).T.tobytes()) for ch in chunks]
    for pieces in (split(data, c.piece_sizes), theirs):
        back = core.Compressed.from_pieces(b"".join(pieces), [len(p) for p in pieces],
                                           len(raw), itemsize)
        assert back.piece_sizes == tuple(map(len, pieces))
        out = bytearray(len(raw))
        back.unpack_into(out)
        assert out == raw
    # The pieces are read where they lie: their buffer stays borrowed while the object lives.
    source = bytearray(data)
    back = core.Compressed.from_pieces(source, c.piece_sizes, len(raw), itemsize)
    with pytest.raises(BufferError):
        source.clear()
    out = bytearray(len(raw))
    back.unpack_into(out)
    assert out == raw and back.tobytes() == data
    del back
    source.clear()
    empty = core.Compressed.from_pieces(b"", [], 0, 4)
    assert (empty.tobytes(), empty.piece_sizes, empty.raw_bytes) == (b"", (), 0)
    assert empty.digest() == core.engine_digest(b"")


def lz4_blocked_piece(chunk, itemsize):
    out = len(chunk).to_bytes(4, "little")
    for off in range(0, len(chunk), LZ4_BLOCK):
        block = chunk[off:off + LZ4_BLOCK]
        b = lz4.block.compress(block.reshape(-1, itemsize).T.tobytes(), store_size=False)
        out += len(b).to_bytes(4, "little") + b
    return out


@pytest.mark.parametrize("itemsize", [1, 4])
@pytest.mark.parametrize("codec_id", [1, 2], ids=["one-block", "blocked"])
def test_lz4_pieces_made_elsewhere_come_back(itemsize, codec_id):
    # Both layouts, the first of which is only read now.
    raw = smooth(CHUNK + 4096, np.float32).tobytes()
    chunks = [np.frombuffer(raw[i : i + CHUNK], np.uint8) for i in range(0, len(raw), CHUNK)]
    theirs = [lz4.block.compress(ch.reshape(-1, itemsize).T.tobytes()) if codec_id == 1
              else lz4_blocked_piece(ch, itemsize) for ch in chunks]
    back = core.Compressed.from_pieces(b"".join(theirs), [len(p) for p in theirs], len(raw),
                                       itemsize, codec_id=codec_id)
    assert back.codec_id == codec_id
    out = bytearray(len(raw))
    back.unpack_into(out)
    assert out == raw


def test_every_cut_or_changed_byte_of_an_lz4_piece_is_a_clean_error():
    # A cut piece is refused by the checks when it is too short to say or make its chunk,
    # else by decoding. A changed byte either fails or gives a chunk of the right length
    # (LZ4 keeps no checksum; the packed form's digest catches that).
    raw = smooth(4096, np.float32).tobytes()
    piece = core.codec_pack(raw, 4, codec="lz4").tobytes()
    for n in range(len(piece)):
        with pytest.raises(ValueError):
            c = core.Compressed.from_pieces(piece[:n], [n], len(raw), 4, codec_id=1)
            c.unpack_into(bytearray(len(raw)))
    rng = np.random.default_rng(5)
    for _ in range(300):
        bad = bytearray(piece)
        bad[rng.integers(4, len(bad))] ^= int(rng.integers(1, 256))
        c = core.Compressed.from_pieces(bytes(bad), [len(bad)], len(raw), 4, codec_id=1)
        try:
            c.unpack_into(bytearray(len(raw)))
        except ValueError:
            pass


ZEROS = zstandard.ZstdCompressor().compress(bytes(CHUNK))
LZ4_ZEROS = lz4.block.compress(bytes(CHUNK))


@pytest.mark.parametrize("args,text", [
    ((ZEROS, [len(ZEROS)], CHUNK + 1, 1), "4194305 bytes take 2 pieces, not 1"),
    ((ZEROS, [len(ZEROS), 0], CHUNK, 1), "4194304 bytes take 1 pieces, not 2"),
    ((ZEROS, [len(ZEROS) + 1], CHUNK, 1), f"do not add up to {len(ZEROS)} bytes"),
    ((ZEROS + ZEROS, [2**64 - 1, len(ZEROS) + 1], 2 * CHUNK, 1), "do not add up"),
    ((ZEROS, [len(ZEROS)], CHUNK, 3), "element size 3 does not divide"),
    ((ZEROS[:100], [100], CHUNK, 1), "piece 0: a piece of 100 bytes cannot expand to 4194304"),
    ((ZEROS + bytes(200), [len(ZEROS), 200], CHUNK + 5, 1),
     "piece 1: the piece is no zstd frame"),
    ((ZEROS, [len(ZEROS)], CHUNK - 4, 4), "piece 0: the piece claims 4194304 bytes, not 4194300"),
    ((zstandard.ZstdCompressor(write_content_size=False).compress(bytes(CHUNK)), None, CHUNK,
      1), "piece 0: the piece claims no size, not 4194304"),
    # The same checks for LZ4 pieces (codec 1), which say their size in their first bytes.
    ((ZEROS, None, 1024, 1, 1), "piece 0: the piece claims 4247762216 bytes, not 1024"),
    ((LZ4_ZEROS, None, CHUNK, 1, 0), "piece 0: the piece is no zstd frame"),
    ((LZ4_ZEROS[:100], None, CHUNK, 1, 1), "piece 0: a piece of 100 bytes cannot expand"),
    ((LZ4_ZEROS, None, CHUNK - 4, 4, 1), "piece 0: the piece claims 4194304 bytes, not 4194300"),
    ((LZ4_ZEROS[:4], None, 1, 1, 1), "piece 0: the piece is no lz4 block"),
    ((b"", [], 0, 4, 3), "unknown codec 3"),
    ((LZ4_ZEROS, None, CHUNK, 1, 256), "unknown codec 256"),
])
def test_pieces_from_elsewhere_are_checked_before_they_are_kept(args, text):
    data, sizes, raw_bytes, itemsize, *codec_id = args
    with pytest.raises(ValueError, match=text):
        core.Compressed.from_pieces(data, [len(data)] if sizes is None else sizes, raw_bytes,
                                    itemsize, *codec_id)
