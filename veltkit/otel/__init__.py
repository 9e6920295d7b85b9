"""Reading real OpenTelemetry traces of LLM applications into velt events, from files and live.

`read` and `iter_traces` take trace files (OTLP/JSON, JSON Lines, the SDK's `to_json()` output), texts and
SDK objects; `RegulatingSpanProcessor` feeds finished traces to a callback or a regulator pool as they end.
Dialects read: the GenAI semantic conventions (1.28 to 1.36 with log-based events, 1.37 and later),
OpenInference, and the traceloop layout before its move to the conventions.
"""

from __future__ import annotations

from .live import RegulatingSpanProcessor
from .reader import iter_traces, read
from .records import Conversation, Conversations, EventRecord, ReadError, ReadReport

__all__ = [
    "Conversation",
    "Conversations",
    "EventRecord",
    "ReadError",
    "ReadReport",
    "RegulatingSpanProcessor",
    "iter_traces",
    "read",
]
