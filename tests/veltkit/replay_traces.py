"""Hand-written conversations for the replay tests, in the GenAI conventions 1.37 form: one trace per turn, an
`invoke_agent` root naming the conversation and the user, `chat` spans with their messages, `execute_tool` spans."""

from __future__ import annotations

import hashlib
import json
from dataclasses import dataclass, field
from typing import Any, Dict, List, Sequence, Tuple

from otel_traces import otlp_traces, root, span


@dataclass
class Turn:
    question: str
    answer: str
    tools: Sequence[Tuple[str, str]] = field(default_factory=tuple)  # (name, arguments as JSON), in call order
    at_ms: int = 0  # when the turn starts, from the conversation's start
    tokens: Tuple[int, int] = (50, 20)  # usage of the answering call


def _chat(number: int, trace: str, inputs: List[Any], outputs: List[Any], start_ms: int, usage: Tuple[int, int]
          ) -> Dict[str, Any]:
    attributes = {
        "gen_ai.operation.name": "chat", "gen_ai.provider.name": "openai", "gen_ai.request.model": "gpt-4o-mini",
        "gen_ai.usage.input_tokens": usage[0], "gen_ai.usage.output_tokens": usage[1],
        "gen_ai.input.messages": json.dumps(inputs), "gen_ai.output.messages": json.dumps(outputs),
    }
    return span(number, attributes, start_ms=start_ms, end_ms=start_ms + 100, name="chat gpt-4o-mini", trace=trace)


def turn_spans(turn: Turn, trace: str, conversation: str, user: str, start_ms: int) -> List[Dict[str, Any]]:
    """One turn as the SDK's to_json() spans: the model asks for the tools, they run, the model answers."""
    user_message = {"role": "user", "parts": [{"type": "text", "content": turn.question}]}
    items: List[Dict[str, Any]] = []
    at = start_ms + 10
    number = 2
    history = [user_message]
    if turn.tools:
        calls = [{"type": "tool_call", "id": f"call_{i}", "name": name, "arguments": json.loads(args)}
                 for i, (name, args) in enumerate(turn.tools)]
        asked = {"role": "assistant", "parts": calls, "finish_reason": "tool_calls"}
        items.append(_chat(number, trace, history, [asked], at, (40, 10)))
        history = history + [asked]
        for i, (name, args) in enumerate(turn.tools):
            number += 1
            at += 110
            attributes = {"gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": name,
                          "gen_ai.tool.call.id": f"call_{i}", "gen_ai.tool.call.arguments": args,
                          "gen_ai.tool.call.result": '{"found": []}'}
            items.append(span(number, attributes, start_ms=at, end_ms=at + 50, name="execute_tool " + name,
                              trace=trace))
            history = history + [{"role": "tool", "parts": [
                {"type": "tool_call_response", "id": f"call_{i}", "response": '{"found": []}'}]}]
        number += 1
        at += 110
    answer = {"role": "assistant", "parts": [{"type": "text", "content": turn.answer}], "finish_reason": "stop"}
    items.append(_chat(number, trace, history, [answer], at, turn.tokens))
    items.append(root(1, {"gen_ai.operation.name": "invoke_agent", "gen_ai.conversation.id": conversation,
                          "user.id": user}, start_ms=start_ms, end_ms=at + 200, trace=trace))
    return items


def conversation_spans(conversation: str, user: str, turns: Sequence[Turn], start_ms: int = 0,
                       trace_prefix: str = "") -> List[Dict[str, Any]]:
    """Every turn of a conversation, each in its own trace."""
    items: List[Dict[str, Any]] = []
    for index, turn in enumerate(turns):
        trace = hashlib.sha256(f"{trace_prefix}{conversation}/{index}".encode()).hexdigest()[:32]
        items += turn_spans(turn, trace, conversation, user, start_ms + turn.at_ms)
    return items


def otlp_lines(*span_groups: Sequence[Dict[str, Any]]) -> str:
    """OTLP/JSON Lines: one export request per group of spans."""
    return "".join(json.dumps(otlp_traces(group)) + "\n" for group in span_groups)


LOOP_TOOL = "search_flights"
LOOP_ARGS = '{"from": "OSL", "to": "NRT"}'


def looping_conversation(conversation: str = "conv-loop", user: str = "user-loop",
                         args: Sequence[str] = (LOOP_ARGS,) * 6) -> List[Dict[str, Any]]:
    """A greeting, then a turn that calls one tool six times before it answers."""
    return conversation_spans(conversation, user, [
        Turn("Hello, can you help me plan a trip to Tokyo?", "Of course. Where do you fly from?"),
        Turn("Find me a flight from Oslo to Tokyo next week.", "I could not find a flight.",
             tools=[(LOOP_TOOL, a) for a in args], at_ms=60_000),
    ])
