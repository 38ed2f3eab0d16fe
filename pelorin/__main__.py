"""The command line: ``python3 -m pelorin <command>``; ``--help`` lists the commands.

>>> main(["info"])  # doctest: +SKIP
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Sequence
from typing import NamedTuple, NoReturn, Optional

from pelorin import __version__, host
from pelorin._units import format_size

__all__ = ["COMMANDS", "Command", "main"]


class _Parser(argparse.ArgumentParser):
    """Says what is wrong with the arguments in one line on standard error, and exits with
    status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: {message}\n")


class Command(NamedTuple):
    """One sub-command: its one-line help, a hook that adds its options, its body, which
    returns the exit status, and an optional check of its arguments that runs before the
    body and raises ``ValueError`` saying what cannot work.

    >>> def hello(args):
    ...     print("hello")
    ...     return 0
    >>> COMMANDS["hello"] = Command("say hello", lambda parser: None, hello)
    >>> main(["hello"])
    hello
    0
    >>> del COMMANDS["hello"]
    """

    help: str
    configure: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace], int]
    check: Optional[Callable[[argparse.Namespace], None]] = None


def _no_options(parser: argparse.ArgumentParser) -> None:
    pass


def _info(args: argparse.Namespace) -> int:
    h = host.info(args.path)
    m = h.memory

    def size(n: Optional[int]) -> str:
        return "none" if n is None else format_size(n)

    rows = [
        ("cpu", f"{h.cpu.brand or 'unknown'} ({h.cpu.logical_cpus} logical CPUs)"),
        ("memory", f"{size(m.total_bytes)} total, {size(m.available_bytes)} available "
                   f"({size(m.kernel_available_bytes)} by the kernel's count)"),
        ("container", f"limit {size(m.cgroup_limit_bytes)}, free {size(m.cgroup_free_bytes)}"),
        ("usable", size(m.usable_bytes)),
        ("swap", f"{size(m.swap_total_bytes)} total, {size(m.swap_free_bytes)} free"),
        ("disk", f"{h.disk.path}: {size(h.disk.total_bytes)} total, "
                 f"{size(h.disk.available_bytes)} available"),
        ("process", size(h.process_bytes)),
        ("pressure", "not reported" if h.pressure is None else
         f"{h.pressure.level} ({h.pressure.source})"),
        ("budget", f"{format_size(host.suggest_budget())} suggested "
                   f"(half the usable memory, less under pressure)"),
    ]
    width = max(len(k) for k, _ in rows)
    for key, value in rows:
        print(f"{key:<{width}}  {value}")
    return 0


def _info_check(args: argparse.Namespace) -> None:
    if args.path is not None:
        try:
            os.stat(args.path)
        except OSError as e:
            raise ValueError(f"{args.path}: {e.strerror}") from None


def _info_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("path", nargs="?", default=None,
                        help="a path on the disk to report (default: where spill files go)")


def _demo_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data", default="512 MiB",
                        help="bytes of data, such as 4GiB (default: 512 MiB)")
    parser.add_argument("--budget", default=None,
                        help="pelorin's memory budget (default: a quarter of the data)")
    parser.add_argument("--out", default="pelorin-demo",
                        help="folder for the picture (default: ./pelorin-demo)")
    parser.add_argument("--json", default=None, metavar="PATH",
                        help="also write the table's figures as JSON to PATH")
    parser.add_argument("--peers", action="store_true",
                        help="also run numpy.memmap and zict with blosc, for comparison")
    parser.add_argument("--codec", default="zstd", metavar="zstd|lz4",
                        help="what pelorin's ways compress with: zstd (smaller) or lz4 (faster "
                             "restores) (default: zstd)")


def _demo_check(args: argparse.Namespace) -> None:
    from pelorin import demo

    demo.check_arguments(args.data, args.budget, args.out, args.json, args.codec)


def _demo(args: argparse.Namespace) -> int:
    from pelorin import demo

    ways = demo.WAYS + (demo.PEERS if args.peers else ())
    return demo.run(args.data, args.budget, out=args.out, json_path=args.json, ways=ways,
                    codec=args.codec)


#: The sub-commands by name; a new command is one more entry here.
COMMANDS: dict[str, Command] = {
    "info": Command("print the host's figures and a suggested budget", _info_options, _info,
                    _info_check),
    "demo": Command("run one workload three ways (NumPy, Runtime, transparent) and compare",
                    _demo_options, _demo, _demo_check),
}


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line with ``argv`` (default: ``sys.argv[1:]``); returns the exit
    status.

    >>> main(["info", "/"])  # doctest: +SKIP
    cpu        ...
    """
    parser = _Parser(
        prog="python3 -m pelorin",
        description="pelorin keeps large NumPy arrays within a memory budget.",
    )
    parser.add_argument("--version", action="version", version=f"pelorin {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    parsers = {}
    for name, command in COMMANDS.items():
        p = parsers[name] = sub.add_parser(name, help=command.help, description=command.help)
        command.configure(p)
    args = parser.parse_args(argv)
    command = COMMANDS[args.command]
    # Every argument is checked before any work: a wrong one costs a line, not a run.
    if command.check is not None:
        try:
            command.check(args)
        except (ValueError, TypeError) as e:
            parsers[args.command].error(str(e))
    status: int = command.run(args)
    return status


if __name__ == "__main__":
    sys.exit(main())
