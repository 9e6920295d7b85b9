"""Regulators under many threads: each one driven on its own thread gives what a lone
run gives, and calls or drops from foreign threads, under load, are refused or reported
without disturbing the owner."""

import gc
import json
import math
import random
import sys
import threading

import pytest

from velt import LLMEvent, Regulator

SENT = "velt_python::PyRegulator is unsendable, but sent to another thread"
DROPPED = "velt_python::PyRegulator is unsendable, but is being dropped on another thread"
HAS_SNAPSHOT = hasattr(Regulator, "export_json")

MESSAGES = [
    "Configure the redis cache for the session store",
    "Why does the kafka consumer lag behind the producer?",
    "Refactor fetch_user to use the new api client",
    "The build is failing on the docker image again!!!",
    "ok",
    "I'm not frustrated, just curious how the scheduler works.",
]
RESPONSES = [
    "Sure, it is 42.",
    "1. Install it\n2. Then run it\n3. Finally check the redis cache settings",
    "## Cause\nThe consumer commits late.\n## Fix\nCommit after each batch.\n## Check\nWatch the lag.",
    "```python\nprint('hello')\n```",
    "Do you mean the staging or the production cluster? Which namespace?",
]
TOOLS = ["search", "read_file", "run_tests"]
LOGPROBS = [-0.05, -0.7, -2.5, 0.0, math.nan, -math.inf, 0.3]
QUALITIES = [0.9, 0.6, 0.45, 0.3, 0.1, 1.7, -0.2, math.nan]
CORRECTIONS = ["use the new api", "no, the new api", "new!"]


def script_events(seed, turns):
    """A fixed, varied stream of whole turns: tokens, tools, costs, ratings, corrections."""
    rnd = random.Random(seed)
    message = MESSAGES[0]
    for _ in range(turns):
        if rnd.randrange(4):
            message = rnd.choice(MESSAGES)  # otherwise a same-topic retry
        yield LLMEvent.turn_start(message)
        for i in range(rnd.randrange(30)):
            yield LLMEvent.token("tok", rnd.choice(LOGPROBS), i)
        tool = rnd.choice(TOOLS)
        for _ in range(rnd.randrange(7)):
            name = tool if rnd.randrange(5) else rnd.choice(TOOLS)
            yield LLMEvent.tool_call(name, '{"q": 1}' if rnd.randrange(2) else None)
            ok = bool(rnd.randrange(3))
            yield LLMEvent.tool_result(name, ok, rnd.randrange(500), None if ok else "timeout")
        yield LLMEvent.turn_complete(message if rnd.randrange(3) == 0 else rnd.choice(RESPONSES))
        yield LLMEvent.cost(rnd.randrange(2000), rnd.randrange(900), rnd.randrange(5000), rnd.choice([None, "openai"]))
        if rnd.randrange(5):
            yield LLMEvent.quality_feedback(rnd.choice(QUALITIES))
        if rnd.randrange(2) == 0:
            yield LLMEvent.user_correction(rnd.choice(CORRECTIONS), bool(rnd.randrange(4)))
        yield None  # end of turn: observe


def observe(regulator):
    """Everything the Python API reads from a regulator, as plain comparable values."""
    d = regulator.decide()
    reason = d.reason
    reading = (
        d.kind, d.drift_score, d.drift_tokens, d.task_tokens, d.suggestion,
        None if reason is None else (reason.kind, reason.tokens_spent, reason.tokens_cap, reason.mean_quality_last_n,
                                     reason.turns, reason.mean_delta, reason.tool_name, reason.consecutive_count),
        None if d.patterns is None else [(p.user_id, p.topic_cluster, p.pattern_name, p.learned_from_turns,
                                          p.confidence, p.example_corrections, repr(p)) for p in d.patterns],
        regulator.confidence(), regulator.logprob_coverage(), regulator.total_tokens_out(), regulator.cost_cap_tokens(),
        regulator.tool_total_calls(), regulator.tool_counts_by_name(), regulator.tool_total_duration_ms(),
        regulator.tool_failure_count(), regulator.implicit_corrections_count(), regulator.metrics_snapshot(),
        regulator.corrections_prelude(), regulator.inject_corrections("fix the client"), regulator.user_id(),
        repr(regulator),
    )
    if HAS_SNAPSHOT:
        reading += (json.loads(regulator.export_json()),)
    return reading


TURNS = 40


def drive(seed, turns=TURNS, regulator=None):
    """Creates (unless given) and drives one regulator; returns one observation per turn."""
    if regulator is None:
        regulator = Regulator.for_user(f"user-{seed}").with_cost_cap(3000 + 2000 * seed)
        if seed % 2 == 0:
            # Long enough that every same-topic retry in this run falls inside it.
            regulator.with_implicit_correction_window_secs(3600.0)
    trace = []
    for event in script_events(seed, turns):
        if event is None:
            trace.append(observe(regulator))
        else:
            regulator.on_event(event)
    if HAS_SNAPSHOT:
        restored = Regulator.from_json(regulator.export_json())
        trace.append(observe(restored))
    return trace


@pytest.fixture
def busy_switching():
    """Threads hand over the interpreter as often as CPython allows; no collection on workers."""
    interval = sys.getswitchinterval()
    gc.collect()
    gc.disable()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)
        gc.enable()


@pytest.fixture
def unraisable(monkeypatch):
    reports = []
    lock = threading.Lock()

    def hook(report):
        with lock:
            reports.append((report.exc_type, str(report.exc_value)))

    monkeypatch.setattr(sys, "unraisablehook", hook)
    return reports


def start_all(targets):
    threads = [threading.Thread(target=target) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


SEEDS = range(4)


def test_scripts_reach_the_decisions_worth_comparing():
    # The comparisons below are only as strong as the streams are varied.
    readings = [reading for seed in SEEDS for reading in drive(seed)[:TURNS]]
    assert {r[0] for r in readings} >= {"continue", "circuit_break", "scope_drift_warn", "procedural_warning"}
    reasons = {r[5][0] for r in readings if r[5] is not None}
    assert reasons >= {"cost_cap_reached", "quality_decline_no_recovery", "repeated_tool_call_loop"}
    assert drive(0)[TURNS - 1][15] > 0  # implicit corrections were counted


def test_regulators_on_their_own_threads_match_a_lone_run(busy_switching, unraisable):
    expected = {seed: drive(seed) for seed in SEEDS}
    results, errors = {}, []

    def worker(index):
        def body():
            try:
                results[index] = drive(index % len(SEEDS))
            except BaseException as error:  # noqa: B036 - the thread fault derives from BaseException
                errors.append(error)
        return body

    start_all([worker(index) for index in range(12)])
    assert errors == []
    for index, trace in results.items():
        assert trace == expected[index % len(SEEDS)], f"regulator {index}"
    assert len(results) == 12
    # Every regulator was made and dropped on its own thread.
    assert unraisable == []


class SwitchingIndex:
    """An integer whose conversion runs Python code, so another thread may run mid-call."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        for _ in range(20):
            sum(range(50))
        return self.value


class SwitchingFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        for _ in range(20):
            sum(range(50))
        return self.value


FOREIGN_CALLS = [
    lambda r: r.decide(),
    lambda r: r.confidence(),
    lambda r: r.logprob_coverage(),
    lambda r: r.total_tokens_out(),
    lambda r: r.cost_cap_tokens(),
    lambda r: r.tool_total_calls(),
    lambda r: r.tool_counts_by_name(),
    lambda r: r.tool_total_duration_ms(),
    lambda r: r.tool_failure_count(),
    lambda r: r.implicit_corrections_count(),
    lambda r: r.metrics_snapshot(),
    lambda r: r.user_id(),
    lambda r: r.corrections_prelude(),
    lambda r: r.inject_corrections("p"),
    lambda r: repr(r),
    lambda r: r.on_event(LLMEvent.cost(0, 999, 0)),
    lambda r: r.on_event(LLMEvent.quality_feedback(0.0)),
    lambda r: r.with_cost_cap(1),
    lambda r: r.with_cost_cap("not a number"),
    lambda r: r.with_implicit_correction_window_secs(1.0),
    lambda r: r.with_implicit_correction_window_secs(-1.0),
]
if HAS_SNAPSHOT:
    FOREIGN_CALLS.append(lambda r: r.export_json())


def test_foreign_threads_hammering_a_regulator_never_disturb_its_owner(busy_switching, unraisable):
    expected = drive(2)
    box, done = [], threading.Event()
    ready, released = threading.Barrier(7), threading.Barrier(7)
    results = {"refused": 0, "wrong": []}
    lock = threading.Lock()

    def owner():
        regulator = Regulator.for_user("user-2")
        # Conversions that run Python code while the exclusive borrow is held.
        regulator.with_cost_cap(SwitchingIndex(3000 + 2000 * 2))
        regulator.with_implicit_correction_window_secs(SwitchingFloat(3600.0))
        box.append(regulator)
        ready.wait()
        try:
            results["trace"] = drive(2, regulator=regulator)
        finally:
            done.set()
            released.wait()  # the hammers let go first, so the last reference goes here
            box.clear()

    def hammer(offset):
        def body():
            ready.wait()
            regulator = box[0]
            calls = 0
            while not done.is_set() or calls < len(FOREIGN_CALLS):
                call = FOREIGN_CALLS[(offset + calls) % len(FOREIGN_CALLS)]
                calls += 1
                try:
                    call(regulator)
                except BaseException as error:  # noqa: B036
                    if not isinstance(error, Exception) and SENT in str(error):
                        with lock:
                            results["refused"] += 1
                        continue
                    with lock:
                        results["wrong"].append(repr(error))
                else:
                    with lock:
                        results["wrong"].append("call succeeded")
            del regulator
            released.wait()
        return body

    start_all([owner] + [hammer(offset) for offset in range(6)])
    assert results["wrong"] == []
    assert results["refused"] >= 6 * len(FOREIGN_CALLS)
    assert results["trace"] == expected
    # The owner dropped it last, on its own thread.
    assert unraisable == []


def test_drops_on_foreign_threads_are_reported_one_by_one(busy_switching, unraisable):
    handed = 40
    queues = [[] for _ in range(4)]
    made = threading.Event()
    # The owner outlives the drops: a thread that has ended may lend its identifier to a new one.
    finished = threading.Barrier(1 + len(queues))

    def owner():
        for index in range(handed):
            regulator = Regulator.for_user(f"user-{index}")
            for event in script_events(index, 2):
                if event is not None:
                    regulator.on_event(event)
            queues[index % len(queues)].append(regulator)
            del regulator
        made.set()
        finished.wait()

    def dropper(queue):
        def body():
            made.wait()
            while queue:
                queue.pop()  # the last reference goes here, on a foreign thread
            finished.wait()
        return body

    start_all([owner] + [dropper(queue) for queue in queues])
    assert unraisable == [(RuntimeError, DROPPED)] * handed
    # Regulators keep working afterwards, on any thread that makes its own.
    trace = []
    start_all([lambda: trace.append(drive(1, turns=3))])
    assert trace == [drive(1, turns=3)]
    assert len(unraisable) == handed
