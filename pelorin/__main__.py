"""The command line: ``python3 -m pelorin <command>``; ``--help`` lists the commands.

>>> main(["info"])  # doctest: +SKIP
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Sequence
from typing import NamedTuple, Optional

from pelorin import __version__, host
from pelorin._units import format_size

__all__ = ["COMMANDS", "Command", "main"]


class Command(NamedTuple):
    """One sub-command: its one-line help, a hook that adds its options, and its body,
    which returns the exit status.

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


def _demo(args: argparse.Namespace) -> int:
    from pelorin import demo

    ways = demo.WAYS + (demo.PEERS if args.peers else ())
    return demo.run(args.data, args.budget, out=args.out, json_path=args.json, ways=ways)


#: The sub-commands by name; a new command is one more entry here.
COMMANDS: dict[str, Command] = {
    "info": Command("print the host's figures and a suggested budget", _info_options, _info),
    "demo": Command("run one workload three ways (NumPy, Runtime, transparent) and compare",
                    _demo_options, _demo),
}


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line with ``argv`` (default: ``sys.argv[1:]``); returns the exit
    status.

    >>> main(["info", "/"])  # doctest: +SKIP
    cpu        ...
    """
    parser = argparse.ArgumentParser(
        prog="python3 -m pelorin",
        description="pelorin keeps large NumPy arrays within a memory budget.",
    )
    parser.add_argument("--version", action="version", version=f"pelorin {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name, command in COMMANDS.items():
        p = sub.add_parser(name, help=command.help, description=command.help)
        command.configure(p)
        p.set_defaults(run=command.run)
    args = parser.parse_args(argv)
    status: int = args.run(args)
    return status


if __name__ == "__main__":
    sys.exit(main())
