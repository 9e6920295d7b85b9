"""The replay report: one self-contained HTML file with its charts drawn by matplotlib as inline SVG.

Nothing in the page is fetched when it is opened: no scripts, fonts or style sheets from elsewhere,
and text in the charts is drawn as paths.
"""

from __future__ import annotations

import html
import io
import os
import re
from typing import Any, Dict, List

from veltkit._optional import require

from .summary import INTERVENTION_KINDS, ReplaySummary
from .terminal import summary_rows

#: How many interventions the table lists; the rest are counted below it.
TABLE_ROWS = 1000

KIND_COLOURS: Dict[str, str] = {
    "circuit_break": "#d62728",
    "loop_guard": "#ff7f0e",
    "procedural_warning": "#9467bd",
    "scope_drift_warn": "#1f77b4",
}
KIND_MARKERS: Dict[str, str] = {
    "circuit_break": "X",
    "loop_guard": "s",
    "procedural_warning": "^",
    "scope_drift_warn": "o",
}

_STYLE = """
body { font-family: sans-serif; margin: 2em; color: #222; max-width: 1100px; }
h1 { font-size: 1.6em; } h2 { font-size: 1.2em; margin-top: 2em; }
table { border-collapse: collapse; font-size: 0.9em; }
td, th { border: 1px solid #ccc; padding: 0.3em 0.6em; text-align: left; vertical-align: top; }
th { background: #f3f3f3; }
.chart svg { max-width: 100%; height: auto; }
.note { color: #666; font-size: 0.9em; }
"""


def write_report(summary: ReplaySummary, path: str) -> str:
    """Writes the report to `path` and returns its absolute path."""
    page = render_report(summary)
    with open(path, "w", encoding="utf-8") as out:
        out.write(page)
    return os.path.abspath(path)


def render_report(summary: ReplaySummary) -> str:
    """The report as one HTML text."""
    matplotlib = require("matplotlib", "report")
    # Text drawn as paths needs no font where the page is opened; the salt keeps the SVG ids the same
    # from run to run. The settings hold for this report only, not for the caller's other figures.
    with matplotlib.rc_context({"svg.fonttype": "path", "svg.hashsalt": "velt-replay"}):
        return _render(summary)


def _render(summary: ReplaySummary) -> str:
    parts: List[str] = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8"><title>velt replay</title>',
        f"<style>{_STYLE}</style></head><body>",
        "<h1>velt replay: where velt would have stepped in</h1>",
        _summary_table(summary),
        "<h2>Timelines of the conversations with most interventions</h2>",
        _chart("timeline", _timeline_figure(summary)),
        "<h2>Interventions per 1,000 turns</h2>",
        _chart("per-thousand", _per_thousand_figure(summary)),
        "<h2>Confidence at the end of each turn</h2>",
        _chart("confidence", _confidence_figure(summary)),
        "<h2>Interventions</h2>",
        _interventions_table(summary),
        "</body></html>",
    ]
    return "\n".join(parts)


def _summary_table(summary: ReplaySummary) -> str:
    rows = "".join(
        f"<tr><th>{html.escape(label)}</th><td>{html.escape(value)}</td></tr>" for label, value in summary_rows(summary)
    )
    return f'<table class="summary">{rows}</table>'


def _interventions_table(summary: ReplaySummary) -> str:
    if not summary.interventions:
        return '<p class="note">No interventions.</p>'
    header = "<tr><th>conversation</th><th>user</th><th>turn</th><th>kind</th><th>reason</th><th>suggestion</th></tr>"
    rows = []
    for item in summary.interventions[:TABLE_ROWS]:
        cells = (item.conversation, item.user_id or "", str(item.turn), item.kind, item.reason, item.suggestion)
        rows.append("<tr>" + "".join(f"<td>{html.escape(cell)}</td>" for cell in cells) + "</tr>")
    more = len(summary.interventions) - TABLE_ROWS
    note = f'<p class="note">and {more:,} more (all of them are in the --json output)</p>' if more > 0 else ""
    return f'<table class="interventions">{header}{"".join(rows)}</table>{note}'


def _chart(name: str, figure: Any) -> str:
    buffer = io.StringIO()
    figure.savefig(buffer, format="svg", bbox_inches="tight")
    svg = buffer.getvalue()
    # The XML prologue and doctype of a standalone SVG file do not belong inside HTML, nor does the
    # metadata block with its links to vocabularies.
    svg = _METADATA.sub("", svg[svg.index("<svg") :])
    return f'<div class="chart" id="chart-{name}">{svg}</div>'


_METADATA = re.compile(r"<metadata>.*?</metadata>\s*", re.DOTALL)

# Markers of different kinds on the same turn sit side by side, not on top of each other.
_MARK_OFFSETS = {kind: (i - (len(INTERVENTION_KINDS) - 1) / 2) * 0.12 for i, kind in enumerate(INTERVENTION_KINDS)}


def _figure(width: float, height: float) -> Any:
    figure_module = require("matplotlib.figure", "report")
    return figure_module.Figure(figsize=(width, height), dpi=100)


def _whole_numbers(axis: Any) -> None:
    ticker = require("matplotlib.ticker", "report")
    axis.set_major_locator(ticker.MaxNLocator(integer=True))


def _plain(text: str, limit: int = 40) -> str:
    # Conversation keys come from the traces: keep matplotlib from reading them as math.
    text = text if len(text) <= limit else text[: limit - 1] + "…"
    return text.replace("$", r"\$")


def _timeline_figure(summary: ReplaySummary) -> Any:
    timelines = summary.timelines
    figure = _figure(10, max(2.0, 0.45 * len(timelines) + 1.2))
    axes = figure.add_subplot()
    if not timelines:
        axes.text(0.5, 0.5, "no conversations", ha="center", va="center", transform=axes.transAxes)
        axes.set_axis_off()
        return figure
    for row, timeline in enumerate(timelines):
        axes.plot([1, max(1, timeline.turns)], [row, row], color="#bbbbbb", linewidth=6, solid_capstyle="round")
    for kind in INTERVENTION_KINDS:
        xs = [mark.turn + _MARK_OFFSETS[kind] for timeline in timelines for mark in timeline.marks if mark.kind == kind]
        ys = [row for row, timeline in enumerate(timelines) for mark in timeline.marks if mark.kind == kind]
        if xs:
            axes.scatter(xs, ys, s=70, marker=KIND_MARKERS[kind], color=KIND_COLOURS[kind], label=kind, zorder=3)
    axes.set_yticks(range(len(timelines)))
    axes.set_yticklabels([_plain(timeline.conversation) for timeline in timelines])
    axes.invert_yaxis()
    axes.set_xlabel("turn")
    _whole_numbers(axes.xaxis)
    axes.grid(axis="x", color="#eeeeee")
    if any(timeline.marks for timeline in timelines):
        axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), frameon=False)
    return figure


def _per_thousand_figure(summary: ReplaySummary) -> Any:
    figure = _figure(7, 3.2)
    axes = figure.add_subplot()
    rates = summary.per_thousand_turns()
    kinds = list(rates)
    bars = axes.bar(kinds, [rates[kind] for kind in kinds], color=[KIND_COLOURS[kind] for kind in kinds])
    axes.bar_label(bars, fmt="%.1f")
    axes.set_ylabel("per 1,000 turns")
    if not summary.turns:
        axes.text(0.5, 0.5, "no turns", ha="center", va="center", transform=axes.transAxes)
    return figure


def _confidence_figure(summary: ReplaySummary) -> Any:
    figure = _figure(7, 3.2)
    axes = figure.add_subplot()
    bins = summary.confidence_distribution()
    axes.bar([entry["from"] for entry in bins], [entry["turns"] for entry in bins], width=0.045, align="edge",
             color="#2ca02c")
    axes.set_xlim(0, 1)
    axes.set_xlabel("confidence")
    axes.set_ylabel("turns")
    _whole_numbers(axes.yaxis)
    if not summary.turns:
        axes.text(0.5, 0.5, "no turns", ha="center", va="center", transform=axes.transAxes)
    return figure
