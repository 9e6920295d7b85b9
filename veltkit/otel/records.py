"""What a reader hands back: event records, conversations, and the report of what was read and skipped."""

from __future__ import annotations

from dataclasses import dataclass, field, fields
from typing import Any, Dict, List, Mapping, Optional, Tuple, TypeVar

import velt

KINDS = (
    "turn_start",
    "token",
    "turn_complete",
    "cost",
    "tool_call",
    "tool_result",
    "quality_feedback",
    "user_correction",
)


C = TypeVar("C", bound=type)


def _slotted(cls: C) -> C:
    """The frozen dataclass rebuilt with __slots__ (what `slots=True` does from CPython 3.10 on): a long
    trace file gives tens of thousands of records, and a per-instance dict would double their size."""
    names = tuple(f.name for f in fields(cls))
    namespace = {key: value for key, value in cls.__dict__.items() if key not in names + ("__dict__", "__weakref__")}
    namespace["__slots__"] = names

    def __getstate__(self: Any) -> Tuple[Any, ...]:
        return tuple(getattr(self, name) for name in names)

    def __setstate__(self: Any, state: Tuple[Any, ...]) -> None:
        for name, value in zip(names, state):
            object.__setattr__(self, name, value)

    namespace["__getstate__"] = __getstate__
    namespace["__setstate__"] = __setstate__
    slotted: C = type(cls)(cls.__name__, cls.__bases__, namespace)
    return slotted


@_slotted
@dataclass(frozen=True)
class EventRecord:
    """One event as read from a trace: its kind and exactly that kind's factory arguments by name."""

    kind: str
    fields: Mapping[str, Any]
    time_unix_nano: Optional[int] = None

    def to_event(self) -> velt.LLMEvent:
        """Builds the `velt.LLMEvent` through the factory of the same name."""
        factory = getattr(velt.LLMEvent, self.kind)
        event: velt.LLMEvent = factory(**self.fields)
        return event


@dataclass(frozen=True)
class Conversation:
    """The records of one conversation, in order, with who it belongs to and the traces it came from."""

    key: str
    user_id: Optional[str]
    conversation_id: Optional[str]
    trace_ids: Tuple[str, ...]
    records: Tuple[EventRecord, ...]

    def events(self) -> List[velt.LLMEvent]:
        """The records as `velt.LLMEvent` objects, ready for `Regulator.on_event`."""
        return [record.to_event() for record in self.records]


@dataclass(frozen=True)
class ReadError:
    """An unreadable file or line: where it was and what was wrong."""

    source: str
    line: Optional[int]
    column: Optional[int]
    message: str

    def __str__(self) -> str:
        where = self.source
        if self.line is not None:
            where += f", line {self.line}"
        if self.column is not None:
            where += f", column {self.column}"
        return f"{where}: {self.message}"


@dataclass
class ReadReport:
    """Counts of what was read and used, what was skipped and why, and the errors met under errors="skip"."""

    spans_read: int = 0
    spans_used: int = 0
    log_records_read: int = 0
    skipped: Dict[str, int] = field(default_factory=dict)
    errors: List[ReadError] = field(default_factory=list)

    def skip(self, reason: str, count: int = 1) -> None:
        """Counts `count` things left out for `reason`."""
        self.skipped[reason] = self.skipped.get(reason, 0) + count


class Conversations(List[Conversation]):
    """The conversations read, in order of their first trace, with the report of the reading beside them."""

    def __init__(self, conversations: List[Conversation], report: ReadReport) -> None:
        super().__init__(conversations)
        self.report = report
