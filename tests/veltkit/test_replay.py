"""The replay engine: real captures and hand-written conversations through one regulator per conversation, the
loop guards beside it, retries judged on trace times, the cost cap, and state that stays bounded."""

from __future__ import annotations

import io
import os
import pathlib
import subprocess
import sys
from typing import List, Optional, Sequence, Tuple

import pytest

import replay_traces as traces
from support import agent_turn as turn
from test_otel_captures import FORMS, INSTRUMENTATIONS
from veltkit.guards import GUARD_SUGGESTIONS, GuardConfig
from veltkit.otel import Conversation, EventRecord, iter_traces, read
from veltkit.replay import Replay, ReplayOptions, ReplaySummary, replay_files

CAPTURES = pathlib.Path(__file__).resolve().parents[1] / "data" / "otel"
TOOL_LOOP_SUGGESTION = (
    "Agent repeatedly called the same tool without progress. Break the loop: re-prompt with a different approach, "
    "escalate to the user, or mark the task unresolved."
)
COST_CAP_SUGGESTION = "Cost cap reached with poor recent quality. Ask the user to clarify scope or abandon this task."
SECOND = 1_000_000_000


def _replay_text(text: str, options: Optional[ReplayOptions] = None) -> ReplaySummary:
    return Replay(options).feed_all(iter_traces(io.StringIO(text)))


def _kinds(summary: ReplaySummary) -> List[Tuple[int, str, str]]:
    return [(item.turn, item.kind, item.reason) for item in summary.interventions]


@pytest.mark.parametrize("name", sorted(INSTRUMENTATIONS))
def test_every_capture_in_every_form_replays_as_the_scripted_turn(name: str) -> None:
    folder = CAPTURES / name
    if not folder.is_dir():
        pytest.skip(f"no capture {name} in {CAPTURES}")
    capture = INSTRUMENTATIONS[name]
    # The reader's forms, and the log records as a JSON array of the SDK's to_json().
    forms = [[str(folder / f) for f in form if (folder / f).exists()]
             for form in [*FORMS, ("sdk-spans.json", "sdk-logs.json")]]
    results = []
    for files in forms:
        summary = replay_files(files)
        # The script: a question answered after two different tools, a follow-up, a question the server failed.
        assert (summary.conversations, summary.turns, summary.tool_calls) == (1, 3, 2), files
        # A decision after each tool call and at the end of each turn.
        assert sum(summary.decisions.values()) == 3 + 2, files
        assert summary.decisions["circuit_break"] == 0 and not summary.guards, files
        assert sum(summary.confidence_bins) == 3 and summary.unreadable == [], files
        for item in summary.interventions:
            assert item.conversation == (capture.conversation_id or turn.USER_ID)
            assert item.user_id == turn.USER_ID
            assert 1 <= item.turn <= 3
        results.append(summary.to_json())
    # Every form of one capture gives the same replay.
    for result in results[1:]:
        assert {k: v for k, v in result.items() if k not in ("spans_read", "log_records_read")} == {
            k: v for k, v in results[0].items() if k not in ("spans_read", "log_records_read")}


def test_a_turn_calling_one_tool_six_times_breaks_the_circuit_once() -> None:
    summary = _replay_text(traces.otlp_lines(traces.looping_conversation()))
    assert (summary.conversations, summary.turns, summary.tool_calls) == (1, 2, 6)
    breaks = [item for item in summary.interventions if item.kind == "circuit_break"]
    # The run of identical names reaches five at the fifth call; it is one intervention for the turn.
    assert [(b.turn, b.reason, b.tool, b.suggestion) for b in breaks] == [
        (2, "repeated_tool_call_loop", traces.LOOP_TOOL, TOOL_LOOP_SUGGESTION)]
    assert breaks[0].conversation == "conv-loop" and breaks[0].user_id == "user-loop"
    # decide() said so after the fifth and sixth call and at the end of the turn.
    assert summary.decisions["circuit_break"] == 3
    assert sum(summary.decisions.values()) == 2 + 6
    # Identical arguments: the same-call guard trips at the third call, once for the turn.
    guards = [item for item in summary.interventions if item.kind == "loop_guard"]
    assert [(g.turn, g.reason, g.tool, g.suggestion) for g in guards] == [
        (2, "same_call", traces.LOOP_TOOL, GUARD_SUGGESTIONS["same_call"])]
    assert dict(summary.guards) == {"same_call": 1}
    assert summary.loop_tools[traces.LOOP_TOOL] == 2
    assert summary.interventions_by_kind()["circuit_break"] == 1


@pytest.mark.parametrize("args, guards, same_call", [
    ([f'{{"page": {i}}}' for i in range(6)], GuardConfig(), 0),  # new arguments each time: only the name streak
    ([traces.LOOP_ARGS] * 6, None, 0),  # guards switched off
    ([traces.LOOP_ARGS] * 6, GuardConfig(same_call=7), 0),  # threshold above the six calls
    ([traces.LOOP_ARGS] * 6, GuardConfig(allow=frozenset({traces.LOOP_TOOL})), 0),  # an allowed polling tool
    ([traces.LOOP_ARGS] * 6, GuardConfig(same_call=6), 1),
])
def test_the_guards_follow_their_settings_and_the_circuit_break_does_not(
        args: Sequence[str], guards: Optional[GuardConfig], same_call: int) -> None:
    text = traces.otlp_lines(traces.looping_conversation(args=args))
    summary = _replay_text(text, ReplayOptions(guards=guards))
    assert summary.guards.get("same_call", 0) == same_call
    assert summary.interventions_by_kind()["circuit_break"] == 1


def _retrying(gap_secs: float) -> str:
    # The user asks the same thing again and again, each time `gap_secs` after the answer.
    question = "Book the cheapest flight from Oslo to Tokyo for next Monday morning."
    turns = [traces.Turn(question, "I could not book it.", at_ms=int(i * (gap_secs * 1000 + 400)))
             for i in range(4)]
    return traces.otlp_lines(traces.conversation_spans("conv-retry", "user-retry", turns))


@pytest.mark.parametrize("gap_secs, window, warned", [
    (5, 30.0, True),  # three retries within the window: a pattern, warned on the fourth turn
    (120, 30.0, False),  # the same retries minutes apart in the trace: no correction at all
    (5, None, False),  # no window: implicit corrections are off
    (5, 4.0, False),  # the window is shorter than the gaps
])
def test_retries_are_judged_on_the_traces_times(gap_secs: float, window: Optional[float], warned: bool) -> None:
    # The replay feeds the turns microseconds apart; only the times in the trace may decide.
    summary = _replay_text(_retrying(gap_secs), ReplayOptions(window_secs=window))
    assert summary.turns == 4
    procedural = [(item.turn, item.reason) for item in summary.interventions if item.kind == "procedural_warning"]
    assert bool(procedural) == warned, _kinds(summary)
    if warned:
        assert procedural[0][0] == 4 and "corrected on" in procedural[0][1]
        assert "Book the cheapest flight" in [i for i in summary.interventions if i.kind == "procedural_warning"][
            0].suggestion


def test_a_retry_within_a_tiny_window_of_trace_time_counts_however_slow_the_replay() -> None:
    # Each retry starts the very nanosecond its answer ended; a microsecond window holds them in the trace, though
    # the replay itself takes longer than that between the two events.
    records = []
    for i in range(4):
        records += [
            _record("turn_start", i * 10, user_message="Book the cheapest flight from Oslo to Tokyo on Monday."),
            _record("cost", i * 10 + 10, tokens_in=100, tokens_out=20, wallclock_ms=900, provider="openai"),
            _record("turn_complete", i * 10 + 10, full_response="I could not book it."),
        ]
    conversation = Conversation("conv-fast", "user-fast", "conv-fast", ("t",), tuple(records))
    summary = Replay(ReplayOptions(window_secs=1e-6)).feed_all([conversation])
    assert [(item.turn, item.kind) for item in summary.interventions if item.kind == "procedural_warning"] == [
        (4, "procedural_warning")]


@pytest.mark.parametrize("window", [0.0, -1.0, float("nan")])
def test_a_window_that_is_no_positive_duration_is_refused(window: float) -> None:
    with pytest.raises(ValueError):
        Replay(ReplayOptions(window_secs=window))


def _record(kind: str, at_secs: float, **fields: object) -> EventRecord:
    return EventRecord(kind, fields, int(1_700_000_000 * SECOND + at_secs * SECOND))


def _poor_quality_conversation(key: str = "conv-cost") -> Conversation:
    records = []
    for i in range(3):
        records += [
            _record("turn_start", i * 60, user_message="Summarise the quarterly report for the board."),
            _record("turn_complete", i * 60 + 5, full_response="The report says little."),
            _record("cost", i * 60 + 5, tokens_in=900, tokens_out=400, wallclock_ms=5000, provider="openai"),
            _record("quality_feedback", i * 60 + 6, quality=0.3, fragment_spans=None),
        ]
    return Conversation(key, "user-cost", key, ("t",), tuple(records))


@pytest.mark.parametrize("cap, breaks", [(None, 0), (10_000, 0), (1_200, 1), (0, 1)])
def test_the_cost_cap_is_the_regulators(cap: Optional[int], breaks: int) -> None:
    # 1,200 output tokens with quality 0.3 three times: over a cap of 1,200, not over velt's default.
    summary = Replay(ReplayOptions(cost_cap=cap)).feed_all([_poor_quality_conversation()])
    found = [item for item in summary.interventions if item.reason == "cost_cap_reached"]
    assert len(found) == breaks
    if found:
        assert found[0].turn == 3 and found[0].suggestion == COST_CAP_SUGGESTION


def _short_conversation(number: int, at_secs: float) -> Conversation:
    key = f"conv-{number}"
    records = (
        _record("turn_start", at_secs, user_message=f"Question {number} about invoices"),
        _record("tool_call", at_secs + 1, tool_name="lookup_invoice", args_json=f'{{"id": {number}}}'),
        _record("turn_complete", at_secs + 2, full_response="Here it is."),
    )
    return Conversation(key, f"user-{number}", key, (key,), records)


def test_only_live_conversations_keep_a_regulator() -> None:
    # Conversations one minute apart in trace time, each over within seconds: with a ten-minute idle time at most
    # the last ten or so are still resident, however many have ended.
    replay = Replay(ReplayOptions(idle_secs=600))
    most = 0
    for number in range(2000):
        replay.feed(_short_conversation(number, at_secs=number * 60))
        most = max(most, replay.live_conversations)
    assert most <= 12
    summary = replay.close()
    assert replay.live_conversations == 0
    assert (summary.conversations, summary.turns, summary.tool_calls) == (2000, 2000, 2000)
    assert len(summary.timelines) == summary.timeline_limit
    # Every turn was decided at its end, also those of conversations let go while idle.
    assert sum(summary.confidence_bins) == 2000


def test_conversations_without_times_are_bounded_too() -> None:
    replay = Replay(ReplayOptions(max_live=50))
    for number in range(500):
        base = _short_conversation(number, 0)
        untimed = tuple(EventRecord(r.kind, r.fields, None) for r in base.records)
        replay.feed(Conversation(base.key, base.user_id, base.conversation_id, base.trace_ids, untimed))
        assert replay.live_conversations <= 50
    assert replay.close().conversations == 500


def test_a_conversation_continued_in_later_traces_keeps_its_regulator() -> None:
    # The loop's six calls arrive one trace at a time: the streak still spans them.
    conversation = _short_conversation(1, 0)
    head = conversation.records[:1]
    calls = [EventRecord("tool_call", {"tool_name": "fetch", "args_json": "{}"}, (1_700_000_000 + i) * SECOND)
             for i in range(1, 7)]
    replay = Replay()
    replay.feed(Conversation("c", "u", "c", ("t0",), head))
    for i, call in enumerate(calls):
        replay.feed(Conversation("c", "u", "c", (f"t{i + 1}",), (call,)))
    summary = replay.close()
    assert (summary.conversations, summary.turns, summary.tool_calls) == (1, 1, 6)
    # The same call trips its guard at the third call; the name streak breaks the circuit at the fifth.
    assert [(i.kind, i.reason) for i in summary.interventions if i.kind != "scope_drift_warn"] == [
        ("loop_guard", "same_call"), ("circuit_break", "repeated_tool_call_loop")]
    # The turn ended once, when the conversation did, not after every trace.
    assert sum(summary.confidence_bins) == 1


def test_the_replay_of_conversations_read_whole_matches_the_streamed_one() -> None:
    text = traces.otlp_lines(traces.looping_conversation(), traces.looping_conversation("conv-2", "user-2"))
    whole = Replay().feed_all(read(io.StringIO(text)))
    streamed = _replay_text(text)
    assert whole.to_json() == streamed.to_json()
    assert whole.conversations == 2


@pytest.mark.parametrize("confidence, bin_index", [
    (0.0, 0), (0.049, 0), (0.05, 1), (0.5, 10), (0.999, 19), (1.0, 19),  # bins of 0.05, 1.0 in the last
    (-0.5, 0), (7.0, 19), (float("inf"), 19), (float("nan"), 0),  # no number in [0, 1]: an end bin, no failure
])
def test_the_confidence_distribution_bins(confidence: float, bin_index: int) -> None:
    summary = ReplaySummary()
    summary.note_turn_end("continue", confidence)
    assert summary.confidence_bins[bin_index] == 1 and sum(summary.confidence_bins) == 1


def test_many_files_are_opened_one_at_a_time(tmp_path: pathlib.Path) -> None:
    # 300 files under a limit of 64 open descriptors.
    for number in range(300):
        (tmp_path / f"part-{number:03}.jsonl").write_text(
            traces.otlp_lines(traces.looping_conversation(f"conv-{number}", f"user-{number}")))
    code = ("import glob, resource, sys; resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64)); "
            "from veltkit.replay import replay_files; "
            "s = replay_files(sorted(glob.glob(sys.argv[1] + '/*.jsonl'))); print(s.conversations, s.unreadable)")
    root = pathlib.Path(__file__).resolve().parents[2]
    done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": str(root)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split(None, 1) == ["300", "[]\n"]


def test_a_summary_survives_pickling_and_copying() -> None:
    # Summaries go between processes (a replay split over workers) and get copied.
    import copy
    import pickle

    summary = _replay_text(traces.otlp_lines(traces.looping_conversation()))
    for restored in (pickle.loads(pickle.dumps(summary)), copy.deepcopy(summary)):
        assert restored.to_json() == summary.to_json()
        assert restored.interventions == summary.interventions
