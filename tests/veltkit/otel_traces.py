"""Small hand-written traces for the reader's tests: spans and log records as the Python SDK's `to_json()`
writes them, and the same turned into OTLP/JSON export requests."""

from __future__ import annotations

import datetime
import json
from typing import Any, Dict, List, Optional, Sequence

TRACE = "0af7651916cd43dd8448eb211c80319c"
BASE_NS = 1_700_000_000_000_000_000


def span_id(number: int) -> str:
    return f"{number:016x}"


def iso(ns: int) -> str:
    moment = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(microseconds=ns // 1000)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def span(
    number: int,
    attributes: Dict[str, Any],
    *,
    parent: Optional[int] = 1,
    start_ms: int = 0,
    end_ms: int = 100,
    name: str = "span",
    error: bool = False,
    description: Optional[str] = None,
    events: Sequence[Dict[str, Any]] = (),
    trace: str = TRACE,
) -> Dict[str, Any]:
    """A span as `ReadableSpan.to_json()` writes it; `parent=None` makes the root."""
    status: Dict[str, Any] = {"status_code": "ERROR" if error else "UNSET"}
    if description:
        status["description"] = description
    return {
        "name": name,
        "context": {"trace_id": "0x" + trace, "span_id": "0x" + span_id(number), "trace_state": "[]"},
        "kind": "SpanKind.CLIENT",
        "parent_id": None if parent is None else "0x" + span_id(parent),
        "start_time": iso(BASE_NS + start_ms * 1_000_000),
        "end_time": iso(BASE_NS + end_ms * 1_000_000),
        "status": status,
        "attributes": attributes,
        "events": [
            {"name": event["name"], "timestamp": iso(BASE_NS + event.get("at_ms", start_ms) * 1_000_000),
             "attributes": event.get("attributes", {})}
            for event in events
        ],
        "links": [],
        "resource": {"attributes": {"service.name": "test"}, "schema_url": ""},
    }


def root(number: int = 1, attributes: Optional[Dict[str, Any]] = None, *, start_ms: int = 0, end_ms: int = 10_000,
         trace: str = TRACE) -> Dict[str, Any]:
    return span(number, attributes or {}, parent=None, start_ms=start_ms, end_ms=end_ms, name="agent", trace=trace)


def log(span_number: int, event_name: str, body: Any, *, at_ms: int = 0, trace: str = TRACE,
        attributes: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
    """A log record as the SDK's `to_json()` writes it."""
    return {
        "body": body,
        "severity_number": 9,
        "severity_text": None,
        "attributes": {"gen_ai.system": "openai", **(attributes or {})},
        "dropped_attributes": 0,
        "timestamp": iso(BASE_NS + at_ms * 1_000_000),
        "observed_timestamp": iso(BASE_NS + at_ms * 1_000_000),
        "trace_id": "0x" + trace,
        "span_id": "0x" + span_id(span_number),
        "trace_flags": 1,
        "resource": {"attributes": {"service.name": "test"}, "schema_url": ""},
        "event_name": event_name,
    }


def json_lines(items: Sequence[Dict[str, Any]]) -> str:
    return "".join(json.dumps(item) + "\n" for item in items)


# OTLP/JSON, written independently of the reader from the OTLP protobuf JSON mapping.

def _any_value(value: Any) -> Dict[str, Any]:
    if isinstance(value, bool):
        return {"boolValue": value}
    if isinstance(value, int):
        return {"intValue": str(value)}
    if isinstance(value, float):
        return {"doubleValue": value}
    if isinstance(value, str):
        return {"stringValue": value}
    if isinstance(value, (list, tuple)):
        return {"arrayValue": {"values": [_any_value(item) for item in value]}}
    if isinstance(value, dict):
        return {"kvlistValue": {"values": _key_values(value)}}
    return {}


def _key_values(attributes: Dict[str, Any]) -> List[Dict[str, Any]]:
    return [{"key": key, "value": _any_value(value)} for key, value in attributes.items()]


def _nanos(text: str) -> str:
    moment = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    delta = moment - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return str((delta.days * 86400 + delta.seconds) * 10**9 + delta.microseconds * 1000)


def _otlp_span(sdk: Dict[str, Any]) -> Dict[str, Any]:
    result: Dict[str, Any] = {
        "traceId": sdk["context"]["trace_id"][2:],
        "spanId": sdk["context"]["span_id"][2:],
        "parentSpanId": (sdk["parent_id"] or "0x")[2:],
        "name": sdk["name"],
        "kind": 3,
        "startTimeUnixNano": _nanos(sdk["start_time"]),
        "endTimeUnixNano": _nanos(sdk["end_time"]),
        "attributes": _key_values(sdk["attributes"]),
        "events": [
            {"timeUnixNano": _nanos(event["timestamp"]), "name": event["name"],
             "attributes": _key_values(event["attributes"])}
            for event in sdk["events"]
        ],
        "status": {},
    }
    if sdk["status"]["status_code"] == "ERROR":
        result["status"] = {"code": 2, "message": sdk["status"].get("description", "")}
    return result


def _otlp_log(sdk: Dict[str, Any]) -> Dict[str, Any]:
    return {
        "timeUnixNano": _nanos(sdk["timestamp"]),
        "observedTimeUnixNano": _nanos(sdk["observed_timestamp"]),
        "severityNumber": 9,
        "body": _any_value(sdk["body"]),
        "attributes": _key_values(sdk["attributes"]),
        "traceId": sdk["trace_id"][2:],
        "spanId": sdk["span_id"][2:],
        "eventName": sdk["event_name"],
    }


RESOURCE = {"attributes": [{"key": "service.name", "value": {"stringValue": "test"}}]}
SCOPE = {"name": "opentelemetry.instrumentation.openai_v2", "version": "2.1b0"}


def otlp_traces(spans: Sequence[Dict[str, Any]]) -> Dict[str, Any]:
    """An ExportTraceServiceRequest holding these SDK-form spans."""
    return {"resourceSpans": [{"resource": RESOURCE, "scopeSpans": [
        {"scope": SCOPE, "spans": [_otlp_span(item) for item in spans]}]}]}


def otlp_logs(records: Sequence[Dict[str, Any]]) -> Dict[str, Any]:
    """An ExportLogsServiceRequest holding these SDK-form log records."""
    return {"resourceLogs": [{"resource": RESOURCE, "scopeLogs": [
        {"scope": SCOPE, "logRecords": [_otlp_log(item) for item in records]}]}]}


def kinds(conversation: Any) -> List[str]:
    return [record.kind for record in conversation.records]


def as_tuples(conversation: Any) -> List[tuple]:
    return [(record.kind, dict(record.fields)) for record in conversation.records]
