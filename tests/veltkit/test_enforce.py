"""The enforcer's answers about the corrections always agree with the regulator's own."""

from __future__ import annotations

import threading
from typing import Callable

import pytest
import velt

from veltkit.enforce import Enforcer

TASK = "configure the redis cache eviction policy"
ANSWER = "Configure the redis cache eviction policy with allkeys-lru."
CORRECTIONS = ("use the new api", "no, the new api", "new!")


def corrections(enforcer: Enforcer) -> None:
    enforcer.feed([velt.LLMEvent.user_correction(text, True) for text in CORRECTIONS])


def corrections_from_another_thread(enforcer: Enforcer) -> None:
    worker = threading.Thread(target=corrections, args=(enforcer,))
    worker.start()
    worker.join()
    assert enforcer.pending == 1


def corrections_to_the_regulator_then_a_resumed_run(enforcer: Enforcer) -> None:
    assert enforcer.regulator is not None
    for text in CORRECTIONS:
        enforcer.regulator.on_event(velt.LLMEvent.user_correction(text, True))
    enforcer.start_turn(None)  # a run without a user message of its own


def a_step(enforcer: Enforcer) -> None:
    enforcer.tool_call("search", '{"q":"redis"}')
    enforcer.tool_result("search", success=True, duration_ms=3)


def an_answer(enforcer: Enforcer) -> None:
    enforcer.model_end(ANSWER, tokens_in=40, tokens_out=8)


def a_new_turn(enforcer: Enforcer) -> None:
    enforcer.start_turn(TASK)


# Each script runs on a regulator whose last decision had no corrections to show; the corrections
# block must appear exactly when the regulator itself would show it, after every step.
SCRIPTS: dict[str, list[Callable[[Enforcer], None]]] = {
    "corrections fed through the enforcer": [corrections, a_step, an_answer],
    "corrections queued by another thread": [corrections_from_another_thread, a_step],
    "corrections, then a new turn on the same topic": [corrections, an_answer, a_new_turn, an_answer],
    "corrections given to the regulator between runs": [corrections_to_the_regulator_then_a_resumed_run],
    "steps and answers alone": [a_step, an_answer, a_step],
}


@pytest.mark.parametrize("script", list(SCRIPTS.values()), ids=list(SCRIPTS))
@pytest.mark.parametrize("ask", ["corrections_prelude", "inject_corrections"])
def test_the_corrections_block_matches_the_regulators_after_every_step(
    script: list[Callable[[Enforcer], None]], ask: str
) -> None:
    regulator = velt.Regulator.for_user("u")
    enforcer = Enforcer(regulator, on_scope_drift=None)
    enforcer.start_turn(TASK)
    an_answer(enforcer)
    assert enforcer.last_decision is not None and enforcer.last_decision.kind == "continue"
    shown = []
    for step in script:
        step(enforcer)
        if ask == "corrections_prelude":
            answer = enforcer.corrections_prelude()
            assert answer == regulator.corrections_prelude()
        else:
            answer = enforcer.inject_corrections("fix the client")
            assert answer == regulator.inject_corrections("fix the client")
        shown.append(answer not in (None, "fix the client"))
    # The scripts with corrections do reach the point where the block shows.
    assert any(shown) == (script is not SCRIPTS["steps and answers alone"])


@pytest.mark.parametrize(
    ("tokens_out", "counted"),
    [(8, 8), (0, 0), (-5, 0), (2**40, 4294967295), (7.9, 7), (True, 1)],
)
def test_a_models_token_counts_are_clamped_to_what_an_event_holds(tokens_out: object, counted: int) -> None:
    # Frameworks report usage as they like; a count out of range must still give a cost, not a lost step.
    regulator = velt.Regulator.for_user("u")
    enforcer = Enforcer(regulator, on_scope_drift=None)
    enforcer.start_turn(TASK)
    enforcer.model_end(ANSWER, tokens_in=40, tokens_out=tokens_out, wallclock_ms=-1)  # type: ignore[arg-type]
    assert (regulator.total_tokens_out(), enforcer.failures) == (counted, 0)
