"""The core makes its system calls through core/platform only, where each can be made to
fail on purpose: a direct call anywhere else is one no fault-injection test can reach."""

from __future__ import annotations

import pathlib
import re

import pytest

CORE = pathlib.Path(__file__).resolve().parents[2] / "core"
PLATFORM = CORE / "platform"

# The sanitized run copies the package and its tests without the core's sources.
pytestmark = pytest.mark.skipif(not PLATFORM.is_dir(), reason="no core sources beside the tests")

# Names that only ever mean the system call, found however they are written.
ALWAYS = (
    "mmap munmap mremap madvise mprotect mincore openat unlinkat fstatat statvfs pread "
    "pwrite preadv pwritev ioctl ftruncate fallocate fsync fdatasync flock pipe2 poll ppoll "
    "epoll_wait fdopendir opendir readdir closedir mkdirat renameat sysconf syscall "
    "posix_fadvise sched_yield nanosleep pthread_atfork"
).split()
# Names that are also the core's own methods (open, read, write, ...): a call counts when
# written with the global scope, `::open(`.
GLOBAL_ONLY = "open read write close stat lstat fstat unlink rename mkdir pipe fcntl".split()

ALWAYS_CALL = re.compile(r"(?<![\w.>:])(?:::)?(%s)\s*\(" % "|".join(ALWAYS))
GLOBAL_CALL = re.compile(r"(?<![\w.>:])::(%s)\s*\(" % "|".join(GLOBAL_ONLY))


def code_of(text: str) -> str:
    """The text without comments and string or character literals."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])*'", "''", text)
    return re.sub(r"//[^\n]*", "", text)


def calls_in_text(text: str, where: str) -> list[str]:
    """Each call found, as "where:line: name"."""
    found = []
    for number, line in enumerate(code_of(text).splitlines(), 1):
        for pattern in (ALWAYS_CALL, GLOBAL_CALL):
            found += [f"{where}:{number}: {m.group(1)}" for m in pattern.finditer(line)]
    return found


def calls_in(path: pathlib.Path) -> list[str]:
    return calls_in_text(path.read_text(), str(path.relative_to(CORE.parent)))


def sources(root: pathlib.Path) -> list[pathlib.Path]:
    return sorted(p for p in root.rglob("*") if p.suffix in (".cc", ".h"))


def test_no_system_call_outside_the_platform_layer() -> None:
    outside = [p for p in sources(CORE) if PLATFORM not in p.parents]
    assert len(outside) > 20
    found = [c for p in outside for c in calls_in(p)]
    assert found == []


@pytest.mark.parametrize(
    "line, names",
    [
        ("  if (ptr_) ::munmap(ptr_, len_);", ["munmap"]),
        ("  void* p = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);", ["mmap"]),
        ("  const int r = ::poll(fds, 2, timeout);", ["poll"]),
        ("  fd = ::openat(dir, name, O_RDONLY);", ["openat"]),
        ("  (void)!::write(fd, &i, sizeof i);", ["write"]),
        ("  if (::fstat(fd, &st) != 0) return;", ["fstat"]),
        ("  auto f = SourceFile::open(path);", []),
        ("  if (auto ok = write({scratch_, len}); !ok) return ok;", []),
        ("  platform::unmap(p, len);  // not ::munmap(p, len)", []),
        ('  fail("cannot mmap(2) it");', []),
        ("  out.read(buf, n); in->write(buf, n);", []),
    ],
)
def test_the_check_tells_calls_from_other_names(line: str, names: list[str]) -> None:
    assert [c.rsplit(" ", 1)[1] for c in calls_in_text(line, "probe.cc")] == names


def test_the_platform_layer_itself_is_seen() -> None:
    # The check finds the calls where they belong, so a silent pattern cannot pass it.
    found = " ".join(c for p in sources(PLATFORM) for c in calls_in(p))
    for name in ("munmap", "madvise", "openat", "pread", "poll", "ioctl"):
        assert f": {name}" in found
