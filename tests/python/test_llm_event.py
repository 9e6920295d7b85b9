"""LLMEvent: factories, kind and repr, documentation, and the OpenTelemetry span factory."""

import inspect
import json
import textwrap

import pytest

from velt import LLMEvent, Regulator

FACTORIES = [
    ("turn_start", ("",), "turn_start"),
    ("token", ("tok", -0.5, 0), "token"),
    ("turn_complete", ("done",), "turn_complete"),
    ("cost", (25, 800, 500), "cost"),
    ("quality_feedback", (1.5,), "quality_feedback"),
    ("user_correction", ("no", True), "user_correction"),
    ("tool_call", ("search",), "tool_call"),
    ("tool_result", ("search", True, 12), "tool_result"),
]


@pytest.mark.parametrize("factory, args, kind", FACTORIES)
def test_factories_build_their_kind(factory, args, kind):
    event = getattr(LLMEvent, factory)(*args)
    assert type(event) is LLMEvent
    assert event.kind == kind
    assert repr(event) == f"LLMEvent.{kind}"


def test_each_call_builds_a_new_object():
    assert LLMEvent.turn_start("a") is not LLMEvent.turn_start("a")


CLASS_DOC = (
    "An event to feed into [`Regulator.on_event`].\n\n"
    "Construct via factory staticmethods. The object is opaque; the only\n"
    "inspection method is `.kind` (returns the variant name as a string)."
)

KIND_DOC = (
    "Variant name: `turn_start`, `token`, `turn_complete`, `cost`,\n"
    "`quality_feedback`, `user_correction`, `tool_call`,\n"
    "`tool_result`, or `unknown` (future variants)."
)

# (factory, text signature, docstring after the signature)
DOCUMENTATION = [
    ("turn_start", "(user_message)", "A new turn begins. `user_message` is the user's input text."),
    (
        "token",
        "(token, logprob, index)",
        "One token emitted by the LLM. Pass `logprob=0.0` if the provider\n"
        "does not expose per-token logprobs (the regulator treats any\n"
        "non-finite or non-negative value as unavailable and falls back\n"
        "to the structural confidence heuristic).",
    ),
    (
        "turn_complete",
        "(full_response)",
        "Turn response complete. Full text regardless of whether you\nstreamed tokens.",
    ),
    (
        "cost",
        "(tokens_in, tokens_out, wallclock_ms, provider=None)",
        "Cost accounting for the turn. Emit after `turn_complete`.",
    ),
    (
        "quality_feedback",
        "(quality, fragment_spans=None)",
        "Ground-truth signal about response quality. `quality` is in\n"
        "`[0, 1]`. `fragment_spans` is reserved for a future\n"
        "`low_confidence_spans` predicate — pass `None` for now.",
    ),
    (
        "user_correction",
        "(correction_message, corrects_last)",
        "User corrected the previous response. `corrects_last=True`\n"
        "attributes the correction to the prior turn's topic cluster.",
    ),
    ("tool_call", "(tool_name, args_json=None)", "The agent invoked a tool. Drives per-turn loop detection."),
    (
        "tool_result",
        "(tool_name, success, duration_ms, error_summary=None)",
        "The tool call just returned. `success` and `duration_ms` feed\n"
        "`tool_failure_count` and `tool_total_duration_ms`.",
    ),
]


def test_class_documentation():
    assert LLMEvent.__doc__ == CLASS_DOC
    assert LLMEvent.kind.__doc__ == KIND_DOC


@pytest.mark.parametrize("factory, signature, doc", DOCUMENTATION)
def test_factory_documentation(factory, signature, doc):
    method = getattr(LLMEvent, factory)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc
    assert str(inspect.signature(method)) == signature


def test_table_order_of_factories():
    names = [name for name in vars(LLMEvent) if not name.startswith("__")]
    assert names == [f for f, _, _ in FACTORIES] + ["from_otel_span_json", "kind"]


def test_span_factory_documentation():
    method = LLMEvent.from_otel_span_json
    assert method.__text_signature__ == "(span_json)"
    doc = method.__doc__
    for phrase in ("OpenTelemetry", "Regulator.on_event", "ValueError", "empty list", "gen_ai.*"):
        assert phrase in doc


def docstring_example():
    """The indented code block of the span factory's docstring."""
    doc = LLMEvent.from_otel_span_json.__doc__
    block = doc.split("::\n\n", 1)[1]
    lines = []
    for line in block.splitlines():
        if line and not line.startswith("    "):
            break
        lines.append(line)
    return textwrap.dedent("\n".join(lines))


def test_docstring_example_runs_and_feeds_a_regulator():
    regulator = Regulator.for_user("alice")
    exec(docstring_example(), {"LLMEvent": LLMEvent, "regulator": regulator})
    assert regulator.total_tokens_out() == 800
    assert regulator.decide().kind == "continue"


def span(attributes=None, events=(), **extra):
    value = dict(extra)
    if attributes is not None:
        value["attributes"] = attributes
    if events:
        value["events"] = list(events)
    return json.dumps(value)


def tool_event(**attributes):
    return {"name": "gen_ai.tool.message", "attributes": {"gen_ai.tool.name": "search", **attributes}}


EXAMPLE_SPAN = span(
    {"gen_ai.usage.input_tokens": 25, "gen_ai.usage.output_tokens": 800},
    [
        {"name": "gen_ai.user.message", "attributes": {"content": "Refactor fetch_user"}},
        {"name": "gen_ai.assistant.message", "attributes": {"content": "Here it is."}},
    ],
    start_time_unix_nano=1700000000000000000,
    end_time_unix_nano=1700000000500000000,
)

# (case id, span text, kinds of the events produced)
SPANS = [
    ("docstring example", EXAMPLE_SPAN, ["turn_start", "turn_complete", "cost"]),
    ("empty object", "{}", []),
    ("array", "[]", []),
    ("number", "42", []),
    ("null with spaces", " null \n", []),
    ("only output tokens", span({"gen_ai.usage.output_tokens": 800}), ["cost"]),
    (
        "no usage, system and times",
        span({"gen_ai.system": "openai"}, start_time_unix_nano=1, end_time_unix_nano=2),
        [],
    ),
    ("input tokens as float", span({"gen_ai.usage.input_tokens": 25.0}), []),
    ("input tokens negative", span({"gen_ai.usage.input_tokens": -5}), []),
    ("input tokens as text", span({"gen_ai.usage.input_tokens": "25"}), []),
    ("case differs", span(events=[{"name": "Gen_AI.user.message", "attributes": {"content": "x"}}]), []),
    (
        "second user message wins over one without content",
        span(events=[{"name": "gen_ai.user.message"}, {"name": "gen_ai.user.message", "attributes": {"content": "hello"}}]),
        ["turn_start"],
    ),
    ("tool with arguments and duration", span(events=[tool_event(**{"gen_ai.tool.arguments": {"q": "x", "a": 1}, "gen_ai.tool.duration_ms": 120})]), ["tool_call", "tool_result"]),
    ("tool without arguments", span(events=[tool_event(**{"gen_ai.tool.duration_ms": 120})]), ["tool_result"]),
    ("tool with null arguments", span(events=[tool_event(**{"gen_ai.tool.arguments": None})]), ["tool_call"]),
    ("tool with fractional duration", span(events=[tool_event(**{"gen_ai.tool.arguments": "{}", "gen_ai.tool.duration_ms": 12.5})]), ["tool_call"]),
    ("tool without name", span(events=[{"name": "gen_ai.tool.message", "attributes": {"gen_ai.tool.duration_ms": 1}}]), []),
    ("tool attributes as pairs", span(events=[{"name": "gen_ai.tool.message", "attributes": [["gen_ai.tool.name", "x"]]}]), []),
]


@pytest.mark.parametrize("text, kinds", [case[1:] for case in SPANS], ids=[c[0] for c in SPANS])
def test_span_translation(text, kinds):
    events = LLMEvent.from_otel_span_json(text)
    assert type(events) is list
    assert all(type(event) is LLMEvent for event in events)
    assert [event.kind for event in events] == kinds


def feed_span(text, regulator=None):
    regulator = regulator or Regulator.for_user("alice")
    for event in LLMEvent.from_otel_span_json(text):
        regulator.on_event(event)
    return regulator


# (case id, usage attributes, total_tokens_out after feeding the span)
OUTPUT_TOKENS = [
    ("docstring example", {"gen_ai.usage.input_tokens": 25, "gen_ai.usage.output_tokens": 800}, 800),
    ("largest 32-bit value", {"gen_ai.usage.output_tokens": 4294967295}, 4294967295),
    # Counts beyond 32 bits saturate instead of wrapping around to a tiny value.
    ("one past 32 bits saturates", {"gen_ai.usage.output_tokens": 4294967297}, 4294967295),
    ("largest 64-bit value saturates", {"gen_ai.usage.output_tokens": 2**64 - 1}, 4294967295),
    ("beyond 64 bits is absent", {"gen_ai.usage.output_tokens": 2**64}, 0),
]


@pytest.mark.parametrize("attributes, total", [case[1:] for case in OUTPUT_TOKENS], ids=[c[0] for c in OUTPUT_TOKENS])
def test_span_output_tokens_reach_the_regulator(attributes, total):
    assert feed_span(span(attributes)).total_tokens_out() == total


def test_span_user_and_assistant_messages_reach_the_regulator():
    regulator = feed_span(
        span(
            events=[
                {"name": "gen_ai.user.message", "attributes": {"content": "api cache redis"}},
                {"name": "gen_ai.assistant.message", "attributes": {"content": "cache kafka redis stream"}},
            ]
        )
    )
    decision = regulator.decide()
    assert decision.kind == "scope_drift_warn"
    assert decision.task_tokens == ["api", "cache", "redis"]
    assert decision.drift_tokens == ["kafka", "stream"]


# (case id, tool attributes, (calls, failures, duration))
TOOL_SPANS = [
    ("success", {"gen_ai.tool.arguments": {"q": "x"}, "gen_ai.tool.duration_ms": 120}, (1, 0, 120)),
    ("error type", {"gen_ai.tool.duration_ms": 120, "error.type": "timeout"}, (0, 1, 120)),
    ("tool error", {"gen_ai.tool.duration_ms": 7, "gen_ai.tool.error": "boom"}, (0, 1, 7)),
    ("error type not text", {"gen_ai.tool.duration_ms": 3, "error.type": True, "gen_ai.tool.error": "x"}, (0, 0, 3)),
]


@pytest.mark.parametrize("attributes, figures", [case[1:] for case in TOOL_SPANS], ids=[c[0] for c in TOOL_SPANS])
def test_span_tool_activity_reaches_the_regulator(attributes, figures):
    regulator = feed_span(span(events=[tool_event(**attributes)]))
    assert (regulator.tool_total_calls(), regulator.tool_failure_count(), regulator.tool_total_duration_ms()) == figures


@pytest.mark.parametrize(
    "text, detail",
    [
        ('{"attributes": {', None),
        ("", None),
        ("{} x", "trailing characters"),
        ("{'a': 1}", None),
    ],
)
def test_malformed_span_json(text, detail):
    with pytest.raises(ValueError) as raised:
        LLMEvent.from_otel_span_json(text)
    message = str(raised.value)
    assert message.startswith("OTel span JSON parse failed: ")
    assert " at line 1 column " in message
    if detail:
        assert detail in message


def test_factories_store_values_unchecked():
    # Out-of-range or odd values are events like any other; the regulator decides what to use.
    regulator = Regulator.for_user("alice")
    for event in (
        LLMEvent.quality_feedback(1.5),
        LLMEvent.quality_feedback(float("nan")),
        LLMEvent.token("", 0.7, 0),
        LLMEvent.tool_call(""),
    ):
        regulator.on_event(event)
    assert regulator.logprob_coverage() == 0.0
    assert regulator.tool_counts_by_name() == {"": 1}


def test_events_can_be_fed_again_and_to_other_regulators():
    event = LLMEvent.cost(1, 300, 2)
    first, second = Regulator.for_user("a"), Regulator.for_user("b")
    first.on_event(event)
    first.on_event(event)
    second.on_event(event)
    assert (first.total_tokens_out(), second.total_tokens_out()) == (600, 300)
    assert event.kind == "cost"
