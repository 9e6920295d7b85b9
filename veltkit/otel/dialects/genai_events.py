"""GenAI semantic conventions 1.28 to 1.36: usage and provider on the span; the messages in log-based events
(the chat history as gen_ai.system/user/assistant/tool.message, the model's answer as gen_ai.choice)."""

from __future__ import annotations

from typing import Any, FrozenSet, List, Optional, Sequence, Tuple

from ..calls import Message, ModelCall, ToolRequest, ToolRun, first_count, first_text, json_text, parse_json, \
    span_failed
from ..model import LogRecord, Span
from ..records import ReadReport
from .common import is_model_operation, may_be_model_call, named, text_of

ROLES = {
    "gen_ai.system.message": "system",
    "gen_ai.user.message": "user",
    "gen_ai.assistant.message": "assistant",
    "gen_ai.tool.message": "tool",
}
CHOICE = "gen_ai.choice"
COMPLETING = (CHOICE,)
PROVIDER = ("gen_ai.system", "gen_ai.provider.name")
INPUT_TOKENS = ("gen_ai.usage.input_tokens", "gen_ai.usage.prompt_tokens")
OUTPUT_TOKENS = ("gen_ai.usage.output_tokens", "gen_ai.usage.completion_tokens")
_NAMES = tuple(ROLES) + COMPLETING
# Span attributes read (the messages are in log records).
READS = frozenset(PROVIDER + INPUT_TOKENS + OUTPUT_TOKENS)
READ_PREFIXES: Tuple[str, ...] = ()
# Its model calls may be known by their log records alone: no attribute marks its spans.
MARKS: Optional[FrozenSet[str]] = None


def awaits_log_records(span: Span) -> Optional[bool]:
    return True if is_model_operation(span) else None


def read_tool(span: Span, report: ReadReport) -> Optional[ToolRun]:
    return None


def read_call(span: Span, logs: Sequence[LogRecord], report: ReadReport) -> Optional[ModelCall]:
    attributes = span.attributes
    if not is_model_operation(span) and not (
        may_be_model_call(span) and "gen_ai.system" in attributes and first_count(attributes, INPUT_TOKENS + OUTPUT_TOKENS) is not None
    ):
        return None
    last_input: Optional[Message] = None
    choices: List[Any] = []
    for record in named(span, logs, _NAMES):
        body = parse_json(record.body)
        if not isinstance(body, dict):
            body = {}
        if record.name == CHOICE:
            choices.append(body)
        else:
            last_input = Message(ROLES[str(record.name)], text_of(body.get("content")), _tool_calls(body.get("tool_calls")))
    choices.sort(key=lambda body: body.get("index") if isinstance(body.get("index"), int) else 0)
    output = None
    if choices:
        first = choices[0]
        message = first.get("message")
        message = message if isinstance(message, dict) else {}
        calls = message.get("tool_calls", first.get("tool_calls"))
        output = Message("assistant", text_of(message.get("content")), _tool_calls(calls))
    return ModelCall(
        span,
        last_input,
        output,
        first_count(attributes, INPUT_TOKENS),
        first_count(attributes, OUTPUT_TOKENS),
        first_text(attributes, PROVIDER),
        span_failed(span),
    )


def _tool_calls(raw: Any) -> List[ToolRequest]:
    calls = []
    for entry in raw if isinstance(raw, list) else []:
        function = entry.get("function") if isinstance(entry, dict) else None
        if isinstance(function, dict) and isinstance(function.get("name"), str):
            call_id = entry.get("id")
            calls.append(ToolRequest(function["name"], json_text(function.get("arguments")),
                                     call_id if isinstance(call_id, str) else None))
    return calls
