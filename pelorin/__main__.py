"""The command line: ``python3 -m pelorin <command>``; ``--help`` lists the commands.

``info`` prints the host's figures, ``demo`` compares ways of running one workload, and
``run script.py [args]`` (or ``run -m module [args]``) runs an unchanged program with its
large NumPy arrays kept within a budget.

>>> main(["info"])  # doctest: +SKIP
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Sequence
from typing import NamedTuple, NoReturn, Optional

from pelorin import __version__, _runner, host
from pelorin._units import format_size, parse_size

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
    parser.add_argument("--codec", default="lz4", metavar="lz4|zstd",
                        help="what pelorin's ways compress with: lz4 (faster restores; the "
                             "faster demo on a 2-core machine) or zstd (smaller) (default: lz4)")


def _demo_check(args: argparse.Namespace) -> None:
    from pelorin import demo

    demo.check_arguments(args.data, args.budget, args.out, args.json, args.codec)


def _demo(args: argparse.Namespace) -> int:
    from pelorin import demo

    ways = demo.WAYS + (demo.PEERS if args.peers else ())
    return demo.run(args.data, args.budget, out=args.out, json_path=args.json, ways=ways,
                    codec=args.codec)


def _run_options(parser: argparse.ArgumentParser) -> None:
    parser.usage = ("%(prog)s [--budget SIZE] [--threshold SIZE] [--backend NAME] "
                    "(script.py | -m module) [args ...]")
    parser.description = (
        "Run a Python program, unchanged, inside pelorin.transparent: NumPy arrays of the "
        "threshold or more are kept within the budget by compressing the pages not in use. "
        "The program gets its own sys.argv, runs as __main__ and keeps its exit status; "
        "one line of the pager's figures follows on standard error.")
    parser.add_argument("--budget", default=None, metavar="SIZE",
                        help="the pager's memory budget, such as 1GiB (default: the budget "
                             "`python3 -m pelorin info` suggests, half the usable memory; at "
                             "least 16 MiB)")
    parser.add_argument("--threshold", default=None, metavar="SIZE",
                        help="arrays of this size or more are paged (default: 16 MiB)")
    parser.add_argument("--backend", default="auto", choices=_runner.BACKENDS, metavar="NAME",
                        help="the pager's fault path: auto, userfaultfd or signals "
                             "(default: auto)")
    # Everything from the script or module name on belongs to the program.
    parser.add_argument("-m", dest="module", nargs=argparse.REMAINDER, default=None,
                        metavar="module [args]", help="run a library module as a script")
    parser.add_argument("program", nargs=argparse.REMAINDER, metavar="script.py [args]",
                        help="the script and its arguments")


def _run_target(args: argparse.Namespace) -> tuple[str, list[str]]:
    """The script or module and the program's arguments."""
    if args.module is not None:
        rest = [*args.module, *args.program]
        if not rest:
            raise ValueError("argument -m: expected a module name")
        return rest[0], rest[1:]
    program = list(args.program)
    if program[:1] == ["--"]:
        program = program[1:]
    if not program:
        raise ValueError("give a script to run, or -m and a module")
    return program[0], program[1:]


def _run_check(args: argparse.Namespace) -> None:
    target, _ = _run_target(args)
    for flag, value in (("--budget", args.budget), ("--threshold", args.threshold)):
        if value is not None:
            try:
                parse_size(value)
            except (TypeError, ValueError) as e:
                raise ValueError(f"{flag}: {e}") from None
    if args.budget is not None:
        _runner.check_budget(args.budget)
    if args.module is None and not os.path.exists(target):
        raise ValueError(f"cannot open {target}: no such file or folder")


def _run(args: argparse.Namespace) -> int:
    target, rest = _run_target(args)
    return _runner.run(target, rest, module=args.module is not None, budget=args.budget,
                       threshold=args.threshold, backend=args.backend)


#: The sub-commands by name; a new command is one more entry here.
COMMANDS: dict[str, Command] = {
    "info": Command("print the host's figures and a suggested budget", _info_options, _info,
                    _info_check),
    "demo": Command("run one workload three ways (NumPy, Runtime, transparent) and compare",
                    _demo_options, _demo, _demo_check),
    "run": Command("run a Python program, unchanged, with its NumPy arrays kept within a "
                   "budget", _run_options, _run, _run_check),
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
