"""What a replay found: counts, interventions, the confidence distribution and a few timelines."""

from __future__ import annotations

import heapq
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

#: Every kind of intervention a replay reports: velt's decisions other than "continue", and the loop guards.
INTERVENTION_KINDS = ("circuit_break", "scope_drift_warn", "procedural_warning", "loop_guard")

#: The confidence distribution is kept as counts over bins of this width, so it takes the same room
#: for ten turns as for ten million.
CONFIDENCE_BIN = 0.05
CONFIDENCE_BINS = 20


@dataclass(frozen=True)
class Intervention:
    """Where velt would have stepped in: the conversation, its turn, what and why, and what to do."""

    # Slots: a long replay keeps every intervention for its output, so each takes as little room as it can.
    __slots__ = ("conversation", "user_id", "turn", "kind", "reason", "suggestion", "tool")

    conversation: str
    user_id: Optional[str]
    turn: int
    kind: str
    reason: str
    suggestion: str
    tool: Optional[str]

    def __reduce__(self) -> Tuple[Any, ...]:
        # A frozen class with slots cannot be restored field by field: pickle and copy rebuild it whole.
        return (type(self), (self.conversation, self.user_id, self.turn, self.kind, self.reason, self.suggestion,
                             self.tool))

    def to_json(self) -> Dict[str, Any]:
        return {
            "conversation": self.conversation,
            "user_id": self.user_id,
            "turn": self.turn,
            "kind": self.kind,
            "reason": self.reason,
            "suggestion": self.suggestion,
            "tool": self.tool,
        }


@dataclass(frozen=True)
class TimelineMark:
    """An intervention on a conversation's timeline: at which turn, of which kind."""

    turn: int
    kind: str


@dataclass(frozen=True)
class Timeline:
    """One conversation drawn in the report: its turns and its interventions."""

    conversation: str
    user_id: Optional[str]
    turns: int
    marks: Tuple[TimelineMark, ...]


@dataclass
class ReplaySummary:
    """The counts of a replay; `to_json` gives the machine-readable form."""

    timeline_limit: int = 12
    conversations: int = 0
    turns: int = 0
    tool_calls: int = 0
    decisions: "Counter[str]" = field(default_factory=Counter)
    guards: "Counter[str]" = field(default_factory=Counter)
    interventions: List[Intervention] = field(default_factory=list)
    loop_tools: "Counter[str]" = field(default_factory=Counter)
    drift_turns: int = 0
    confidence_bins: List[int] = field(default_factory=lambda: [0] * CONFIDENCE_BINS)
    unreadable: List[str] = field(default_factory=list)
    spans_read: int = 0
    log_records_read: int = 0
    _timelines: List[Tuple[int, int, int, Timeline]] = field(default_factory=list)
    _ended: int = 0

    def add_intervention(self, intervention: Intervention) -> None:
        self.interventions.append(intervention)
        looping = intervention.kind == "loop_guard" or intervention.reason == "repeated_tool_call_loop"
        if looping and intervention.tool is not None:
            self.loop_tools[intervention.tool] += 1

    def note_turn_end(self, decision_kind: str, confidence: float) -> None:
        if decision_kind == "scope_drift_warn":
            self.drift_turns += 1
        # A confidence that is no number in [0, 1] lands in the nearest end bin rather than failing the replay.
        position = confidence / CONFIDENCE_BIN if confidence > 0.0 else 0.0
        index = min(int(position), CONFIDENCE_BINS - 1) if position < CONFIDENCE_BINS else CONFIDENCE_BINS - 1
        self.confidence_bins[index] += 1

    def end_conversation(
        self, key: str, user_id: Optional[str], turns: int, interventions: int, marks: List[TimelineMark]
    ) -> None:
        """Keeps the conversation's timeline only while it is among the most eventful few."""
        self._ended += 1
        entry = (interventions, turns, -self._ended, Timeline(key, user_id, turns, tuple(marks)))
        if len(self._timelines) < self.timeline_limit:
            heapq.heappush(self._timelines, entry)
        elif self.timeline_limit > 0 and entry[:3] > self._timelines[0][:3]:
            heapq.heapreplace(self._timelines, entry)

    @property
    def timelines(self) -> List[Timeline]:
        """The conversations with most interventions (then most turns), most eventful first."""
        return [entry[3] for entry in sorted(self._timelines, key=lambda entry: entry[:3], reverse=True)]

    @property
    def drift_share(self) -> float:
        return self.drift_turns / self.turns if self.turns else 0.0

    def interventions_by_kind(self) -> Dict[str, int]:
        counts = Counter(intervention.kind for intervention in self.interventions)
        return {kind: counts[kind] for kind in INTERVENTION_KINDS}

    def per_thousand_turns(self) -> Dict[str, float]:
        """Interventions per 1,000 turns, by kind."""
        return {
            kind: (1000.0 * count / self.turns if self.turns else 0.0)
            for kind, count in self.interventions_by_kind().items()
        }

    def confidence_distribution(self) -> List[Dict[str, Any]]:
        return [
            {"from": round(i * CONFIDENCE_BIN, 2), "to": round((i + 1) * CONFIDENCE_BIN, 2), "turns": count}
            for i, count in enumerate(self.confidence_bins)
        ]

    def to_json(self) -> Dict[str, Any]:
        return {
            "conversations": self.conversations,
            "turns": self.turns,
            "tool_calls": self.tool_calls,
            "decisions": dict(sorted(self.decisions.items())),
            "guards": dict(sorted(self.guards.items())),
            "interventions": [intervention.to_json() for intervention in self.interventions],
            "interventions_by_kind": self.interventions_by_kind(),
            "interventions_per_1000_turns": self.per_thousand_turns(),
            "loop_tools": dict(self.loop_tools.most_common()),
            "scope_drift_share": self.drift_share,
            "confidence": self.confidence_distribution(),
            "spans_read": self.spans_read,
            "log_records_read": self.log_records_read,
            "unreadable": list(self.unreadable),
        }
