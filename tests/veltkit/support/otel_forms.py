"""Writes finished spans and log records in the forms users keep them in: the Python SDK's
`to_json()` (JSON Lines, and one JSON array), and OTLP/JSON as a Collector's file exporter writes it
(one ExportTraceServiceRequest / ExportLogsServiceRequest per line, ids in hex, enums as integers)."""

from __future__ import annotations

import json
import pathlib
from typing import Any, Sequence

# A Collector's file exporter writes one line per batch it received; the SDK's batch processor
# sends a few spans at a time, so the spans of one trace spread over several lines.
OTLP_BATCH = 3

# OTLP/JSON writes these bytes fields as hex strings, not protobuf JSON's base64.
ID_FIELDS = ("traceId", "spanId", "parentSpanId")


def sdk_lines(items: Sequence[Any]) -> str:
    return "".join(item.to_json(indent=None) + "\n" for item in items)


def sdk_array(items: Sequence[Any]) -> str:
    # What `json.dump([json.loads(s.to_json()) for s in spans], f, indent=2)` gives.
    return json.dumps([json.loads(item.to_json()) for item in items], indent=2, ensure_ascii=False) + "\n"


def _hex_ids(value: Any) -> Any:
    import base64

    if isinstance(value, dict):
        return {
            key: base64.b64decode(item).hex() if key in ID_FIELDS and isinstance(item, str) else _hex_ids(item)
            for key, item in value.items()
        }
    if isinstance(value, list):
        return [_hex_ids(item) for item in value]
    return value


def otlp_json(message: Any) -> dict[str, Any]:
    from google.protobuf import json_format

    return _hex_ids(json_format.MessageToDict(message, use_integers_for_enums=True))  # type: ignore[no-any-return]


def otlp_trace_requests(spans: Sequence[Any]) -> list[dict[str, Any]]:
    from opentelemetry.exporter.otlp.proto.common.trace_encoder import encode_spans

    return [otlp_json(encode_spans(spans[i : i + OTLP_BATCH])) for i in range(0, len(spans), OTLP_BATCH)]


def otlp_log_requests(records: Sequence[Any]) -> list[dict[str, Any]]:
    from opentelemetry.exporter.otlp.proto.common._log_encoder import encode_logs

    return [otlp_json(encode_logs(records[i : i + OTLP_BATCH])) for i in range(0, len(records), OTLP_BATCH)]


def json_lines(documents: Sequence[Any]) -> str:
    return "".join(json.dumps(d, separators=(",", ":"), ensure_ascii=False) + "\n" for d in documents)


def write_forms(folder: pathlib.Path, spans: Sequence[Any], records: Sequence[Any]) -> list[str]:
    """Writes every form of one capture into the folder; returns the file names written."""
    files = {
        "sdk-spans.jsonl": sdk_lines(spans),
        "sdk-spans.json": sdk_array(spans),
        "otlp-traces.jsonl": json_lines(otlp_trace_requests(spans)),
        # One whole request, as an OTLP/HTTP JSON body or a hand-saved export.
        "otlp-traces.json": json.dumps(otlp_json_whole(spans), indent=2, ensure_ascii=False) + "\n",
    }
    if records:
        files["sdk-logs.jsonl"] = sdk_lines(records)
        files["sdk-logs.json"] = sdk_array(records)
        files["otlp-logs.jsonl"] = json_lines(otlp_log_requests(records))
    for name, text in files.items():
        (folder / name).write_text(text, encoding="utf-8")
    return sorted(files)


def otlp_json_whole(spans: Sequence[Any]) -> dict[str, Any]:
    from opentelemetry.exporter.otlp.proto.common.trace_encoder import encode_spans

    return otlp_json(encode_spans(spans))
