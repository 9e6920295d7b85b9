"""Recognises the JSON forms traces are written in and turns each into spans and log records.

OTLP/JSON export requests (what a Collector's file exporter writes, one per line), single OTLP spans, and
the Python SDK's `to_json()` spans and log records; a JSON array of any of these.
"""

from __future__ import annotations

import base64
import binascii
import datetime
from typing import Any, Dict, Iterator, List, Optional, Union

from .model import LogRecord, Span, SpanEvent
from .records import ReadReport

Item = Union[Span, LogRecord]

_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_STATUS_ERROR = (2, "2", "STATUS_CODE_ERROR", "ERROR", "StatusCode.ERROR")
# Span flags: "whether the parent is remote" is known (0x100), and it is (0x200); such a span is a local root.
_PARENT_IS_REMOTE = 0x300


def items_of(value: Any, report: ReadReport) -> Iterator[Item]:
    """The spans and log records a JSON value holds; anything else is counted in the report and skipped."""
    if isinstance(value, list):
        for element in value:
            yield from items_of(element, report)
        return
    if not isinstance(value, dict):
        report.skip("JSON value that is no trace document, span or log record")
        return
    if "resourceSpans" in value or "resourceLogs" in value:
        yield from _otlp_request(value, report)
    elif "traceId" in value and "spanId" in value and "name" in value:
        span = otlp_span(value, report)
        if span is not None:
            yield span
    elif "context" in value and "name" in value:
        span = sdk_span(value, report)
        if span is not None:
            yield span
    elif "body" in value and ("observed_timestamp" in value or "severity_number" in value or "trace_id" in value):
        yield sdk_log_record(value, report)
    elif "resourceMetrics" in value:
        report.skip("metrics document")
    else:
        report.skip("JSON value that is no trace document, span or log record")


def _otlp_request(document: Dict[str, Any], report: ReadReport) -> Iterator[Item]:
    for member in document:
        if member not in ("resourceSpans", "resourceLogs"):
            report.skip(f"unknown member {member!r} of an export request")
    for resource_spans in _list(document.get("resourceSpans")):
        for scope_spans in _list(_get(resource_spans, "scopeSpans")):
            for raw in _list(_get(scope_spans, "spans")):
                span = otlp_span(raw, report)
                if span is not None:
                    yield span
    for resource_logs in _list(document.get("resourceLogs")):
        for scope_logs in _list(_get(resource_logs, "scopeLogs")):
            for raw in _list(_get(scope_logs, "logRecords")):
                if isinstance(raw, dict):
                    yield _otlp_log_record(raw, report)
                else:
                    report.skip("log record that is not an object")


def otlp_span(raw: Any, report: ReadReport) -> Optional[Span]:
    if not isinstance(raw, dict):
        report.skip("span that is not an object")
        return None
    trace_id = otlp_id(raw.get("traceId"), 16)
    span_id = otlp_id(raw.get("spanId"), 8)
    if trace_id is None or span_id is None:
        report.skip("span without trace or span id")
        return None
    status = raw.get("status")
    code = status.get("code") if isinstance(status, dict) else None
    message = status.get("message") if isinstance(status, dict) else None
    raw_events = raw.get("events")
    events = [
        SpanEvent(str(event.get("name", "")), _nanos(event.get("timeUnixNano")), otlp_attributes(event.get("attributes"), report))
        for event in _list(raw_events)
        if isinstance(event, dict)
    ] if raw_events else []
    flags = raw.get("flags")
    remote_parent = isinstance(flags, int) and flags & _PARENT_IS_REMOTE == _PARENT_IS_REMOTE
    return Span(
        trace_id,
        span_id,
        None if remote_parent else otlp_id(raw.get("parentSpanId"), 8),
        str(raw.get("name", "")),
        _nanos(raw.get("startTimeUnixNano")),
        _nanos(raw.get("endTimeUnixNano")),
        otlp_attributes(raw.get("attributes"), report),
        events,
        code in _STATUS_ERROR,
        message if isinstance(message, str) and message else None,
    )


def _otlp_log_record(raw: Dict[str, Any], report: ReadReport) -> LogRecord:
    attributes = otlp_attributes(raw.get("attributes"), report)
    name = raw.get("eventName")
    if not isinstance(name, str) or not name:
        name = attributes.get("event.name")
    return LogRecord(
        otlp_id(raw.get("traceId"), 16),
        otlp_id(raw.get("spanId"), 8),
        _nanos(raw.get("timeUnixNano")) or _nanos(raw.get("observedTimeUnixNano")),
        name if isinstance(name, str) else None,
        any_value(raw.get("body"), report) if "body" in raw else None,
        attributes,
    )


def otlp_attributes(raw: Any, report: ReadReport) -> Dict[str, Any]:
    """OTLP key-value list to a plain dict; a later duplicate key wins."""
    if not isinstance(raw, list):
        return {}
    # Runs for every attribute read: the usual shapes in one comprehension, anything else in the careful loop
    # (which reports what it skips) from the start.
    try:
        attributes = {
            pair["key"]: value["stringValue"] if "stringValue" in value else _usual_value(value)
            for pair in raw
            for value in (pair["value"],)
        }
        "".join(attributes)  # raises TypeError unless every key is a text
        return attributes
    except (KeyError, TypeError, RecursionError, _Unusual):
        return _careful_attributes(raw, report)


class _Unusual(Exception):
    """A value the quick reading of attributes leaves to the careful one."""


def _usual_value(value: Any) -> Any:
    """`any_value` for the shapes it takes without a word in the report; raises _Unusual for the others."""
    if not isinstance(value, dict):
        return value
    if not value:
        return None
    if "intValue" in value:
        number = value["intValue"]
        if number.__class__ is int or (number.__class__ is str and number.isdigit() and number.isascii()):
            return int(number)
    elif "doubleValue" in value:
        number = value["doubleValue"]
        if number.__class__ is float or number.__class__ is int:
            return float(number)
    elif "boolValue" in value:
        return bool(value["boolValue"])
    elif "arrayValue" in value:
        array = value["arrayValue"]
        values = array.get("values") if isinstance(array, dict) else None
        if not isinstance(values, list):
            return []
        return [item["stringValue"] if "stringValue" in item else _usual_value(item) for item in values]
    elif "kvlistValue" in value:
        raise _Unusual
    elif "bytesValue" in value:
        return value["bytesValue"]
    raise _Unusual


def _careful_attributes(raw: List[Any], report: ReadReport) -> Dict[str, Any]:
    attributes: Dict[str, Any] = {}
    for pair in raw:
        if not isinstance(pair, dict):
            report.skip("attribute that is not a key-value object")
            continue
        key = pair.get("key")
        if not isinstance(key, str):
            report.skip("attribute without a key")
            continue
        attributes[key] = any_value(pair.get("value"), report)
    return attributes


def any_value(value: Any, report: ReadReport) -> Any:
    """An OTLP AnyValue as the plain value it stands for (lists and dicts for arrays and key-value lists)."""
    if not isinstance(value, dict):
        return value
    if not value:
        return None
    if "stringValue" in value:
        return value["stringValue"]
    if "intValue" in value:
        try:
            return int(value["intValue"])
        except (TypeError, ValueError):
            report.skip("intValue that is no integer")
            return None
    if "doubleValue" in value:
        try:
            return float(value["doubleValue"])
        except (TypeError, ValueError):
            report.skip("doubleValue that is no number")
            return None
    if "boolValue" in value:
        return bool(value["boolValue"])
    if "arrayValue" in value:
        array = value["arrayValue"]
        values = array.get("values") if isinstance(array, dict) else None
        return [any_value(item, report) for item in _list(values)]
    if "kvlistValue" in value:
        kvlist = value["kvlistValue"]
        return otlp_attributes(kvlist.get("values") if isinstance(kvlist, dict) else None, report)
    if "bytesValue" in value:
        return value["bytesValue"]
    report.skip("value of an unknown type")
    return None


def otlp_id(raw: Any, size: int) -> Optional[str]:
    """A trace or span id as lower-case hex: hex as OTLP/JSON writes it, base64 as protobuf's JSON mapping does;
    None for an empty or all-zero id."""
    # Each id is met several times (a trace id on every span, a span id again as its children's parent):
    # the ids converted before are asked first.
    ids = _IDS[size] if size in _IDS else _IDS.setdefault(size, {})
    if raw.__class__ is str:
        known = ids.get(raw, _UNKNOWN)
        if known is not _UNKNOWN:
            return known  # type: ignore[return-value]
    if not isinstance(raw, str) or not raw:
        return None
    if len(ids) >= _IDS_KEPT:
        ids.clear()
    found = ids[raw] = _converted_id(raw, size)
    return found


_IDS: Dict[int, Dict[str, Optional[str]]] = {}  # by size in bytes: the text of the id, converted
_IDS_KEPT = 8192
_UNKNOWN = object()


def _converted_id(raw: str, size: int) -> Optional[str]:
    text = raw[2:] if raw[:2] in ("0x", "0X") else raw
    if len(text) == 2 * size and text.isalnum():
        try:
            return text.lower() if int(text, 16) else None
        except ValueError:
            pass
    try:
        decoded = base64.b64decode(raw, validate=True)
    except (binascii.Error, ValueError):
        return None
    if len(decoded) != size or not any(decoded):
        return None
    return decoded.hex()


def sdk_span(raw: Dict[str, Any], report: ReadReport) -> Optional[Span]:
    """A span as the Python SDK's `ReadableSpan.to_json()` writes it."""
    context = raw.get("context")
    if not isinstance(context, dict):
        report.skip("span without trace or span id")
        return None
    trace_id = otlp_id(context.get("trace_id"), 16)
    span_id = otlp_id(context.get("span_id"), 8)
    if trace_id is None or span_id is None:
        report.skip("span without trace or span id")
        return None
    status = raw.get("status")
    code = status.get("status_code") if isinstance(status, dict) else None
    message = status.get("description") if isinstance(status, dict) else None
    events = [
        SpanEvent(str(event.get("name", "")), iso_nanos(event.get("timestamp")), _dict(event.get("attributes")))
        for event in _list(raw.get("events"))
        if isinstance(event, dict)
    ]
    return Span(
        trace_id,
        span_id,
        otlp_id(raw.get("parent_id"), 8),
        str(raw.get("name", "")),
        iso_nanos(raw.get("start_time")),
        iso_nanos(raw.get("end_time")),
        _dict(raw.get("attributes")),
        events,
        code in _STATUS_ERROR,
        message if isinstance(message, str) and message else None,
    )


def sdk_log_record(raw: Dict[str, Any], report: ReadReport) -> LogRecord:
    """A log record as the Python SDK's `to_json()` writes it."""
    attributes = _dict(raw.get("attributes"))
    name = raw.get("event_name")
    if not isinstance(name, str) or not name:
        name = attributes.get("event.name")
    return LogRecord(
        otlp_id(raw.get("trace_id"), 16),
        otlp_id(raw.get("span_id"), 8),
        iso_nanos(raw.get("timestamp")) or iso_nanos(raw.get("observed_timestamp")),
        name if isinstance(name, str) else None,
        raw.get("body"),
        attributes,
    )


def iso_nanos(raw: Any) -> Optional[int]:
    """Nanoseconds since the epoch from the SDK's ISO 8601 text (microseconds), or from a number."""
    if isinstance(raw, int) and not isinstance(raw, bool):
        return raw if raw >= 0 else None
    if not isinstance(raw, str) or not raw:
        return None
    text = raw[:-1] + "+00:00" if raw.endswith("Z") else raw
    try:
        moment = datetime.datetime.fromisoformat(text)
    except ValueError:
        return None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    delta = moment - _EPOCH
    return (delta.days * 86400 + delta.seconds) * 1_000_000_000 + delta.microseconds * 1000


def _nanos(raw: Any) -> Optional[int]:
    if isinstance(raw, str):
        try:
            value = int(raw)
        except ValueError:
            return None
    elif isinstance(raw, int) and not isinstance(raw, bool):
        value = raw
    else:
        return None
    return value if value > 0 else None


def _list(value: Any) -> List[Any]:
    return value if isinstance(value, list) else []


def _dict(value: Any) -> Dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _get(value: Any, key: str) -> Any:
    return value.get(key) if isinstance(value, dict) else None
