"""What a trace reader must find in a capture, worked out from the fake server's record alone (what
each request asked and what the server answered), never from the trace: per turn the user message,
the answers, the token usage, the tool calls and their outcomes, and the streamed logprob tokens."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any


@dataclass
class ToolOutcome:
    name: str
    arguments: Any  # parsed JSON: dialects may write the same arguments with other spacing
    success: bool
    result: str  # what the model was sent back


@dataclass
class ExpectedTurn:
    user_message: str
    responses: list[str] = field(default_factory=list)
    costs: list[tuple[int, int]] = field(default_factory=list)
    tools: list[ToolOutcome] = field(default_factory=list)
    tokens: list[tuple[str, float]] = field(default_factory=list)


def _answer(exchange: dict[str, Any]) -> tuple[str | None, list[dict[str, Any]], dict[str, Any] | None, list[tuple[str, float]]]:
    """Text, tool calls, usage and logprob tokens of one successful chat answer, plain or streamed."""
    if not exchange["stream"]:
        body = exchange["response"]
        message = body["choices"][0]["message"]
        logprobs = (body["choices"][0].get("logprobs") or {}).get("content") or []
        return message.get("content"), message.get("tool_calls") or [], body.get("usage"), [(t["token"], t["logprob"]) for t in logprobs]
    text, usage = "", None
    calls: list[dict[str, Any]] = []
    tokens: list[tuple[str, float]] = []
    for chunk in exchange["events"]:
        usage = chunk.get("usage") or usage
        for choice in chunk["choices"]:
            text += choice["delta"].get("content") or ""
            calls.extend(choice["delta"].get("tool_calls") or [])
            tokens.extend((t["token"], t["logprob"]) for t in ((choice.get("logprobs") or {}).get("content") or []))
    return text or None, calls, usage, tokens


def expected_turns(exchanges: list[dict[str, Any]]) -> list[ExpectedTurn]:
    turns: list[ExpectedTurn] = []
    pending: dict[str, dict[str, Any]] = {}  # tool call id -> the call the model asked for
    for exchange in exchanges:
        messages = exchange["request"]["messages"]
        last = messages[-1]
        if last["role"] == "user" and (not turns or turns[-1].user_message != last["content"]):
            turns.append(ExpectedTurn(last["content"]))
        for message in messages:  # tool results the model is now sent
            call = pending.pop(message.get("tool_call_id"), None) if message["role"] == "tool" else None
            if call is not None:
                turns[-1].tools.append(
                    ToolOutcome(
                        call["function"]["name"],
                        json.loads(call["function"]["arguments"]),
                        not message["content"].startswith("error:"),
                        message["content"],
                    )
                )
        if exchange["status"] != 200:
            continue  # a failed call gives no answer, and here no usage either
        text, calls, usage, tokens = _answer(exchange)
        if text is not None:
            turns[-1].responses.append(text)
        if usage is not None:
            turns[-1].costs.append((usage["prompt_tokens"], usage["completion_tokens"]))
        turns[-1].tokens.extend(tokens)
        pending.update((c["id"], c) for c in calls)
    return turns
