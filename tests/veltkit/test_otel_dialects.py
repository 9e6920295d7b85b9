"""Each trace dialect read into the same turn: messages, usage, provider, tool activity and identity."""

from __future__ import annotations

import json
from typing import Any, Callable, Dict, List, Optional

import pytest

import otel_turn as turn
from otel_traces import as_tuples, json_lines, log, root, span
from veltkit.otel import read

# name: (items, tool spans present, provider, user id, conversation id, key)
DIALECTS: Dict[str, Any] = {
    "genai 1.37 messages on spans": (turn.genai_latest_on_spans, True, "openai", turn.USER, turn.CONVERSATION),
    "genai 1.37 details events": (turn.genai_latest_on_events, True, "openai", turn.USER, turn.CONVERSATION),
    "genai 1.28-1.36 log events": (turn.genai_events, True, "openai", turn.USER, turn.CONVERSATION),
    "openinference": (turn.openinference, True, "openai", turn.USER, turn.CONVERSATION),
    "traceloop legacy, prompt/completion tokens": (turn.traceloop_legacy, False, "openai", turn.USER, None),
    "traceloop legacy, input/output tokens": (
        lambda: turn.traceloop_legacy(("gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens")), False, "openai",
        turn.USER, None),
    "traceloop legacy, llm.usage": (
        lambda: turn.traceloop_legacy(("llm.usage.prompt_tokens", "llm.usage.completion_tokens")), False, "openai",
        turn.USER, None),
}


@pytest.mark.parametrize("name", list(DIALECTS))
def test_each_dialect_reads_the_whole_turn(name: str) -> None:
    build, tool_spans, provider, user_id, conversation_id = DIALECTS[name]
    conversations = read(json_lines(build()))
    assert len(conversations) == 1
    conversation = conversations[0]
    assert as_tuples(conversation) == turn.expected(tool_spans, provider)
    assert (conversation.user_id, conversation.conversation_id) == (user_id, conversation_id)
    assert conversation.key == (conversation_id or user_id)
    assert conversation.trace_ids == ("0af7651916cd43dd8448eb211c80319c",)
    # What was read builds real events, kind for kind.
    assert [event.kind for event in conversation.events()] == [kind for kind, _ in turn.expected(tool_spans, provider)]


def _chat(attributes: Dict[str, Any], **kwargs: Any) -> List[Dict[str, Any]]:
    return [span(2, {"gen_ai.operation.name": "chat", **attributes}, **kwargs), root()]


def _records(items: List[Dict[str, Any]]) -> List[Any]:
    conversations = read(json_lines(items))
    return as_tuples(conversations[0]) if conversations else []


LATEST_PARTS = [
    # Several text parts of one message are one text, line by line; reasoning is not part of the answer.
    (
        [{"role": "user", "parts": [{"type": "text", "content": "a"}, {"type": "text", "content": "b"}]}],
        [{"role": "assistant", "parts": [{"type": "reasoning", "content": "hmm"}, {"type": "text", "content": "c"}]}],
        [("turn_start", {"user_message": "a\nb"}), ("turn_complete", {"full_response": "c"})],
    ),
    # Arguments given as an object are written back as compact JSON text.
    (
        [{"role": "user", "parts": [{"type": "text", "content": "q"}]}],
        [{"role": "assistant", "parts": [{"type": "tool_call", "id": "1", "name": "f", "arguments": {"b": 1, "a": "x"}}]}],
        [("turn_start", {"user_message": "q"}), ("tool_call", {"tool_name": "f", "args_json": '{"a":"x","b":1}'})],
    ),
    # A history that ends with a tool result opens no turn; the system instructions never do.
    (
        [{"role": "tool", "parts": [{"type": "tool_call_response", "id": "1", "response": "r"}]}],
        [{"role": "assistant", "parts": [{"type": "text", "content": "done"}]}],
        [("turn_complete", {"full_response": "done"})],
    ),
]


@pytest.mark.parametrize("inputs, outputs, want", LATEST_PARTS)
def test_latest_message_parts(inputs: Any, outputs: Any, want: Any) -> None:
    records = _records(_chat({"gen_ai.input.messages": json.dumps(inputs), "gen_ai.output.messages": json.dumps(outputs)}))
    assert [r for r in records if r[0] != "cost"] == want


PROVIDERS = [
    ({"gen_ai.provider.name": "openai", "gen_ai.system": "azure"}, "openai"),
    ({"gen_ai.system": "azure.ai.openai", "gen_ai.input.messages": "[]"}, "azure.ai.openai"),
    ({"gen_ai.input.messages": "[]"}, None),
]


@pytest.mark.parametrize("attributes, provider", PROVIDERS)
def test_provider_prefers_provider_name_then_system(attributes: Dict[str, Any], provider: Optional[str]) -> None:
    records = _records(_chat({**attributes, "gen_ai.usage.input_tokens": 1, "gen_ai.usage.output_tokens": 2}))
    assert records[-1] == ("cost", {"tokens_in": 1, "tokens_out": 2, "wallclock_ms": 100, "provider": provider})


def test_log_based_choice_tool_calls_beside_the_message() -> None:
    # Older releases put the requested calls on the choice itself, not in its message.
    items = [
        log(2, "gen_ai.user.message", {"content": "q"}),
        log(2, "gen_ai.choice", {"index": 0, "finish_reason": "tool_calls", "message": {"role": "assistant"},
                                 "tool_calls": [{"id": "c", "type": "function",
                                                 "function": {"name": "f", "arguments": "{}"}}]}),
        *_chat({"gen_ai.system": "openai"}),
    ]
    assert _records(items) == [
        ("turn_start", {"user_message": "q"}),
        ("cost", {"tokens_in": 0, "tokens_out": 0, "wallclock_ms": 100, "provider": "openai"}),
        ("tool_call", {"tool_name": "f", "args_json": "{}"}),
    ]


def test_openinference_message_contents_and_tool_arguments() -> None:
    items = [
        span(2, {"openinference.span.kind": "LLM",
                 "llm.input_messages.0.message.role": "user",
                 "llm.input_messages.0.message.contents.0.message_content.type": "text",
                 "llm.input_messages.0.message.contents.0.message_content.text": "look",
                 "llm.input_messages.0.message.contents.1.message_content.type": "image",
                 "llm.input_messages.0.message.contents.2.message_content.text": "here",
                 "llm.output_messages.0.message.role": "assistant",
                 "llm.output_messages.0.message.content": "ok",
                 "llm.token_count.prompt": 3, "llm.token_count.completion": 1, "llm.system": "openai"}),
        # Without input.value the tool's parameters stand for its arguments.
        span(3, {"openinference.span.kind": "TOOL", "tool.name": "search", "tool.parameters": '{"q": "x"}'},
             start_ms=200, end_ms=230),
        root(),
    ]
    assert _records(items) == [
        ("turn_start", {"user_message": "look\nhere"}),
        ("turn_complete", {"full_response": "ok"}),
        ("cost", {"tokens_in": 3, "tokens_out": 1, "wallclock_ms": 100, "provider": "openai"}),
        ("tool_call", {"tool_name": "search", "args_json": '{"q": "x"}'}),
        ("tool_result", {"tool_name": "search", "success": True, "duration_ms": 30, "error_summary": None}),
    ]


def test_traceloop_content_given_as_a_list_of_parts() -> None:
    items = [
        span(2, {"llm.request.type": "chat", "gen_ai.system": "OpenAI",
                 "gen_ai.prompt.0.role": "user",
                 "gen_ai.prompt.0.content": json.dumps([{"type": "text", "text": "describe"}]),
                 "gen_ai.completion.0.role": "assistant", "gen_ai.completion.0.content": "[1, 2]",
                 "llm.usage.prompt_tokens": 4, "llm.usage.completion_tokens": 2}),
        root(),
    ]
    # A completion that merely looks like JSON stays as it was written.
    assert _records(items) == [
        ("turn_start", {"user_message": "describe"}),
        ("turn_complete", {"full_response": "[1, 2]"}),
        ("cost", {"tokens_in": 4, "tokens_out": 2, "wallclock_ms": 100, "provider": "OpenAI"}),
    ]


def test_conventions_messages_win_over_a_leftover_request_type() -> None:
    attributes = {"llm.request.type": "chat", "gen_ai.operation.name": "chat", "gen_ai.provider.name": "openai",
                  "gen_ai.input.messages": json.dumps([{"role": "user", "parts": [{"type": "text", "content": "q"}]}])}
    assert _records([span(2, attributes), root()])[0] == ("turn_start", {"user_message": "q"})


def test_spans_of_no_dialect_are_counted_not_read() -> None:
    items = [
        span(2, {"http.method": "POST", "url.full": "http://127.0.0.1/v1/chat/completions"}),
        span(3, {"gen_ai.operation.name": "embeddings", "gen_ai.system": "openai", "gen_ai.usage.input_tokens": 5}),
        span(4, {"gen_ai.operation.name": "invoke_agent", "gen_ai.input.messages": "[]"}),
        root(),
    ]
    conversations = read(json_lines(items))
    assert list(conversations) == []
    assert conversations.report.spans_read == 4
    assert conversations.report.spans_used == 0
    assert conversations.report.skipped["span of no known dialect"] == 4


def test_attributes_a_dialect_leaves_aside_are_counted_by_name() -> None:
    items = [
        span(2, {"openinference.span.kind": "LLM", "llm.model_name": "m",
                 "llm.tools.0.tool.json_schema": "{}", "llm.tools.1.tool.json_schema": "{}",
                 "llm.input_messages.0.message.role": "user", "llm.input_messages.0.message.content": "q",
                 "session.id": "s"}),
        root(),
    ]
    skipped = read(json_lines(items)).report.skipped
    assert {k: v for k, v in skipped.items() if k.startswith("attribute")} == {
        "attribute not read: llm.model_name": 1,
        "attribute not read: llm.tools.N.tool.json_schema": 2,
    }


TOKENS = '{"content": [{"token": "ok", "logprob": -0.25}]}'
# The raw response as OpenInference keeps it, and the token records read from it.
RAW_RESPONSES = [
    ('{"choices": [{"logprobs": %s}]}' % TOKENS, [("token", {"token": "ok", "logprob": -0.25, "index": 0})]),
    ('{"choices": [{"logprobs" :\n null, "message": {"content": "\\"logprobs\\": 1"}}]}', []),
    # A member written with escapes is the same member: the later of the two holds the tokens.
    ('{"choices": [{"logprobs": null, "\\u006cogprobs": %s}]}' % TOKENS,
     [("token", {"token": "ok", "logprob": -0.25, "index": 0})]),
    ('{"choices": [{"logprobs": nul', []),
]


@pytest.mark.parametrize("raw, tokens", RAW_RESPONSES)
def test_openinference_log_probabilities_from_the_raw_response(raw: str, tokens: List[Any]) -> None:
    attributes = {"openinference.span.kind": "LLM", "llm.output_messages.0.message.role": "assistant",
                  "llm.output_messages.0.message.content": "ok", "output.value": raw}
    assert [record for record in _records([span(2, attributes), root()]) if record[0] == "token"] == tokens


# Digits int() does not read ("²" and "³" are digits, yet no numbers) in a list index and in a token count.
UNREADABLE_DIGITS = [
    ({"llm.input_messages.\u00b2.message.role": "user", "llm.input_messages.\u00b2.message.content": "q"},
     {"attribute 'llm.input_messages.\u00b2.message.role' without a list index": 1,
      "attribute 'llm.input_messages.\u00b2.message.content' without a list index": 1}, 0),
    ({"llm.token_count.prompt": "\u00b3", "llm.input_messages.\u0663.message.role": "user",
      "llm.input_messages.\u0663.message.content": "q"}, {}, 1),
]


@pytest.mark.parametrize("attributes, skipped, turns", UNREADABLE_DIGITS)
def test_digits_that_are_no_numbers_are_skipped_not_raised(attributes: Dict[str, Any], skipped: Dict[str, int],
                                                           turns: int) -> None:
    items = [span(2, {"openinference.span.kind": "LLM", **attributes}), root()]
    conversations = read(json_lines(items))
    assert {k: v for k, v in conversations.report.skipped.items() if "list index" in k} == skipped
    records = as_tuples(conversations[0])
    assert [kind for kind, _ in records].count("turn_start") == turns
    assert [fields["tokens_in"] for kind, fields in records if kind == "cost"] == [0]
