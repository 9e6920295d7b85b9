"""Turns, costs, failures and identity as the reader assembles them from whole traces."""

from __future__ import annotations

import json
from typing import Any, Dict, Iterator, List, Optional

import pytest

from otel_traces import TRACE, as_tuples, json_lines, kinds, root, span
from veltkit.otel import EventRecord, iter_traces, read

OTHER_TRACE = "1bf7651916cd43dd8448eb211c80319d"


def chat(number: int, history: List[tuple], answer: Optional[str] = None, *, usage: Optional[tuple] = (10, 5),
         start_ms: int = 0, end_ms: int = 100, error: bool = False, trace: str = TRACE,
         extra: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
    """A chat span in the 1.37 layout; `history` is (role, text) pairs."""
    attributes: Dict[str, Any] = {
        "gen_ai.operation.name": "chat",
        "gen_ai.provider.name": "openai",
        "gen_ai.input.messages": json.dumps(
            [{"role": role, "parts": [{"type": "text", "content": text}]} for role, text in history]),
        **(extra or {}),
    }
    if answer is not None:
        attributes["gen_ai.output.messages"] = json.dumps(
            [{"role": "assistant", "parts": [{"type": "text", "content": answer}]}])
    if usage is not None:
        attributes["gen_ai.usage.input_tokens"], attributes["gen_ai.usage.output_tokens"] = usage
    if error:
        attributes["error.type"] = "500"
    return span(number, attributes, start_ms=start_ms, end_ms=end_ms, error=error, trace=trace)


def only(kind: str, conversation: Any) -> List[Dict[str, Any]]:
    return [dict(record.fields) for record in conversation.records if record.kind == kind]


TURN_STARTS = [
    # The last user message opens the turn, never the first message of the history.
    ([[("user", "old"), ("assistant", "a"), ("user", "new")]], ["new"]),
    # The same last user message again (a retry, or the next loop step) continues the open turn.
    ([[("user", "q")], [("user", "q")]], ["q"]),
    # A call after tool results continues the turn; a new user message afterwards opens the next one.
    ([[("user", "q")], [("user", "q"), ("tool", "r")], [("user", "q"), ("tool", "r"), ("user", "next")]], ["q", "next"]),
    # A history that ends with the assistant or the system opens nothing.
    ([[("system", "s")], [("user", "q"), ("assistant", "a")]], []),
]


@pytest.mark.parametrize("histories, starts", TURN_STARTS)
def test_a_turn_opens_only_for_a_new_last_user_message(histories: List[List[tuple]], starts: List[str]) -> None:
    items = [chat(n + 2, history, "ok", start_ms=100 * n, end_ms=100 * n + 50) for n, history in enumerate(histories)]
    conversation = read(json_lines(items + [root()]))[0]
    assert [fields["user_message"] for fields in only("turn_start", conversation)] == starts


def test_spans_are_read_in_start_order_whatever_order_they_were_written() -> None:
    items = [root(), chat(3, [("user", "second")], "b", start_ms=500, end_ms=600),
             chat(2, [("user", "first")], "a", start_ms=0, end_ms=100)]
    conversation = read(json_lines(items))[0]
    assert [r["user_message"] for r in only("turn_start", conversation)] == ["first", "second"]
    assert [r["full_response"] for r in only("turn_complete", conversation)] == ["a", "b"]


COSTS = [
    # tokens, span, cost fields
    ((25, 800), dict(start_ms=0, end_ms=500), {"tokens_in": 25, "tokens_out": 800, "wallclock_ms": 500}),
    # Counts beyond 32 bits saturate rather than wrap.
    ((2**32 + 1, 2**40), dict(start_ms=0, end_ms=1), {"tokens_in": 2**32 - 1, "tokens_out": 2**32 - 1, "wallclock_ms": 1}),
    # Fractions of a millisecond are dropped; a span that ends before it starts took no time.
    ((1, 2), dict(start_ms=10, end_ms=5), {"tokens_in": 1, "tokens_out": 2, "wallclock_ms": 0}),
    # No usage on a successful call: a cost of zero tokens still carries the wall-clock time.
    (None, dict(start_ms=0, end_ms=70), {"tokens_in": 0, "tokens_out": 0, "wallclock_ms": 70}),
    # Two months of wall-clock time do not fit in 32 bits of milliseconds.
    ((1, 1), dict(start_ms=0, end_ms=2**32 + 5), {"tokens_in": 1, "tokens_out": 1, "wallclock_ms": 2**32 - 1}),
]


@pytest.mark.parametrize("usage, times, want", COSTS)
def test_cost_per_call(usage: Optional[tuple], times: Dict[str, int], want: Dict[str, int]) -> None:
    conversation = read(json_lines([chat(2, [("user", "q")], "a", usage=usage, **times), root()]))[0]
    assert only("cost", conversation) == [{**want, "provider": "openai"}]
    # Counts that saturate still build a real event.
    assert [event.kind for event in conversation.events()][-1] == "cost"


FAILURES = [
    # A failed call gives no turn_complete, and a cost only when it reports usage.
    (dict(error=True, usage=None), ["turn_start"]),
    (dict(error=True, usage=(12, 0)), ["turn_start", "cost"]),
    # Status ERROR alone, or an exception event alone, is a failure too.
    (dict(extra={"error.type": "timeout"}, usage=None), ["turn_start"]),
]


@pytest.mark.parametrize("options, want", FAILURES)
def test_a_failed_call(options: Dict[str, Any], want: List[str]) -> None:
    conversation = read(json_lines([chat(2, [("user", "q")], "partial", **options), root()]))[0]
    assert kinds(conversation) == want


def test_exception_event_or_error_status_marks_a_call_failed() -> None:
    with_event = chat(2, [("user", "q")], "a", usage=None)
    with_event["events"] = [{"name": "exception", "timestamp": with_event["end_time"],
                             "attributes": {"exception.type": "APIError"}}]
    with_status = chat(3, [("user", "q2")], "a", usage=None, start_ms=200, end_ms=300)
    with_status["status"] = {"status_code": "ERROR", "description": "boom"}
    conversation = read(json_lines([with_event, with_status, root()]))[0]
    assert kinds(conversation) == ["turn_start", "turn_start"]


def test_requested_tool_calls_only_when_the_trace_has_no_tool_spans() -> None:
    asks = chat(2, [("user", "q")], None)
    asks["attributes"]["gen_ai.output.messages"] = json.dumps([{"role": "assistant", "parts": [
        {"type": "tool_call", "id": "1", "name": "lookup", "arguments": '{"k": 1}'}]}])
    tool = span(3, {"gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": "lookup",
                    "gen_ai.tool.call.arguments": '{"k": 1}'}, start_ms=150, end_ms=175)
    without = read(json_lines([asks, root()]))[0]
    assert as_tuples(without)[2:] == [("tool_call", {"tool_name": "lookup", "args_json": '{"k": 1}'})]
    with_span = read(json_lines([asks, tool, root()]))[0]
    assert as_tuples(with_span)[2:] == [
        ("tool_call", {"tool_name": "lookup", "args_json": '{"k": 1}'}),
        ("tool_result", {"tool_name": "lookup", "success": True, "duration_ms": 25, "error_summary": None}),
    ]


def test_a_tool_span_without_arguments_takes_those_the_model_asked_for_under_its_call_id() -> None:
    asks = chat(2, [("user", "q")], None)
    asks["attributes"]["gen_ai.output.messages"] = json.dumps([{"role": "assistant", "parts": [
        {"type": "tool_call", "id": "call_1", "name": "lookup", "arguments": {"k": 1}},
        {"type": "tool_call", "id": "call_2", "name": "lookup", "arguments": {"k": 2}}]}])
    tools = [
        span(3, {"gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": "lookup", "gen_ai.tool.call.id": "call_2"},
             start_ms=150, end_ms=160),
        span(4, {"gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": "lookup", "gen_ai.tool.call.id": "call_1",
                 "gen_ai.tool.call.arguments": '{"k": "own"}'}, start_ms=170, end_ms=180),
        span(5, {"gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": "lookup", "gen_ai.tool.call.id": "call_9"},
             start_ms=190, end_ms=200),
    ]
    conversation = read(json_lines([asks, *tools, root()]))[0]
    assert [r["args_json"] for r in only("tool_call", conversation)] == ['{"k":2}', '{"k": "own"}', None]


TOOL_FAILURES = [
    # error.type first, then the exception's type, then the status message.
    ({"error.type": "ValueError"}, "ERROR", "bad", [], "ValueError"),
    ({}, "ERROR", "bad city", [{"exception.type": "KeyError"}], "KeyError"),
    ({}, "ERROR", "bad city", [], "bad city"),
]


@pytest.mark.parametrize("attributes, status, description, exceptions, summary", TOOL_FAILURES)
def test_failed_tool_span_summary(attributes: Dict[str, Any], status: str, description: str,
                                  exceptions: List[Dict[str, Any]], summary: str) -> None:
    tool = span(3, {"gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": "t", **attributes},
                start_ms=0, end_ms=9, error=True, description=description,
                events=[{"name": "exception", "attributes": e} for e in exceptions])
    conversation = read(json_lines([tool, root()]))[0]
    assert only("tool_result", conversation) == [
        {"tool_name": "t", "success": False, "duration_ms": 9, "error_summary": summary}]


IDENTITIES = [
    # attributes spread over spans -> user id, conversation id, key
    ([{"user.id": "u1", "gen_ai.user": "u2", "enduser.id": "u3"}], "u1", None, "u1"),
    ([{"enduser.id": "u3"}, {"llm.user": "u2"}], "u2", None, "u2"),
    ([{"enduser.id": "u3"}], "u3", None, "u3"),
    ([{"session.id": "s"}, {"gen_ai.conversation.id": "c", "user.id": "u"}], "u", "c", "c"),
    ([{"session.id": "s"}], None, "s", "s"),
    ([{}], None, None, TRACE),
]


@pytest.mark.parametrize("spread, user_id, conversation_id, key", IDENTITIES)
def test_identity_by_precedence_from_any_span(spread: List[Dict[str, Any]], user_id: Optional[str],
                                              conversation_id: Optional[str], key: str) -> None:
    items = [chat(2, [("user", "q")], "a")]
    items += [span(10 + n, attributes, start_ms=200 + n, end_ms=300) for n, attributes in enumerate(spread)]
    conversation = read(json_lines(items + [root()]))[0]
    assert (conversation.user_id, conversation.conversation_id, conversation.key) == (user_id, conversation_id, key)


def test_read_merges_traces_of_one_conversation_in_order_of_start() -> None:
    later = [chat(2, [("user", "second")], "b", trace=OTHER_TRACE, start_ms=5000, end_ms=5100),
             root(1, {"gen_ai.conversation.id": "c"}, start_ms=5000, end_ms=6000, trace=OTHER_TRACE)]
    earlier = [chat(2, [("user", "first")], "a"), root(1, {"gen_ai.conversation.id": "c"})]
    alone = [chat(2, [("user", "elsewhere")], "z", trace="2" * 32, start_ms=1, end_ms=2),
             root(1, {"user.id": "bob"}, start_ms=1, trace="2" * 32)]
    conversations = read(json_lines(later + alone + earlier))
    assert [c.key for c in conversations] == ["c", "bob"]
    assert conversations[0].trace_ids == (TRACE, OTHER_TRACE)
    assert [r["user_message"] for r in only("turn_start", conversations[0])] == ["first", "second"]


def test_iter_traces_yields_each_trace_once_complete_before_the_input_ends() -> None:
    first = json_lines([chat(2, [("user", "q")], "a"), root()])
    seen: List[str] = []

    def lines() -> Iterator[str]:
        yield first
        seen.append("second trace read")
        yield json_lines([chat(2, [("user", "q2")], "a", trace=OTHER_TRACE), root(trace=OTHER_TRACE)])

    class Stream:  # an open text file, read lazily
        name = "stream"

        def __iter__(self) -> Iterator[str]:
            for chunk in lines():
                yield from chunk.splitlines(keepends=True)

        def read(self) -> str:
            raise AssertionError("read line by line")

    traces = iter_traces(Stream())
    assert next(traces).trace_ids == (TRACE,)
    assert seen == []
    assert next(traces).trace_ids == (OTHER_TRACE,)


def test_event_records_build_the_events_they_describe() -> None:
    records = [
        EventRecord("turn_start", {"user_message": "q"}),
        EventRecord("token", {"token": "a", "logprob": -0.5, "index": 0}),
        EventRecord("turn_complete", {"full_response": "a"}),
        EventRecord("cost", {"tokens_in": 1, "tokens_out": 2, "wallclock_ms": 3, "provider": None}),
        EventRecord("tool_call", {"tool_name": "t", "args_json": None}),
        EventRecord("tool_result", {"tool_name": "t", "success": False, "duration_ms": 4, "error_summary": "e"}),
        EventRecord("quality_feedback", {"quality": 0.5, "fragment_spans": None}),
        EventRecord("user_correction", {"correction_message": "no", "corrects_last": True}),
    ]
    assert [record.to_event().kind for record in records] == [record.kind for record in records]
    with pytest.raises(TypeError):
        EventRecord("cost", {"tokens_in": 1}).to_event()
