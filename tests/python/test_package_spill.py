import errno
import stat

import numpy as np
import pytest
import xxhash

import pelorin
from package_cases import random_array, same
from pelorin import spill


@pytest.mark.parametrize("dtype,shape", [("f4", (100, 3)), ("M8[ms]", (7,)), (">c16", ()),
                                         ("u1", (0,)), ([("a", "i2"), ("b", "S3")], (5,))])
def test_write_then_read_verified(tmp_path, dtype, shape):
    a = np.asfortranarray(random_array(dtype, shape, seed=4))
    f = spill.write(a, tmp_path)
    assert f.path.parent == tmp_path and f.nbytes == a.nbytes
    assert stat.S_IMODE(f.path.stat().st_mode) == 0o600
    assert f.path.read_bytes() == np.ascontiguousarray(a).tobytes()  # raw C-order bytes
    assert f.digest == pelorin.digest(a)
    assert same(spill.read(f.path, like=a, digest=f.digest), a)


def test_digest_is_of_the_c_order_bytes():
    a = random_array("f8", (300, 200), seed=6)
    assert pelorin.digest(a) == pelorin.digest(np.asfortranarray(a))
    assert pelorin.digest(a) != pelorin.digest(a.T)
    # The chunked digest of a buffer under one chunk: XXH3-128 over the length and the
    # single chunk hash, each 128-bit value low half first.
    raw = a.tobytes()
    h = xxhash.xxh3_128(raw).intdigest().to_bytes(16, "little")
    expected = xxhash.xxh3_128(len(raw).to_bytes(8, "little") + h).intdigest().to_bytes(16, "little")
    assert pelorin.digest(a) == expected


def test_read_refusals(tmp_path):
    a = np.arange(100, dtype=np.int64)
    f = spill.write(a, tmp_path)
    wrong = bytes(16)
    with pytest.raises(pelorin.IntegrityError, match="does not match its digest"):
        spill.read(f.path, like=a, digest=wrong)
    with pytest.raises(ValueError, match="holds 800 bytes"):
        spill.read(f.path, like=np.zeros(99, np.int64))
    with pytest.raises(FileNotFoundError) as info:
        spill.read(tmp_path / "gone", like=a)
    assert info.value.errno == errno.ENOENT
    with pytest.raises(FileNotFoundError) as info:
        spill.write(a, tmp_path / "no-dir")
    assert info.value.filename == str(tmp_path / "no-dir")
    for path, what in [(tmp_path, "is a directory"), ("/dev/null", "not a regular file")]:
        with pytest.raises(ValueError, match=what):
            spill.read(path, like=a)


class Huge:
    """A model whose array would take 1 TiB."""
    dtype = np.dtype(np.float64)
    shape = (1 << 37,)


def test_read_checks_the_file_before_making_the_array(tmp_path):
    # The array is made only for a file that can fill it: an empty file or a directory
    # against a model of 1 TiB is a ValueError, not a MemoryError or a 1 TiB mapping.
    (tmp_path / "empty").write_bytes(b"")
    with pytest.raises(ValueError, match="holds 0 bytes"):
        spill.read(tmp_path / "empty", like=Huge())
    with pytest.raises(ValueError, match="is a directory"):
        spill.read(tmp_path, like=Huge())


def test_read_takes_a_buffer_as_the_model(tmp_path):
    with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
        buf = rt.put(np.ones((4, 4), np.float32))
        f = spill.write(buf.get(), tmp_path)
        assert same(spill.read(f.path, like=buf, digest=f.digest), buf.get())


def test_a_missing_spill_dir_is_made_only_as_its_last_part(tmp_path):
    # One missing part is made, for its owner only; a path missing more is refused and
    # makes nothing, so a mistyped path never becomes a tree of directories.
    with pelorin.Runtime("32 MiB", spill_dir=tmp_path / "spill") as rt:
        assert rt.spill_dir.parent == tmp_path / "spill"
        assert stat.S_IMODE((tmp_path / "spill").stat().st_mode) == 0o700
    with pytest.raises(FileNotFoundError, match=r"parent .*/typo does not exist") as info:
        pelorin.Runtime("32 MiB", spill_dir=tmp_path / "typo" / "spill")
    assert info.value.errno == errno.ENOENT
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spill"]
