"""OpenInference: messages as flattened attributes (llm.input_messages.N.message.*), token counts, provider,
TOOL spans with their exception events, user.id and session.id (read with identity)."""

from __future__ import annotations

import re
from typing import Any, Dict, FrozenSet, List, Optional, Sequence, Tuple

from ..calls import Message, ModelCall, ToolRequest, ToolRun, error_summary, first_count, first_text, json_text, \
    logprobs_of, parse_json, span_failed
from ..flat import indexed
from ..model import LogRecord, Span
from ..records import ReadReport

SPAN_KIND = "openinference.span.kind"
INPUT_MESSAGES = "llm.input_messages."
OUTPUT_MESSAGES = "llm.output_messages."
ROLE = "message.role"
CONTENT = "message.content"
CONTENTS = "message.contents."
CONTENT_TEXT = "message_content.text"
TOOL_CALLS = "message.tool_calls."
TOOL_CALL_NAME = "tool_call.function.name"
TOOL_CALL_ARGUMENTS = "tool_call.function.arguments"
TOOL_CALL_ID = "tool_call.id"
INPUT_TOKENS = ("llm.token_count.prompt",)
OUTPUT_TOKENS = ("llm.token_count.completion",)
PROVIDER = ("llm.provider", "llm.system")

# The raw response: the only place OpenInference keeps streamed log-probabilities.
OUTPUT_VALUE = "output.value"

TOOL_NAME = "tool.name"
TOOL_ARGUMENTS = ("input.value", "tool.parameters")
READS = frozenset((SPAN_KIND, OUTPUT_VALUE, TOOL_NAME, "input.mime_type") + TOOL_ARGUMENTS + INPUT_TOKENS + OUTPUT_TOKENS
                  + PROVIDER)
READ_PREFIXES = (INPUT_MESSAGES, OUTPUT_MESSAGES)
FIRST_INPUT_ROLE = INPUT_MESSAGES + "0." + ROLE
# Every span this dialect reads or waits on has one of these.
MARKS: Optional[FrozenSet[str]] = frozenset((SPAN_KIND, FIRST_INPUT_ROLE))


def awaits_log_records(span: Span) -> Optional[bool]:
    return False if SPAN_KIND in span.attributes else None


def read_tool(span: Span, report: ReadReport) -> Optional[ToolRun]:
    attributes = span.attributes
    if attributes.get(SPAN_KIND) != "TOOL":
        return None
    name = attributes.get(TOOL_NAME)
    failed = span_failed(span)
    return ToolRun(
        span,
        name if isinstance(name, str) else span.name,
        _arguments(attributes),
        failed,
        error_summary(span) if failed else None,
    )


def read_call(span: Span, logs: Sequence[LogRecord], report: ReadReport) -> Optional[ModelCall]:
    attributes = span.attributes
    if attributes.get(SPAN_KIND) != "LLM" and FIRST_INPUT_ROLE not in attributes:
        return None
    outputs = _messages(attributes, OUTPUT_MESSAGES, report)
    return ModelCall(
        span,
        _last(_messages(attributes, INPUT_MESSAGES, report, last_only=True)),
        outputs[0] if outputs else None,
        first_count(attributes, INPUT_TOKENS),
        first_count(attributes, OUTPUT_TOKENS),
        first_text(attributes, PROVIDER),
        span_failed(span),
        _logprobs(attributes.get(OUTPUT_VALUE)),
    )


def _logprobs(output: Any) -> List[Tuple[str, float]]:
    # Parsed only when it can hold them: the raw response may be large, and most say "logprobs": null. A member
    # named with \u escapes could hide among those, so a text holding any is parsed as well.
    if not isinstance(output, str) or '"logprobs"' not in output:
        return []
    if _LOGPROBS_NOT_NULL.search(output) is None and "\\u" not in output:
        return []
    response = parse_json(output)
    choices = response.get("choices") if isinstance(response, dict) else None
    if not isinstance(choices, list) or not choices or not isinstance(choices[0], dict):
        return []
    return logprobs_of(choices[0].get("logprobs"))


_LOGPROBS_NOT_NULL = re.compile(r'"logprobs"(?![ \t\r\n]*:[ \t\r\n]*null)')


def _arguments(attributes: Dict[str, Any]) -> Optional[str]:
    # The call's own arguments are the tool's input; tool.parameters is the fallback some writers use for them.
    value = attributes.get("input.value")
    if isinstance(value, str) and (attributes.get("input.mime_type") == "application/json" or parse_json(value) is not None):
        return value
    return json_text(attributes.get("tool.parameters"))


def _text(value: Any) -> Optional[str]:
    return value if isinstance(value, str) else None


def _last(messages: List[Message]) -> Optional[Message]:
    return messages[-1] if messages else None


def _messages(attributes: Dict[str, Any], prefix: str, report: ReadReport, last_only: bool = False) -> List[Message]:
    messages = []
    for entry in indexed(attributes, prefix, report, last_only):
        role = entry.get(ROLE)
        if not isinstance(role, str):
            report.skip("message without a role")
            continue
        text = entry.get(CONTENT)
        if not isinstance(text, str):
            parts = [part.get(CONTENT_TEXT) for part in indexed(entry, CONTENTS, report)]
            texts = [part for part in parts if isinstance(part, str)]
            text = "\n".join(texts) if texts else None
        calls = [
            ToolRequest(call[TOOL_CALL_NAME], json_text(call.get(TOOL_CALL_ARGUMENTS)), _text(call.get(TOOL_CALL_ID)))
            for call in indexed(entry, TOOL_CALLS, report)
            if isinstance(call.get(TOOL_CALL_NAME), str)
        ]
        messages.append(Message(role, text, calls))
    return messages
