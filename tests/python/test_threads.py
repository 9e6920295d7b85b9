"""Thread rules: a Regulator belongs to its creating thread; value objects travel freely."""

import gc
import sys
import threading

import pytest

from velt import LLMEvent, Regulator
import scenarios
from scenarios import run_in_thread

SENT = "velt_python::PyRegulator is unsendable, but sent to another thread"
DROPPED = "velt_python::PyRegulator is unsendable, but is being dropped on another thread"


@pytest.fixture
def unraisable(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append((report.exc_type, str(report.exc_value))))
    return reports


CALLS = [
    ("decide", lambda r: r.decide()),
    ("user_id", lambda r: r.user_id()),
    ("metrics_snapshot", lambda r: r.metrics_snapshot()),
    ("repr", lambda r: repr(r)),
    ("on_event", lambda r: r.on_event(LLMEvent.cost(0, 10, 0))),
    ("with_cost_cap", lambda r: r.with_cost_cap(5)),
    ("with_cost_cap bad argument", lambda r: r.with_cost_cap("x")),
    ("with window", lambda r: r.with_implicit_correction_window_secs(30.0)),
    ("inject_corrections", lambda r: r.inject_corrections("p")),
]


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_calls_from_another_thread_are_refused(call):
    regulator = Regulator.for_user("alice")
    _, error, worker = run_in_thread(lambda: call(regulator))
    assert error is not None
    assert not isinstance(error, Exception)
    assert type(error).__bases__ == (BaseException,)
    message = str(error)
    assert SENT in message
    assert str(threading.get_ident()) in message and str(worker) in message
    # Untouched, and still usable on its own thread.
    assert regulator.total_tokens_out() == 0
    assert regulator.cost_cap_tokens() == 10000
    assert regulator.with_cost_cap(7).cost_cap_tokens() == 7


def test_a_regulator_belongs_to_the_thread_that_created_it(unraisable):
    made, finished, box = threading.Event(), threading.Event(), []

    def owner():
        box.append(Regulator.for_user("worker"))
        made.set()
        finished.wait()
        box.clear()  # dropped on its own thread

    gc.collect()
    gc.disable()
    thread = threading.Thread(target=owner)
    thread.start()
    try:
        made.wait()
        with pytest.raises(BaseException, match=SENT):
            box[0].user_id()
    finally:
        finished.set()
        thread.join()
        gc.enable()
    assert unraisable == []


def test_value_objects_travel_between_threads():
    event = LLMEvent.cost(0, 300, 0)
    decision = scenarios.cost_cap_break().decide()
    result, error, _ = run_in_thread(lambda: (event.kind, decision.kind, decision.reason.tokens_spent,
                                              LLMEvent.turn_start("built elsewhere")))
    assert error is None
    assert result[:3] == ("cost", "circuit_break", 200)
    regulator = Regulator.for_user("alice")
    regulator.on_event(event)
    regulator.on_event(result[3])
    assert regulator.total_tokens_out() == 300


def test_drop_on_another_thread_is_reported(unraisable):
    box = [scenarios.procedural_warning()]
    _, error, _ = run_in_thread(lambda: box.pop() and None)
    assert error is None
    assert box == []
    assert unraisable == [(RuntimeError, DROPPED)]
    # The process carries on normally.
    assert Regulator.for_user("alice").decide().kind == "continue"


def test_drop_on_own_thread_reports_nothing(unraisable):
    regulator = scenarios.tool_loop()
    del regulator
    gc.collect()
    assert unraisable == []


def test_garbage_collection_on_another_thread_drops_a_cycle_there(unraisable):
    # A reference cycle keeps the regulator until a collection, which here runs on the worker.
    gc.collect()
    cycle = [Regulator.for_user("alice")]
    cycle.append(cycle)
    del cycle
    gc.disable()
    try:
        thread = threading.Thread(target=gc.collect)
        thread.start()
        thread.join()
    finally:
        gc.enable()
    assert unraisable == [(RuntimeError, DROPPED)]


def test_a_later_thread_with_a_recycled_identifier_is_still_foreign():
    # The OS reuses a finished thread's identifier for the next thread; ownership must not follow it.
    import velt as _velt

    made = []
    creator = threading.Thread(target=lambda: made.append(_velt.Regulator.for_user("alice")))
    creator.start()
    creator.join()
    outcomes = []

    def call():
        try:
            made[0].user_id()
            outcomes.append("accepted")
        except BaseException as error:  # the refusal derives from BaseException only
            outcomes.append(str(error))

    later = threading.Thread(target=call)
    later.start()
    later.join()
    assert len(outcomes) == 1
    assert "is unsendable, but sent to another thread" in outcomes[0]
    # Its owner is gone, so dropping it here is a foreign drop too: reported, not raised.
    reports = []
    previous_hook = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        del made[:]
        gc.collect()
    finally:
        sys.unraisablehook = previous_hook
    assert [str(report.exc_value) for report in reports] == [
        "velt_python::PyRegulator is unsendable, but is being dropped on another thread"
    ]
