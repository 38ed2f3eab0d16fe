import re
import subprocess
import sys
import textwrap
import typing

import lz4.block
import numpy as np
import pytest
import zstandard

import pelorin
from conftest import ROOT
from package_cases import DTYPES, SHAPES, forge, layouts, random_array, same
from pelorin import codec

DAMAGE = (ValueError, pelorin.IntegrityError)


# The codec byte of packed data made by each name (1 is LZ4 of the first layout, only read).
CODEC_IDS = {"zstd": 0, "lz4": 2}


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_round_trip_every_dtype_and_shape(dtype):
    for shape in SHAPES:
        a = random_array(dtype, shape, seed=1)
        for level, name in [(1, "zstd"), (9, "zstd"), (1, "lz4")]:
            data = codec.pack(a, level, codec=name)
            assert data[9] == CODEC_IDS[name]  # the codec byte
            assert same(codec.unpack(data), a)


def test_auto_packs_with_a_codec_that_saves_and_reads_back():
    rng = np.random.default_rng(3)
    # Four bits of noise a byte: zstd's entropy coding halves it, LZ4 finds no matches.
    nibbles = rng.integers(0, 16, 3 << 20, dtype=np.uint8)
    smooth = np.sin(np.arange(1 << 20, dtype=np.float32) / 500)
    for a, only in [(nibbles, "zstd"), (smooth, None), (np.zeros(7, np.float64), None)]:
        data = codec.pack(a, codec="auto")
        if only is not None:
            assert data[9] == CODEC_IDS[only]
        assert same(codec.unpack(data), a)


AUTO = ', or "auto" to choose by measuring'


@pytest.mark.parametrize("make, tail", [
    (lambda name: codec.pack(np.zeros(4), codec=name), AUTO),
    (lambda name: pelorin.Runtime("64 MiB", spill_dir=None, prefetch=False, codec=name), AUTO),
    (lambda name: pelorin.transparent("64 MiB", codec=name).__enter__(), AUTO),
], ids=["pack", "Runtime", "transparent"])
def test_unknown_codec_names_are_refused_with_the_known_ones(make, tail):
    known = ", ".join(f'"{n}"' for n in typing.get_args(codec.CodecName))
    for name in ["", "LZ4", "zlib"]:
        with pytest.raises(ValueError, match=re.escape(
                f'unknown codec "{name}"; the codecs are {known}{tail}') + "$"):
            make(name)
    with pytest.raises(TypeError):
        make(1)


def test_layouts_and_memory_order():
    a = random_array("f4", (5, 4), seed=2)
    for name, x in layouts(a):
        got = codec.unpack(codec.pack(x))
        assert np.array_equal(got, x, equal_nan=True), name
        assert got.flags.f_contiguous == (name == "F"), name
    # bytearray and memoryview inputs to unpack
    data = codec.pack(a)
    assert same(codec.unpack(bytearray(data)), a)
    assert same(codec.unpack(memoryview(data)), a)


def test_several_chunks_compress_and_each_is_checked():
    a = np.repeat(np.arange(3 * codec.CHUNK // 8 // 1000, dtype=np.float64), 1000)[:655361]
    big = np.concatenate([a] * 2)  # about 10 MiB: three pieces
    data = codec.pack(big)
    assert len(data) < big.nbytes // 20
    assert same(codec.unpack(data), big)
    damaged = bytearray(data)
    damaged[-5] ^= 0x40  # in the last piece
    with pytest.raises(DAMAGE):
        codec.unpack(bytes(damaged))


@pytest.fixture(scope="module", params=["zstd", "lz4"])
def packed(request):
    a = np.array([[1.5, -2.0, np.nan], [0.0, 1e300, -0.0]], dtype=">f8")
    return codec.pack(a, codec=request.param)


def test_every_truncation_is_refused(packed):
    for n in range(len(packed)):
        with pytest.raises(DAMAGE):
            codec.unpack(packed[:n])
    with pytest.raises(DAMAGE):
        codec.unpack(packed + b"\0")


def test_every_flipped_bit_is_caught(packed):
    # Header and data alike: a change anywhere raises one of the two errors.
    for i in range(len(packed)):
        for bit in (0x01, 0x80):
            damaged = bytearray(packed)
            damaged[i] ^= bit
            with pytest.raises(DAMAGE):
                codec.unpack(bytes(damaged))


def test_foreign_bytes_are_refused(packed, tmp_path):
    np.save(tmp_path / "a.npy", np.arange(10))
    rng = np.random.default_rng(0)
    foreign = [b"", b"\x93PELORIN", (tmp_path / "a.npy").read_bytes(), rng.bytes(4096),
               packed[:12] + b"\xff\xff\xff\x7f" + packed[16:],  # a huge header length
               ]
    for data in foreign:
        with pytest.raises(DAMAGE):
            codec.unpack(data)


def header(shape, descr="<f8", elem=8, extra=""):
    return (f"{{'descr': {descr!r}, 'shape': {shape!r}, 'fortran_order': False, "
            f"'elem': {elem}{extra}}}")


def forge_v1(header, pieces, digest=bytes(16)):
    # Data in the first format: the piece sizes in the header, one digest after the length.
    h = header.encode()
    return (codec.MAGIC + bytes([1, 0, 0, 0]) + len(h).to_bytes(4, "little") + digest + h
            + b"".join(pieces))


def frame_claiming(size):
    # A zstd frame of 4 MiB of zeros (32 blocks, each a run of 128 KiB) whose header says
    # it holds `size` bytes.
    blocks = b"".join(((i == 31) | 1 << 1 | 131072 << 3).to_bytes(3, "little") + b"\0"
                      for i in range(32))
    return b"\x28\xb5\x2f\xfd\xe0" + size.to_bytes(8, "little") + blocks


ZEROS = zstandard.ZstdCompressor().compress(bytes(codec.CHUNK))
LZ4_ZEROS = lz4.block.compress(bytes(codec.CHUNK))


@pytest.mark.parametrize("data, error, match", [
    (forge(header((1,)), [b"x"]).replace(b"\x02", b"\x03", 1), ValueError, "version 3"),
    # The header: refused unparsed when long, and parsed without evaluating anything.
    (forge("[" * 70000, []), ValueError, "more than the limit"),
    (forge("[" * 10000, []), ValueError, "nests too deeply"),
    (forge("9" * 60000, []), ValueError, "more than 20 digits"),
    (forge("{'a': " * 5000 + "1" + "}" * 5000, []), ValueError, "nests too deeply"),
    (forge("__import__('os').system('false')", []), ValueError, "header holds"),
    (forge(header((1,), extra=", 'pieces': [1]"), [b"x"]), ValueError, "keys"),
    (forge(header((1,), descr="|O"), [b"x"]), ValueError, "Python objects"),
    (forge(header((-1,)), [b"x"]), ValueError, "non-negative"),
    (forge(header((1,)).replace("False", "0"), [b"x"]), ValueError, "fortran_order"),
    (forge(header((1,), elem=3), [b"x"]), ValueError, "element size"),
    (forge(header((1,), descr="nonsense"), [b"x"]), ValueError, "no valid dtype"),
    # A claim that its piece sizes cannot even list, or that its pieces cannot make.
    (forge(header((10**13,)), [b"x"]), ValueError, "cut short"),
    (forge(header((codec.CHUNK,), "|u1", 1), [ZEROS], sizes=[len(ZEROS) + 1]),
     ValueError, "bytes of pieces"),
    (forge(header((codec.CHUNK,), "|u1", 1), [ZEROS[:100]]), ValueError, "cannot expand"),
    (forge(header((codec.CHUNK,), "|u1", 1), [b"\0" * 200]), ValueError, "no zstd frame"),
    # A frame that claims terabytes: zstd would allocate them before decoding a byte.
    (forge(header((codec.CHUNK,), "|u1", 1), [frame_claiming(1 << 44)]),
     ValueError, "claims 17592186044416 bytes"),
    (forge(header((codec.CHUNK,), "|u1", 1), [frame_claiming(codec.CHUNK - 1)]),
     ValueError, "not 4194304"),
    (forge(header((codec.CHUNK,), "|u1", 1),
           [zstandard.ZstdCompressor(write_content_size=False).compress(bytes(codec.CHUNK))]),
     ValueError, "claims no size"),
    # Right in every checkable way: only the digest of the array's bytes can tell.
    (forge(header((codec.CHUNK,), "|u1", 1), [ZEROS]), pelorin.IntegrityError,
     "does not match"),
    # The codec byte: pieces of one codec named as the other's, or a codec there is none of.
    (forge(header((codec.CHUNK,), "|u1", 1), [LZ4_ZEROS], codec_id=1), pelorin.IntegrityError,
     "does not match"),
    (forge(header((codec.CHUNK,), "|u1", 1), [LZ4_ZEROS]), ValueError, "no zstd frame"),
    (forge(header((1024,), "|u1", 1), [ZEROS[:40]], codec_id=1), ValueError,
     "claims 4247762216 bytes"),
    (forge(header((1,)), [b"x"], codec_id=3), ValueError, "unknown codec 3"),
    (forge(header((0,)), [], codec_id=255), ValueError, "unknown codec 255"),
    # 2 GiB of zeros claimed by 75 KB of valid frames, unsigned.
    (forge(header((512 * codec.CHUNK,), "|u1", 1), [ZEROS] * 512, signed=False),
     pelorin.IntegrityError, "does not match"),
    # The first format: its pieces are checked the same way, and its digest, which covers
    # the array's bytes, piece by piece before the array is made.
    (forge_v1(header((1,), extra=", 'pieces': [1]"), [b"x"]), ValueError, "no zstd frame"),
    (forge_v1(header((codec.CHUNK,), "|u1", 1, ", 'pieces': [100]"), [ZEROS[:100]]),
     ValueError, "cannot expand"),
    (forge_v1("{" * 2_000_000, []), ValueError, "more than the limit"),
    (forge_v1(header((512 * codec.CHUNK,), "|u1", 1, f", 'pieces': {[len(ZEROS)] * 512}"),
              [ZEROS] * 512), pelorin.IntegrityError, "does not match"),
], ids=["version 3", "long header", "deep list", "long int", "deep dict", "code", "extra key",
        "objects", "negative shape", "int order", "element size", "dtype",
        "claim beyond sizes", "sizes beyond pieces", "piece too small", "piece not zstd",
        "frame claims terabytes", "frame claims less", "frame claims nothing",
        "array digest", "lz4 array digest", "lz4 as zstd", "zstd as lz4", "codec 3",
        "codec 255", "bomb", "v1 piece not zstd", "v1 piece too small", "v1 long header",
        "v1 bomb"])
def test_hostile_packed_data_is_refused(data, error, match):
    with pytest.raises(error, match=match):
        codec.unpack(data)


@pytest.mark.parametrize("version", [1, 2])
def test_a_decompression_bomb_costs_no_memory(tmp_path, version):
    # 512 valid frames of 4 MiB of zeros claim 2 GiB. Decompressing before the digest was
    # checked made all of it resident. The kernel's peak figure for the child's own memory
    # tells (VmHWM starts afresh at exec; ru_maxrss would carry this process's peak).
    claim = header((512 * codec.CHUNK,), "|u1", 1)
    (tmp_path / "bomb").write_bytes(
        forge(claim, [ZEROS] * 512, signed=False) if version == 2 else
        forge_v1(claim[:-1] + f", 'pieces': {[len(ZEROS)] * 512}}}", [ZEROS] * 512))
    script = textwrap.dedent("""
        import re, sys
        from pelorin import IntegrityError, codec

        def peak():
            status = open("/proc/self/status").read()
            return int(re.search(r"VmHWM:\\s*(\\d+) kB", status).group(1)) << 10

        data = open(sys.argv[1], "rb").read()
        before = peak()
        try:
            codec.unpack(data)
        except IntegrityError:
            pass
        print(peak() - before)
    """)
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "bomb")], cwd=ROOT,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) < 256 << 20


DATA = ROOT / "tests" / "python" / "data"


def first_format_cases():
    # The arrays behind data/packed_v1_*.bin, which the first format's pack wrote.
    n = 1_100_000  # 4.2 MiB of float32: two pieces, the second short
    return {
        "f4_two_pieces": np.round(np.sin(np.arange(n) / 500.0) * 2047).astype(np.float32),
        "i2_be_fortran": np.asfortranarray(
            (np.arange(1200) % 97 - 48).reshape(40, 30).astype(">i2")),
        "records": np.array([(1, 2.5, b"ab"), (3, -1.0, b"c")],
                            dtype=[("a", "<i8"), ("b", "<f4"), ("s", "S2")]),
        "empty": np.zeros((0, 5), np.uint16),
    }


@pytest.mark.parametrize("version", [1, 2])
def test_data_of_earlier_packs_still_unpacks(version):
    # data/packed_v1_*.bin came from the first format's pack; data/packed_v2_*.bin hold the
    # same arrays, from the second format's pack when it still compressed with
    # python-zstandard: the core's pieces must read both alike.
    for name, want in first_format_cases().items():
        data = (DATA / f"packed_v{version}_{name}.bin").read_bytes()
        assert data[8] == version, name
        got = codec.unpack(data)
        assert same(got, want), name
        assert got.flags.f_contiguous == want.flags.f_contiguous, name
        # Its digests still cover every byte: header, sizes, pieces and the array.
        for i in range(0, len(data), max(1, len(data) // 300)):
            damaged = bytearray(data)
            damaged[i] ^= 0x10
            with pytest.raises(DAMAGE):
                codec.unpack(bytes(damaged))


def test_headers_of_every_dtype_fit_and_parse():
    # The longest descriptions NumPy makes still pack: titles, escapes, nested records.
    dt = np.dtype([(("title é\n", "na'me\""), "<f4"), ("\x00\u1234\U0001F600", "u1"),
                   ("r", [("s", ">i2", (2, 3)), ("t", "M8[ns]")])])
    a = np.zeros(3, dt)
    assert same(codec.unpack(codec.pack(a)), a)
    wide = np.dtype([(f"field_{i:05d}", "<f8") for i in range(5000)])
    with pytest.raises(ValueError, match="header of"):
        codec.pack(np.zeros(1, wide))


def test_object_arrays_are_refused():
    with pytest.raises(TypeError):
        codec.pack(np.array([None, 1], dtype=object))
