"""The trace dialects, tried in this order; the first that reads a span as a model call or a tool run wins.

Each dialect is one module with the attribute names it reads kept as tables at its top, and three
functions: `read_call(span, logs, report)`, `read_tool(span, report)` and `awaits_log_records(span)`
(None for a span of another dialect).
"""

from __future__ import annotations

from typing import List, Optional, Protocol, Sequence, Tuple, Union

from ..calls import ModelCall, ToolRun
from ..model import LogRecord, Span
from ..records import ReadReport
from . import genai_events, genai_latest, openinference, traceloop_legacy

class Dialect(Protocol):
    """What a dialect module provides."""

    def read_call(self, span: Span, logs: Sequence[LogRecord], report: ReadReport) -> Optional[ModelCall]: ...

    def read_tool(self, span: Span, report: ReadReport) -> Optional[ToolRun]: ...

    def awaits_log_records(self, span: Span) -> Optional[bool]: ...


DIALECTS: Tuple[Dialect, ...] = (openinference, traceloop_legacy, genai_latest, genai_events)


def read_span(span: Span, logs: Sequence[LogRecord], report: ReadReport) -> Optional[Union[ModelCall, ToolRun]]:
    """The model call or tool run a span records, in the first dialect that knows it; None for any other span."""
    for dialect in DIALECTS:
        tool = dialect.read_tool(span, report)
        if tool is not None:
            return tool
        call = dialect.read_call(span, logs, report)
        if call is not None:
            return call
    return None


def awaits_log_records(span: Span) -> bool:
    """Whether a span's messages come in log records that must be joined before the span is read."""
    for dialect in DIALECTS:
        awaits = dialect.awaits_log_records(span)
        if awaits is not None:
            return awaits
    return False


def completes_log_records(record: LogRecord) -> bool:
    """Whether a log record is the last one a call writes (its answer, or the call's full details)."""
    return record.name in _COMPLETING


_COMPLETING = frozenset(genai_events.COMPLETING + genai_latest.COMPLETING)

__all__: List[str] = ["DIALECTS", "read_span", "awaits_log_records", "completes_log_records"]
