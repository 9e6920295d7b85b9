"""The reader over real captures of the scripted agent turn (tests/data/otel): every serialized form of a
capture reads the same, and gives the turn as the instrumentation recorded it."""

from __future__ import annotations

import json
import pathlib
from typing import Any, Dict, List, Optional, Tuple

import pytest

from support import agent_turn as turn
from veltkit.otel import read

CAPTURES = pathlib.Path(__file__).resolve().parents[1] / "data" / "otel"

FORMS = [
    ("sdk-spans.jsonl", "sdk-logs.jsonl"),
    ("sdk-spans.json", "sdk-logs.jsonl"),
    ("otlp-traces.jsonl", "otlp-logs.jsonl"),
    ("otlp-traces.json", "otlp-logs.jsonl"),
    ("otlp-logs.jsonl", "otlp-traces.jsonl"),  # log records read before the spans they belong to
]


class Capture:
    """What one instrumentation records of the turn."""

    def __init__(self, *, tool_spans: bool, logprobs: bool, conversation_id: Optional[str]) -> None:
        self.tool_spans = tool_spans
        self.logprobs = logprobs
        self.conversation_id = conversation_id


# The default conventions leave the arguments off their tool spans; the model's requests hold them under the
# same call ids, so every capture gives the arguments.
INSTRUMENTATIONS = {
    "openai-v2-default": Capture(tool_spans=True, logprobs=False, conversation_id=turn.CONVERSATION_ID),
    "openai-v2-latest-span": Capture(tool_spans=True, logprobs=False, conversation_id=turn.CONVERSATION_ID),
    "openai-v2-latest-event": Capture(tool_spans=True, logprobs=False, conversation_id=turn.CONVERSATION_ID),
    "openinference": Capture(tool_spans=True, logprobs=True, conversation_id=turn.CONVERSATION_ID),
    "traceloop-0.54.0": Capture(tool_spans=False, logprobs=False, conversation_id=None),
    "traceloop-0.62.4": Capture(tool_spans=False, logprobs=False, conversation_id=None),
}


def _sources(folder: pathlib.Path, form: Tuple[str, str]) -> List[pathlib.Path]:
    return [folder / name for name in form if (folder / name).exists()]


def expected(capture: Capture) -> List[Tuple[str, Dict[str, Any]]]:
    """The records of the scripted turn as this instrumentation records it, without the run's times."""
    def tool_call(call: Any) -> Tuple[str, Dict[str, Any]]:
        return ("tool_call", {"tool_name": call.name, "args": json.loads(call.arguments)})

    def cost(tokens_in: int, tokens_out: int) -> Tuple[str, Dict[str, Any]]:
        return ("cost", {"tokens_in": tokens_in, "tokens_out": tokens_out, "provider": "openai"})

    tools: List[Tuple[str, Dict[str, Any]]] = []
    for call, error in ((turn.WEATHER_CALL, None), (turn.TIME_CALL, "TimeoutError")):
        tools.append(tool_call(call))
        if capture.tool_spans:
            tools.append(("tool_result", {"tool_name": call.name, "success": error is None, "error_summary": error}))
    tokens = [("token", {"token": t.text, "logprob": t.logprob, "index": i}) for i, t in enumerate(turn.FRENCH_TOKENS)]
    return [
        ("turn_start", {"user_message": turn.QUESTION}),
        cost(82, 41),
        *tools,
        ("turn_complete", {"full_response": turn.ANSWER}),
        cost(161, 27),
        ("turn_start", {"user_message": turn.FOLLOW_UP}),
        *(tokens if capture.logprobs else []),
        ("turn_complete", {"full_response": turn.FRENCH}),
        cost(197, 9),
        ("turn_start", {"user_message": turn.LAST_QUESTION}),  # the HTTP 500: no answer, no usage, no cost
    ]


def comparable(kind: str, fields: Dict[str, Any]) -> Tuple[str, Dict[str, Any]]:
    # Times differ from run to run; arguments are compared as the JSON they are (spacing differs by writer).
    fields = {k: v for k, v in fields.items() if k not in ("wallclock_ms", "duration_ms")}
    if kind == "tool_call":
        args = fields.pop("args_json")
        fields["args"] = None if args is None else json.loads(args)
    return kind, fields


@pytest.mark.parametrize("name", list(INSTRUMENTATIONS))
def test_capture_reads_as_the_recorded_turn(name: str) -> None:
    folder = CAPTURES / name
    if not folder.is_dir():
        pytest.skip(f"no capture {name} in {CAPTURES}")
    capture = INSTRUMENTATIONS[name]
    results = []
    for form in FORMS:
        conversations = read(*_sources(folder, form))
        assert len(conversations) == 1, form
        conversation = conversations[0]
        assert [comparable(r.kind, dict(r.fields)) for r in conversation.records] == expected(capture), form
        assert conversation.user_id == turn.USER_ID
        assert conversation.conversation_id == capture.conversation_id
        assert conversation.key == (capture.conversation_id or turn.USER_ID)
        assert conversations.report.errors == []
        # Wall-clock times come from the spans: each call took some time, none took seconds.
        assert all(0 <= r.fields["wallclock_ms"] < 10_000 for r in conversation.records if r.kind == "cost")
        results.append([(r.kind, dict(r.fields), r.time_unix_nano) for r in conversation.records])
        for event in conversation.events():
            assert event.kind in {"turn_start", "token", "turn_complete", "cost", "tool_call", "tool_result"}
    # The same spans in any form give the same records; the SDK's to_json() keeps times to the microsecond
    # where OTLP keeps nanoseconds, so times agree exactly within a family and to a microsecond across.
    sdk, otlp = results[:2], results[2:]
    assert all(result == sdk[0] for result in sdk) and all(result == otlp[0] for result in otlp)
    for (kind, fields, time), (_, otlp_fields, otlp_time) in zip(sdk[0], otlp[0]):
        assert time is not None and otlp_time is not None and abs(time - otlp_time) <= 1000, kind
        for key in ("wallclock_ms", "duration_ms"):
            if key in fields:
                assert abs(fields[key] - otlp_fields[key]) <= 1
