"""Runs read traces through regulators and loop guards, one regulator per conversation, and notes
every decision and every intervention velt would have made."""

from __future__ import annotations

import sys
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Iterable, List, Optional

import velt

from veltkit.guards import GuardConfig, LoopGuards, LoopGuardTripped
from veltkit.otel import Conversation, EventRecord

from .summary import Intervention, ReplaySummary, TimelineMark

# The trace's times judge a retry; the regulator's own clock then only has to agree. A window this short is
# over before the next event arrives (not a retry); one this long outlasts any replay (a retry).
_CLOSED_WINDOW_SECS = 1e-9
_OPEN_WINDOW_SECS = 1e9
_NANOS = 1_000_000_000


@dataclass(frozen=True)
class ReplayOptions:
    """How conversations are regulated during a replay.

    cost_cap: the regulators' cost cap in output tokens (velt's default when None).
    window_secs: the implicit-correction window; a retry is judged by the times in the trace, not by
        how fast the replay runs.
    guards: the loop guards' thresholds; None switches the guards off.
    idle_secs: a conversation with no new trace for this long (in trace time) has ended: its
        regulator is let go and only its counts stay.
    max_live: at most this many conversations keep a regulator at once; past it the one fed longest
        ago ends, so that traces without times cannot fill memory either.
    timelines: how many conversations the report draws a timeline for (those with most interventions).
    """

    cost_cap: Optional[int] = None
    window_secs: Optional[float] = None
    guards: Optional[GuardConfig] = field(default_factory=GuardConfig)
    idle_secs: float = 1800.0
    max_live: int = 10_000
    timelines: int = 12


class _ConversationRun:
    """One conversation in replay: its regulator, its guards and where it is."""

    def __init__(self, key: str, user_id: Optional[str], options: ReplayOptions) -> None:
        self.key = key
        self.user_id = user_id
        regulator = velt.Regulator.for_user(user_id or key)
        if options.cost_cap is not None:
            regulator = regulator.with_cost_cap(options.cost_cap)
        self.regulator = regulator
        self.guards = LoopGuards(options.guards) if options.guards is not None else None
        self.turn = 0
        self.turn_open = False
        self.last_complete_at: Optional[int] = None
        self.last_seen: Optional[int] = None
        self.noted: set[tuple[int, str, str]] = set()
        self.interventions = 0
        self.marks: List[TimelineMark] = []


class Replay:
    """Feeds conversations (whole, or a trace at a time) and collects the summary."""

    def __init__(self, options: Optional[ReplayOptions] = None) -> None:
        self.options = options if options is not None else ReplayOptions()
        if self.options.window_secs is not None and not self.options.window_secs > 0:
            raise ValueError(f"window must be a positive number of seconds, got {self.options.window_secs}")
        if self.options.max_live < 1:
            raise ValueError(f"max_live must be at least 1, got {self.options.max_live}")
        self.summary = ReplaySummary(timeline_limit=self.options.timelines)
        # Least recently fed first: the head is the first to have gone idle.
        self._live: "OrderedDict[str, _ConversationRun]" = OrderedDict()
        self._clock: Optional[int] = None  # the latest time the traces have shown so far

    def feed(self, conversation: Conversation) -> None:
        """Replays one conversation, or one trace's share of it; later shares continue it."""
        run = self._live.get(conversation.key)
        if run is None:
            run = _ConversationRun(conversation.key, conversation.user_id, self.options)
            self._live[conversation.key] = run
            self.summary.conversations += 1
        else:
            self._live.move_to_end(conversation.key)
            if run.user_id is None and conversation.user_id is not None:
                run.user_id = conversation.user_id
        for record in conversation.records:
            self._apply(run, record)
        # A turn may go on in the conversation's next trace (one trace per model call): it ends at the
        # next turn start, or when the conversation does.
        started = _first_time(conversation.records)
        latest = _last_time(conversation.records)
        if latest is not None and (self._clock is None or latest > self._clock):
            self._clock = latest
        # A share without times is as recent as the traces around it.
        seen = latest if latest is not None else self._clock
        if seen is not None:
            run.last_seen = seen if run.last_seen is None else max(run.last_seen, seen)
        self._let_go_idle(started if started is not None else self._clock)

    def feed_all(self, conversations: Iterable[Conversation]) -> ReplaySummary:
        """Replays every conversation and closes the replay."""
        for conversation in conversations:
            self.feed(conversation)
        return self.close()

    def close(self) -> ReplaySummary:
        """Ends every conversation still open; the summary is final."""
        while self._live:
            _, run = self._live.popitem(last=False)
            self._end_conversation(run)
        return self.summary

    @property
    def live_conversations(self) -> int:
        """How many conversations hold a regulator right now."""
        return len(self._live)

    def _let_go_idle(self, now: Optional[int]) -> None:
        while len(self._live) > self.options.max_live:
            self._end_conversation(self._live.popitem(last=False)[1])
        if now is None:
            return
        horizon = now - int(self.options.idle_secs * _NANOS)
        while self._live:
            oldest = next(iter(self._live.values()))
            if oldest.last_seen is None:
                # Fed before the traces showed any time: it starts ageing from now.
                oldest.last_seen = now
                self._live.move_to_end(oldest.key)
                continue
            if oldest.last_seen >= horizon:
                return
            del self._live[oldest.key]
            self._end_conversation(oldest)

    def _end_conversation(self, run: _ConversationRun) -> None:
        if run.turn_open:
            self._end_turn(run)
        self.summary.end_conversation(run.key, run.user_id, run.turn, run.interventions, run.marks)

    def _apply(self, run: _ConversationRun, record: EventRecord) -> None:
        kind = record.kind
        if kind == "turn_start":
            if run.turn_open:
                self._end_turn(run)
            self._judge_retry(run, record)
            run.turn += 1
            run.turn_open = True
            self.summary.turns += 1
            if run.guards is not None:
                run.guards.start_turn()
        run.regulator.on_event(record.to_event())
        if kind == "turn_complete":
            run.last_complete_at = record.time_unix_nano
        elif kind == "tool_call":
            self.summary.tool_calls += 1
            self._decide(run, at_turn_end=False)
            if run.guards is not None:
                fields = record.fields
                self._guard(run, run.guards.on_tool_call(fields["tool_name"], fields.get("args_json")))
        elif kind == "tool_result" and run.guards is not None:
            fields = record.fields
            self._guard(
                run,
                run.guards.on_tool_result(fields["tool_name"], fields["success"], fields.get("error_summary")),
            )

    def _judge_retry(self, run: _ConversationRun, record: EventRecord) -> None:
        # The regulator times retries on its own clock, which in a replay runs on its own pace, neither
        # the traffic's nor steady (other conversations are replayed in between); the trace's own times
        # decide instead, by opening or closing the window for this turn.
        window = self.options.window_secs
        if window is None:
            return
        started, completed = record.time_unix_nano, run.last_complete_at
        within = started is not None and completed is not None and (started - completed) <= window * _NANOS
        run.regulator.with_implicit_correction_window_secs(_OPEN_WINDOW_SECS if within else _CLOSED_WINDOW_SECS)

    def _end_turn(self, run: _ConversationRun) -> None:
        run.turn_open = False
        decision = self._decide(run, at_turn_end=True)
        self.summary.note_turn_end(decision.kind, run.regulator.confidence())

    def _decide(self, run: _ConversationRun, at_turn_end: bool) -> velt.Decision:
        decision = run.regulator.decide()
        self.summary.decisions[decision.kind] += 1
        if decision.is_continue():
            return decision
        reason = decision.reason
        tool: Optional[str] = None
        if reason is not None:
            reason_kind = reason.kind
            tool = reason.tool_name
        elif decision.is_scope_drift():
            reason_kind = "scope drift {:.2f}".format(decision.drift_score or 0.0)
        elif decision.is_procedural_warning():
            patterns = decision.patterns or []
            reason_kind = "corrected on " + ", ".join(p.topic_cluster for p in patterns)
        else:
            reason_kind = ""
        suggestion = decision.suggestion
        if suggestion is None and decision.is_procedural_warning():
            suggestion = run.regulator.corrections_prelude()
        self._note(run, decision.kind, reason_kind, suggestion or "", tool)
        return decision

    def _guard(self, run: _ConversationRun, tripped: Optional[LoopGuardTripped]) -> None:
        if tripped is None:
            return
        if (run.turn, "loop_guard", tripped.kind) not in run.noted:
            self.summary.guards[tripped.kind] += 1
        self._note(run, "loop_guard", tripped.kind, tripped.suggestion, tripped.tool)

    def _note(self, run: _ConversationRun, kind: str, reason: str, suggestion: str, tool: Optional[str]) -> None:
        # An intervention counts once per turn: a live agent would have been stopped or warned there.
        # Scope-drift reasons carry the score, so they are told apart by kind alone.
        identity = (run.turn, kind, reason if kind in ("circuit_break", "loop_guard") else "")
        if identity in run.noted:
            return
        run.noted.add(identity)
        run.interventions += 1
        # Every intervention is kept for the output; the few distinct reason and suggestion texts are shared,
        # not copied into each one.
        self.summary.add_intervention(
            Intervention(run.key, run.user_id, run.turn, kind, sys.intern(reason), sys.intern(suggestion), tool)
        )
        run.marks.append(TimelineMark(run.turn, kind))


def _first_time(records: Iterable[EventRecord]) -> Optional[int]:
    for record in records:
        if record.time_unix_nano is not None:
            return record.time_unix_nano
    return None


def _last_time(records: "tuple[EventRecord, ...]") -> Optional[int]:
    for record in reversed(records):
        if record.time_unix_nano is not None:
            return record.time_unix_nano
    return None
