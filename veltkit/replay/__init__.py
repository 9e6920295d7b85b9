"""Shadow mode: replay stored traces through regulators and see where velt would have stepped in.

`replay_files` streams trace files through `veltkit.otel`, runs one regulator per conversation with the
loop guards beside it, asks for a decision after every turn and every tool call, and returns a
`ReplaySummary`; `Replay` does the same for conversations already read. `python -m veltkit replay`
is the command line; the HTML report needs the `report` extra.
"""

from __future__ import annotations

from .engine import Replay, ReplayOptions
from .files import replay_files
from .summary import INTERVENTION_KINDS, Intervention, ReplaySummary, Timeline, TimelineMark

__all__ = [
    "INTERVENTION_KINDS",
    "Intervention",
    "Replay",
    "ReplayOptions",
    "ReplaySummary",
    "Timeline",
    "TimelineMark",
    "replay_files",
]
