"""Loop guards: which sequences of tool calls and results trip which guard, and when."""

from __future__ import annotations

import functools
import json
import pickle
import threading
from typing import Any, Callable, Optional

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from veltkit import guards as guards_module
from veltkit.guards import GUARD_SUGGESTIONS, GuardConfig, LoopGuards, LoopGuardTripped, canonical_json, canonical_json_of

# Steps: ("call", tool, args_json) | ("ok", tool, result) | ("err", tool, error) | ("turn",)
CASES: list[tuple[str, GuardConfig, list[tuple[Any, ...]], list[tuple[int, str, str, int]]]] = [
    (
        "same call three times trips on the third, and on every one after",
        GuardConfig(),
        [("call", "search", '{"q":"redis"}')] * 4,
        [(2, "same_call", "search", 3), (3, "same_call", "search", 4)],
    ),
    (
        "arguments compare as canonical JSON: key order and spacing do not matter",
        GuardConfig(),
        [
            ("call", "search", '{"q": "redis", "n": 1}'),
            ("call", "search", '{"n":1,"q":"redis"}'),
            ("call", "search", '{ "n" : 1 , "q" : "redis" }'),
        ],
        [(2, "same_call", "search", 3)],
    ),
    (
        "new arguments each time never trip the same-call guard",
        GuardConfig(),
        [("call", "search", f'{{"q":"redis {i}"}}') for i in range(10)],
        [],
    ),
    (
        "the same call counts within a turn only",
        GuardConfig(),
        [("call", "search", "{}"), ("call", "search", "{}"), ("turn",), ("call", "search", "{}"), ("call", "search", "{}")],
        [],
    ),
    (
        "calls need not be consecutive to count as the same call",
        GuardConfig(),
        [("call", "search", "{}"), ("call", "fetch", "{}"), ("call", "search", "{}"), ("call", "fetch", "{}"),
         ("call", "search", "{}")],
        [(4, "same_call", "search", 3)],
    ),
    (
        "an allowed polling tool is never counted",
        GuardConfig(allow=frozenset({"job_status"}), same_result=2),
        [("call", "job_status", '{"id":7}'), ("ok", "job_status", "running")] * 6,
        [],
    ),
    (
        "a threshold set higher waits longer",
        GuardConfig(same_call=5),
        [("call", "search", "{}")] * 5,
        [(4, "same_call", "search", 5)],
    ),
    (
        "same_call switched off",
        GuardConfig(same_call=None),
        [("call", "search", "{}")] * 6,
        [],
    ),
    (
        "the same error three times in a row",
        GuardConfig(),
        [("err", "deploy", "TimeoutError: cluster busy")] * 3,
        [(2, "same_error", "deploy", 3)],
    ),
    (
        "a success in between ends the run of errors",
        GuardConfig(),
        [("err", "deploy", "E"), ("err", "deploy", "E"), ("ok", "deploy", "done"), ("err", "deploy", "E"),
         ("err", "deploy", "E")],
        [],
    ),
    (
        "different errors are not the same error",
        GuardConfig(),
        [("err", "deploy", "E1"), ("err", "deploy", "E2"), ("err", "deploy", "E1"), ("err", "deploy", "E2")],
        [],
    ),
    (
        "errors count per tool: another tool failing in between does not hide a loop",
        GuardConfig(),
        [("err", "deploy", "E"), ("err", "lint", "L"), ("err", "deploy", "E"), ("err", "lint", "M"),
         ("err", "deploy", "E")],
        [(4, "same_error", "deploy", 3)],
    ),
    (
        "ping-pong is off unless asked for",
        GuardConfig(same_call=None),
        [("call", "read", '{"f":"a"}'), ("call", "write", '{"f":"a"}')] * 3,
        [],
    ),
    (
        "ping-pong A B A B A B trips on the sixth call",
        GuardConfig(ping_pong=3, same_call=None),
        [("call", "read", '{"f":"a"}'), ("call", "write", '{"f":"a"}')] * 3,
        [(5, "ping_pong", "write", 3)],
    ),
    (
        "a third call breaks the alternation",
        GuardConfig(ping_pong=3, same_call=None),
        [("call", "read", "{}"), ("call", "write", "{}"), ("call", "read", "{}"), ("call", "list", "{}"),
         ("call", "read", "{}"), ("call", "write", "{}"), ("call", "read", "{}")],
        [],
    ),
    (
        "a repeated call is not a ping-pong",
        GuardConfig(ping_pong=2, same_call=None),
        [("call", "read", "{}"), ("call", "read", "{}"), ("call", "read", "{}"), ("call", "read", "{}")],
        [],
    ),
    (
        "ping-pong starts counting where the alternation starts",
        GuardConfig(ping_pong=2, same_call=None),
        [("call", "list", "{}"), ("call", "read", "{}"), ("call", "write", "{}"), ("call", "read", "{}"),
         ("call", "write", "{}")],
        [(4, "ping_pong", "write", 2)],
    ),
    (
        "the same result from the same call",
        GuardConfig(same_call=None, same_result=3),
        [("call", "status", '{"id":1}'), ("ok", "status", "pending")] * 3,
        [(5, "same_result", "status", 3)],
    ),
    (
        "the same result from different calls is not a loop",
        GuardConfig(same_call=None, same_result=2),
        [("call", "search", '{"q":"a"}'), ("ok", "search", "no results"), ("call", "search", '{"q":"b"}'),
         ("ok", "search", "no results")],
        [],
    ),
    (
        "a changed result ends the run of same results",
        GuardConfig(same_call=None, same_result=3),
        [("call", "status", "{}"), ("ok", "status", "pending"), ("call", "status", "{}"), ("ok", "status", "done"),
         ("call", "status", "{}"), ("ok", "status", "pending")],
        [],
    ),
    (
        "results of parallel calls belong to their calls in order",
        GuardConfig(same_call=None, same_result=2),
        [("call", "status", '{"id":1}'), ("call", "status", '{"id":2}'), ("ok", "status", "A"),
         ("ok", "status", "B"), ("call", "status", '{"id":1}'), ("call", "status", '{"id":2}'),
         ("ok", "status", "A"), ("ok", "status", "C")],
        [(6, "same_result", "status", 2)],
    ),
]


@pytest.mark.parametrize(("config", "steps", "expected"), [case[1:] for case in CASES], ids=[c[0] for c in CASES])
def test_guard_sequences(
    config: GuardConfig, steps: list[tuple[Any, ...]], expected: list[tuple[int, str, str, int]]
) -> None:
    guards = LoopGuards(config)
    trips = []
    for index, step in enumerate(steps):
        tripped: Optional[LoopGuardTripped]
        if step[0] == "turn":
            guards.start_turn()
            continue
        if step[0] == "call":
            tripped = guards.on_tool_call(step[1], step[2])
        elif step[0] == "ok":
            tripped = guards.on_tool_result(step[1], True, None, step[2])
        else:
            tripped = guards.on_tool_result(step[1], False, step[2])
        if tripped is not None:
            assert tripped.suggestion == GUARD_SUGGESTIONS[tripped.kind]
            trips.append((index, tripped.kind, tripped.tool, tripped.count))
    assert trips == expected
    assert (guards.tripped is not None) == bool(expected)


def test_a_new_turn_forgets_the_trip() -> None:
    guards = LoopGuards()
    for _ in range(3):
        guards.on_tool_call("search", "{}")
    assert guards.tripped is not None and guards.tripped.kind == "same_call"
    guards.start_turn()
    assert guards.tripped is None
    assert guards.on_tool_call("search", "{}") is None


def test_arguments_that_are_not_json_compare_as_text() -> None:
    guards = LoopGuards(GuardConfig(same_call=2))
    assert guards.on_tool_call("shell", "ls -la") is None
    assert guards.on_tool_call("shell", "ls  -la") is None
    tripped = guards.on_tool_call("shell", "ls -la")
    assert tripped is not None and tripped.count == 2
    assert guards.on_tool_call("shell", None) is None


def reference_canonical(text: str) -> str:
    """What canonical JSON means, written the plain way."""
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        return text
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=12,
)
SPACE = st.text(" \t\n\r", max_size=3)


@pytest.fixture(params=["C encoder", "plain encoder"])
def encoder(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    if request.param == "plain encoder":  # where the C encoder is missing
        monkeypatch.setattr(guards_module, "_chunks_of", None)
    return str(request.param)


@pytest.mark.parametrize(
    "text",
    [
        ' \t{"b": [1, 2.5e3, -0.0], "a": {"z": null, "é": "\\u00e9"}}\r\n',
        '{"a": NaN, "b": Infinity}',
        '"\\ud800 lone surrogate"',
        "{} trailing",
        "{}{}",
        "[1,]",
        "\ufeff{}",
        "",
        "   ",
        "ls -la",
        "[" * 5000 + "]" * 5000,
        "1" * 5000,
    ],
)
def test_canonical_json_matches_the_plain_reading_and_writing(encoder: str, text: str) -> None:
    assert canonical_json(text) == reference_canonical(text)


def nested(depth: int) -> list[Any]:
    value: list[Any] = []
    for _ in range(depth):
        value = [value]
    return value


def contains_itself() -> dict[str, Any]:
    value: dict[str, Any] = {"b": 1}
    value["a"] = [value]
    return value


class Opaque:
    def __str__(self) -> str:
        return "opaque \u00e9"


@pytest.mark.parametrize(
    "make",
    [
        lambda: {"q": "redis", "n": 1, "nested": {"z": [1.5, None, True], "a": "\u00e9"}},
        lambda: {"when": Opaque(), "tags": {"x"}, "big": 10**30, "nan": float("nan")},
        lambda: ["not", "a", "mapping"],
        contains_itself,
        lambda: nested(50_000),
    ],
    ids=["arguments", "values json cannot hold", "a list", "a value containing itself", "nesting too deep"],
)
def test_canonical_json_of_python_values_matches_the_plain_writing(encoder: str, make: Callable[[], Any]) -> None:
    def outcome(write: Callable[[Any], str]) -> Any:
        try:
            return write(make())
        except (ValueError, RecursionError) as error:
            return type(error), str(error)

    plain = functools.partial(json.dumps, sort_keys=True, separators=(",", ":"), ensure_ascii=False, default=str)
    assert outcome(canonical_json_of) == outcome(plain)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(value=JSON_VALUES, before=SPACE, after=SPACE, indent=st.sampled_from([None, 0, 2]), tail=st.text(max_size=3))
def test_canonical_json_of_any_json_text_matches_the_plain_reading_and_writing(
    encoder: str,
    value: Any, before: str, after: str, indent: Optional[int], tail: str
) -> None:
    text = before + json.dumps(value, indent=indent) + after
    for candidate in (text, text + tail):
        assert canonical_json(candidate) == reference_canonical(candidate)


def test_arguments_said_to_be_canonical_are_taken_as_they_are() -> None:
    # The hooks write canonical JSON themselves and spare the guards a second parse.
    guards = LoopGuards(GuardConfig(same_call=2))
    assert guards.on_tool_call("search", '{"a":1,"b":2}', canonical=True) is None
    tripped = guards.on_tool_call("search", '{"b": 2, "a": 1}')  # canonicalized here: the same call
    assert tripped is not None and tripped.count == 2
    assert guards.on_tool_call("fetch", None, canonical=True) is None
    assert guards.on_tool_call("fetch", None) is not None


@pytest.mark.parametrize(
    ("settings", "error"),
    [
        ({"same_call": 1}, ValueError),
        ({"same_error": 0}, ValueError),
        ({"ping_pong": True}, ValueError),
        ({"same_result": "3"}, ValueError),
        ({"same_call": 2.5}, ValueError),
        ({"allow": "search"}, TypeError),
        ({"allow": frozenset({1})}, TypeError),
    ],
)
def test_config_refuses_thresholds_that_mean_nothing(settings: dict[str, Any], error: type[Exception]) -> None:
    with pytest.raises(error):
        GuardConfig(**settings)


def test_allow_list_accepts_any_collection_of_names() -> None:
    config = GuardConfig(allow={"job_status"})  # type: ignore[arg-type]
    assert config.allow == frozenset({"job_status"})
    hash(config)


def test_tripped_exception_carries_its_fields_and_survives_pickling() -> None:
    tripped = LoopGuardTripped("same_error", "deploy", 3)
    assert tripped.suggestion == GUARD_SUGGESTIONS["same_error"]
    assert "deploy" in str(tripped) and tripped.suggestion in str(tripped)
    copy = pickle.loads(pickle.dumps(tripped))
    assert (copy.kind, copy.tool, copy.count, copy.suggestion) == ("same_error", "deploy", 3, tripped.suggestion)
    custom = LoopGuardTripped("same_call", "search", 4, "Ask the user.")
    assert custom.suggestion == "Ask the user." and str(custom).endswith("Ask the user.")


def test_calls_from_many_threads_are_all_counted() -> None:
    guards = LoopGuards(GuardConfig(same_call=3))
    threads_count, per_thread = 8, 200
    trips: list[int] = []
    start = threading.Barrier(threads_count)

    def worker() -> None:
        start.wait()
        found = 0
        for _ in range(per_thread):
            if guards.on_tool_call("search", '{"q":"redis"}') is not None:
                found += 1
            guards.on_tool_result("search", False, "E")
        trips.append(found)

    threads = [threading.Thread(target=worker) for _ in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Every call past the second trips; a lost update would show as a missing trip or a lower count.
    assert sum(trips) == threads_count * per_thread - 2
    tripped = guards.on_tool_call("search", '{"q":"redis"}')
    assert tripped is not None and tripped.count == threads_count * per_thread + 1
