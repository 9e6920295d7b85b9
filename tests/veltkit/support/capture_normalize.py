"""Puts placeholders in place of what differs from one capture run to the next (trace and span ids,
timestamps, the fake server's port, the SDK's instance id, stack traces), so two runs of the same turn
under the same instrumentation compare equal. Ids become ordinals in order of appearance, so the
parent/child structure is still compared."""

from __future__ import annotations

import json
import pathlib
import re
from typing import Any

ID_KEYS = frozenset({"trace_id", "span_id", "parent_id", "traceId", "spanId", "parentSpanId"})
TIME_KEYS = frozenset(
    {
        "start_time",
        "end_time",
        "timestamp",
        "observed_timestamp",
        "startTimeUnixNano",
        "endTimeUnixNano",
        "timeUnixNano",
        "observedTimeUnixNano",
    }
)
VOLATILE_ATTRIBUTES = frozenset({"service.instance.id", "exception.stacktrace", "server.port"})
LOCAL_ADDRESS = re.compile(r"127\.0\.0\.1:\d+")


class Normalizer:
    def __init__(self) -> None:
        self._ids: dict[str, str] = {}

    def ordinal(self, value: Any) -> Any:
        if not isinstance(value, str) or value.strip("0x") == "":
            return value  # absent parents stay as they are
        return self._ids.setdefault(value.lower().removeprefix("0x"), f"<id {len(self._ids) + 1}>")

    def __call__(self, value: Any) -> Any:
        if isinstance(value, dict):
            if value.get("key") in VOLATILE_ATTRIBUTES and "value" in value:  # an OTLP attribute
                return {"key": value["key"], "value": "<varies>"}
            result = {}
            for key, item in value.items():
                if key in ID_KEYS:
                    result[key] = self.ordinal(item)
                elif key in TIME_KEYS and item is not None:
                    result[key] = "<time>"
                elif key in VOLATILE_ATTRIBUTES:
                    result[key] = "<varies>"
                else:
                    result[key] = self(item)
            return result
        if isinstance(value, list):
            return [self(item) for item in value]
        if isinstance(value, str):
            return LOCAL_ADDRESS.sub("127.0.0.1:<port>", value)
        return value


def load_documents(path: pathlib.Path) -> list[Any]:
    """A file's JSON documents: one per line for JSON Lines, else the one document."""
    text = path.read_text(encoding="utf-8")
    if path.suffix == ".jsonl":
        return [json.loads(line) for line in text.splitlines() if line.strip()]
    return [json.loads(text)]


def normalized(path: pathlib.Path) -> list[Any]:
    # exchanges.json holds no ids or times of the trace, but the same walk is harmless there.
    return Normalizer()(load_documents(path))  # type: ignore[no-any-return]
