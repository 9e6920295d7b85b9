"""The trace dialects, tried in this order; the first that reads a span as a model call or a tool run wins.

Each dialect is one module with the attribute names it reads kept as tables at its top, and three
functions: `read_call(span, logs, report)`, `read_tool(span, report)` and `awaits_log_records(span)`
(None for a span of another dialect). Its `MARKS` name attributes one of which every span it reads or waits on
carries, so that other spans pass it by unasked (None when its spans can be known without them).
"""

from __future__ import annotations

import functools
import re
from typing import FrozenSet, List, Optional, Protocol, Sequence, Tuple, Union

from ..calls import ModelCall, ToolRun
from ..model import LogRecord, Span
from ..identity import CONVERSATION_ID, USER_ID
from ..records import ReadReport
from . import genai_events, genai_latest, openinference, traceloop_legacy
from .common import OPERATION

class Dialect(Protocol):
    """What a dialect module provides: its readers, and the span attributes they read (names and prefixes)."""

    @property
    def READS(self) -> FrozenSet[str]: ...

    @property
    def READ_PREFIXES(self) -> Tuple[str, ...]: ...

    @property
    def MARKS(self) -> Optional[FrozenSet[str]]: ...

    def read_call(self, span: Span, logs: Sequence[LogRecord], report: ReadReport) -> Optional[ModelCall]: ...

    def read_tool(self, span: Span, report: ReadReport) -> Optional[ToolRun]: ...

    def awaits_log_records(self, span: Span) -> Optional[bool]: ...


DIALECTS: Tuple[Dialect, ...] = (openinference, traceloop_legacy, genai_latest, genai_events)


# Read for every span whatever its dialect: the operation, the error, and who the trace belongs to.
READ_BY_ALL = frozenset((OPERATION, "error.type") + sum(USER_ID + CONVERSATION_ID, ()))


def read_span(span: Span, logs: Sequence[LogRecord], report: ReadReport) -> Optional[Union[ModelCall, ToolRun]]:
    """The model call or tool run a span records, in the first dialect that knows it; None for any other span.
    The attributes of a span read that its dialect leaves aside are counted in the report."""
    attributes = span.attributes
    for dialect in DIALECTS:
        marks = dialect.MARKS
        if marks is not None and marks.isdisjoint(attributes):
            continue  # asked of every span: a dialect whose marks it lacks is passed by at once
        read: Optional[Union[ModelCall, ToolRun]] = dialect.read_tool(span, report)
        if read is None:
            read = dialect.read_call(span, logs, report)
        if read is not None:
            _count_unread(span, dialect, report)
            return read
    return None


def _count_unread(span: Span, dialect: Dialect, report: ReadReport) -> None:
    attributes = span.attributes
    # Most keys are read: one quick pass finds the others, past the names this dialect is known to read.
    read = _READ[id(dialect)]
    unread = [key for key in attributes if key not in read]
    if not unread:
        return
    prefixes = dialect.READ_PREFIXES
    if prefixes:
        listed = [key for key in unread if key.startswith(prefixes)]
        if listed:
            if len(read) >= _READ_KEPT:
                read = _READ[id(dialect)] = set(_KNOWN[id(dialect)])
            read.update(listed)
            unread = [key for key in unread if key not in read]
    skipped = report.skipped
    for key in unread:
        reason = _unread_reason(key)
        skipped[reason] = skipped.get(reason, 0) + 1


# Each dialect's attribute names together with those every dialect reads.
_KNOWN = {id(dialect): dialect.READS | READ_BY_ALL for dialect in DIALECTS}
# Those, and the names under a dialect's read prefixes met so far (up to a bound).
_READ = {key: set(known) for key, known in _KNOWN.items()}
_READ_KEPT = 8192


@functools.lru_cache(maxsize=4096)
def _unread_reason(key: str) -> str:
    return f"attribute not read: {_without_indices(key)}"


@functools.lru_cache(maxsize=4096)
def _without_indices(key: str) -> str:
    # "llm.tools.0.tool.json_schema" and "llm.tools.1.tool.json_schema" are one reason.
    return _INDEX.sub(".N", key)


_INDEX = re.compile(r"\.\d+(?=\.|$)")


def awaits_log_records(span: Span) -> bool:
    """Whether a span's messages come in log records that must be joined before the span is read."""
    attributes = span.attributes
    for dialect in DIALECTS:
        marks = dialect.MARKS
        if marks is not None and marks.isdisjoint(attributes):
            continue
        awaits = dialect.awaits_log_records(span)
        if awaits is not None:
            return awaits
    return False


def completes_log_records(record: LogRecord) -> bool:
    """Whether a log record is the last one a call writes (its answer, or the call's full details)."""
    return record.name in _COMPLETING


_COMPLETING = frozenset(genai_events.COMPLETING + genai_latest.COMPLETING)

__all__: List[str] = ["DIALECTS", "read_span", "awaits_log_records", "completes_log_records"]
