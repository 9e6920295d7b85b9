"""Loop guards: catch an agent repeating itself in ways the regulator's name-only tool streak misses.

The guards watch one turn's tool calls and results and report a `LoopGuardTripped` when a call,
an error, a back-and-forth or a result repeats past its threshold. They sit beside
`Regulator.decide()` and never change it; the framework hooks raise what they report, a replay
counts it.
"""

from __future__ import annotations

import json
import json.decoder
import json.encoder
import re
import threading
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, cast

__all__ = [
    "GUARD_KINDS",
    "GUARD_SUGGESTIONS",
    "GuardConfig",
    "LoopGuardTripped",
    "LoopGuards",
    "canonical_json",
    "canonical_json_of",
]

GUARD_KINDS = ("same_call", "same_error", "ping_pong", "same_result")

# Written in the voice of the regulator's own circuit-break suggestions: what happened, then what to do.
GUARD_SUGGESTIONS = {
    "same_call": (
        "Agent repeated the same tool call with the same arguments. Break the loop: use the result "
        "it already has, re-prompt with a different approach, or escalate to the user."
    ),
    "same_error": (
        "Tool keeps failing with the same error. Stop retrying it unchanged: fix the arguments, "
        "try a different tool, or report the failure to the user."
    ),
    "ping_pong": (
        "Agent is alternating between the same two tool calls without progress. Break the loop: "
        "re-prompt with a different approach, escalate to the user, or mark the task unresolved."
    ),
    "same_result": (
        "Tool keeps returning the same result for the same call. Stop repeating it: act on the "
        "result, try a different approach, or escalate to the user."
    ),
}


@dataclass(frozen=True)
class GuardConfig:
    """Thresholds of the loop guards; None switches a guard off.

    same_call: the same tool with the same arguments (canonical JSON) this many times in a turn.
    same_error: the same error from the same tool this many times in a row.
    ping_pong: two different calls alternating (A B A B ...) for this many round trips.
    same_result: the same call returning the same result this many times in a row.
    allow: tools the guards ignore altogether, such as polling tools.
    """

    same_call: Optional[int] = 3
    same_error: Optional[int] = 3
    ping_pong: Optional[int] = None
    same_result: Optional[int] = None
    allow: frozenset[str] = field(default_factory=frozenset)

    def __post_init__(self) -> None:
        for kind in GUARD_KINDS:
            threshold = getattr(self, kind)
            if threshold is None:
                continue
            if isinstance(threshold, bool) or not isinstance(threshold, int) or threshold < 2:
                raise ValueError(f"{kind} must be None or an integer of at least 2, got {threshold!r}")
        if isinstance(self.allow, str) or not all(isinstance(name, str) for name in self.allow):
            raise TypeError("allow must be a collection of tool names")
        object.__setattr__(self, "allow", frozenset(self.allow))


class LoopGuardTripped(Exception):
    """A loop guard fired: `kind` of loop, the `tool` involved, how often (`count`) and what to do."""

    def __init__(self, kind: str, tool: str, count: int, suggestion: Optional[str] = None) -> None:
        self.kind = kind
        self.tool = tool
        self.count = count
        self.suggestion = GUARD_SUGGESTIONS.get(kind, "") if suggestion is None else suggestion
        super().__init__(f"{kind} on tool {tool!r} ({count} times): {self.suggestion}")

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.kind, self.tool, self.count, self.suggestion))


# One encoder for every call: `json.dumps` with options builds a new one each time, on every tool call.
_CANONICAL_ENCODER = json.JSONEncoder(sort_keys=True, separators=(",", ":"), ensure_ascii=False, default=str)


def _unchecked_chunks() -> Optional[Callable[[Any, int], Any]]:
    """C's encoder with the canonical options, called without `JSONEncoder`'s two wrapper frames.

    It skips the cycle check: a value that contains itself ends in a RecursionError instead of a
    ValueError. None where there is no C encoder.
    """
    make = getattr(json.encoder, "c_make_encoder", None)
    write_text = getattr(json.encoder, "c_encode_basestring", None)
    if make is None or write_text is None:
        return None
    # The arguments `JSONEncoder.iterencode` passes it; a changed signature or output falls back.
    try:
        chunks_of = make(None, str, write_text, None, ":", ",", True, False, True)
        if "".join(chunks_of({"b": [1.5, None], "a": "\u00e9"}, 0)) != '{"a":"\u00e9","b":[1.5,null]}':
            return None
    except Exception:
        return None
    return cast("Callable[[Any, int], Any]", chunks_of)


_chunks_of = _unchecked_chunks()
_scan_value: Callable[[str, int], tuple[Any, int]] = json.decoder.JSONDecoder().scan_once  # type: ignore[attr-defined]
_skip_space = cast("Callable[[str, int], re.Match[str]]", re.compile(r"[ \t\n\r]*").match)  # json's white space


def canonical_json(args_json: Optional[str]) -> str:
    """The arguments as canonical JSON (sorted keys, no spaces); text that is not JSON stays as it is."""
    if args_json is None:
        return ""
    # `json.loads` without its three wrapper frames: one value, then nothing but white space.
    try:
        value, end = _scan_value(args_json, _skip_space(args_json, 0).end())
    except (StopIteration, ValueError, RecursionError):
        return args_json
    if _skip_space(args_json, end).end() != len(args_json):
        return args_json
    if _chunks_of is None:
        return _CANONICAL_ENCODER.encode(value)
    return "".join(_chunks_of(value, 0))  # what json parsed holds no cycles


def canonical_json_of(value: Any) -> str:
    """`value` (parsed arguments) as canonical JSON; what JSON cannot hold is written as its text."""
    if _chunks_of is not None:
        try:
            return "".join(_chunks_of(value, 0))
        except RecursionError:
            pass  # a value that contains itself, or nesting too deep: the checking encoder says which
    return _CANONICAL_ENCODER.encode(value)


@dataclass
class _Streak:
    last: str
    count: int


class LoopGuards:
    """The guards of one agent loop; safe to call from several threads at once.

    Call `start_turn()` when a user turn begins, `on_tool_call` before each tool runs and
    `on_tool_result` after it. Each returns the `LoopGuardTripped` to raise, or None; once a
    guard has fired, every further call or result that still meets its threshold fires again.
    """

    def __init__(self, config: Optional[GuardConfig] = None) -> None:
        self.config = GuardConfig() if config is None else config
        self._lock = threading.Lock()
        self.start_turn()

    def start_turn(self) -> None:
        """Forgets the previous turn."""
        with self._lock:
            self._call_counts: dict[tuple[str, str], int] = {}
            self._outstanding: dict[str, deque[str]] = {}
            self._errors: dict[str, _Streak] = {}
            self._results: dict[tuple[str, str], _Streak] = {}
            self._previous: Optional[tuple[str, str]] = None
            self._latest: Optional[tuple[str, str]] = None
            self._alternating = 0
            self.tripped: Optional[LoopGuardTripped] = None

    def on_tool_call(
        self, name: str, args_json: Optional[str], *, canonical: bool = False
    ) -> Optional[LoopGuardTripped]:
        """Notes a tool call about to run; returns the guard it trips, if any.

        `canonical=True` says `args_json` is canonical JSON already (as `canonical_json` writes it).
        """
        config = self.config
        if name in config.allow:
            return None
        call = (name, args_json or "" if canonical else canonical_json(args_json))
        with self._lock:
            count = self._call_counts.get(call, 0) + 1
            self._call_counts[call] = count
            if config.same_result is not None:  # only that guard needs to know which call a result answers
                waiting = self._outstanding.get(name)
                if waiting is None:
                    waiting = self._outstanding[name] = deque()
                waiting.append(call[1])
            if config.ping_pong is not None:
                if call == self._latest:
                    self._alternating = 1
                elif self._previous == call:
                    self._alternating += 1
                else:
                    self._alternating = 1 if self._latest is None else 2
                self._previous, self._latest = self._latest, call
            if config.same_call is not None and count >= config.same_call:
                return self._trip("same_call", name, count)
            if config.ping_pong is not None and self._alternating >= 2 * config.ping_pong:
                return self._trip("ping_pong", name, self._alternating // 2)
        return None

    def on_tool_result(
        self, name: str, success: bool, error_summary: Optional[str], result: Optional[str] = None
    ) -> Optional[LoopGuardTripped]:
        """Notes a tool's result (its text when known); returns the guard it trips, if any.

        A result belongs to the oldest call of that tool still waiting for one.
        """
        config = self.config
        if name in config.allow:
            return None
        with self._lock:
            if success:
                if self._errors:
                    self._errors.pop(name, None)
            else:
                streak = self._advance(self._errors, name, error_summary or "")
                if config.same_error is not None and streak >= config.same_error:
                    return self._trip("same_error", name, streak)
            if config.same_result is not None:
                waiting = self._outstanding.get(name)
                args = waiting.popleft() if waiting else ""
                if success and result is not None:
                    streak = self._advance(self._results, (name, args), result)
                    if streak >= config.same_result:
                        return self._trip("same_result", name, streak)
        return None

    @staticmethod
    def _advance(streaks: dict[Any, _Streak], key: Any, value: str) -> int:
        streak = streaks.get(key)
        if streak is not None and streak.last == value:
            streak.count += 1
            return streak.count
        streaks[key] = _Streak(value, 1)
        return 1

    def _trip(self, kind: str, tool: str, count: int) -> LoopGuardTripped:
        tripped = LoopGuardTripped(kind, tool, count)
        if self.tripped is None:
            self.tripped = tripped
        return tripped
