"""Names shared by the GenAI dialects: which operations are model calls, and which log records or span
events belong to a call."""

from __future__ import annotations

from typing import Any, List, Sequence

from ..model import LogRecord, Span

OPERATION = "gen_ai.operation.name"
MODEL_OPERATIONS = frozenset({"chat", "text_completion", "generate_content", "completion"})


def is_model_operation(span: Span) -> bool:
    operation = span.attributes.get(OPERATION)
    return isinstance(operation, str) and operation in MODEL_OPERATIONS


def may_be_model_call(span: Span) -> bool:
    """A model operation, or a span that names no operation (agent, tool and embedding spans do)."""
    operation = span.attributes.get(OPERATION)
    return operation is None or (isinstance(operation, str) and operation in MODEL_OPERATIONS)


def named(span: Span, logs: Sequence[LogRecord], names: Sequence[str]) -> List[LogRecord]:
    """The call's log records with these names, and span events of these names read as log records
    (their attributes standing for the body), in time order."""
    if not logs and not span.events:
        return []
    found = [record for record in logs if record.name in names]
    for event in span.events:
        if event.name in names:
            found.append(LogRecord(span.trace_id, span.span_id, event.time, event.name, dict(event.attributes),
                                   event.attributes))
    found.sort(key=lambda record: record.time or 0)
    return found


def text_of(content: Any) -> Any:
    """Message content as text: a text as given, a list of parts as their texts joined by line breaks."""
    if isinstance(content, list):
        found = [part.get("text", part.get("content")) for part in content if isinstance(part, dict)]
        texts = [text for text in found if isinstance(text, str)]
        return "\n".join(texts) if texts else None
    return content if isinstance(content, str) else None
