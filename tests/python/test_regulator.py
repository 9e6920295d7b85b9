"""Regulator: construction, chaining options, accessors, documentation and borrow rules."""

import inspect
import math

import pytest

from velt import LLMEvent, Regulator
import scenarios

# Method table, in order: (name, text signature).
METHODS = [
    ("for_user", "(user_id)"),
    ("with_cost_cap", "($self, cap_tokens)"),
    ("with_implicit_correction_window_secs", "($self, window_secs)"),
    ("on_event", "($self, event)"),
    ("decide", "($self)"),
    ("confidence", "($self)"),
    ("logprob_coverage", "($self)"),
    ("total_tokens_out", "($self)"),
    ("cost_cap_tokens", "($self)"),
    ("tool_total_calls", "($self)"),
    ("tool_counts_by_name", "($self)"),
    ("tool_total_duration_ms", "($self)"),
    ("tool_failure_count", "($self)"),
    ("implicit_corrections_count", "($self)"),
    ("metrics_snapshot", "($self)"),
    ("user_id", "($self)"),
    ("corrections_prelude", "($self)"),
    ("inject_corrections", "($self, user_prompt)"),
    ("export_json", "($self)"),
    ("from_json", "(json_str)"),
]

# Phrases each docstring must carry.
DOC_PHRASES = {
    "for_user": ["user identity", "from_json"],
    "with_cost_cap": ["cost_cap_reached", "chaining"],
    "with_implicit_correction_window_secs": [
        "turn_start",
        "topic cluster",
        "30 to 60 seconds",
        "ValueError",
        'r = Regulator.for_user("alice").with_implicit_correction_window_secs(30.0)',
    ],
    "on_event": ["CognitiveSession", "quality_feedback", "user_correction"],
    "decide": ["re-probe"],
    "confidence": ["[0, 1]", "structural"],
    "logprob_coverage": ["fallback"],
    "total_tokens_out": ["tokens_out", "cost"],
    "cost_cap_tokens": ["with_cost_cap"],
    "tool_total_calls": ["turn_start"],
    "tool_counts_by_name": ["tool name"],
    "tool_total_duration_ms": ["duration_ms"],
    "tool_failure_count": ["success == False"],
    "implicit_corrections_count": ["from_json", "with_implicit_correction_window_secs"],
    "metrics_snapshot": ["dict[str, float]", '"velt."'],
    "user_id": [],
    "corrections_prelude": ["procedural_warning", "None", "inject_corrections"],
    "inject_corrections": ["user_prompt", "unchanged"],
    "export_json": ["JSON", "learned state", "correction patterns", "process restarts", "from_json"],
    "from_json": ["export_json", "ValueError", "malformed JSON"],
}


def test_class_documentation():
    doc = Regulator.__doc__
    assert doc.startswith("External regulatory layer for an LLM agent loop.")
    for phrase in ("Regulator.for_user(user_id)", ".with_cost_cap(n)", "on_event", "decide()", "thread"):
        assert phrase in doc


def test_method_table_order():
    assert [name for name in vars(Regulator) if not name.startswith("__")] == [name for name, _ in METHODS]


@pytest.mark.parametrize("name, signature", METHODS)
def test_method_documentation(name, signature):
    method = getattr(Regulator, name)
    assert method.__text_signature__ == signature
    assert str(inspect.signature(method)) == signature.replace("$self", "self, /")
    for phrase in DOC_PHRASES[name]:
        assert phrase in method.__doc__


def test_fresh_regulator():
    regulator = Regulator.for_user("alice")
    assert regulator.user_id() == "alice"
    assert regulator.cost_cap_tokens() == 10000
    assert regulator.total_tokens_out() == 0
    assert regulator.implicit_corrections_count() == 0
    assert regulator.tool_counts_by_name() == {}
    assert (regulator.confidence(), regulator.logprob_coverage()) == (0.5, 0.0)
    assert regulator.corrections_prelude() is None
    assert regulator.inject_corrections("fix the client") == "fix the client"
    assert repr(regulator) == "Regulator(user=alice, total_tokens_out=0)"
    assert regulator.metrics_snapshot() == {
        "velt.confidence": 0.5,
        "velt.logprob_coverage": 0.0,
        "velt.total_tokens_out": 0.0,
        "velt.cost_cap_tokens": 10000.0,
        "velt.tool_total_calls": 0.0,
        "velt.tool_total_duration_ms": 0.0,
        "velt.tool_failure_count": 0.0,
        "velt.implicit_corrections_count": 0.0,
    }


@pytest.mark.parametrize("name", ["decide", "on_event", "with_cost_cap", "inject_corrections"])
def test_methods_refuse_a_foreign_self(name):
    with pytest.raises(TypeError):
        getattr(Regulator, name)(LLMEvent.turn_start("x"), LLMEvent.turn_start("y"))


def test_methods_must_be_called():
    regulator = Regulator.for_user("alice")
    assert callable(regulator.user_id)
    assert regulator.user_id != "alice"


def test_result_types():
    regulator = scenarios.feed(
        Regulator.for_user("alice"),
        LLMEvent.turn_start("search the docs"),
        LLMEvent.tool_call("search"),
        LLMEvent.tool_result("search", True, 5),
        LLMEvent.cost(1, 2, 3),
    )
    for name in ("total_tokens_out", "cost_cap_tokens", "tool_total_calls", "tool_total_duration_ms",
                 "tool_failure_count", "implicit_corrections_count"):
        assert type(getattr(regulator, name)()) is int, name
    for name in ("confidence", "logprob_coverage"):
        assert type(getattr(regulator, name)()) is float, name
    counts = regulator.tool_counts_by_name()
    assert counts == {"search": 1} and type(counts["search"]) is int
    assert all(type(v) is float for v in regulator.metrics_snapshot().values())
    assert regulator.tool_counts_by_name() is not counts
    assert regulator.on_event(LLMEvent.turn_start("x")) is None


def test_chaining_returns_the_same_object():
    regulator = Regulator.for_user("alice")
    assert regulator.with_cost_cap(500) is regulator
    assert regulator.with_implicit_correction_window_secs(30.0) is regulator
    assert regulator.with_implicit_correction_window_secs(30) is regulator
    assert regulator.cost_cap_tokens() == 500
    assert regulator.metrics_snapshot()["velt.cost_cap_tokens"] == 500.0
    chained = Regulator.for_user("bob").with_cost_cap(0)
    assert (chained.user_id(), chained.cost_cap_tokens()) == ("bob", 0)


@pytest.mark.parametrize(
    "value, shown",
    [
        (0, "0"),
        (0.0, "0"),
        (-0.0, "-0"),
        (-2.5, "-2.5"),
        (-1, "-1"),
        (math.nan, "NaN"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (2.0**64, None),
    ],
)
def test_invalid_window_leaves_the_regulator_unchanged(value, shown):
    regulator = scenarios.procedural_warning()
    before = (regulator.decide().kind, regulator.implicit_corrections_count(), regulator.metrics_snapshot())
    with pytest.raises(ValueError) as raised:
        regulator.with_implicit_correction_window_secs(value)
    message = str(raised.value)
    assert message.startswith("window_secs must be a positive finite number, got ")
    if shown is not None:
        assert message == "window_secs must be a positive finite number, got " + shown
    assert (regulator.decide().kind, regulator.implicit_corrections_count(), regulator.metrics_snapshot()) == before


@pytest.mark.parametrize("value", [-1, 2**32, "5", 5.0, None])
def test_invalid_cap_leaves_the_regulator_unchanged(value):
    regulator = Regulator.for_user("alice").with_cost_cap(700)
    with pytest.raises((TypeError, OverflowError)):
        regulator.with_cost_cap(value)
    assert regulator.cost_cap_tokens() == 700


def test_on_event_with_wrong_type_changes_nothing():
    regulator = scenarios.tool_loop()
    with pytest.raises(TypeError, match="^argument 'event': "):
        regulator.on_event("turn_start")
    assert regulator.tool_total_calls() == 6
    assert regulator.decide().kind == "circuit_break"


def test_repeated_reads_are_equal():
    regulator = scenarios.scope_drift()
    first = (regulator.decide().kind, regulator.decide().drift_score, regulator.confidence(), regulator.metrics_snapshot())
    second = (regulator.decide().kind, regulator.decide().drift_score, regulator.confidence(), regulator.metrics_snapshot())
    assert first == second
    assert regulator.decide() is not regulator.decide()


def test_repr_tracks_total_tokens_out():
    regulator = scenarios.feed(Regulator.for_user("ünïcode user"), LLMEvent.cost(0, 1234, 0))
    assert repr(regulator) == "Regulator(user=ünïcode user, total_tokens_out=1234)"


class CallsBack:
    """A number whose conversion calls back into the regulator being changed."""

    def __init__(self, callback, value):
        self.callback = callback
        self.value = value
        self.seen = None

    def __index__(self):
        try:
            self.callback()
        except RuntimeError as error:
            self.seen = str(error)
        return self.value

    __float__ = lambda self: float(self.__index__())  # noqa: E731


@pytest.mark.parametrize(
    "callback, expected",
    [
        (lambda r: r.cost_cap_tokens(), "Already mutably borrowed"),
        (lambda r: r.decide(), "Already mutably borrowed"),
        (lambda r: repr(r), "Already mutably borrowed"),
        (lambda r: r.with_cost_cap(1), "Already borrowed"),
        (lambda r: r.on_event(LLMEvent.cost(0, 5, 0)), "Already borrowed"),
    ],
)
@pytest.mark.parametrize("method", ["with_cost_cap", "with_implicit_correction_window_secs"])
def test_mutating_methods_borrow_before_converting(callback, expected, method):
    regulator = Regulator.for_user("alice")
    argument = CallsBack(lambda: callback(regulator), 42)
    assert getattr(regulator, method)(argument) is regulator
    assert argument.seen == expected
    # The borrow is given back: the regulator works normally afterwards.
    assert regulator.total_tokens_out() == 0
    assert regulator.with_cost_cap(9).cost_cap_tokens() == 9


def test_borrow_is_released_after_a_failed_conversion():
    regulator = Regulator.for_user("alice")

    class Broken:
        def __index__(self):
            raise KeyError("nope")

    with pytest.raises(KeyError):
        regulator.with_cost_cap(Broken())
    assert regulator.with_cost_cap(3).cost_cap_tokens() == 3
