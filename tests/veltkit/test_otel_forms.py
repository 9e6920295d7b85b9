"""The same trace in every form users keep traces in reads the same; spans and log records join across sources."""

from __future__ import annotations

import base64
import gzip
import io
import itertools
import json
import pathlib
from typing import Any, Callable, Dict, List

import pytest

import otel_turn as turn
from otel_traces import as_tuples, json_lines, otlp_logs, otlp_traces
from veltkit.otel import iter_traces, read

ITEMS = turn.genai_events()  # spans and the log records that carry their messages
SPANS = [item for item in ITEMS if "context" in item]
LOGS = [item for item in ITEMS if "body" in item]
EXPECTED = turn.expected(tool_spans=True)


def _batches(items: List[Dict[str, Any]], size: int) -> List[List[Dict[str, Any]]]:
    return [items[i:i + size] for i in range(0, len(items), size)]


def _base64_ids(value: Any) -> Any:
    # protobuf's own JSON mapping writes ids in base64 rather than OTLP/JSON's hex
    if isinstance(value, dict):
        return {k: base64.b64encode(bytes.fromhex(v)).decode() if k in ("traceId", "spanId", "parentSpanId") and v
                else _base64_ids(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_base64_ids(v) for v in value]
    return value


FORMS: Dict[str, Callable[[pathlib.Path], List[Any]]] = {
    "sdk json lines, one text": lambda tmp: [json_lines(ITEMS)],
    "sdk json lines, bytes": lambda tmp: [json_lines(ITEMS).encode()],
    "sdk json array, indented": lambda tmp: [json.dumps(ITEMS, indent=2, ensure_ascii=False)],
    "sdk to_json() one after another, as the console exporter writes": lambda tmp: [
        "".join(json.dumps(item, indent=4) + "\n" for item in ITEMS)],
    "otlp documents, indented, logs after spans": lambda tmp: [
        json.dumps(otlp_traces(SPANS), indent=2), json.dumps(otlp_logs(LOGS), indent=2)],
    "otlp json lines in batches, logs first": lambda tmp: [
        json_lines([otlp_logs(b) for b in _batches(LOGS, 4)]), json_lines([otlp_traces(b) for b in _batches(SPANS, 3)])],
    "otlp json lines, traces and logs in one file": lambda tmp: [
        json_lines([otlp_traces(SPANS[:3]), otlp_logs(LOGS), otlp_traces(SPANS[3:])])],
    "otlp with base64 ids": lambda tmp: [json_lines([_base64_ids(otlp_traces(SPANS)), _base64_ids(otlp_logs(LOGS))])],
}


def _write(tmp: pathlib.Path, name: str, text: str) -> pathlib.Path:
    path = tmp / name
    path.write_text(text, encoding="utf-8")
    return path


def _gzip(tmp: pathlib.Path, name: str, text: str) -> pathlib.Path:
    path = tmp / name
    with gzip.open(path, "wt", encoding="utf-8") as out:
        out.write(text)
    return path


FORMS.update({
    "paths: spans file and logs file": lambda tmp: [
        _write(tmp, "traces.jsonl", json_lines([otlp_traces(b) for b in _batches(SPANS, 2)])),
        str(_write(tmp, "logs.jsonl", json_lines([otlp_logs(LOGS)])))],
    "gzip file": lambda tmp: [_gzip(tmp, "all.jsonl.gz", json_lines(ITEMS))],
    "open text file": lambda tmp: [io.StringIO(json_lines(ITEMS))],
    "parsed documents": lambda tmp: [otlp_traces(SPANS), [otlp_logs(LOGS[:5]), otlp_logs(LOGS[5:])]],
    "windows line ends and a byte order mark": lambda tmp: [
        b"\xef\xbb\xbf" + json_lines(ITEMS).replace("\n", "\r\n").encode()],
})


@pytest.mark.parametrize("form", list(FORMS))
def test_every_form_reads_the_same(form: str, tmp_path: pathlib.Path) -> None:
    conversations = read(*FORMS[form](tmp_path))
    assert [as_tuples(c) for c in conversations] == [EXPECTED]
    assert conversations[0].key == turn.CONVERSATION
    report = conversations.report
    assert (report.spans_read, report.log_records_read) == (len(SPANS), len(LOGS))
    assert report.spans_used == len(SPANS) - 1  # all but the agent span
    assert report.errors == []


def test_record_times_come_from_the_trace() -> None:
    conversation = read(json_lines(ITEMS))[0]
    first_start = conversation.records[0]
    assert first_start.kind == "turn_start"
    assert first_start.time_unix_nano == 1_700_000_000_000_000_000  # the first chat span's start
    cost = conversation.records[1]
    assert cost.time_unix_nano == 1_700_000_000_500_000_000  # its end


def test_sdk_objects_read_like_their_json(tmp_path: pathlib.Path) -> None:
    """Finished spans and emitted log records of a real SDK, as objects and through their own to_json()."""
    pytest.importorskip("opentelemetry.sdk")
    from opentelemetry._logs import LogRecord as ApiLogRecord
    from opentelemetry.sdk._logs import LoggerProvider
    from opentelemetry.sdk._logs.export import InMemoryLogRecordExporter, SimpleLogRecordProcessor
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
    from opentelemetry.trace import Status, StatusCode

    spans = InMemorySpanExporter()
    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(SimpleSpanProcessor(spans))
    logs = InMemoryLogRecordExporter()
    logger_provider = LoggerProvider()
    logger_provider.add_log_record_processor(SimpleLogRecordProcessor(logs))
    tracer = tracer_provider.get_tracer("test")
    logger = logger_provider.get_logger("test")

    with tracer.start_as_current_span("invoke_agent", attributes={"gen_ai.conversation.id": "c1"}):
        with tracer.start_as_current_span("chat", attributes={"gen_ai.operation.name": "chat", "gen_ai.system": "openai"}) as chat:
            logger.emit(ApiLogRecord(event_name="gen_ai.user.message", body={"content": "hi"},
                                     attributes={"gen_ai.system": "openai"}))
            logger.emit(ApiLogRecord(event_name="gen_ai.choice", body={"index": 0, "message": {"content": "hello"}},
                                     attributes={"gen_ai.system": "openai"}))
            chat.set_attribute("gen_ai.usage.input_tokens", 3)
            chat.set_attribute("gen_ai.usage.output_tokens", 1)
        with tracer.start_as_current_span("execute_tool lookup", attributes={
                "gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": "lookup"}) as tool:
            tool.set_status(Status(StatusCode.ERROR, "not found"))
    finished = list(spans.get_finished_spans())
    records = list(logs.get_finished_logs())
    assert len(records) == 2

    want = [
        ("turn_start", {"user_message": "hi"}),
        ("turn_complete", {"full_response": "hello"}),
        ("cost", {"tokens_in": 3, "tokens_out": 1, "provider": "openai"}),
        ("tool_call", {"tool_name": "lookup", "args_json": None}),
        ("tool_result", {"tool_name": "lookup", "success": False, "error_summary": "not found"}),
    ]

    def without_times(conversation: Any) -> List[Any]:
        return [(kind, {k: v for k, v in fields.items() if k not in ("wallclock_ms", "duration_ms")})
                for kind, fields in as_tuples(conversation)]

    as_objects = read(finished, records)
    as_json = read("".join(item.to_json(indent=None) + "\n" for item in records + finished))
    as_console = read("".join(item.to_json() + "\n" for item in finished + records))
    for conversations in (as_objects, as_json, as_console):
        assert [c.key for c in conversations] == ["c1"]
        assert without_times(conversations[0]) == want
    assert as_tuples(as_objects[0]) == as_tuples(as_json[0])


UNKNOWN = [
    ('{"resourceSpans": [], "resourceMetricsX": 1}', "unknown member 'resourceMetricsX' of an export request"),
    ('{"resourceMetrics": []}', "metrics document"),
    ("[1, 2]", "JSON value that is no trace document, span or log record"),
    ('{"resourceSpans": [{"scopeSpans": [{"spans": [{"name": "x", "traceId": "", "spanId": ""}]}]}]}',
     "span without trace or span id"),
    ('{"resourceSpans": [{"scopeSpans": [{"spans": [{"name": "x", "traceId": "%s", "spanId": "%s", '
     '"attributes": [{"key": "k", "value": {"mapValue": {}}}]}]}]}]}' % ("a" * 32, "b" * 16), "value of an unknown type"),
]


@pytest.mark.parametrize("text, reason", UNKNOWN)
def test_unknown_members_are_counted_by_reason(text: str, reason: str) -> None:
    report = read(text).report
    assert report.skipped.get(reason, 0) >= 1, report.skipped
    assert report.errors == []


def test_a_batch_written_twice_is_read_once() -> None:
    # Exporters retry: a Collector may write the same batch on two lines.
    lines = [otlp_traces(SPANS[:4]), otlp_traces(SPANS[:4]), otlp_traces(SPANS[4:]), otlp_logs(LOGS)]
    conversations = read(json_lines(lines))
    assert [as_tuples(c) for c in conversations] == [EXPECTED]
    assert conversations.report.skipped["span read twice"] == 4


def test_a_span_with_a_remote_parent_is_the_local_root() -> None:
    # The process's part of a distributed trace is complete when its own top span ends.
    spans = [dict(item, parent_id=None) if item["name"] == "agent" else item for item in SPANS]
    document = otlp_traces(spans)
    top = next(s for s in document["resourceSpans"][0]["scopeSpans"][0]["spans"] if s["name"] == "agent")
    top.update(parentSpanId="00f067aa0ba902b7", flags=0x300)
    # Were it read only at the end of the input, the malformed line after it would raise first.
    traces = iter_traces(json_lines([otlp_logs(LOGS), document]) + "not json\n")
    assert [as_tuples(c) for c in itertools.islice(traces, 1)] == [EXPECTED]


def test_log_records_without_their_span() -> None:
    report = read(json_lines(LOGS)).report
    assert report.log_records_read == len(LOGS)
    assert report.skipped["log record whose span was not found"] == len(LOGS)


STRING = {"stringValue": "s"}
# (attribute list, the attributes read, what the report counts): the usual values come first, so that a later
# value unlike them must not change how the earlier ones read.
ATTRIBUTE_LISTS = [
    ([{"key": "a", "value": STRING}, {"key": "n", "value": {"intValue": "12"}}, {"key": "m", "value": {"intValue": 7}},
      {"key": "d", "value": {"doubleValue": 1.5}}, {"key": "b", "value": {"boolValue": True}},
      {"key": "l", "value": {"arrayValue": {"values": [STRING, {"intValue": "3"}, {"arrayValue": {}}]}}},
      {"key": "x", "value": {"bytesValue": "AAE="}}, {"key": "e", "value": {}}, {"key": "a", "value": {"stringValue": "t"}}],
     {"a": "t", "n": 12, "m": 7, "d": 1.5, "b": True, "l": ["s", 3, []], "x": "AAE=", "e": None}, {}),
    # A value naming two types is the first of them in the order of the OTLP definition.
    ([{"key": "a", "value": STRING}, {"key": "both", "value": {"kvlistValue": {}, "bytesValue": "AA=="}}],
     {"a": "s", "both": {}}, {}),
    # Numbers as other writers put them, and a key-value list.
    ([{"key": "a", "value": STRING}, {"key": "n", "value": {"intValue": "-4"}}, {"key": "d", "value": {"doubleValue": "2"}},
      {"key": "k", "value": {"kvlistValue": {"values": [{"key": "in", "value": {"intValue": "1"}}]}}}],
     {"a": "s", "n": -4, "d": 2.0, "k": {"in": 1}}, {}),
    # Broken pairs and values after good ones: the good ones stay, the broken ones are counted.
    ([{"key": "a", "value": STRING}, {"key": 5, "value": STRING}, "pair", {"key": "n", "value": {"intValue": "x"}},
      {"key": "u", "value": {"mapValue": {}}}, {"key": "v"}, {"key": "w", "value": "stringValue"}],
     {"a": "s", "n": None, "u": None, "v": None, "w": "stringValue"},
     {"attribute without a key": 1, "attribute that is not a key-value object": 1, "intValue that is no integer": 1,
      "value of an unknown type": 1}),
]


@pytest.mark.parametrize("pairs, want, skipped", ATTRIBUTE_LISTS)
def test_attribute_values_of_every_type(pairs: List[Any], want: Dict[str, Any], skipped: Dict[str, int]) -> None:
    from veltkit.otel.forms import otlp_attributes
    from veltkit.otel.records import ReadReport

    report = ReadReport()
    attributes = otlp_attributes(pairs, report)
    assert attributes == want and list(attributes) == list(want)
    assert [type(value) for value in attributes.values()] == [type(value) for value in want.values()]
    assert report.skipped == skipped
