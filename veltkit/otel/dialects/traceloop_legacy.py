"""The traceloop (OpenLLMetry) layout before it moved to the GenAI conventions: gen_ai.prompt.N.* and
gen_ai.completion.N.* attributes, usage as gen_ai.usage.* or llm.usage.*, traceloop tool spans."""

from __future__ import annotations

from typing import Any, Dict, FrozenSet, List, Optional, Sequence

from ..calls import Message, ModelCall, ToolRequest, ToolRun, error_summary, first_count, first_text, json_text, \
    parse_json, span_failed
from ..flat import indexed
from ..model import LogRecord, Span
from ..records import ReadReport
from .common import text_of

REQUEST_TYPE = "llm.request.type"
PROMPTS = "gen_ai.prompt."
COMPLETIONS = "gen_ai.completion."
INPUT_TOKENS = ("gen_ai.usage.input_tokens", "gen_ai.usage.prompt_tokens", "llm.usage.input_tokens",
                "llm.usage.prompt_tokens")
OUTPUT_TOKENS = ("gen_ai.usage.output_tokens", "gen_ai.usage.completion_tokens", "llm.usage.output_tokens",
                 "llm.usage.completion_tokens")
PROVIDER = ("gen_ai.system", "gen_ai.provider.name")

SPAN_KIND = "traceloop.span.kind"
TOOL_NAME = "traceloop.entity.name"
TOOL_INPUT = "traceloop.entity.input"
READS = frozenset((REQUEST_TYPE, SPAN_KIND, TOOL_NAME, TOOL_INPUT) + INPUT_TOKENS + OUTPUT_TOKENS + PROVIDER)
READ_PREFIXES = (PROMPTS, COMPLETIONS)


# The first entries of the two lists: looked up instead of scanning every attribute name of every span.
FIRST_ENTRIES = tuple(f"{prefix}0.{member}" for prefix in (PROMPTS, COMPLETIONS) for member in ("role", "content"))


# Every span this dialect reads or waits on has one of these.
MARKS: Optional[FrozenSet[str]] = frozenset((SPAN_KIND, REQUEST_TYPE) + FIRST_ENTRIES)


# Releases in between set llm.request.type beside the conventions' messages; those are read as conventions.
CONVENTION_MESSAGES = ("gen_ai.input.messages", "gen_ai.output.messages")


def _claims(attributes: Dict[str, Any]) -> bool:
    # Asked of every span of every trace: looked up without a Python-level loop.
    if any(map(attributes.__contains__, FIRST_ENTRIES)):
        return True
    return REQUEST_TYPE in attributes and not any(map(attributes.__contains__, CONVENTION_MESSAGES))


def awaits_log_records(span: Span) -> Optional[bool]:
    return False if _claims(span.attributes) or SPAN_KIND in span.attributes else None


def read_tool(span: Span, report: ReadReport) -> Optional[ToolRun]:
    attributes = span.attributes
    if attributes.get(SPAN_KIND) != "tool":
        return None
    name = attributes.get(TOOL_NAME)
    failed = span_failed(span)
    return ToolRun(
        span,
        name if isinstance(name, str) else span.name.rsplit(".", 1)[0],
        json_text(attributes.get(TOOL_INPUT)),
        failed,
        error_summary(span) if failed else None,
    )


def read_call(span: Span, logs: Sequence[LogRecord], report: ReadReport) -> Optional[ModelCall]:
    attributes = span.attributes
    if not _claims(attributes):
        return None
    outputs = _messages(attributes, COMPLETIONS, "assistant", report)
    return ModelCall(
        span,
        _last(_messages(attributes, PROMPTS, "user", report, last_only=True)),
        outputs[0] if outputs else None,
        first_count(attributes, INPUT_TOKENS),
        first_count(attributes, OUTPUT_TOKENS),
        first_text(attributes, PROVIDER),
        span_failed(span),
    )


def _last(messages: List[Message]) -> Optional[Message]:
    return messages[-1] if messages else None


def _messages(attributes: Dict[str, Any], prefix: str, default_role: str, report: ReadReport,
              last_only: bool = False) -> List[Message]:
    messages = []
    for entry in indexed(attributes, prefix, report, last_only):
        role = entry.get("role")
        content = entry.get("content")
        if isinstance(content, str) and content.startswith("["):
            parts = parse_json(content)
            if isinstance(parts, list):
                content = text_of(parts) or content
        calls = [
            ToolRequest(call["name"], json_text(call.get("arguments")), call.get("id") if isinstance(call.get("id"), str) else None)
            for call in indexed(entry, "tool_calls.", report)
            if isinstance(call.get("name"), str)
        ]
        if isinstance(entry.get("function_call.name"), str):
            calls.append(ToolRequest(entry["function_call.name"], json_text(entry.get("function_call.arguments"))))
        messages.append(Message(role if isinstance(role, str) else default_role, content if isinstance(content, str) else None, calls))
    return messages
