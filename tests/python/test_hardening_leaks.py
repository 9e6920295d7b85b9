"""Long runs through the Python API leave memory where it found it.

Each test warms up (first use of the text tables, allocator pools, free lists),
then repeats the same work many times and checks that it kept nothing:

- the process: growth of the resident set (from /proc/self/statm), which is
  where the C++ core's own allocations show;
- Python objects: pymalloc's count of allocated blocks, and the net growth of
  the memory tracemalloc traces;
- on a debug CPython only, the interpreter's total reference count.

A debug CPython needs a module built against its headers with Py_DEBUG defined
(Debian's python3.11-dbg, whose include directory links the release pyconfig.h):

    apt-get install python3.11-dbg
    cmake -S . -B build/dbg -G Ninja -DVELT_BUILD_TESTS=OFF \\
        -DPython_EXECUTABLE=/usr/bin/python3.11-dbg -DCMAKE_CXX_FLAGS=-DPy_DEBUG
    cmake --build build/dbg --target velt
    PYTHONPATH=build/dbg:<site-packages of a CPython 3.11 with pytest> \\
        python3.11-dbg -m pytest tests/python/test_hardening_leaks.py

A module built without Py_DEBUG keeps no count of its own references, so under a
debug interpreter the total drifts with every call and the check fails.
"""

import gc
import json
import math
import os
import sys
import tracemalloc

import pytest

from velt import LLMEvent, Regulator

HAS_SNAPSHOT = hasattr(Regulator, "export_json")
DEBUG_BUILD = hasattr(sys, "gettotalrefcount")

# Bounds on the growth after warm-up. Each run below is long enough that a leak
# of one small object per event, per decision or per cycle exceeds them.
PYTHON_BOUND = 128 * 1024
BLOCK_BOUND = 1000
RSS_BOUND = 1024 * 1024
REFCOUNT_BOUND = 200

MESSAGES = [
    "Configure the redis cache for the session store",
    "Why does the kafka consumer lag behind the producer? It was fine yesterday and nothing changed.",
    "Refactor fetch_user to use the new api client " * 6,
    "The build is failing on the docker image again!!!",
    "ok",
]
RESPONSE = (
    "1. Stop the consumer group.\n2. Then raise max.poll.records to 500.\n3. Finally restart it and watch the lag.\n"
    "The redis cache keeps the session store warm while the kafka consumers catch up."
)
TOOLS = ["search", "read_file", "search", "search"]
CORRECTIONS = ["use the new api", "no, the new api", "new!"]


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def process_footprint():
    gc.collect()
    return rss_bytes(), sys.getallocatedblocks(), sys.gettotalrefcount() if DEBUG_BUILD else 0


def traced_bytes():
    gc.collect()
    return tracemalloc.get_traced_memory()[0]


def assert_flat(work, warmup, rounds):
    """Runs work(warmup), then work(rounds), and bounds what the second run kept.

    The whole run is measured by the resident set, pymalloc's block count and,
    on a debug build, the total reference count; a fifth of it again under
    tracemalloc, whose own bookkeeping would otherwise blur the resident set.
    """
    work(warmup)
    before = process_footprint()
    work(rounds)
    after = process_footprint()
    rss_growth, block_growth, ref_growth = (a - b for a, b in zip(after, before))
    assert rss_growth < RSS_BOUND, f"resident set grew by {rss_growth} bytes"
    assert block_growth < BLOCK_BOUND, f"{block_growth} more Python memory blocks"
    assert ref_growth < REFCOUNT_BOUND, f"total reference count grew by {ref_growth} (velt built with Py_DEBUG?)"

    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        work(max(warmup // 5, 1))
        traced_before = traced_bytes()
        work(rounds // 5)
        python_growth = traced_bytes() - traced_before
    finally:
        if started:
            tracemalloc.stop()
    assert python_growth < PYTHON_BOUND, f"Python objects grew by {python_growth} bytes"


def feed_turn(regulator, n):
    """One realistic turn of 50 events, built here from the factories."""
    message = MESSAGES[n % len(MESSAGES)]
    regulator.on_event(LLMEvent.turn_start(message))
    for index in range(40):
        regulator.on_event(LLMEvent.token("tok", -0.05 * (index % 7) if index % 9 else math.nan, index))
    for tool in TOOLS:
        regulator.on_event(LLMEvent.tool_call(tool, '{"q": "redis"}'))
    regulator.on_event(LLMEvent.tool_result("search", n % 3 != 0, 120, None if n % 3 else "timeout"))
    regulator.on_event(LLMEvent.turn_complete(RESPONSE if n % 2 else message))
    regulator.on_event(LLMEvent.cost(250, 400, 900, "openai"))
    regulator.on_event(LLMEvent.quality_feedback((n % 10) / 10, [(0, 5)]))
    regulator.on_event(LLMEvent.user_correction(CORRECTIONS[n % 3], True))


EVENTS_PER_TURN = 50


def test_a_million_events_keep_memory_flat():
    state = {"turn": 0, "regulator": None}

    def work(turns):
        for _ in range(turns):
            if state["turn"] % 2000 == 0:
                # A fresh regulator now and then, so that releasing one is part of the run.
                state["regulator"] = Regulator.for_user("alice").with_implicit_correction_window_secs(30.0)
            feed_turn(state["regulator"], state["turn"])
            state["turn"] += 1

    total_turns = 10**6 // EVENTS_PER_TURN
    assert_flat(work, warmup=2000, rounds=total_turns - 2000)


def decision_regulators():
    """Regulators that answer continue, each circuit break, scope drift and a procedural warning."""
    cost_cap = Regulator.for_user("alice").with_cost_cap(100)
    for event in (LLMEvent.cost(10, 200, 5), *map(LLMEvent.quality_feedback, (0.4, 0.3, 0.2))):
        cost_cap.on_event(event)
    decline = Regulator.for_user("alice")
    for quality in (0.6, 0.45, 0.3):
        decline.on_event(LLMEvent.quality_feedback(quality))
    loop = Regulator.for_user("alice")
    for event in (LLMEvent.turn_start("search the docs"), *(LLMEvent.tool_call("b") for _ in range(5))):
        loop.on_event(event)
    drift = Regulator.for_user("alice")
    drift.on_event(LLMEvent.turn_start("api cache redis"))
    drift.on_event(LLMEvent.turn_complete("cache kafka redis stream"))
    warning = Regulator.for_user("alice")
    warning.on_event(LLMEvent.turn_start("Configure the redis cache"))
    for text in CORRECTIONS:
        warning.on_event(LLMEvent.user_correction(text, True))
    regulators = [Regulator.for_user("alice"), cost_cap, decline, loop, drift, warning]
    kinds = [(r.decide().kind, getattr(r.decide().reason, "kind", None)) for r in regulators]
    assert kinds == [
        ("continue", None),
        ("circuit_break", "cost_cap_reached"),
        ("circuit_break", "quality_decline_no_recovery"),
        ("circuit_break", "repeated_tool_call_loop"),
        ("scope_drift_warn", None),
        ("procedural_warning", None),
    ]
    return regulators


def read_everything(regulator):
    decision = regulator.decide()
    reason = decision.reason
    if reason is not None:
        (reason.kind, reason.tokens_spent, reason.tokens_cap, reason.mean_quality_last_n, reason.turns,
         reason.mean_delta, reason.cluster, reason.failure_count, reason.tool_name, reason.consecutive_count,
         repr(reason))
    for pattern in decision.patterns or ():
        (pattern.user_id, pattern.topic_cluster, pattern.pattern_name, pattern.learned_from_turns,
         pattern.confidence, pattern.example_corrections, repr(pattern))
    (decision.kind, decision.drift_score, decision.drift_tokens, decision.task_tokens, decision.suggestion,
     decision.is_continue(), decision.is_circuit_break(), decision.is_scope_drift(),
     decision.is_procedural_warning(), decision.is_low_confidence(), repr(decision))


def test_a_hundred_thousand_decisions_keep_memory_flat():
    regulators = decision_regulators()

    def work(rounds):
        for n in range(rounds):
            regulator = regulators[n % len(regulators)]
            read_everything(regulator)
            if n % 10 == 0:
                # The other readers, a tenth as often.
                (regulator.confidence(), regulator.logprob_coverage(), regulator.metrics_snapshot(),
                 regulator.tool_counts_by_name(), regulator.corrections_prelude(),
                 regulator.inject_corrections("fix the client"), regulator.user_id(), repr(regulator))

    assert_flat(work, warmup=10**4, rounds=10**5)


def snapshot_cycle(regulator, n):
    """Exports, restores, feeds a turn, and tries a refused document: returns the new regulator."""
    if HAS_SNAPSHOT:
        text = regulator.export_json()
        regulator = Regulator.from_json(text)
        # A refused document raises and builds nothing.
        with pytest.raises(ValueError):
            Regulator.from_json(text[: len(text) // 2])
        broken = json.loads(text)
        broken["learned"]["gain_mode"] = "fast"
        with pytest.raises(ValueError):
            Regulator.from_json(json.dumps(broken))
    else:
        regulator = Regulator.for_user(regulator.user_id())
    feed_turn(regulator, n)
    # Enough corrections for the turn's cluster to hold a pattern, so the next export carries it.
    for text in CORRECTIONS:
        regulator.on_event(LLMEvent.user_correction(text, True))
    return regulator


def test_snapshot_and_restore_cycles_keep_memory_flat():
    state = {"regulator": Regulator.for_user("alice"), "n": 0}

    def work(cycles):
        for _ in range(cycles):
            state["regulator"] = snapshot_cycle(state["regulator"], state["n"])
            state["n"] += 1

    assert_flat(work, warmup=500, rounds=4000)
    if HAS_SNAPSHOT:
        # The restored chain kept learning: patterns survive every cycle.
        assert json.loads(state["regulator"].export_json())["correction_patterns"] != {}


def test_spans_and_refused_arguments_keep_memory_flat():
    span = json.dumps({
        "attributes": {"gen_ai.usage.input_tokens": 25, "gen_ai.usage.output_tokens": 800, "gen_ai.system": "openai"},
        "start_time_unix_nano": 1700000000000000000,
        "end_time_unix_nano": 1700000000500000000,
        "events": [
            {"name": "gen_ai.user.message", "attributes": {"content": "Refactor fetch_user"}},
            {"name": "gen_ai.assistant.message", "attributes": {"content": "Done."}},
            {"name": "gen_ai.tool.message",
             "attributes": {"gen_ai.tool.name": "search", "gen_ai.tool.arguments": {"q": "x"},
                            "gen_ai.tool.duration_ms": 120, "error.type": "timeout"}},
        ],
    })
    regulator = Regulator.for_user("alice")

    def work(rounds):
        for _ in range(rounds):
            for event in LLMEvent.from_otel_span_json(span):
                regulator.on_event(event)
            # Every refusal path builds and drops an exception.
            for call in (lambda: LLMEvent.from_otel_span_json(span[:-3]),
                         lambda: LLMEvent.turn_start(5),
                         lambda: LLMEvent.cost(1, -1, 0),
                         lambda: LLMEvent.quality_feedback(0.5, [(1, 2, 3)]),
                         lambda: LLMEvent.turn_start("\ud800"),
                         lambda: regulator.with_implicit_correction_window_secs(math.nan),
                         lambda: regulator.with_cost_cap(2**32)):
                try:
                    call()
                except (TypeError, ValueError, OverflowError):
                    pass
                else:
                    raise AssertionError("refused argument accepted")

    assert_flat(work, warmup=2000, rounds=20000)
