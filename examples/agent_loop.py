"""A scripted agent loop under a velt Regulator.

A fake LLM (no network) answers a few scripted scenes; after each turn the loop
asks the regulator what to do and prints its answer. Together the scenes show
every decision the regulator makes: continue, a scope-drift warning, the three
circuit breaks (cost cap, quality decline, tool loop) and a procedural warning
whose correction history is injected into the next prompt. Along the way it
shows both sources of the confidence figure, the metrics snapshot, and an
OpenTelemetry span turned into events.

The user who corrects the agent is served by a regulator pool, which keeps what
the regulator learns in the embedded SQLite store under .velt/ in the working
directory: run the example twice and the second run starts with the corrections
the first one learned.

Run with the velt module importable: python examples/agent_loop.py
"""

from __future__ import annotations

import json
from collections.abc import Iterable, Sequence
from typing import Any

from velt import Decision, LLMEvent, Regulator
from veltkit.pool import RegulatorPool


class FakeLLM:
    """Streams scripted answers word by word, optionally with log-probabilities."""

    def __init__(self, logprobs: bool = True) -> None:
        self.logprobs = logprobs

    def stream(self, answer: str, logprob: float = -0.3) -> list[tuple[str, float]]:
        # A provider without log-probabilities reports 0.0, which the regulator treats as "unknown".
        return [(word, logprob if self.logprobs else 0.0) for word in answer.split()]


def turn_events(
    llm: FakeLLM,
    prompt: str,
    answer: str,
    *,
    logprob: float = -0.3,
    tokens_out: int = 120,
    tools: Sequence[str] = (),
    quality: float | None = None,
) -> list[LLMEvent]:
    """One turn's events: the prompt, the streamed tokens, tool calls, the response and its cost."""
    events = [LLMEvent.turn_start(prompt)]
    for index, (token, token_logprob) in enumerate(llm.stream(answer, logprob)):
        events.append(LLMEvent.token(token, token_logprob, index))
    for call, tool in enumerate(tools):
        events.append(LLMEvent.tool_call(tool, json.dumps({"attempt": call})))
        events.append(LLMEvent.tool_result(tool, success=False, duration_ms=40, error_summary="no results"))
    events.append(LLMEvent.turn_complete(answer))
    events.append(LLMEvent.cost(tokens_in=30, tokens_out=tokens_out, wallclock_ms=800, provider="fake"))
    if quality is not None:
        events.append(LLMEvent.quality_feedback(quality))
    return events


def run_turn(regulator: Regulator, llm: FakeLLM, prompt: str, answer: str, **options: Any) -> None:
    """Feeds one turn to the regulator."""
    feed(regulator, turn_events(llm, prompt, answer, **options))


def describe(decision: Decision) -> str:
    """One readable line per decision kind."""
    if decision.is_continue():
        return "continue: no intervention needed"
    if decision.is_scope_drift():
        return (
            f"scope_drift_warn: drift {decision.drift_score:.2f}; the answer talks about "
            f"{', '.join(decision.drift_tokens or [])} while the task was about {', '.join(decision.task_tokens or [])}"
        )
    if decision.is_circuit_break():
        reason = decision.reason
        assert reason is not None
        if reason.kind == "cost_cap_reached":
            detail = (
                f"{reason.tokens_spent} of {reason.tokens_cap} output tokens spent, "
                f"recent quality {reason.mean_quality_last_n:.2f}"
            )
        elif reason.kind == "quality_decline_no_recovery":
            detail = f"quality fell by {reason.mean_delta:.2f} over the last {reason.turns} rated turns"
        elif reason.kind == "repeated_tool_call_loop":
            detail = f"{reason.tool_name} called {reason.consecutive_count} times in a row"
        else:
            detail = "see the reason's fields"
        return f"circuit_break ({reason.kind}): {detail}\n    suggestion: {decision.suggestion}"
    if decision.is_procedural_warning():
        pattern = (decision.patterns or [])[0]
        return (
            f"procedural_warning: the user corrected answers on '{pattern.topic_cluster}' "
            f"{pattern.learned_from_turns} times (pattern confidence {pattern.confidence:.2f})"
        )
    return f"{decision.kind}"


def scene(title: str) -> None:
    print()
    print(title)
    print("-" * len(title))


def report(regulator: Regulator) -> None:
    print(f"  decide -> {describe(regulator.decide())}")


def feed(regulator: Regulator, events: Iterable[LLMEvent]) -> None:
    for event in events:
        regulator.on_event(event)


def learned_corrections(regulator: Regulator) -> dict[str, int]:
    """Corrections per topic in the regulator's learned state (what a snapshot keeps)."""
    patterns = json.loads(regulator.export_json())["correction_patterns"]
    return {topic: pattern["learned_from_turns"] for topic, pattern in patterns.items()}


def main() -> None:
    llm = FakeLLM()

    scene("1. A good turn with log-probabilities")
    regulator = Regulator.for_user("alice")
    run_turn(
        regulator, llm, "Configure the redis cache", "Configure the redis cache with a ttl", logprob=-2.5, quality=0.9
    )
    report(regulator)
    print(
        f"  confidence {regulator.confidence():.2f} from the token log-probabilities "
        f"(coverage {regulator.logprob_coverage():.0%})"
    )

    scene("2. A provider without log-probabilities: structural confidence")
    quiet = Regulator.for_user("bob")
    run_turn(quiet, FakeLLM(logprobs=False), "Configure the redis cache", "Which cache? Which redis?")
    print(
        f"  confidence {quiet.confidence():.2f} from the response's shape "
        f"(coverage {quiet.logprob_coverage():.0%}: short and full of questions)"
    )
    report(quiet)

    scene("3. The answer wanders off the task")
    run_turn(regulator, llm, "Configure the redis cache", "Consider kafka streams and zookeeper instead")
    report(regulator)

    scene("4. The agent keeps calling the same tool")
    run_turn(regulator, llm, "Find the flaky test", "Still searching the test logs", tools=["grep_logs"] * 6)
    print(
        f"  {regulator.tool_total_calls()} tool calls {regulator.tool_counts_by_name()}, "
        f"{regulator.tool_failure_count()} failed, {regulator.tool_total_duration_ms()} ms in tools"
    )
    report(regulator)

    scene("5. Quality declines without recovery")
    declining = Regulator.for_user("carol")
    for quality in (0.6, 0.45, 0.3):
        run_turn(declining, llm, "Summarise the report", "Summarise the report briefly", quality=quality)
        print(f"  rated {quality:.2f} -> {describe(declining.decide())}")

    scene("6. The output-token budget runs out while quality is poor")
    capped = Regulator.for_user("dave").with_cost_cap(1000)
    for quality in (0.35, 0.3, 0.3):
        run_turn(capped, llm, "Draft the migration plan", "Draft the migration plan", tokens_out=400, quality=quality)
    print(f"  {capped!r}")
    report(capped)

    scene("7. Corrections become a procedural warning, and are kept for the next run")
    # The pool keeps erin's regulator on a thread of its own and saves what it learns in .velt/.
    with RegulatorPool() as pool:
        learned = pool.call("erin", learned_corrections)
        if pool.stats().loaded:
            for topic, count in learned.items():
                print(f"  restored learned state for user erin: {count} corrections on topic {topic}")
        else:
            print("  no learned state stored for user erin yet: this is the first run")
        pool.on_events("erin", turn_events(llm, "Configure the redis cache", "Configure the redis cache with defaults"))
        for correction in ("use the cluster config", "no, cluster mode please", "cluster mode, not standalone"):
            pool.on_events("erin", [LLMEvent.user_correction(correction, corrects_last=True)])
        print(f"  decide -> {describe(pool.decide('erin'))}")
        print("  next prompt with the corrections injected:")
        for line in pool.inject_corrections("erin", "Configure the redis cache for staging").splitlines():
            print(f"    | {line}")
    print("  learned state saved in .velt/: the next run starts with these corrections")

    scene("8. Metrics for a monitoring pipeline")
    for key, value in sorted(regulator.metrics_snapshot().items()):
        print(f"  {key:<32} {value:g}")

    scene("9. An OpenTelemetry GenAI span fed through")
    span = {
        "attributes": {"gen_ai.system": "openai", "gen_ai.usage.input_tokens": 25, "gen_ai.usage.output_tokens": 800},
        "events": [
            {"name": "gen_ai.user.message", "attributes": {"content": "Refactor fetch_user"}},
            {"name": "gen_ai.assistant.message", "attributes": {"content": "Refactor fetch_user into two helpers."}},
        ],
        "start_time_unix_nano": 1700000000000000000,
        "end_time_unix_nano": 1700000000500000000,
    }
    traced = Regulator.for_user("frank")
    events = LLMEvent.from_otel_span_json(json.dumps(span))
    print(f"  events: {', '.join(event.kind for event in events)}")
    feed(traced, events)
    print(f"  {traced!r}, confidence {traced.confidence():.2f} from the response's shape")
    report(traced)


if __name__ == "__main__":
    main()
