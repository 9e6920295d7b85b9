"""Argument parsing and conversion: what is accepted, and each failure's type and text."""

import collections
import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from velt import LLMEvent, Regulator

U32_MESSAGE = "out of range integral type conversion attempted"
U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1


class Index:
    """An integer-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __float__(self):
        return -0.25


class Text(str):
    pass


Span = collections.namedtuple("Span", "start end")


class ClaimedLength(list):
    """A list whose __len__ claims another number of items than it holds."""

    def __init__(self, items, claimed):
        super().__init__(items)
        self.claimed = claimed

    def __len__(self):
        if isinstance(self.claimed, BaseException):
            raise self.claimed
        return self.claimed


def regulator():
    return Regulator.for_user("alice")


# (case id, call, expected exception type, parameter named in a reworded TypeError, exact message or None)
FAILURES = [
    ("text/int", lambda: LLMEvent.turn_start(5), TypeError, "user_message", None),
    ("text/bytes", lambda: LLMEvent.turn_complete(b"done"), TypeError, "full_response", None),
    ("text/None", lambda: Regulator.for_user(None), TypeError, "user_id", None),
    ("text/optional int", lambda: LLMEvent.cost(1, 2, 3, provider=5), TypeError, "provider", None),
    ("text/args_json", lambda: LLMEvent.tool_call("t", {"q": 1}), TypeError, "args_json", None),
    ("text/error_summary", lambda: LLMEvent.tool_result("t", False, 1, 7), TypeError, "error_summary", None),
    ("text/span_json", lambda: LLMEvent.from_otel_span_json(b"{}"), TypeError, "span_json", None),
    ("text/user_prompt", lambda: regulator().inject_corrections(3), TypeError, "user_prompt", None),
    ("u32/negative", lambda: LLMEvent.cost(-1, 0, 0), OverflowError, None, U32_MESSAGE),
    ("u32/2**32", lambda: LLMEvent.cost(0, 2**32, 0), OverflowError, None, U32_MESSAGE),
    ("u32/huge", lambda: LLMEvent.cost(0, 0, 2**100), OverflowError, None, U32_MESSAGE),
    ("u32/__index__ too large", lambda: LLMEvent.cost(Index(2**32), 0, 0), OverflowError, None, U32_MESSAGE),
    ("u32/float", lambda: LLMEvent.cost(1.0, 0, 0), TypeError, "tokens_in", None),
    ("u32/str", lambda: LLMEvent.cost(0, 0, "5"), TypeError, "wallclock_ms", None),
    ("u32/cap str", lambda: regulator().with_cost_cap("5"), TypeError, "cap_tokens", None),
    ("u32/cap negative", lambda: regulator().with_cost_cap(-1), OverflowError, None, U32_MESSAGE),
    ("u64/negative", lambda: LLMEvent.token("t", -0.1, -1), OverflowError, None, None),
    ("u64/2**64", lambda: LLMEvent.token("t", -0.1, 2**64), OverflowError, None, None),
    ("u64/float", lambda: LLMEvent.token("t", -0.1, 1.0), TypeError, "index", None),
    ("u64/duration str", lambda: LLMEvent.tool_result("t", True, "1"), TypeError, "duration_ms", None),
    ("f64/str", lambda: LLMEvent.token("t", "x", 0), TypeError, "logprob", None),
    ("f64/None", lambda: LLMEvent.quality_feedback(None), TypeError, "quality", None),
    ("f64/too large int", lambda: LLMEvent.quality_feedback(10**400), OverflowError, None, None),
    ("f64/window str", lambda: regulator().with_implicit_correction_window_secs("30"), TypeError, "window_secs", None),
    ("bool/1", lambda: LLMEvent.tool_result("t", 1, 0), TypeError, "success", None),
    ("bool/0", lambda: LLMEvent.user_correction("x", 0), TypeError, "corrects_last", None),
    ("bool/None", lambda: LLMEvent.user_correction("x", None), TypeError, "corrects_last", None),
    ("bool/str", lambda: LLMEvent.user_correction("x", "True"), TypeError, "corrects_last", None),
    ("spans/str", lambda: LLMEvent.quality_feedback(0.5, "ab"), TypeError, "fragment_spans", None),
    ("spans/int", lambda: LLMEvent.quality_feedback(0.5, 5), TypeError, "fragment_spans", None),
    ("spans/dict", lambda: LLMEvent.quality_feedback(0.5, {1: 2}), TypeError, "fragment_spans", None),
    ("spans/list item", lambda: LLMEvent.quality_feedback(0.5, [[1, 2]]), TypeError, "fragment_spans", None),
    ("spans/float value", lambda: LLMEvent.quality_feedback(0.5, [(1.0, 2)]), TypeError, "fragment_spans", None),
    ("spans/negative", lambda: LLMEvent.quality_feedback(0.5, [(0, 1), (1, -2)]), OverflowError, None, None),
    (
        "spans/triple",
        lambda: LLMEvent.quality_feedback(0.5, [(1, 2, 3)]),
        ValueError,
        None,
        "expected tuple of length 2, but got tuple of length 3",
    ),
    (
        "spans/empty tuple",
        lambda: LLMEvent.quality_feedback(0.5, ((0, 1), ())),
        ValueError,
        None,
        "expected tuple of length 2, but got tuple of length 0",
    ),
    (
        "spans/short length, bad last item",
        lambda: LLMEvent.quality_feedback(0.5, ClaimedLength([(0, 1), (1, 2, 3)], 1)),
        ValueError,
        None,
        "expected tuple of length 2, but got tuple of length 3",
    ),
    ("spans/huge length, bad item", lambda: LLMEvent.quality_feedback(0.5, ClaimedLength([[0, 1]], 2**60)),
     TypeError, "fragment_spans", None),
    ("class/str event", lambda: regulator().on_event("turn_start"), TypeError, "event", None),
    ("class/decision event", lambda: regulator().on_event(regulator().decide()), TypeError, "event", None),
]


@pytest.mark.parametrize("call, error, parameter, message", [case[1:] for case in FAILURES], ids=[c[0] for c in FAILURES])
def test_conversion_failures(call, error, parameter, message):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    text = str(raised.value)
    if message is not None:
        assert text == message
    if parameter is not None:
        # The binding's TypeError names the argument and keeps the original as its cause.
        prefix = f"argument '{parameter}': "
        assert text.startswith(prefix)
        cause = raised.value.__cause__
        assert isinstance(cause, TypeError)
        assert text == prefix + str(cause)
    else:
        assert not text.startswith("argument '")


@pytest.mark.parametrize("length", [0, 1, 63, 64, 65, 1000])
@pytest.mark.parametrize("character", ["a", "\u00e9", "\u20ac", "\U0001F600"])
def test_texts_of_every_width_and_length_round_trip(length, character):
    text = character * length
    assert Regulator.for_user(text).user_id() == text
    assert Regulator.for_user("x" + text + "y").user_id() == "x" + text + "y"


@pytest.mark.parametrize("text", ["\ud800", "ok\udfffok", "a" * 63 + "\udc80", "\u20ac" * 100 + "\ud800"])
def test_lone_surrogates_raise_cpythons_encode_error(text):
    with pytest.raises(UnicodeEncodeError) as expected:
        text.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as raised:
        LLMEvent.turn_start(text)
    assert str(raised.value) == str(expected.value)
    with pytest.raises(UnicodeEncodeError):
        Regulator.for_user(text)


# (case id, factory, arguments) that must be accepted.
ACCEPTED = [
    ("u32 bounds", LLMEvent.cost, (0, U32_MAX, 0)),
    ("u32 __index__", LLMEvent.cost, (Index(7), Index(U32_MAX), True)),
    ("u64 bounds", LLMEvent.token, ("t", -0.1, U64_MAX)),
    ("u64 __index__", LLMEvent.tool_result, ("t", True, Index(U64_MAX))),
    ("float from int", LLMEvent.token, ("t", 0, 0)),
    ("float from __float__", LLMEvent.quality_feedback, (Real(),)),
    ("float from __index__", LLMEvent.quality_feedback, (Index(1),)),
    ("float nan and inf", LLMEvent.token, ("t", math.nan, 0)),
    ("str subclass", LLMEvent.turn_start, (Text("hello"),)),
    ("empty names", LLMEvent.tool_call, ("",)),
    ("spans list", LLMEvent.quality_feedback, (0.5, [(0, 5), (10, 12)])),
    ("spans tuple of named tuples", LLMEvent.quality_feedback, (0.5, (Span(0, U64_MAX),))),
    ("spans empty", LLMEvent.quality_feedback, (0.5, [])),
    ("spans None", LLMEvent.quality_feedback, (1.5, None)),
    # The items are what the iterator yields; __len__ is only a hint, whatever it claims.
    ("spans length 2**60", LLMEvent.quality_feedback, (0.5, ClaimedLength([(1, 2)], 2**60))),
    ("spans length 2**36", LLMEvent.quality_feedback, (0.5, ClaimedLength([(1, 2)], 2**36))),
    ("spans length 2**100", LLMEvent.quality_feedback, (0.5, ClaimedLength([(1, 2)], 2**100))),
    ("spans length 0", LLMEvent.quality_feedback, (0.5, ClaimedLength([(1, 2), (3, 4)], 0))),
    ("spans length raises", LLMEvent.quality_feedback, (0.5, ClaimedLength([(1, 2)], RuntimeError("no length")))),
    ("bools", LLMEvent.user_correction, ("x", False)),
]


@pytest.mark.parametrize("factory, args", [case[1:] for case in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_accepted_arguments(factory, args):
    assert factory(*args).kind == factory.__name__


def test_numpy_bool_scalars_are_booleans():
    numpy = pytest.importorskip("numpy")
    reg = regulator()
    reg.on_event(LLMEvent.tool_result("t", numpy.bool_(False), 5))
    reg.on_event(LLMEvent.tool_result("t", numpy.bool_(True), 5))
    assert reg.tool_failure_count() == 1
    with pytest.raises(TypeError, match="^argument 'success': "):
        LLMEvent.tool_result("t", numpy.int64(1), 5)


def test_every_parameter_can_be_given_by_keyword():
    reg = Regulator.for_user(user_id="alice").with_cost_cap(cap_tokens=500)
    reg.with_implicit_correction_window_secs(window_secs=30)
    events = [
        LLMEvent.turn_start(user_message="hi"),
        LLMEvent.token(token="t", logprob=-0.1, index=0),
        LLMEvent.turn_complete(full_response="done"),
        LLMEvent.cost(tokens_in=1, tokens_out=40, wallclock_ms=3, provider="p"),
        LLMEvent.quality_feedback(quality=0.5, fragment_spans=[(0, 1)]),
        LLMEvent.user_correction(correction_message="no", corrects_last=False),
        LLMEvent.tool_call(tool_name="t", args_json="{}"),
        LLMEvent.tool_result(tool_name="t", success=False, duration_ms=9, error_summary="boom"),
    ]
    for event in events:
        reg.on_event(event=event)
    assert reg.cost_cap_tokens() == 500
    assert reg.total_tokens_out() == 40
    assert (reg.tool_total_calls(), reg.tool_failure_count(), reg.tool_total_duration_ms()) == (1, 1, 9)
    assert reg.inject_corrections(user_prompt="p") == "p"
    assert [e.kind for e in LLMEvent.from_otel_span_json(span_json="{}")] == []


# (case id, call, exact message)
PARSE_FAILURES = [
    ("missing one", lambda: LLMEvent.token("t", 0.1),
     "LLMEvent.token() missing 1 required positional argument: 'index'"),
    ("missing three", lambda: LLMEvent.cost(),
     "LLMEvent.cost() missing 3 required positional arguments: 'tokens_in', 'tokens_out', and 'wallclock_ms'"),
    ("missing two", lambda: LLMEvent.user_correction(),
     "LLMEvent.user_correction() missing 2 required positional arguments: 'correction_message' and 'corrects_last'"),
    ("too many", lambda: LLMEvent.turn_start("a", "b"),
     "LLMEvent.turn_start() takes 1 positional argument but 2 were given"),
    ("too many with optional", lambda: LLMEvent.cost(1, 2, 3, "p", 5),
     "LLMEvent.cost() takes from 3 to 4 positional arguments but 5 were given"),
    ("unknown keyword", lambda: LLMEvent.cost(1, 2, 3, providr="p"),
     "LLMEvent.cost() got an unexpected keyword argument 'providr'"),
    ("duplicate", lambda: LLMEvent.cost(1, 2, 3, tokens_in=1),
     "LLMEvent.cost() got multiple values for argument 'tokens_in'"),
    ("static method missing", lambda: Regulator.for_user(),
     "Regulator.for_user() missing 1 required positional argument: 'user_id'"),
    ("method missing", lambda: regulator().with_cost_cap(),
     "Regulator.with_cost_cap() missing 1 required positional argument: 'cap_tokens'"),
    ("method unknown keyword", lambda: regulator().on_event(evt=None),
     "Regulator.on_event() got an unexpected keyword argument 'evt'"),
    ("method too many", lambda: regulator().inject_corrections("a", "b"),
     "Regulator.inject_corrections() takes 1 positional argument but 2 were given"),
]


@pytest.mark.parametrize("call, message", [case[1:] for case in PARSE_FAILURES], ids=[c[0] for c in PARSE_FAILURES])
def test_argument_parsing_failures(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message
    assert raised.value.__cause__ is None


@pytest.mark.parametrize("method", ["decide", "confidence", "user_id", "metrics_snapshot", "corrections_prelude"])
def test_methods_without_parameters_refuse_arguments(method):
    with pytest.raises(TypeError, match=rf"{method}\(\) takes no arguments"):
        getattr(regulator(), method)(1)


@given(st.integers(min_value=-(2**70), max_value=2**70))
def test_unsigned_32_bit_range(value):
    reg = regulator()
    if 0 <= value <= U32_MAX:
        assert reg.with_cost_cap(value).cost_cap_tokens() == value
        assert reg.metrics_snapshot()["velt.cost_cap_tokens"] == float(value)
    else:
        with pytest.raises(OverflowError, match=f"^{U32_MESSAGE}$"):
            reg.with_cost_cap(value)
        assert reg.cost_cap_tokens() == 10000


@given(st.lists(st.integers(min_value=-(2**66), max_value=2**66), max_size=4))
def test_unsigned_64_bit_range_reaches_the_core(durations):
    reg = regulator()
    expected = 0
    for duration in durations:
        if 0 <= duration <= U64_MAX:
            reg.on_event(LLMEvent.tool_result("t", True, duration))
            expected = (expected + duration) % 2**64
        else:
            with pytest.raises(OverflowError):
                LLMEvent.tool_result("t", True, duration)
    assert reg.tool_total_duration_ms() == expected


@given(st.text())
def test_text_round_trips_through_utf8(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        with pytest.raises(UnicodeEncodeError):
            Regulator.for_user(text)
        return
    reg = Regulator.for_user(text)
    assert reg.user_id() == text
    assert repr(reg) == f"Regulator(user={text}, total_tokens_out=0)"


@given(st.lists(st.tuples(st.integers(0, U64_MAX), st.integers(0, U64_MAX)), max_size=5))
def test_any_list_of_unsigned_pairs_is_a_span_list(pairs):
    assert LLMEvent.quality_feedback(0.5, pairs).kind == "quality_feedback"
    assert LLMEvent.quality_feedback(0.5, tuple(pairs)).kind == "quality_feedback"
