"""Turns the OpenTelemetry SDK's own objects (finished spans, emitted log records) into the reader's form.

Duck-typed, so that reading them needs no import of the SDK: a span has `context`, `attributes` and
`events`; a log record has `body` and `attributes`, possibly wrapped in an object's `log_record`.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Union

from .model import LogRecord, Span, SpanEvent
from .records import ReadReport


def is_sdk_span(value: Any) -> bool:
    return hasattr(value, "context") and hasattr(value, "attributes") and hasattr(value, "events")


def is_sdk_log_record(value: Any) -> bool:
    inner = getattr(value, "log_record", value)
    return hasattr(inner, "body") and hasattr(inner, "attributes")


def sdk_object(value: Any, report: ReadReport) -> Optional[Union[Span, LogRecord]]:
    """The span or log record an SDK object stands for; None (counted) for anything else."""
    if is_sdk_span(value):
        return span_from_sdk(value, report)
    if is_sdk_log_record(value):
        return log_record_from_sdk(value)
    report.skip("object that is no span or log record")
    return None


def span_from_sdk(span: Any, report: ReadReport) -> Optional[Span]:
    context = span.context
    trace_id = getattr(context, "trace_id", 0)
    span_id = getattr(context, "span_id", 0)
    if not trace_id or not span_id:
        report.skip("span without trace or span id")
        return None
    parent = getattr(span, "parent", None)
    # A span whose parent lives in another process is this process's root of the trace.
    parent_id = getattr(parent, "span_id", 0) if parent is not None and not getattr(parent, "is_remote", False) else 0
    status = getattr(span, "status", None)
    code = getattr(getattr(status, "status_code", None), "name", None)
    description = getattr(status, "description", None)
    events = [
        SpanEvent(str(getattr(event, "name", "")), getattr(event, "timestamp", None), _plain(getattr(event, "attributes", None)))
        for event in (span.events or ())
    ]
    return Span(
        format(trace_id, "032x"),
        format(span_id, "016x"),
        format(parent_id, "016x") if parent_id else None,
        str(getattr(span, "name", "")),
        getattr(span, "start_time", None),
        getattr(span, "end_time", None),
        _plain(span.attributes),
        events,
        code == "ERROR",
        description if isinstance(description, str) and description else None,
    )


def log_record_from_sdk(value: Any) -> LogRecord:
    record = getattr(value, "log_record", value)
    attributes = _plain(getattr(record, "attributes", None))
    name = getattr(record, "event_name", None)
    if not isinstance(name, str) or not name:
        name = attributes.get("event.name")
    trace_id = getattr(record, "trace_id", None)
    span_id = getattr(record, "span_id", None)
    time = getattr(record, "timestamp", None) or getattr(record, "observed_timestamp", None)
    return LogRecord(
        format(trace_id, "032x") if trace_id else None,
        format(span_id, "016x") if span_id else None,
        time if isinstance(time, int) else None,
        name if isinstance(name, str) else None,
        _thaw(getattr(record, "body", None)),
        attributes,
    )


def _plain(attributes: Any) -> Dict[str, Any]:
    if not attributes:
        return {}
    return {str(key): _thaw(value) for key, value in dict(attributes).items()}


def _thaw(value: Any) -> Any:
    # The SDK keeps sequences as tuples and nested maps as mappings; JSON-shaped values read the same everywhere.
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    if isinstance(value, (tuple, list)):
        return [_thaw(item) for item in value]
    if hasattr(value, "items"):
        return {str(key): _thaw(item) for key, item in value.items()}
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value
