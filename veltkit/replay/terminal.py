"""The replay's summary for people on a terminal: plain text, or a rich table where rich is installed."""

from __future__ import annotations

from typing import List, TextIO, Tuple

from .summary import ReplaySummary


def summary_rows(summary: ReplaySummary) -> List[Tuple[str, str]]:
    """The summary as (what, value) rows, in the order they are shown."""
    rows: List[Tuple[str, str]] = [
        ("conversations", f"{summary.conversations:,}"),
        ("turns", f"{summary.turns:,}"),
        ("tool calls", f"{summary.tool_calls:,}"),
    ]
    for kind, count in sorted(summary.decisions.items()):
        rows.append((f"decisions: {kind}", f"{count:,}"))
    for kind, count in summary.interventions_by_kind().items():
        rows.append((f"interventions: {kind}", f"{count:,}"))
    for kind, count in sorted(summary.guards.items()):
        rows.append((f"loop guards: {kind}", f"{count:,}"))
    loops = ", ".join(f"{tool} ({count})" for tool, count in summary.loop_tools.most_common(5))
    rows.append(("tools most often in loops", loops or "none"))
    rows.append(("turns with scope drift", f"{100.0 * summary.drift_share:.1f} %"))
    rows.append(("confidence", _confidence_line(summary)))
    rows.append(("unreadable files or lines", f"{len(summary.unreadable):,}"))
    return rows


def _confidence_line(summary: ReplaySummary) -> str:
    """Turns by confidence in fifths: [0, 0.2), [0.2, 0.4), ... [0.8, 1]."""
    fifths = [0] * 5
    for index, count in enumerate(summary.confidence_bins):
        fifths[min(index * 5 // len(summary.confidence_bins), 4)] += count
    labels = ("<0.2", "0.2-0.4", "0.4-0.6", "0.6-0.8", ">=0.8")
    return "  ".join(f"{label}: {count:,}" for label, count in zip(labels, fifths))


def print_summary(summary: ReplaySummary, out: TextIO) -> None:
    """Prints the summary table, through rich when it is installed and the output is a terminal."""
    rows = summary_rows(summary)
    if out.isatty():
        try:
            from rich.console import Console
            from rich.table import Table
        except ImportError:
            pass
        else:
            table = Table(title="velt replay", show_header=False)
            table.add_column("")
            table.add_column("", justify="right")
            for label, value in rows:
                table.add_row(label, value)
            Console(file=out).print(table)
            return
    width = max(len(label) for label, _ in rows)
    out.write("velt replay\n")
    for label, value in rows:
        out.write(f"  {label.ljust(width)}  {value}\n")
