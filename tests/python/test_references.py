"""Calls leave reference counts as they found them: no leaked or stolen references."""

import sys

import pytest

import velt
from velt import LLMEvent, Regulator
import scenarios

ROUNDS = 500

TEXT = "a token text that is long enough to be its own object " * 2
SPANS = [(0, 5), (10, 12)]
EVENT = LLMEvent.token("t", -0.5, 1)


# From 3.12 on None, True and False are immortal: the runtime ignores their counts, and code
# compiled against the 3.9 stable ABI still increments them, so their counts drift harmlessly.
SINGLETONS = [None, True, False] if sys.version_info < (3, 12) else []


def watched():
    """Objects whose reference counts must not drift."""
    return [TEXT, SPANS, SPANS[0], EVENT, *SINGLETONS, *(getattr(velt, name) for name in velt.__all__[:-1])]


CALLS = [
    ("token", lambda r: LLMEvent.token(TEXT, -0.5, 3)),
    ("cost with provider", lambda r: LLMEvent.cost(1, 2, 3, provider=TEXT)),
    ("quality with spans", lambda r: LLMEvent.quality_feedback(0.5, SPANS)),
    ("tool result", lambda r: LLMEvent.tool_result(TEXT, False, 9, None)),
    ("span list", lambda r: LLMEvent.from_otel_span_json(scenarios_span())),
    ("on_event", lambda r: r.on_event(EVENT)),
    ("on_event by keyword", lambda r: r.on_event(event=EVENT)),
    ("kind", lambda r: EVENT.kind),
    ("decide and read", lambda r: [(d.kind, d.reason, d.patterns, d.drift_tokens) for d in [r.decide()]]),
    ("metrics", lambda r: r.metrics_snapshot()),
    ("tool counts", lambda r: r.tool_counts_by_name()),
    ("chaining", lambda r: r.with_cost_cap(10000)),
    ("prelude", lambda r: r.inject_corrections(TEXT)),
    ("repr", lambda r: repr(r)),
    ("conversion failure", lambda r: pytest.raises(TypeError, LLMEvent.turn_start, 5)),
    ("overflow", lambda r: pytest.raises(OverflowError, r.with_cost_cap, -1)),
    ("new regulator", lambda r: Regulator.for_user(TEXT)),
]


def scenarios_span():
    return '{"attributes": {"gen_ai.usage.output_tokens": 5}, "events": [{"name": "gen_ai.user.message", "attributes": {"content": "hi"}}]}'


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_reference_counts_are_balanced(call):
    regulator = scenarios.procedural_warning()
    for _ in range(10):  # let any caches settle
        call(regulator)
    objects = watched()
    before = [sys.getrefcount(obj) for obj in objects]
    for _ in range(ROUNDS):
        call(regulator)
    after = [sys.getrefcount(obj) for obj in objects]
    # A leak or an over-release per call would move a count by about ROUNDS.
    drift = {repr(obj)[:40]: b - a for obj, a, b in zip(objects, before, after) if abs(b - a) > ROUNDS // 10}
    assert drift == {}
