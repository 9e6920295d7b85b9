"""Regulators driven into each documented decision, shared by the test modules."""

import gc
import threading

from velt import LLMEvent, Regulator

# Corrections filed on one cluster, oldest first.
CORRECTIONS = ("use the new api", "no, the new api", "new!")
PRELUDE = (
    "User has previously corrected responses on this topic with:\n"
    "- new!\n"
    "- no, the new api\n"
    "- use the new api"
)


def feed(regulator, *events):
    for event in events:
        regulator.on_event(event)
    return regulator


def qualities(*values):
    return [LLMEvent.quality_feedback(value) for value in values]


def cost_cap_break():
    """200 output tokens against a cap of 100, recent quality 0.4, 0.3, 0.2."""
    regulator = Regulator.for_user("alice").with_cost_cap(100)
    return feed(regulator, LLMEvent.cost(10, 200, 5), *qualities(0.4, 0.3, 0.2))


def quality_decline():
    """Quality 0.6, 0.45, 0.3: a drop of 0.3 with a poor mean of 0.45."""
    return feed(Regulator.for_user("alice"), *qualities(0.6, 0.45, 0.3))


def tool_loop():
    """Tool calls a, b, b, b, b, b in one turn."""
    regulator = feed(Regulator.for_user("alice"), LLMEvent.turn_start("search the docs"))
    return feed(regulator, LLMEvent.tool_call("a"), *(LLMEvent.tool_call("b", '{"q": 1}') for _ in range(5)))


def scope_drift():
    """Task keywords api, cache, redis; response keywords cache, kafka, redis, stream."""
    return feed(
        Regulator.for_user("alice"),
        LLMEvent.turn_start("api cache redis"),
        LLMEvent.turn_complete("cache kafka redis stream"),
    )


def procedural_warning(corrections=CORRECTIONS, user="alice"):
    """Corrections filed on the cluster cache+configure while the user is on it."""
    regulator = feed(Regulator.for_user(user), LLMEvent.turn_start("Configure the redis cache"))
    return feed(regulator, *(LLMEvent.user_correction(text, True) for text in corrections))


def run_in_thread(function):
    """Runs `function` on a new thread with the collector paused; returns (result, error, thread id)."""
    outcome = {}

    def body():
        outcome["ident"] = threading.get_ident()
        try:
            outcome["result"] = function()
        except BaseException as error:  # noqa: B036 - the fault type derives from BaseException
            outcome["error"] = error

    # A collection on the worker could drop unrelated garbage regulators there.
    gc.collect()
    gc.disable()
    try:
        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
    finally:
        gc.enable()
    return outcome.get("result"), outcome.get("error"), outcome["ident"]
