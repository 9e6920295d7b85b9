"""Joins spans and log records into whole traces by trace and span id, and tells when a trace is complete.

A trace is complete once its root span has been seen and every call of it whose messages come in log
records has its closing record (the answer, or the call's details); a failed call closes with any record.
Complete traces leave the buffer at once, so memory follows the traces still open, not those read.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Set

from .dialects import awaits_log_records, completes_log_records
from .model import LogRecord, Span
from .calls import span_failed


class OpenTrace:
    """The spans and log records of one trace read so far."""

    __slots__ = ("trace_id", "spans", "span_ids", "logs", "root_seen", "waiting", "duplicates")

    def __init__(self, trace_id: str) -> None:
        self.trace_id = trace_id
        self.spans: List[Span] = []
        self.span_ids: Set[str] = set()
        self.duplicates = 0
        self.logs: Dict[Optional[str], List[LogRecord]] = {}
        self.root_seen = False
        self.waiting: Optional[Set[str]] = None  # calls still owed their log records, once the root is seen

    def add_span(self, span: Span) -> None:
        # An exporter that retried a batch writes its spans twice; the first copy is the one read.
        if span.span_id in self.span_ids:
            self.duplicates += 1
            return
        self.span_ids.add(span.span_id)
        self.spans.append(span)
        if span.parent_id is None:
            self.root_seen = True
            self.waiting = {s.span_id for s in self.spans if self._owed(s)}
        elif self.waiting is not None and self._owed(span):
            self.waiting.add(span.span_id)

    def add_log(self, record: LogRecord) -> None:
        self.logs.setdefault(record.span_id, []).append(record)
        if self.waiting and record.span_id in self.waiting and completes_log_records(record):
            self.waiting.discard(record.span_id)

    def complete(self) -> bool:
        return self.root_seen and not self.waiting

    def _owed(self, span: Span) -> bool:
        if not awaits_log_records(span):
            return False
        records = self.logs.get(span.span_id, ())
        if records and span_failed(span):
            return False
        return not any(completes_log_records(record) for record in records)


class TraceJoiner:
    """Open traces by id, in the order they were first seen."""

    def __init__(self) -> None:
        self.open: Dict[str, OpenTrace] = {}

    def add(self, item: object) -> Optional[OpenTrace]:
        """Adds a span or log record; returns its trace when that made the trace complete."""
        if isinstance(item, Span):
            trace = self._trace(item.trace_id)
            trace.add_span(item)
        elif isinstance(item, LogRecord) and item.trace_id is not None:
            trace = self._trace(item.trace_id)
            trace.add_log(item)
        else:
            return None
        if trace.complete():
            del self.open[trace.trace_id]
            return trace
        return None

    def drain(self) -> List[OpenTrace]:
        """Every trace still open, oldest first, at the end of the input."""
        traces = list(self.open.values())
        self.open.clear()
        return traces

    def _trace(self, trace_id: str) -> OpenTrace:
        trace = self.open.get(trace_id)
        if trace is None:
            trace = self.open[trace_id] = OpenTrace(trace_id)
        return trace
