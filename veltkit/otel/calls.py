"""What every dialect reads a span into: a model call (messages in and out, usage, failure) or a tool run."""

from __future__ import annotations

import json
from typing import Any, List, Mapping, Optional, Sequence, Tuple

from .jsonstream import loads as _fast_loads
from .model import Span

U32_MAX = 4294967295


class ToolRequest:
    """A tool call the model asked for."""

    __slots__ = ("name", "args_json", "call_id")

    def __init__(self, name: str, args_json: Optional[str], call_id: Optional[str] = None) -> None:
        self.name = name
        self.args_json = args_json
        self.call_id = call_id


class Message:
    """One message of a call's input or output: who spoke, the text (None when not captured), tool calls."""

    __slots__ = ("role", "text", "tool_calls")

    def __init__(self, role: str, text: Optional[str], tool_calls: Sequence[ToolRequest] = ()) -> None:
        self.role = role
        self.text = text
        self.tool_calls = tuple(tool_calls)


class ModelCall:
    """One call to a model, as a dialect read it from a span and its log records. Of the input only the
    last message matters (it decides whether the call opens a turn), so only that one is kept."""

    __slots__ = ("span", "last_input", "output", "tokens_in", "tokens_out", "provider", "failed", "logprobs")

    def __init__(
        self,
        span: Span,
        last_input: Optional[Message],
        output: Optional[Message],
        tokens_in: Optional[int],
        tokens_out: Optional[int],
        provider: Optional[str],
        failed: bool,
        logprobs: Sequence[Tuple[str, float]] = (),
    ) -> None:
        self.span = span
        self.last_input = last_input
        self.output = output
        self.tokens_in = tokens_in
        self.tokens_out = tokens_out
        self.provider = provider
        self.failed = failed
        self.logprobs = tuple(logprobs)


class ToolRun:
    """One tool execution: its name, arguments, and how it ended."""

    __slots__ = ("span", "name", "args_json", "failed", "error_summary", "call_id")

    def __init__(self, span: Span, name: str, args_json: Optional[str], failed: bool, error_summary: Optional[str],
                 call_id: Optional[str] = None) -> None:
        self.span = span
        self.name = name
        self.args_json = args_json
        self.failed = failed
        self.error_summary = error_summary
        self.call_id = call_id


def count(value: Any) -> Optional[int]:
    """A token count: a non-negative integer (or its decimal text); anything else counts as absent."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value if value >= 0 else None
    if isinstance(value, float) and value.is_integer() and value >= 0:
        return int(value)
    if isinstance(value, str) and value.isdecimal():  # what int() reads: "²" is a digit, yet no number
        return int(value)
    return None


def first_count(attributes: Mapping[str, Any], names: Sequence[str]) -> Optional[int]:
    for name in names:
        value = attributes.get(name)
        if value is None:  # most names are missing from a span: passed by before any conversion
            continue
        value = count(value)
        if value is not None:
            return value
    return None


def first_text(attributes: Mapping[str, Any], names: Sequence[str]) -> Optional[str]:
    for name in names:
        value = attributes.get(name)
        if isinstance(value, str) and value:
            return value
    return None


def json_text(value: Any) -> Optional[str]:
    """Arguments as JSON text: a text as given, anything else written compactly with sorted keys."""
    if value is None:
        return None
    if isinstance(value, str):
        return value
    return _COMPACT.encode(value)


# What json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False) uses, made once.
_COMPACT = json.JSONEncoder(separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def parse_json(value: Any) -> Any:
    """A JSON text's value (structured values pass through); None when it is no JSON."""
    if not isinstance(value, str):
        return value
    try:
        return _fast_loads(value)
    except (ValueError, RecursionError):
        pass
    if _fast_loads is json.loads:
        return None
    try:  # what orjson refuses and the standard library takes: NaN, integers past 64 bits, lone surrogates
        return json.loads(value)
    except (ValueError, RecursionError):
        return None


def span_failed(span: Span) -> bool:
    """A span whose call failed: status ERROR, an error.type, or an exception event."""
    return (
        span.error
        or isinstance(span.attributes.get("error.type"), str)
        or any(event.name == "exception" for event in span.events)
    )


def error_summary(span: Span) -> Optional[str]:
    """The short error text of a failed span: error.type, else the exception's type, else the status message."""
    error_type = span.attributes.get("error.type")
    if isinstance(error_type, str) and error_type:
        return error_type
    for event in span.events:
        if event.name == "exception":
            exception_type = event.attributes.get("exception.type")
            if isinstance(exception_type, str) and exception_type:
                return exception_type
    return span.status_message


def logprobs_of(value: Any) -> List[Tuple[str, float]]:
    """Token log-probabilities in the OpenAI shape ({"content": [{"token", "logprob"}, ...]} or that list)."""
    value = parse_json(value)
    if isinstance(value, dict):
        value = value.get("content")
    result: List[Tuple[str, float]] = []
    if not isinstance(value, list):
        return result
    for entry in value:
        if not isinstance(entry, dict):
            continue
        token = entry.get("token")
        logprob = entry.get("logprob")
        if isinstance(token, str) and isinstance(logprob, (int, float)) and not isinstance(logprob, bool):
            result.append((token, float(logprob)))
    return result
