"""Decision, CircuitBreakReason and CorrectionPattern: attributes per kind, reprs, documentation."""

import inspect

import pytest

from velt import CircuitBreakReason, CorrectionPattern, Decision, Regulator
import scenarios

DECISION_ATTRIBUTES = ["drift_score", "drift_tokens", "task_tokens", "reason", "suggestion", "patterns"]
PREDICATES = {
    "continue": "is_continue",
    "scope_drift_warn": "is_scope_drift",
    "circuit_break": "is_circuit_break",
    "procedural_warning": "is_procedural_warning",
    "low_confidence_spans": "is_low_confidence",
}
REASON_ATTRIBUTES = {
    "cost_cap_reached": ["tokens_spent", "tokens_cap", "mean_quality_last_n"],
    "quality_decline_no_recovery": ["turns", "mean_delta"],
    "repeated_failure_pattern": ["cluster", "failure_count"],
    "repeated_tool_call_loop": ["tool_name", "consecutive_count"],
}
COST_CAP_SUGGESTION = (
    "Cost cap reached with poor recent quality. Ask the user to clarify scope or abandon this task."
)
DECLINE_SUGGESTION = (
    "Response quality is declining without recovery. Consider redirecting or simplifying the task."
)
LOOP_SUGGESTION = (
    "Agent repeatedly called the same tool without progress. Break the loop: re-prompt with a "
    "different approach, escalate to the user, or mark the task unresolved."
)

# (scenario, decision kind, the attributes that are set)
DECISIONS = [
    (lambda: Regulator.for_user("alice"), "continue", []),
    (scenarios.cost_cap_break, "circuit_break", ["reason", "suggestion"]),
    (scenarios.scope_drift, "scope_drift_warn", ["drift_score", "drift_tokens", "task_tokens"]),
    (scenarios.procedural_warning, "procedural_warning", ["patterns"]),
]


@pytest.mark.parametrize("scenario, kind, present", DECISIONS)
def test_decision_kind_predicates_and_absent_attributes(scenario, kind, present):
    decision = scenario().decide()
    assert type(decision) is Decision
    assert decision.kind == kind
    assert repr(decision) == f"Decision.{kind}"
    for other_kind, predicate in PREDICATES.items():
        assert getattr(decision, predicate)() is (other_kind == kind)
    for attribute in DECISION_ATTRIBUTES:
        if attribute not in present:
            assert getattr(decision, attribute) is None, attribute
        else:
            assert getattr(decision, attribute) is not None, attribute


# (scenario, reason kind, expected fields, suggestion)
REASONS = [
    (
        scenarios.cost_cap_break,
        "cost_cap_reached",
        {"tokens_spent": 200, "tokens_cap": 100, "mean_quality_last_n": pytest.approx(0.3)},
        COST_CAP_SUGGESTION,
    ),
    (
        scenarios.quality_decline,
        "quality_decline_no_recovery",
        {"turns": 3, "mean_delta": pytest.approx(0.3)},
        DECLINE_SUGGESTION,
    ),
    (
        scenarios.tool_loop,
        "repeated_tool_call_loop",
        {"tool_name": "b", "consecutive_count": 5},
        LOOP_SUGGESTION,
    ),
]


@pytest.mark.parametrize("scenario, kind, fields, suggestion", REASONS)
def test_circuit_break_reasons(scenario, kind, fields, suggestion):
    decision = scenario().decide()
    assert decision.kind == "circuit_break"
    assert decision.suggestion == suggestion
    reason = decision.reason
    assert type(reason) is CircuitBreakReason
    assert reason.kind == kind
    assert repr(reason) == f"CircuitBreakReason.{kind}"
    for attribute, value in fields.items():
        assert getattr(reason, attribute) == value
        assert type(getattr(reason, attribute)) is (float if attribute.startswith("mean") else type(value))
    for attribute in (a for names in REASON_ATTRIBUTES.values() for a in names):
        if attribute not in fields:
            assert getattr(reason, attribute) is None, attribute


def test_each_read_builds_new_objects():
    decision = scenarios.cost_cap_break().decide()
    first, second = decision.reason, decision.reason
    assert first is not second
    assert (first.kind, first.tokens_spent, first.tokens_cap) == (second.kind, second.tokens_spent, second.tokens_cap)
    assert decision.suggestion is not decision.suggestion

    warning = scenarios.procedural_warning().decide()
    patterns = warning.patterns
    patterns.clear()
    assert len(warning.patterns) == 1
    examples = warning.patterns[0].example_corrections
    examples.append("extra")
    assert warning.patterns[0].example_corrections == list(reversed(scenarios.CORRECTIONS))


def test_decisions_are_snapshots():
    regulator = Regulator.for_user("alice")
    before = regulator.decide()
    scenarios.feed(regulator, *scenarios.qualities(0.6, 0.45, 0.3))
    after = regulator.decide()
    assert (before.kind, after.kind) == ("continue", "circuit_break")
    assert before is not regulator.decide()


def test_scope_drift_fields():
    decision = scenarios.scope_drift().decide()
    assert decision.drift_score == 0.5
    assert type(decision.drift_score) is float
    assert decision.drift_tokens == ["kafka", "stream"]
    assert decision.task_tokens == ["api", "cache", "redis"]


def test_correction_pattern_fields():
    (pattern,) = scenarios.procedural_warning().decide().patterns
    assert type(pattern) is CorrectionPattern
    assert pattern.user_id == "alice"
    assert pattern.topic_cluster == "cache+configure"
    assert pattern.pattern_name == "corrections_on_cache+configure"
    assert pattern.learned_from_turns == 3
    assert pattern.confidence == pytest.approx(0.15)
    assert pattern.example_corrections == ["new!", "no, the new api", "use the new api"]


@pytest.mark.parametrize(
    "count, text",
    [
        (3, "turns=3, conf=0.15"),
        (12, "turns=12, conf=0.60"),
        (20, "turns=20, conf=1.00"),
        (25, "turns=20, conf=1.00"),
    ],
)
def test_correction_pattern_repr(count, text):
    corrections = [f"correction {i}" for i in range(count)]
    (pattern,) = scenarios.procedural_warning(corrections).decide().patterns
    assert repr(pattern) == f"CorrectionPattern(user=alice, cluster=cache+configure, {text})"


def test_correction_pattern_repr_inserts_texts_unquoted():
    (pattern,) = scenarios.procedural_warning(user="o'brien \"x\"").decide().patterns
    assert repr(pattern) == "CorrectionPattern(user=o'brien \"x\", cluster=cache+configure, turns=3, conf=0.15)"


DECISION_DOC = (
    "The output of [`Regulator.decide`]. Branch on `.kind`; variant-specific\n"
    "attributes return `None` when not applicable.\n\n"
    "Variants:\n"
    "- `continue` — no intervention required.\n"
    "- `scope_drift_warn` — use `.drift_score`, `.drift_tokens`, `.task_tokens`.\n"
    "- `circuit_break` — use `.reason` (a `CircuitBreakReason`) and `.suggestion`.\n"
    "- `procedural_warning` — use `.patterns` (list of `CorrectionPattern`).\n"
    "- `low_confidence_spans` — reserved; `.spans` currently unused."
)
REASON_DOC = (
    "Why a `CircuitBreak` fired. Branch on `.kind`.\n\n"
    "Variants:\n"
    "- `cost_cap_reached` — use `.tokens_spent`, `.tokens_cap`, `.mean_quality_last_n`.\n"
    "- `quality_decline_no_recovery` — use `.turns`, `.mean_delta`.\n"
    "- `repeated_failure_pattern` — use `.cluster`, `.failure_count`.\n"
    "- `repeated_tool_call_loop` — use `.tool_name`, `.consecutive_count`."
)
PATTERN_DOC = (
    "A learned procedural rule extracted from repeated `user_correction`\n"
    "events on the same topic cluster.\n\n"
    "Frozen / read-only from Python; the fields are set by the regulator\n"
    "when a pattern emerges."
)
PATTERN_NAME_DOC = (
    "Opaque pattern identifier (currently `corrections_on_{cluster}`).\n"
    "Apps read `example_corrections` for the raw correction texts to\n"
    "inject into the next LLM prompt."
)


@pytest.mark.parametrize(
    "cls, doc, members",
    [
        (Decision, DECISION_DOC, ["is_continue", "is_scope_drift", "is_circuit_break", "is_procedural_warning",
                                  "is_low_confidence", "kind", *DECISION_ATTRIBUTES]),
        (CircuitBreakReason, REASON_DOC, ["kind", *(a for names in REASON_ATTRIBUTES.values() for a in names)]),
        (CorrectionPattern, PATTERN_DOC, ["user_id", "topic_cluster", "pattern_name", "learned_from_turns",
                                          "confidence", "example_corrections"]),
    ],
)
def test_class_documentation_and_members(cls, doc, members):
    assert cls.__doc__ == doc
    assert [name for name in vars(cls) if not name.startswith("__")] == members


def test_member_documentation():
    assert CorrectionPattern.pattern_name.__doc__ == PATTERN_NAME_DOC
    for getter in ("user_id", "confidence", "example_corrections"):
        assert CorrectionPattern.__dict__[getter].__doc__ is None
    assert Decision.__dict__["kind"].__doc__ is None
    for predicate in PREDICATES.values():
        method = getattr(Decision, predicate)
        assert method.__text_signature__ == "($self)"
        assert str(inspect.signature(method)) == "(self, /)"
        assert not method.__doc__
