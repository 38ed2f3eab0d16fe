"""Exceptions of pelorin. The native core looks these up by name when it raises."""

__all__ = ["BudgetExceeded", "IntegrityError", "InvalidArgument"]


class InvalidArgument(ValueError):
    """An argument the runtime cannot accept (a ``ValueError``).

    >>> import pelorin
    >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
    ...     buf = rt.put([1, 2])
    ...     buf.free()
    ...     try:
    ...         buf.get()
    ...     except pelorin.InvalidArgument as e:
    ...         print(e)
    invalid argument: unknown buffer 1
    """

    def __init__(self, message: str) -> None:
        super().__init__(message)


class IntegrityError(RuntimeError):
    """Bytes brought back did not match the digest recorded for them (a ``RuntimeError``).

    >>> import numpy as np, tempfile, pelorin
    >>> f = pelorin.spill.write(np.zeros(4), tempfile.mkdtemp())
    >>> try:
    ...     pelorin.spill.read(f.path, like=np.zeros(4), digest=bytes(16))
    ... except pelorin.IntegrityError as e:
    ...     print(e)
    integrity check failed: data read back does not match its digest
    """

    def __init__(self, message: str) -> None:
        super().__init__(message)


class BudgetExceeded(MemoryError):
    """The budget has no room for the request, even after compressing and dropping.

    >>> import numpy as np, pelorin
    >>> with pelorin.Runtime("32 MiB", spill_dir=None) as rt:
    ...     try:
    ...         rt.empty(64 << 20, np.uint8)
    ...     except pelorin.BudgetExceeded:
    ...         print("no room")
    no room
    """

    def __init__(self, message: str) -> None:
        super().__init__(message)
