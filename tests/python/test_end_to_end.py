"""Whole agent turns through the Python API, checked against the documented decisions and signals."""

import math

import pytest

from velt import LLMEvent, Regulator
import scenarios
from scenarios import feed, qualities


def turn(message, response, tokens_out=100, quality=None):
    events = [LLMEvent.turn_start(message), LLMEvent.turn_complete(response), LLMEvent.cost(10, tokens_out, 50)]
    if quality is not None:
        events.append(LLMEvent.quality_feedback(quality))
    return events


def test_cost_cap_needs_three_poor_quality_values():
    regulator = Regulator.for_user("alice")
    feed(regulator, LLMEvent.cost(0, 12000, 0))
    assert regulator.decide().kind == "continue"  # no quality values yet
    feed(regulator, *qualities(0.35, 0.3))
    assert regulator.decide().kind == "continue"  # only two
    feed(regulator, *qualities(0.25))
    decision = regulator.decide()
    assert decision.reason.kind == "cost_cap_reached"
    assert (decision.reason.tokens_spent, decision.reason.tokens_cap) == (12000, 10000)
    assert decision.reason.mean_quality_last_n == pytest.approx(0.3)
    # Raising the cap lifts the break (a drop of 0.1 is no decline).
    assert regulator.with_cost_cap(20000).decide().kind == "continue"


def test_cost_cap_with_good_quality_continues():
    regulator = feed(Regulator.for_user("alice").with_cost_cap(0), *qualities(0.9, 0.9, 0.9))
    assert regulator.decide().kind == "continue"


def test_total_tokens_out_saturates():
    regulator = feed(Regulator.for_user("alice"), LLMEvent.cost(0, 2**32 - 10, 0), LLMEvent.cost(0, 100, 0))
    assert regulator.total_tokens_out() == 2**32 - 1


@pytest.mark.parametrize(
    "values, kind",
    [
        ((0.8, 0.5, 0.4), "continue"),  # a drop of 0.4, but the mean is not poor
        ((0.6, 0.45, 0.3), "circuit_break"),
        ((0.1, 0.1, 0.6, 0.45, 0.3), "circuit_break"),  # only the newest three count
        ((0.6, 0.45, 0.3, 0.9), "continue"),
        ((1.7, -0.2, math.nan), "continue"),  # clamped to 1.0 and 0.0; NaN is not stored
    ],
)
def test_quality_decline(values, kind):
    assert feed(Regulator.for_user("alice"), *qualities(*values)).decide().kind == kind


@pytest.mark.parametrize(
    "tools, kind",
    [
        ("abbbbb", "circuit_break"),
        ("abbbb", "continue"),
        ("bbbbbc", "continue"),
    ],
)
def test_tool_loop(tools, kind):
    regulator = feed(Regulator.for_user("alice"), LLMEvent.turn_start("search the docs"))
    feed(regulator, *(LLMEvent.tool_call(name) for name in tools))
    assert regulator.decide().kind == kind
    # A new turn clears the turn's tool calls.
    assert feed(regulator, LLMEvent.turn_start("search the docs")).decide().kind == "continue"


def test_cost_cap_outranks_tool_loop_and_tool_loop_outranks_drift():
    regulator = feed(scenarios.tool_loop(), LLMEvent.turn_complete("kafka stream zookeeper"))
    assert regulator.decide().reason.kind == "repeated_tool_call_loop"
    feed(regulator.with_cost_cap(0), *qualities(0.1, 0.1, 0.1))
    assert regulator.decide().reason.kind == "cost_cap_reached"


def test_scope_drift_only_after_the_response():
    regulator = feed(Regulator.for_user("alice"), LLMEvent.turn_start("api cache redis"))
    assert regulator.decide().kind == "continue"
    feed(regulator, LLMEvent.turn_complete("cache kafka redis stream"))
    decision = regulator.decide()
    assert (decision.kind, decision.drift_score) == ("scope_drift_warn", 0.5)
    feed(regulator, LLMEvent.turn_complete("redis cache"))
    assert regulator.decide().kind == "continue"


def test_procedural_warning_and_prelude():
    regulator = scenarios.procedural_warning()
    decision = regulator.decide()
    assert decision.is_procedural_warning()
    assert [p.topic_cluster for p in decision.patterns] == ["cache+configure"]
    assert regulator.corrections_prelude() == scenarios.PRELUDE
    assert regulator.inject_corrections("fix the client") == scenarios.PRELUDE + "\n\nCurrent request: fix the client"
    # Another cluster: no warning and the prompt passes unchanged.
    feed(regulator, LLMEvent.turn_start("Deploy the docker image"))
    assert regulator.decide().kind == "continue"
    assert regulator.corrections_prelude() is None
    assert regulator.inject_corrections("fix the client") == "fix the client"
    # Back on the corrected cluster, the warning returns.
    feed(regulator, LLMEvent.turn_start("configure a redis cache again"))
    assert regulator.decide().kind == "procedural_warning"


def test_corrections_need_a_cluster_and_corrects_last():
    regulator = feed(Regulator.for_user("alice"), *(LLMEvent.user_correction("no", True) for _ in range(3)))
    feed(regulator, LLMEvent.turn_start("Configure the redis cache"))
    feed(regulator, *(LLMEvent.user_correction("no", False) for _ in range(3)))
    assert regulator.decide().kind == "continue"


def test_a_higher_priority_decision_suppresses_the_prelude():
    regulator = feed(scenarios.procedural_warning(), LLMEvent.turn_complete("kafka stream zookeeper"))
    assert regulator.decide().kind == "scope_drift_warn"
    assert regulator.corrections_prelude() is None
    assert regulator.inject_corrections("p") == "p"


def test_implicit_corrections_from_quick_retries():
    regulator = Regulator.for_user("alice").with_implicit_correction_window_secs(60.0)
    feed(regulator, *turn("Configure the redis cache", "Configure the cache."))
    for retry in ("configure the redis cache please", "configure redis cache now", "cache configure again"):
        feed(regulator, *turn(retry, "Configure the cache."))
    assert regulator.implicit_corrections_count() == 3
    assert regulator.metrics_snapshot()["velt.implicit_corrections_count"] == 3.0
    decision = regulator.decide()
    assert decision.kind == "procedural_warning"
    assert decision.patterns[0].example_corrections[0] == "cache configure again"
    # A different cluster is not a retry.
    feed(regulator, *turn("Deploy the docker image", "Deploy the image."))
    assert regulator.implicit_corrections_count() == 3


def test_no_window_no_implicit_corrections():
    regulator = Regulator.for_user("alice")
    for _ in range(4):
        feed(regulator, *turn("Configure the redis cache", "Configure the cache."))
    assert regulator.implicit_corrections_count() == 0
    assert regulator.decide().kind == "continue"


@pytest.mark.parametrize(
    "logprobs, confidence, coverage",
    [
        ((-1.0, -3.0), 5 / 6, 1.0),
        ((-10.0,), 0.0, 1.0),
        ((-0.2,), 1.0, 1.0),
        ((-1.0, -3.0, 0.0, -2.0), 5 / 6, 0.75),
    ],
)
def test_confidence_from_logprobs(logprobs, confidence, coverage):
    regulator = feed(Regulator.for_user("alice"), LLMEvent.turn_start("hello"))
    feed(regulator, *(LLMEvent.token("t", lp, i) for i, lp in enumerate(logprobs)))
    assert regulator.confidence() == pytest.approx(confidence)
    assert regulator.logprob_coverage() == pytest.approx(coverage)


@pytest.mark.parametrize(
    "response, confidence",
    [
        ("x" * 50, 0.7),
        ("x" * 48 + "??", 0.4),
        ("x" * 8 + "??", 0.2),
        ("x" * 10, 0.4),
        ("x" * 39, 0.4),
        ("x" * 40, 0.7),
        ("é" * 20, 0.4),  # characters, not bytes
    ],
)
def test_structural_confidence_without_usable_logprobs(response, confidence):
    regulator = feed(Regulator.for_user("alice"), LLMEvent.turn_start("hello"), LLMEvent.token("t", 0.0, 0))
    feed(regulator, LLMEvent.turn_complete(response))
    assert (regulator.confidence(), regulator.logprob_coverage()) == (confidence, 0.0)
    feed(regulator, LLMEvent.quality_feedback(0.9))
    assert regulator.confidence() == 0.5  # the feedback took the response


def test_tool_figures_and_metrics():
    regulator = feed(
        Regulator.for_user("alice").with_cost_cap(500),
        LLMEvent.turn_start("search the docs"),
        LLMEvent.tool_call("search"),
        LLMEvent.tool_call("search"),
        LLMEvent.tool_call("fetch"),
        LLMEvent.tool_result("search", True, 120),
        LLMEvent.tool_result("fetch", False, 30, "timeout"),
        LLMEvent.cost(10, 42, 5),
    )
    assert regulator.tool_counts_by_name() == {"search": 2, "fetch": 1}
    assert regulator.metrics_snapshot() == {
        "velt.confidence": 0.5,
        "velt.logprob_coverage": 0.0,
        "velt.total_tokens_out": 42.0,
        "velt.cost_cap_tokens": 500.0,
        "velt.tool_total_calls": 3.0,
        "velt.tool_total_duration_ms": 150.0,
        "velt.tool_failure_count": 1.0,
        "velt.implicit_corrections_count": 0.0,
    }
    feed(regulator, LLMEvent.turn_start("next"))
    assert regulator.tool_counts_by_name() == {}
    assert (regulator.tool_total_calls(), regulator.tool_total_duration_ms(), regulator.tool_failure_count()) == (0, 0, 0)
