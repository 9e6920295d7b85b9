"""Bad input at the Python boundary: every kind is refused with its documented
exception, or absorbed, and the regulator is left exactly as it was.

Invalid UTF-8 cannot arrive from Python. Every text parameter is a `str`, which
the binding encodes with CPython's UTF-8 encoder; the one kind of `str` that has
no UTF-8 form, a lone surrogate, is refused there with UnicodeEncodeError before
the core is reached (the rows "lone surrogate" below). Inside the core, the
perception code reads every text through `text::Utf8Text` (src/text/utf8.h),
which validates it once and replaces ill-formed sequences with U+FFFD, and the
JSON reader (src/json/reader.cc with src/text/utf8.h) refuses ill-formed raw
bytes inside a string with "invalid unicode code point"; escaped surrogates,
which a Python text can carry as `\\ud800`, are refused by the reader as well
(the JSON rows below).
"""

import json
import math

import pytest

from velt import LLMEvent, Regulator

HAS_SNAPSHOT = hasattr(Regulator, "export_json")
U32_MESSAGE = "out of range integral type conversion attempted"
WINDOW_MESSAGE = "window_secs must be a positive finite number, got "
EMPTY_DOCUMENT = (
    '{"user_id":"bob","learned":{"gain_mode":"neutral","tick":0,"response_success":{},'
    '"response_strategies":{}},"correction_patterns":{}}'
)
SPAN = '{"attributes": {"gen_ai.usage.output_tokens": 7}}'


def feed(regulator, *events):
    for event in events:
        regulator.on_event(event)
    return regulator


def loaded():
    """A regulator with something in every part of its state, in the middle of a turn."""
    regulator = Regulator.for_user("alice").with_cost_cap(5000).with_implicit_correction_window_secs(3600.0)
    feed(regulator, LLMEvent.turn_start("Configure the redis cache"),
         LLMEvent.turn_complete("1. Open redis.conf\n2. Then set maxmemory\n3. Finally restart the cache"),
         LLMEvent.cost(120, 800, 900, "openai"), LLMEvent.quality_feedback(0.7))
    feed(regulator, *(LLMEvent.user_correction(text, True) for text in ("use the new api", "no, the new api", "new!")))
    # A quick retry on the same cluster: an implicit correction.
    feed(regulator, LLMEvent.turn_start("configure the redis cache again"),
         *(LLMEvent.token("t", logprob, i) for i, logprob in enumerate((-0.1, -0.4, 0.0, -2.0))),
         LLMEvent.tool_call("search", '{"q": "redis"}'), LLMEvent.tool_result("search", False, 40, "timeout"),
         LLMEvent.tool_call("read_file"), LLMEvent.turn_complete("Configure the redis cache"),
         LLMEvent.cost(10, 300, 100))
    return regulator


def state(regulator):
    """Everything the Python API reads from a regulator."""
    decision = regulator.decide()
    reason = decision.reason
    reading = {
        "decision": (decision.kind, decision.drift_score, decision.drift_tokens, decision.task_tokens,
                     decision.suggestion),
        "reason": None if reason is None else (reason.kind, reason.tokens_spent, reason.tokens_cap,
                                               reason.mean_quality_last_n, reason.turns, reason.mean_delta,
                                               reason.tool_name, reason.consecutive_count),
        "patterns": None if decision.patterns is None else [
            (p.user_id, p.topic_cluster, p.pattern_name, p.learned_from_turns, p.confidence, p.example_corrections)
            for p in decision.patterns],
        "accessors": (regulator.confidence(), regulator.logprob_coverage(), regulator.total_tokens_out(),
                      regulator.cost_cap_tokens(), regulator.tool_total_calls(), regulator.tool_total_duration_ms(),
                      regulator.tool_failure_count(), regulator.implicit_corrections_count(), regulator.user_id(),
                      repr(regulator)),
        "metrics": regulator.metrics_snapshot(),
        "tools": regulator.tool_counts_by_name(),
        "prelude": regulator.corrections_prelude(),
        "injected": regulator.inject_corrections("fix the client"),
    }
    if HAS_SNAPSHOT:
        reading["snapshot"] = json.loads(regulator.export_json())
    return reading


FOLLOW_UP = [
    LLMEvent.turn_complete("Configure the redis cache with maxmemory"),
    LLMEvent.quality_feedback(0.4),
    LLMEvent.turn_start("configure the redis cache once more"),
    LLMEvent.token("t", -0.3, 0),
    LLMEvent.tool_call("search"),
]


def test_the_loaded_regulator_has_something_to_lose():
    reading = state(loaded())
    assert reading["decision"][0] == "procedural_warning"
    assert reading["prelude"] is not None
    assert reading["tools"] == {"search": 1, "read_file": 1}
    assert reading["accessors"][2:8] == (1100, 5000, 2, 40, 1, 1)
    assert 0 < reading["accessors"][1] < 1  # coverage: three usable log-probabilities of four


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Calls:
    """A number whose conversion runs `action` (and returns `value`)."""

    def __init__(self, action, value=1):
        self.action, self.value = action, value

    def __index__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


def raise_zero_division():
    return 1 // 0


# Parameter kinds, each with one valid value and the wrong values that must be refused.
TEXT, OPT_TEXT, U32, U64, FLOAT, BOOL, EVENT, SPANS = "text optional-text u32 u64 float bool event spans".split()

GOOD = {TEXT: "Configure the redis cache", OPT_TEXT: "openai", U32: 5, U64: 5, FLOAT: 0.5, BOOL: True,
        EVENT: LLMEvent.cost(0, 1, 0), SPANS: [(0, 5)]}
GOOD_BY_NAME = {"json_str": EMPTY_DOCUMENT, "span_json": SPAN, "window_secs": 30.0}

WRONG_TYPE = TypeError  # reworded to start with "argument '<name>': "
BAD = {
    TEXT: [("int", 5, WRONG_TYPE), ("bytes", b"text", WRONG_TYPE), ("None", None, WRONG_TYPE),
           ("lone surrogate", "\ud800", UnicodeEncodeError),
           ("lone surrogate in a long text", "x" * 100 + "\udfff", UnicodeEncodeError)],
    OPT_TEXT: [("int", 5, WRONG_TYPE), ("bytes", b"text", WRONG_TYPE),
               ("lone surrogate", "\udc00", UnicodeEncodeError),
               ("lone surrogate in a long text", "\ud83d" + "y" * 100, UnicodeEncodeError)],
    U32: [("float", 5.0, WRONG_TYPE), ("str", "5", WRONG_TYPE), ("None", None, WRONG_TYPE),
          ("-1", -1, OverflowError), ("2**32", 2**32, OverflowError), ("2**64", 2**64, OverflowError),
          ("__index__ 2**32", Index(2**32), OverflowError)],
    U64: [("float", 5.0, WRONG_TYPE), ("str", "5", WRONG_TYPE), ("None", None, WRONG_TYPE),
          ("-1", -1, OverflowError), ("2**64", 2**64, OverflowError), ("__index__ -1", Index(-1), OverflowError)],
    FLOAT: [("str", "0.5", WRONG_TYPE), ("None", None, WRONG_TYPE), ("complex", 1j, WRONG_TYPE)],
    BOOL: [("1", 1, WRONG_TYPE), ("0", 0, WRONG_TYPE), ("None", None, WRONG_TYPE), ("str", "True", WRONG_TYPE)],
    EVENT: [("str", "turn_start", WRONG_TYPE), ("None", None, WRONG_TYPE), ("the class", LLMEvent, WRONG_TYPE),
            ("a regulator", Regulator.for_user("x"), WRONG_TYPE)],
    SPANS: [("str", "0,5", WRONG_TYPE), ("int", 5, WRONG_TYPE), ("list item", [[0, 5]], WRONG_TYPE),
            ("float item", [(0.0, 5)], WRONG_TYPE), ("a set", {(0, 5)}, WRONG_TYPE),
            ("triple", [(0, 5, 9)], ValueError), ("-1", [(-1, 5)], OverflowError),
            ("2**64", [(0, 2**64)], OverflowError)],
}

# Every method and factory: how to call it on a regulator, and its parameters.
SIGNATURES = [
    ("Regulator.for_user", lambda r, a, k: Regulator.for_user(*a, **k), [("user_id", TEXT)]),
    ("Regulator.with_cost_cap", lambda r, a, k: r.with_cost_cap(*a, **k), [("cap_tokens", U32)]),
    ("Regulator.with_implicit_correction_window_secs",
     lambda r, a, k: r.with_implicit_correction_window_secs(*a, **k), [("window_secs", FLOAT)]),
    ("Regulator.on_event", lambda r, a, k: r.on_event(*a, **k), [("event", EVENT)]),
    ("Regulator.inject_corrections", lambda r, a, k: r.inject_corrections(*a, **k), [("user_prompt", TEXT)]),
    ("Regulator.from_json", lambda r, a, k: Regulator.from_json(*a, **k), [("json_str", TEXT)]),
    ("LLMEvent.turn_start", lambda r, a, k: r.on_event(LLMEvent.turn_start(*a, **k)), [("user_message", TEXT)]),
    ("LLMEvent.token", lambda r, a, k: r.on_event(LLMEvent.token(*a, **k)),
     [("token", TEXT), ("logprob", FLOAT), ("index", U64)]),
    ("LLMEvent.turn_complete", lambda r, a, k: r.on_event(LLMEvent.turn_complete(*a, **k)),
     [("full_response", TEXT)]),
    ("LLMEvent.cost", lambda r, a, k: r.on_event(LLMEvent.cost(*a, **k)),
     [("tokens_in", U32), ("tokens_out", U32), ("wallclock_ms", U32), ("provider", OPT_TEXT)]),
    ("LLMEvent.quality_feedback", lambda r, a, k: r.on_event(LLMEvent.quality_feedback(*a, **k)),
     [("quality", FLOAT), ("fragment_spans", SPANS)]),
    ("LLMEvent.user_correction", lambda r, a, k: r.on_event(LLMEvent.user_correction(*a, **k)),
     [("correction_message", TEXT), ("corrects_last", BOOL)]),
    ("LLMEvent.tool_call", lambda r, a, k: r.on_event(LLMEvent.tool_call(*a, **k)),
     [("tool_name", TEXT), ("args_json", OPT_TEXT)]),
    ("LLMEvent.tool_result", lambda r, a, k: r.on_event(LLMEvent.tool_result(*a, **k)),
     [("tool_name", TEXT), ("success", BOOL), ("duration_ms", U64), ("error_summary", OPT_TEXT)]),
    ("LLMEvent.from_otel_span_json", lambda r, a, k: feed(r, *LLMEvent.from_otel_span_json(*a, **k)),
     [("span_json", TEXT)]),
]
if HAS_SNAPSHOT:
    SIGNATURES.append(("Regulator.export_json", lambda r, a, k: r.export_json(*a, **k), []))
for name in ("decide", "confidence", "logprob_coverage", "total_tokens_out", "cost_cap_tokens", "tool_total_calls",
             "tool_counts_by_name", "tool_total_duration_ms", "tool_failure_count", "implicit_corrections_count",
             "metrics_snapshot", "user_id", "corrections_prelude"):
    SIGNATURES.append((f"Regulator.{name}", lambda r, a, k, name=name: getattr(r, name)(*a, **k), []))


def good_value(name, kind):
    return GOOD_BY_NAME.get(name, GOOD[kind])


def generated_rows():
    """(id, call, exception type, text the message contains) for every parameter and every count error."""
    for title, call, params in SIGNATURES:
        good = [good_value(name, kind) for name, kind in params]
        for position, (name, kind) in enumerate(params):
            for label, value, error in BAD[kind]:
                args = good[:position] + [value] + good[position + 1:]
                needle = {WRONG_TYPE: f"argument '{name}': ", OverflowError: U32_MESSAGE if kind == U32 else None,
                          ValueError: "expected tuple of length 2, but got tuple of length 3"}.get(error)
                yield (f"{title}/{name}/{label}", lambda r, c=call, a=args: c(r, a, {}), error, needle)
        # Argument counts and names, reported by the binding with the callable's name.
        yield (f"{title}/surplus", lambda r, c=call, a=good: c(r, a + [1], {}), TypeError, title)
        yield (f"{title}/unknown keyword", lambda r, c=call, a=good: c(r, a, {"bogus": 1}), TypeError, title)
        if params:
            yield (f"{title}/missing", lambda r, c=call: c(r, [], {}), TypeError, title)
            yield (f"{title}/twice", lambda r, c=call, a=good, n=params[0][0]: c(r, a, {n: a[0]}), TypeError, title)


HAND_WRITTEN_ROWS = [
    # A method of one class applied to an object of another.
    ("foreign self", lambda r: Regulator.decide(LLMEvent.cost(0, 1, 0)), TypeError, None),
    # The window must be positive and finite; the message shows the value.
    *((f"window {text}", lambda r, v=value: r.with_implicit_correction_window_secs(v), ValueError,
       WINDOW_MESSAGE + text) for value, text in
      ((0, "0"), (-0.0, "-0"), (-2.5, "-2.5"), (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"))),
    ("window 2**64 seconds", lambda r: r.with_implicit_correction_window_secs(2.0**64), ValueError, WINDOW_MESSAGE),
    # Conversions that call back into the regulator being changed, or fail on their own.
    ("re-entrant cap: exclusive", lambda r: r.with_cost_cap(Calls(lambda: r.with_cost_cap(1))),
     RuntimeError, "Already borrowed"),
    ("re-entrant cap: shared", lambda r: r.with_cost_cap(Calls(lambda: r.decide())),
     RuntimeError, "Already mutably borrowed"),
    ("re-entrant window: on_event",
     lambda r: r.with_implicit_correction_window_secs(Calls(lambda: r.on_event(LLMEvent.cost(0, 1, 0)))),
     RuntimeError, "Already borrowed"),
    ("__index__ raises", lambda r: r.with_cost_cap(Calls(raise_zero_division)), ZeroDivisionError, None),
    ("__float__ raises", lambda r: r.with_implicit_correction_window_secs(Calls(raise_zero_division)),
     ZeroDivisionError, None),
    ("spans of length 1", lambda r: r.on_event(LLMEvent.quality_feedback(0.5, [(1,)])), ValueError,
     "expected tuple of length 2, but got tuple of length 1"),
    # Snapshot texts that are not documents.
    ("from_json not JSON", lambda r: Regulator.from_json("not json"), ValueError, "JSON parse failed: "),
    ("from_json empty object", lambda r: Regulator.from_json("{}"), ValueError, "missing field `user_id`"),
    ("from_json trailing characters", lambda r: Regulator.from_json(EMPTY_DOCUMENT + "x"), ValueError,
     "trailing characters"),
    ("from_json deep nesting", lambda r: Regulator.from_json('{"user_id":"a","x":' + "[" * 100000),
     ValueError, "recursion limit exceeded"),
    ("from_json escaped lone surrogate",
     lambda r: Regulator.from_json(EMPTY_DOCUMENT.replace('"bob"', '"\\ud800\\u0041"')), ValueError,
     "lone leading surrogate in hex escape"),
    ("from_json 10 MB unterminated string", lambda r: Regulator.from_json('{"user_id":"' + "a" * 10**7),
     ValueError, "EOF while parsing a string"),
    # Span texts that are not JSON.
    ("span unterminated", lambda r: LLMEvent.from_otel_span_json('{"attributes": {'), ValueError,
     "OTel span JSON parse failed: "),
    ("span deep nesting", lambda r: LLMEvent.from_otel_span_json("[" * 100000 + "]" * 100000), ValueError,
     "OTel span JSON parse failed: recursion limit exceeded"),
    ("span deep objects", lambda r: LLMEvent.from_otel_span_json('{"a":' * 100000 + "1" + "}" * 100000),
     ValueError, "OTel span JSON parse failed: recursion limit exceeded"),
    ("span escaped lone surrogate",
     lambda r: LLMEvent.from_otel_span_json('{"events": [{"name": "gen_ai.user.message", '
                                            '"attributes": {"content": "\\udc00 hi"}}]}'),
     ValueError, "OTel span JSON parse failed: "),
]

ROWS = [*generated_rows(), *HAND_WRITTEN_ROWS]


@pytest.mark.parametrize("call, error, needle", [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
def test_bad_input_is_refused_and_changes_nothing(call, error, needle):
    regulator = loaded()
    before = state(regulator)
    with pytest.raises(BaseException) as caught:  # noqa: B017 - the exact type is checked below
        call(regulator)
    assert type(caught.value) is error, repr(caught.value)
    if needle is not None:
        assert needle in str(caught.value)
    assert state(regulator) == before
    # Nothing hidden moved either: the rest of the turn reads as on an untouched twin.
    twin = loaded()
    feed(regulator, *FOLLOW_UP)
    feed(twin, *FOLLOW_UP)
    assert state(regulator) == state(twin)


NON_FINITE = [math.nan, math.inf, -math.inf]


def test_non_finite_floats_are_accepted_and_absorbed():
    regulator = loaded()
    for value in NON_FINITE:
        feed(regulator, LLMEvent.turn_start("configure the redis cache"),
             *(LLMEvent.token("t", value, i) for i in range(3)),
             LLMEvent.token("t", -0.5, 3),
             LLMEvent.turn_complete("Configure the redis cache"), LLMEvent.quality_feedback(value),
             LLMEvent.quality_feedback(value, [(0, 1)]))
        metrics = regulator.metrics_snapshot()
        assert all(math.isfinite(v) and v >= 0 for v in metrics.values()), metrics
        assert 0 <= regulator.confidence() <= 1
        # One usable log-probability among the turn's four tokens.
        assert regulator.logprob_coverage() == 0.25
        assert regulator.decide().kind in ("continue", "procedural_warning")
    if HAS_SNAPSHOT:
        # A non-finite quality never reaches the learned state: the snapshot still restores.
        restored = Regulator.from_json(regulator.export_json())
        assert json.loads(restored.export_json())["learned"] == json.loads(regulator.export_json())["learned"]


def test_non_finite_qualities_store_nothing():
    # Three poor qualities make a decline; non-finite ones in between change nothing.
    regulator = Regulator.for_user("alice")
    feed(regulator, LLMEvent.quality_feedback(0.6), *map(LLMEvent.quality_feedback, NON_FINITE),
         LLMEvent.quality_feedback(0.45), LLMEvent.quality_feedback(0.3))
    assert regulator.decide().reason.kind == "quality_decline_no_recovery"


# Ten megabytes of text through every text parameter: accepted, in time linear in
# their length, and the regulator keeps working afterwards.
TEN_MB = 10 * 1024 * 1024
WORDS = "Configure the redis cache for the session store and check the kafka lag again! "


def big():
    return (WORDS * (TEN_MB // len(WORDS) + 1))[:TEN_MB]


HUGE = [
    pytest.param(lambda r: feed(r, LLMEvent.turn_start(big())), id="user message"),
    pytest.param(lambda r: feed(r, LLMEvent.turn_complete(big()), LLMEvent.quality_feedback(0.5)),
                 id="response, rated"),
    pytest.param(lambda r: feed(r, LLMEvent.user_correction(big(), True)), id="correction"),
    pytest.param(lambda r: feed(r, LLMEvent.tool_call(big(), big()), LLMEvent.tool_result(big(), False, 5, big())),
                 id="tool name, arguments and error"),
    pytest.param(lambda r: feed(r, LLMEvent.token(big(), -0.5, 0), LLMEvent.cost(1, 2, 3, big())),
                 id="token and provider"),
    pytest.param(lambda r: r.inject_corrections(big()), id="prompt"),
    pytest.param(lambda r: feed(r, *LLMEvent.from_otel_span_json(json.dumps(
        {"attributes": {"gen_ai.usage.output_tokens": 5},
         "events": [{"name": "gen_ai.user.message", "attributes": {"content": big()}},
                    {"name": "gen_ai.assistant.message", "attributes": {"content": big()}}]}))),
        id="span JSON"),
    pytest.param(lambda r: Regulator.from_json(json.dumps({
        "user_id": big(), "learned": {"gain_mode": "neutral", "tick": 0,
                                      "response_success": {big(): {"success_rate": 0.5, "count": 1}},
                                      "response_strategies": {}}})),
        id="from_json text"),
    pytest.param(lambda r: feed(r, LLMEvent.turn_complete(" " * TEN_MB), LLMEvent.quality_feedback(0.5)),
                 id="white-space response, rated"),
    pytest.param(lambda r: feed(r, LLMEvent.turn_complete("```" + "x" * TEN_MB), LLMEvent.quality_feedback(0.5)),
                 id="unclosed code fence, rated"),
]


@pytest.mark.parametrize("call", HUGE)
def test_ten_megabyte_texts_are_absorbed(call):
    regulator = loaded()
    call(regulator)
    assert all(math.isfinite(v) for v in regulator.metrics_snapshot().values())
    assert 0 <= regulator.confidence() <= 1
    regulator.decide()
    feed(regulator, *FOLLOW_UP)
    if HAS_SNAPSHOT:
        Regulator.from_json(regulator.export_json())
