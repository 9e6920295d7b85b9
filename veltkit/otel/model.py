"""The reader's own plain form of a span, a span event and a log record, whatever form they came in."""

from __future__ import annotations

from typing import Any, Dict, List, Optional


class SpanEvent:
    """An event recorded on a span."""

    __slots__ = ("name", "time", "attributes")

    def __init__(self, name: str, time: Optional[int], attributes: Dict[str, Any]) -> None:
        self.name = name
        self.time = time
        self.attributes = attributes


class Span:
    """A finished span: ids as lower-case hex, times in nanoseconds since the epoch."""

    __slots__ = ("trace_id", "span_id", "parent_id", "name", "start", "end", "attributes", "events", "error",
                 "status_message")

    def __init__(
        self,
        trace_id: str,
        span_id: str,
        parent_id: Optional[str],
        name: str,
        start: Optional[int],
        end: Optional[int],
        attributes: Dict[str, Any],
        events: List[SpanEvent],
        error: bool,
        status_message: Optional[str],
    ) -> None:
        self.trace_id = trace_id
        self.span_id = span_id
        self.parent_id = parent_id
        self.name = name
        self.start = start
        self.end = end
        self.attributes = attributes
        self.events = events
        self.error = error
        self.status_message = status_message


class LogRecord:
    """A log record (an event in the log-based GenAI conventions), tied to its span by ids."""

    __slots__ = ("trace_id", "span_id", "time", "name", "body", "attributes")

    def __init__(
        self,
        trace_id: Optional[str],
        span_id: Optional[str],
        time: Optional[int],
        name: Optional[str],
        body: Any,
        attributes: Dict[str, Any],
    ) -> None:
        self.trace_id = trace_id
        self.span_id = span_id
        self.time = time
        self.name = name
        self.body = body
        self.attributes = attributes
