"""Arrays written to spill files and read back verified.

A spill file holds an array's raw bytes in C order and nothing else (no header), with
permissions for its owner only; the digest returned by :func:`write` lets :func:`read`
prove that what comes back is what went out. A :class:`~pelorin.Runtime` spills into a
private directory of its own under :func:`spill_root`, removed when it closes (or by the next
runtime there, when its process ended first).

>>> import numpy as np, tempfile
>>> from pelorin import spill
>>> a = np.arange(10, dtype=np.int32)
>>> f = spill.write(a, tempfile.mkdtemp())
>>> spill.read(f.path, like=a, digest=f.digest).tolist()
[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import math
import operator
import os
import re
import shutil
import stat
import tempfile
import time
from pathlib import Path
from typing import Any, NamedTuple, Optional, Protocol, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from pelorin import _core
from pelorin._arrays import check_dtype, raw_bytes

__all__ = ["SpillFile", "digest", "read", "write"]

StrPath = Union[str, "os.PathLike[str]"]


class _Shaped(Protocol):
    @property
    def dtype(self) -> np.dtype[Any]: ...

    @property
    def shape(self) -> tuple[int, ...]: ...


class SpillFile(NamedTuple):
    """A spill file made by :func:`write`: where, how many bytes, and their digest.

    >>> import numpy as np, tempfile
    >>> from pelorin import spill
    >>> path, nbytes, digest = spill.write(np.zeros(8), tempfile.mkdtemp())
    >>> (nbytes, len(digest))
    (64, 16)
    """

    path: Path
    nbytes: int
    digest: bytes


def _c_bytes(array: ArrayLike) -> NDArray[np.uint8]:
    a = np.asarray(array)
    check_dtype(a.dtype)
    return raw_bytes(np.ascontiguousarray(a))


def digest(array: ArrayLike) -> bytes:
    """The 16-byte digest of the array's bytes in C order (dtype and shape not included):
    XXH3-128 over 4 MiB chunks, the form every check in pelorin uses.

    >>> import numpy as np, pelorin
    >>> len(pelorin.digest(np.zeros(3)))
    16
    >>> pelorin.digest(np.zeros(3)) == pelorin.digest(np.zeros(3, order="F"))
    True
    """
    return _core.engine_digest(_c_bytes(array))


def write(array: ArrayLike, directory: StrPath) -> SpillFile:
    """Write the array's bytes (C order) to a new file in ``directory``, readable only by
    its owner. The caller removes the file when done with it.

    >>> import numpy as np, tempfile
    >>> from pelorin import spill
    >>> spill.write(np.ones(4, np.float64), tempfile.mkdtemp()).nbytes
    32
    """
    path, nbytes, dig = _core.engine_write(_c_bytes(array), directory)
    return SpillFile(Path(path), nbytes, dig)


def read(path: StrPath, like: _Shaped, digest: Optional[bytes] = None) -> NDArray[Any]:
    """The array in the spill file at ``path``, of the dtype and shape of ``like`` (an
    array, a :class:`~pelorin.Buffer` or anything with ``dtype`` and ``shape``).

    With ``digest`` the bytes read are checked against it, and a mismatch raises
    :class:`~pelorin.IntegrityError`. A file of another size than ``like`` needs, or a path
    that is no regular file, raises ``ValueError`` before the array is made.

    >>> import numpy as np, tempfile
    >>> from pelorin import spill
    >>> a = np.eye(2)
    >>> f = spill.write(a, tempfile.mkdtemp())
    >>> spill.read(f.path, like=a).tolist()
    [[1.0, 0.0], [0.0, 1.0]]
    """
    dtype = np.dtype(like.dtype)
    check_dtype(dtype)
    shape = tuple(operator.index(n) for n in like.shape)
    if any(n < 0 for n in shape):
        raise ValueError(f"negative dimensions are not allowed: {shape}")
    nbytes = dtype.itemsize * math.prod(shape)
    # The file first: the array is made only for a file that can fill it.
    st = os.stat(path)
    name = os.fspath(path)
    if not stat.S_ISREG(st.st_mode):
        what = "a directory" if stat.S_ISDIR(st.st_mode) else "not a regular file"
        raise ValueError(f"{name} is {what}, not a spill file")
    if st.st_size != nbytes:
        raise ValueError(f"{name} holds {st.st_size} bytes; {dtype} {shape} needs {nbytes}")
    out = np.empty(shape, dtype)
    _core.engine_read_source_into(path, 0, raw_bytes(out), digest)
    return out


# Spill directories ---------------------------------------------------------------------

_MEMORY_FILESYSTEMS = frozenset({"tmpfs", "ramfs"})


def _in_memory(path: Path) -> bool:
    """Whether ``path`` lies on a file system kept in memory (from the mount table)."""
    try:
        target = os.path.realpath(path)
        best, fstype = "", ""
        with open("/proc/self/mounts", encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.split()
                if len(fields) < 3:
                    continue
                point = fields[1].replace("\\040", " ")
                inside = target == point or target.startswith(point.rstrip("/") + "/")
                if inside and len(point) >= len(best):
                    best, fstype = point, fields[2]
        return fstype in _MEMORY_FILESYSTEMS
    except OSError:
        return False


def _private_dir(path: Path) -> bool:
    """Make ``path`` (and its parents) and check it is a directory only we can enter."""
    try:
        path.mkdir(mode=0o700, parents=True, exist_ok=True)
        st = os.lstat(path)
    except OSError:
        return False
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
        return False
    try:
        os.chmod(path, 0o700)
    except OSError:
        return False
    return os.access(path, os.W_OK | os.X_OK)


def spill_root() -> Path:
    """The directory under which runtimes make their private spill directories.

    The first of these that can be made and is not on a memory-backed file system:
    ``$XDG_CACHE_HOME/pelorin`` (``~/.cache/pelorin`` when unset), ``/var/tmp/pelorin-<uid>``,
    ``<tempdir>/pelorin-<uid>``; if all are in memory, the first that can be made.

    >>> spill_root().name.startswith("pelorin")
    True
    """
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    uid = os.getuid()
    candidates = [
        Path(cache) / "pelorin",
        Path("/var/tmp") / f"pelorin-{uid}",
        Path(tempfile.gettempdir()) / f"pelorin-{uid}",
    ]
    usable = [c for c in candidates if _private_dir(c)]
    if not usable:
        raise OSError(f"no directory for spill files could be made (tried {candidates})")
    return next((c for c in usable if not _in_memory(c)), usable[0])


# A runtime's private directory under the root is "rt-" and eight characters from mkdtemp.
# It holds a file "lock" on which the process that made it keeps an exclusive flock for the
# runtime's life. The kernel lets go of the lock when the process ends however it ends
# (killed, os._exit, abort), so a directory whose lock can be taken belongs to no live
# process, whatever became of its pid since. A forked child shares the parent's lock: the
# directory counts as alive while either lives. The lock file is locked under another
# name and then renamed, so "lock" is never seen unlocked while its runtime is being made.
_RT_NAME = re.compile(r"rt-[a-z0-9_]{8}\Z")
_LOCK = "lock"
_NEW_LOCK = ".lock"
_SPILL_NAME = re.compile(r"([0-9]+)-[0-9]+-[0-9]+\.plspill\Z")
# A directory without a lock file is being made, was left by a process that died while
# making it, or belongs to a runtime that locks nothing: it is left alone until it has not
# changed for this long and no spill file in it names a live process.
_UNLOCKED_SECONDS = 3600.0
_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def _make_spill_dir(root: Path) -> tuple[str, int]:
    """A new private directory under ``root`` and the descriptor of its locked lock file,
    which the caller keeps open for as long as the directory is in use."""
    made = tempfile.mkdtemp(prefix="rt-", dir=root)
    try:
        dfd = os.open(made, _DIR_FLAGS)
        try:
            fd = os.open(_NEW_LOCK, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                         | os.O_CLOEXEC, 0o600, dir_fd=dfd)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                os.rename(_NEW_LOCK, _LOCK, src_dir_fd=dfd, dst_dir_fd=dfd)
            except BaseException:
                os.close(fd)
                raise
        finally:
            os.close(dfd)
    except BaseException:
        shutil.rmtree(made, ignore_errors=True)
        raise
    return made, fd


def _process_exists(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # another user's
    except (OverflowError, OSError):
        return False
    return True


def _abandoned(dfd: int, st: os.stat_result) -> bool:
    """Whether a directory without a lock file is left over (see _UNLOCKED_SECONDS)."""
    if time.time() - st.st_mtime < _UNLOCKED_SECONDS:
        return False
    for e in os.scandir(dfd):
        m = _SPILL_NAME.match(e.name)
        if m and _process_exists(int(m.group(1))):
            return False
    return True


def _empty_and_remove(root_fd: int, name: str, dfd: int, uid: int) -> None:
    """Removes the spill files and the lock file in the directory ``dfd`` (``name`` in
    ``root_fd``), then the directory if nothing else is left in it. Only regular files of
    ``uid`` with the names a runtime gives them go; nothing is followed."""
    for e in list(os.scandir(dfd)):
        if e.name not in (_LOCK, _NEW_LOCK) and not _SPILL_NAME.match(e.name):
            continue
        try:
            st = os.stat(e.name, dir_fd=dfd, follow_symlinks=False)
            if stat.S_ISREG(st.st_mode) and st.st_uid == uid:
                os.unlink(e.name, dir_fd=dfd)
        except OSError:
            pass
    with contextlib.suppress(OSError):
        os.rmdir(name, dir_fd=root_fd)  # fails when anything else is in it: that stays


def _sweep_dead(root: Path, uid: Optional[int] = None) -> None:
    """Removes the private directories under ``root`` of runtimes whose process ended
    without removing them. Only directories of ``uid`` (this user by default) with our
    names are considered, never through a link; a live runtime's directory stays."""
    if uid is None:
        uid = os.geteuid()
    try:
        root_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        # What cannot be looked at or removed stays; making the runtime goes on regardless.
        with contextlib.suppress(OSError):
            names = [e.name for e in os.scandir(root_fd) if _RT_NAME.match(e.name)]
            for name in names:
                with contextlib.suppress(OSError):
                    _sweep_one(root_fd, name, uid)
    finally:
        os.close(root_fd)


def _sweep_one(root_fd: int, name: str, uid: int) -> None:
    st = os.stat(name, dir_fd=root_fd, follow_symlinks=False)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != uid:
        return
    dfd = os.open(name, _DIR_FLAGS, dir_fd=root_fd)
    try:
        opened = os.fstat(dfd)
        if (opened.st_dev, opened.st_ino) != (st.st_dev, st.st_ino) or opened.st_uid != uid:
            return  # replaced between the look and the open
        try:
            lock = os.open(_LOCK, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK,
                           dir_fd=dfd)
        except FileNotFoundError:
            if _abandoned(dfd, opened):
                _empty_and_remove(root_fd, name, dfd, uid)
            return
        try:
            lst = os.fstat(lock)
            if not stat.S_ISREG(lst.st_mode) or lst.st_uid != uid:
                return
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return  # its runtime's process (or a sweep of another) holds it
            _empty_and_remove(root_fd, name, dfd, uid)
        finally:
            os.close(lock)
    finally:
        os.close(dfd)


def _new_runtime_dir(root: Path) -> tuple[str, int]:
    """A runtime's private spill directory, made under ``root`` once the directories of
    runtimes whose process ended are gone, and the descriptor of its locked lock file, to
    be kept open while the directory is in use.

    A missing ``root`` is made (for its owner only) when its parent exists; a path missing
    more than its last part is refused, since a mistyped path would otherwise become a
    tree of directories."""
    try:
        root.mkdir(mode=0o700, exist_ok=True)
    except FileNotFoundError:
        raise FileNotFoundError(
            errno.ENOENT, f"spill_dir {root} cannot be made: its parent {root.parent} does "
            f"not exist (only the last part of a spill_dir is made)", str(root)) from None
    _sweep_dead(root)
    return _make_spill_dir(root)


def _remove_tree(path: str, pid: int, lock_fd: Optional[int] = None) -> None:
    """Removes the directory ``path`` made by process ``pid``, then closes ``lock_fd``. A
    forked child (a process pool's worker, say) leaves its parent's directory alone; its
    copy of the lock goes."""
    if os.getpid() == pid:
        shutil.rmtree(path, ignore_errors=True)
    if lock_fd is not None:
        with contextlib.suppress(OSError):
            os.close(lock_fd)
