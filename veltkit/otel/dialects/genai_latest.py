"""GenAI semantic conventions 1.37 and later: messages as JSON on the span (or structured on the
`gen_ai.client.inference.operation.details` event), parts text / tool_call / tool_call_response,
and `execute_tool` spans."""

from __future__ import annotations

from typing import Any, Dict, FrozenSet, List, Optional, Sequence, Tuple

from ..calls import Message, ModelCall, ToolRequest, ToolRun, error_summary, first_count, first_text, json_text, \
    parse_json, span_failed
from ..model import LogRecord, Span
from ..records import ReadReport
from .common import OPERATION, is_model_operation, may_be_model_call, named

INPUT_MESSAGES = "gen_ai.input.messages"
OUTPUT_MESSAGES = "gen_ai.output.messages"
DETAILS_EVENT = "gen_ai.client.inference.operation.details"
COMPLETING = (DETAILS_EVENT,)
PROVIDER = ("gen_ai.provider.name", "gen_ai.system")
INPUT_TOKENS = ("gen_ai.usage.input_tokens",)
OUTPUT_TOKENS = ("gen_ai.usage.output_tokens",)

TOOL_OPERATION = "execute_tool"
TOOL_NAME = "gen_ai.tool.name"
TOOL_ARGUMENTS = "gen_ai.tool.call.arguments"
TOOL_CALL_ID = "gen_ai.tool.call.id"

TEXT_PART = "text"
TOOL_CALL_PART = "tool_call"
TOOL_RESPONSE_PART = "tool_call_response"
READS = frozenset((INPUT_MESSAGES, OUTPUT_MESSAGES, TOOL_NAME, TOOL_ARGUMENTS, TOOL_CALL_ID) + PROVIDER + INPUT_TOKENS
                  + OUTPUT_TOKENS)
READ_PREFIXES: Tuple[str, ...] = ()
# Its model calls may be known by their log records alone: no attribute marks its spans.
MARKS: Optional[FrozenSet[str]] = None


def awaits_log_records(span: Span) -> Optional[bool]:
    attributes = span.attributes
    if INPUT_MESSAGES in attributes or OUTPUT_MESSAGES in attributes:
        return False
    if "gen_ai.provider.name" in attributes and is_model_operation(span):
        return not any(event.name == DETAILS_EVENT for event in span.events)
    return None


def read_tool(span: Span, report: ReadReport) -> Optional[ToolRun]:
    attributes = span.attributes
    if attributes.get(OPERATION) != TOOL_OPERATION:
        return None
    name = attributes.get(TOOL_NAME)
    if not isinstance(name, str):
        name = span.name[len(TOOL_OPERATION):].strip() if span.name.startswith(TOOL_OPERATION) else span.name
    failed = span_failed(span)
    call_id = attributes.get(TOOL_CALL_ID)
    return ToolRun(span, name, json_text(attributes.get(TOOL_ARGUMENTS)), failed, error_summary(span) if failed else None,
                   call_id if isinstance(call_id, str) else None)


def read_call(span: Span, logs: Sequence[LogRecord], report: ReadReport) -> Optional[ModelCall]:
    if not may_be_model_call(span):
        return None
    details: Dict[str, Any] = {}
    for record in named(span, logs, COMPLETING):
        details.update(record.attributes)
        if isinstance(record.body, dict):
            details.update(record.body)
    attributes = span.attributes
    has_messages = INPUT_MESSAGES in attributes or OUTPUT_MESSAGES in attributes or bool(details)
    if not has_messages and not ("gen_ai.provider.name" in attributes and is_model_operation(span)):
        return None
    merged = {**details, **attributes} if details else attributes
    inputs = _messages(merged.get(INPUT_MESSAGES), report, last_only=True)
    outputs = _messages(merged.get(OUTPUT_MESSAGES), report)
    return ModelCall(
        span,
        inputs[-1] if inputs else None,
        outputs[0] if outputs else None,
        first_count(merged, INPUT_TOKENS),
        first_count(merged, OUTPUT_TOKENS),
        first_text(merged, PROVIDER),
        span_failed(span),
    )


def _messages(raw: Any, report: ReadReport, last_only: bool = False) -> List[Message]:
    if raw is None:
        return []
    value = parse_json(raw)
    if not isinstance(value, list):
        report.skip(f"{INPUT_MESSAGES} or {OUTPUT_MESSAGES} that is no list of messages")
        return []
    messages = []
    for entry in value[-1:] if last_only else value:
        if not isinstance(entry, dict) or not isinstance(entry.get("role"), str):
            report.skip("message without a role")
            continue
        texts: List[str] = []
        calls: List[ToolRequest] = []
        parts = entry.get("parts")
        for part in parts if isinstance(parts, list) else []:
            kind = part.get("type") if isinstance(part, dict) else None
            if kind == TEXT_PART and isinstance(part.get("content"), str):
                texts.append(part["content"])
            elif kind == TOOL_CALL_PART and isinstance(part.get("name"), str):
                call_id = part.get("id")
                calls.append(ToolRequest(part["name"], json_text(part.get("arguments")),
                                         call_id if isinstance(call_id, str) else None))
            elif kind == TOOL_RESPONSE_PART:
                pass
            else:
                report.skip(f"message part {kind!r} not read")
        messages.append(Message(entry["role"], "\n".join(texts) if texts else None, calls))
    return messages
