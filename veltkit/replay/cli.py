"""`veltkit replay`: the command line over trace files."""

from __future__ import annotations

import argparse
import json
import os
import sys
from contextlib import contextmanager
from typing import Dict, Iterator, List, Optional, Sequence

from veltkit.guards import GUARD_KINDS, GuardConfig

from .engine import ReplayOptions
from .files import ProgressCallback, replay_files, total_bytes
from .summary import ReplaySummary
from .terminal import print_summary

#: Inputs at least this large get a progress bar on a terminal.
PROGRESS_FROM_BYTES = 4 * 1024 * 1024

EXIT_COMPLETED = 0
EXIT_USAGE = 2

GUARDS_HELP = (
    "loop guards: 'off', or settings such as same_call=3 same_error=off ping_pong=3 same_result=3 "
    "allow=poll_status,wait (defaults: same_call=3 same_error=3, the others off)"
)


def parse_guards(settings: Sequence[str]) -> Optional[GuardConfig]:
    """The guards named on the command line; None when they are switched off."""
    if list(settings) == ["off"]:
        return None
    values: Dict[str, object] = {}
    allow: List[str] = []
    for setting in settings:
        name, equals, value = setting.partition("=")
        if not equals:
            raise ValueError(f"guard setting {setting!r} is not NAME=VALUE")
        if name == "allow":
            allow.extend(tool for tool in value.split(",") if tool)
        elif name in GUARD_KINDS:
            if value == "off":
                values[name] = None
            elif value.isdigit():
                values[name] = int(value)
            else:
                raise ValueError(f"guard {name} takes a number or off, got {value!r}")
        else:
            raise ValueError(f"unknown guard {name!r}; guards are {', '.join(GUARD_KINDS)} and allow")
    return GuardConfig(allow=frozenset(allow), **values)  # type: ignore[arg-type]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="veltkit replay",
        description="Replay stored OpenTelemetry traces through velt regulators and show where velt "
        "would have stepped in.",
    )
    parser.add_argument("files", nargs="+", metavar="FILE", help="trace files: OTLP/JSON, JSON Lines, SDK to_json lines")
    parser.add_argument("--report", metavar="OUT.html", help="write a self-contained HTML report here")
    parser.add_argument("--json", action="store_true", help="print one JSON object on standard output")
    parser.add_argument("--cost-cap", type=int, metavar="N",
                        help="the regulators' cost cap in output tokens (a break also needs three poor quality "
                        "feedback values, which traces do not record)")
    parser.add_argument("--window", type=float, metavar="SECONDS", help="implicit-correction window, judged on trace times")
    parser.add_argument("--guards", nargs="+", metavar="SETTING", default=[],
                        help=GUARDS_HELP + "; put it after the files, or end its settings with --")
    return parser


def _options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> ReplayOptions:
    if args.cost_cap is not None and not 0 <= args.cost_cap <= 0xFFFFFFFF:
        parser.error(f"--cost-cap must be between 0 and 4294967295, got {args.cost_cap}")
    if args.window is not None and not (args.window > 0 and args.window != float("inf")):
        parser.error(f"--window must be a positive number of seconds, got {args.window}")
    try:
        guards = parse_guards(args.guards)
    except (TypeError, ValueError) as error:
        parser.error(f"--guards: {error}")
    return ReplayOptions(cost_cap=args.cost_cap, window_secs=args.window, guards=guards)


@contextmanager
def _progress(files: Sequence[str]) -> Iterator[Optional[ProgressCallback]]:
    total = total_bytes(files)
    if total < PROGRESS_FROM_BYTES or not sys.stderr.isatty():
        yield None
        return
    try:
        from rich.console import Console
        from rich.progress import BarColumn, DownloadColumn, Progress, TimeRemainingColumn
    except ImportError:
        yield None
        return
    # On standard error: standard output may be the JSON a program reads.
    with Progress(
        "replaying", BarColumn(), DownloadColumn(), TimeRemainingColumn(), transient=True, console=Console(stderr=True)
    ) as bar:
        task = bar.add_task("replay", total=total)

        def advance(size: int) -> None:
            bar.advance(task, size)

        yield advance


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    options = _options(parser, args)
    if args.report is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error('--report needs matplotlib; install it with: pip install "velt[report]"')
        # Found out now rather than after a long replay.
        folder = os.path.dirname(os.path.abspath(args.report))
        if not os.path.isdir(folder) or os.path.isdir(args.report):
            parser.error(f"--report: cannot write {args.report!r} (no such folder, or it is a folder)")
    with _progress(args.files) as advance:
        summary = replay_files(args.files, options, advance)
    for problem in summary.unreadable:
        print(f"veltkit replay: skipped {problem}", file=sys.stderr)
    if args.json:
        json.dump(summary.to_json(), sys.stdout, ensure_ascii=False)
        sys.stdout.write("\n")
    else:
        print_summary(summary, sys.stdout)
    if args.report is not None:
        path = _write_report(summary, args.report)
        print(f"report: {path}", file=sys.stderr if args.json else sys.stdout)
    return EXIT_COMPLETED


def _write_report(summary: ReplaySummary, path: str) -> str:
    from .report import write_report

    return write_report(summary, path)
