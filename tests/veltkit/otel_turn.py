"""One agent turn written by hand in each trace dialect the reader knows: a question answered after two tool
calls (one fails), a follow-up, and a call that fails with HTTP 500; and the records it must give."""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from otel_traces import log, root, span

SYSTEM = "Be brief."
QUESTION = "Weather in Paris, time in Tokyo?"
ANSWER = "Paris: 18 °C. Tokyo time unavailable."
FOLLOW_UP = "In French?"
FRENCH = "Paris : 18 °C."
LAST = "And tomorrow?"
WEATHER_ARGS = '{"city": "Paris"}'
TIME_ARGS = '{"city": "Tokyo"}'
USER = "user-42"
CONVERSATION = "conv-7"


@dataclass
class Call:
    number: int
    inputs: List[Tuple[str, Optional[str], Tuple[Tuple[str, str, str], ...], Optional[str]]]  # role, text, calls, id
    output: Optional[Tuple[Optional[str], Tuple[Tuple[str, str, str], ...]]]
    usage: Optional[Tuple[int, int]]
    start_ms: int
    end_ms: int
    error: Optional[str] = None


@dataclass
class Tool:
    number: int
    name: str
    call_id: str
    args: str
    start_ms: int
    end_ms: int
    error: Optional[str] = None
    result: str = field(default='{"ok": true}')


CALLS_REQUESTED = (("call_w", "get_weather", WEATHER_ARGS), ("call_t", "get_local_time", TIME_ARGS))
HISTORY_1 = [("system", SYSTEM, (), None), ("user", QUESTION, (), None)]
HISTORY_2 = HISTORY_1 + [
    ("assistant", None, CALLS_REQUESTED, None),
    ("tool", '{"temperature_c": 18}', (), "call_w"),
    ("tool", "error: timeout", (), "call_t"),
]
HISTORY_3 = HISTORY_2 + [("assistant", ANSWER, (), None), ("user", FOLLOW_UP, (), None)]
HISTORY_4 = HISTORY_3 + [("assistant", FRENCH, (), None), ("user", LAST, (), None)]

CALLS = [
    Call(2, HISTORY_1, (None, CALLS_REQUESTED), (82, 41), 0, 500),
    Call(5, HISTORY_2, (ANSWER, ()), (161, 27), 1000, 1400),
    Call(6, HISTORY_3, (FRENCH, ()), (200, 5), 2000, 2300),
    Call(7, HISTORY_4, None, None, 3000, 3100, error="InternalServerError"),
]
TOOLS = [
    Tool(3, "get_weather", "call_w", WEATHER_ARGS, 600, 650),
    Tool(4, "get_local_time", "call_t", TIME_ARGS, 700, 900, error="TimeoutError"),
]


def _cost(tokens_in: int, tokens_out: int, ms: int, provider: Optional[str] = "openai") -> Tuple[str, Dict[str, Any]]:
    return ("cost", {"tokens_in": tokens_in, "tokens_out": tokens_out, "wallclock_ms": ms, "provider": provider})


def expected(tool_spans: bool, provider: Optional[str] = "openai") -> List[Tuple[str, Dict[str, Any]]]:
    """The records of the turn: tool activity from tool spans, or else the calls the model asked for."""
    if tool_spans:
        tools = [
            ("tool_call", {"tool_name": "get_weather", "args_json": WEATHER_ARGS}),
            ("tool_result", {"tool_name": "get_weather", "success": True, "duration_ms": 50, "error_summary": None}),
            ("tool_call", {"tool_name": "get_local_time", "args_json": TIME_ARGS}),
            ("tool_result", {"tool_name": "get_local_time", "success": False, "duration_ms": 200,
                             "error_summary": "TimeoutError"}),
        ]
    else:
        tools = [
            ("tool_call", {"tool_name": "get_weather", "args_json": WEATHER_ARGS}),
            ("tool_call", {"tool_name": "get_local_time", "args_json": TIME_ARGS}),
        ]
    return [
        ("turn_start", {"user_message": QUESTION}),
        _cost(82, 41, 500, provider),
        *tools,
        ("turn_complete", {"full_response": ANSWER}),
        _cost(161, 27, 400, provider),
        ("turn_start", {"user_message": FOLLOW_UP}),
        ("turn_complete", {"full_response": FRENCH}),
        _cost(200, 5, 300, provider),
        ("turn_start", {"user_message": LAST}),
    ]


def _agent(attributes: Dict[str, Any]) -> Dict[str, Any]:
    return root(1, attributes)


# GenAI conventions 1.37 and later.

def _parts(text: Optional[str], calls: Tuple[Tuple[str, str, str], ...], call_id: Optional[str], role: str) -> List[Any]:
    if role == "tool":
        return [{"type": "tool_call_response", "id": call_id, "response": text}]
    parts: List[Any] = [{"type": "text", "content": text}] if text is not None else []
    parts += [{"type": "tool_call", "id": i, "name": n, "arguments": json.loads(a)} for i, n, a in calls]
    return parts


def latest_messages(call: Call) -> Tuple[List[Any], List[Any], List[Any]]:
    system = [{"type": "text", "content": SYSTEM}]
    inputs = [{"role": r, "parts": _parts(t, c, i, r)} for r, t, c, i in call.inputs if r != "system"]
    outputs = []
    if call.output is not None:
        outputs = [{"role": "assistant", "parts": _parts(call.output[0], call.output[1], None, "assistant"),
                    "finish_reason": "tool_calls" if call.output[1] else "stop"}]
    return system, inputs, outputs


def _latest_call_attributes(call: Call) -> Dict[str, Any]:
    attributes: Dict[str, Any] = {"gen_ai.operation.name": "chat", "gen_ai.provider.name": "openai",
                                  "gen_ai.request.model": "gpt-4o-mini"}
    if call.usage:
        attributes["gen_ai.usage.input_tokens"], attributes["gen_ai.usage.output_tokens"] = call.usage
    if call.error:
        attributes["error.type"] = call.error
    return attributes


def _latest_tool(tool: Tool) -> Dict[str, Any]:
    attributes = {"gen_ai.operation.name": "execute_tool", "gen_ai.tool.name": tool.name,
                  "gen_ai.tool.call.id": tool.call_id, "gen_ai.tool.call.arguments": tool.args}
    if tool.error:
        attributes["error.type"] = tool.error
    else:
        attributes["gen_ai.tool.call.result"] = tool.result
    return span(tool.number, attributes, start_ms=tool.start_ms, end_ms=tool.end_ms, name="execute_tool " + tool.name,
                error=bool(tool.error))


def genai_latest_on_spans() -> List[Dict[str, Any]]:
    items = []
    for call in CALLS:
        attributes = _latest_call_attributes(call)
        system, inputs, outputs = latest_messages(call)
        attributes["gen_ai.system_instructions"] = json.dumps(system)
        attributes["gen_ai.input.messages"] = json.dumps(inputs)
        if outputs:
            attributes["gen_ai.output.messages"] = json.dumps(outputs)
        items.append(span(call.number, attributes, start_ms=call.start_ms, end_ms=call.end_ms, name="chat gpt-4o-mini",
                          error=bool(call.error)))
    items += [_latest_tool(tool) for tool in TOOLS]
    # The agent span ends last and is the only one that names the conversation.
    items.append(_agent({"gen_ai.operation.name": "invoke_agent", "gen_ai.conversation.id": CONVERSATION,
                         "user.id": USER}))
    return items


def genai_latest_on_events() -> List[Dict[str, Any]]:
    items: List[Dict[str, Any]] = []
    for call in CALLS:
        system, inputs, outputs = latest_messages(call)
        details = {"gen_ai.operation.name": "chat", "gen_ai.system_instructions": system,
                   "gen_ai.input.messages": inputs}
        if outputs:
            details["gen_ai.output.messages"] = outputs
        items.append(log(call.number, "gen_ai.client.inference.operation.details", None, at_ms=call.end_ms,
                         attributes=details))
        items.append(span(call.number, _latest_call_attributes(call), start_ms=call.start_ms, end_ms=call.end_ms,
                          error=bool(call.error)))
    items += [_latest_tool(tool) for tool in TOOLS]
    items.append(_agent({"gen_ai.operation.name": "invoke_agent", "gen_ai.conversation.id": CONVERSATION,
                         "user.id": USER}))
    return items


# GenAI conventions 1.28 to 1.36: log-based events.

def _tool_calls_body(calls: Tuple[Tuple[str, str, str], ...]) -> List[Any]:
    return [{"id": i, "type": "function", "function": {"name": n, "arguments": a}} for i, n, a in calls]


def genai_events() -> List[Dict[str, Any]]:
    items: List[Dict[str, Any]] = []
    for call in CALLS:
        for role, text, calls, call_id in call.inputs:
            body: Dict[str, Any] = {}
            if text is not None:
                body["content"] = text
            if calls:
                body["tool_calls"] = _tool_calls_body(calls)
            if call_id:
                body["id"] = call_id
            items.append(log(call.number, f"gen_ai.{role}.message", body, at_ms=call.start_ms))
        if call.output is not None:
            message: Dict[str, Any] = {"role": "assistant"}
            if call.output[0] is not None:
                message["content"] = call.output[0]
            if call.output[1]:
                message["tool_calls"] = _tool_calls_body(call.output[1])
            items.append(log(call.number, "gen_ai.choice",
                             {"index": 0, "finish_reason": "stop", "message": message}, at_ms=call.end_ms))
        attributes: Dict[str, Any] = {"gen_ai.operation.name": "chat", "gen_ai.system": "openai"}
        if call.usage:
            attributes["gen_ai.usage.input_tokens"], attributes["gen_ai.usage.output_tokens"] = call.usage
        if call.error:
            attributes["error.type"] = call.error
        items.append(span(call.number, attributes, start_ms=call.start_ms, end_ms=call.end_ms, error=bool(call.error)))
    items += [_latest_tool(tool) for tool in TOOLS]
    items.append(_agent({"gen_ai.conversation.id": CONVERSATION, "user.id": USER}))
    return items


# OpenInference.

def _flat_messages(prefix: str, messages: List[Tuple[str, Optional[str], Tuple[Tuple[str, str, str], ...], Optional[str]]]) -> Dict[str, Any]:
    attributes: Dict[str, Any] = {}
    for n, (role, text, calls, call_id) in enumerate(messages):
        attributes[f"{prefix}.{n}.message.role"] = role
        if text is not None:
            attributes[f"{prefix}.{n}.message.content"] = text
        if call_id:
            attributes[f"{prefix}.{n}.message.tool_call_id"] = call_id
        for m, (i, name, args) in enumerate(calls):
            attributes[f"{prefix}.{n}.message.tool_calls.{m}.tool_call.id"] = i
            attributes[f"{prefix}.{n}.message.tool_calls.{m}.tool_call.function.name"] = name
            attributes[f"{prefix}.{n}.message.tool_calls.{m}.tool_call.function.arguments"] = args
    return attributes


def openinference() -> List[Dict[str, Any]]:
    items = []
    for call in CALLS:
        attributes: Dict[str, Any] = {"openinference.span.kind": "LLM", "llm.provider": "openai", "llm.system": "openai",
                                      "llm.model_name": "gpt-4o-mini", "session.id": CONVERSATION, "user.id": USER}
        attributes.update(_flat_messages("llm.input_messages", call.inputs))
        if call.output is not None:
            attributes.update(_flat_messages("llm.output_messages", [("assistant", call.output[0], call.output[1], None)]))
        if call.usage:
            attributes["llm.token_count.prompt"], attributes["llm.token_count.completion"] = call.usage
        events = []
        if call.error:
            events = [{"name": "exception", "at_ms": call.end_ms,
                       "attributes": {"exception.type": "openai.InternalServerError", "exception.message": "500"}}]
        items.append(span(call.number, attributes, start_ms=call.start_ms, end_ms=call.end_ms, error=bool(call.error),
                          events=events, name="ChatCompletion"))
    for tool in TOOLS:
        attributes = {"openinference.span.kind": "TOOL", "tool.name": tool.name, "input.value": tool.args,
                      "input.mime_type": "application/json", "tool.parameters": '{"type": "object"}',
                      "session.id": CONVERSATION, "user.id": USER}
        events = []
        if tool.error:
            events = [{"name": "exception", "at_ms": tool.end_ms,
                       "attributes": {"exception.type": tool.error, "exception.message": "no answer"}}]
        items.append(span(tool.number, attributes, start_ms=tool.start_ms, end_ms=tool.end_ms, error=bool(tool.error),
                          events=events, name=tool.name))
    items.append(_agent({"openinference.span.kind": "AGENT", "session.id": CONVERSATION, "user.id": USER}))
    return items


# The traceloop layout before its move to the conventions.

def _prompts(prefix: str, messages: List[Tuple[str, Optional[str], Tuple[Tuple[str, str, str], ...], Optional[str]]]) -> Dict[str, Any]:
    attributes: Dict[str, Any] = {}
    for n, (role, text, calls, call_id) in enumerate(messages):
        attributes[f"{prefix}.{n}.role"] = role
        if text is not None:
            attributes[f"{prefix}.{n}.content"] = text
        if call_id:
            attributes[f"{prefix}.{n}.tool_call_id"] = call_id
        for m, (i, name, args) in enumerate(calls):
            attributes[f"{prefix}.{n}.tool_calls.{m}.id"] = i
            attributes[f"{prefix}.{n}.tool_calls.{m}.name"] = name
            attributes[f"{prefix}.{n}.tool_calls.{m}.arguments"] = args
    return attributes


def traceloop_legacy(usage_names: Tuple[str, str] = ("gen_ai.usage.prompt_tokens", "gen_ai.usage.completion_tokens")) -> List[Dict[str, Any]]:
    items = []
    for call in CALLS:
        attributes: Dict[str, Any] = {"llm.request.type": "chat", "gen_ai.system": "openai",
                                      "gen_ai.request.model": "gpt-4o-mini", "llm.user": USER}
        attributes.update(_prompts("gen_ai.prompt", call.inputs))
        if call.output is not None:
            attributes.update(_prompts("gen_ai.completion", [("assistant", call.output[0], call.output[1], None)]))
        if call.usage:
            attributes[usage_names[0]], attributes[usage_names[1]] = call.usage
            attributes["llm.usage.total_tokens"] = sum(call.usage)
        items.append(span(call.number, attributes, start_ms=call.start_ms, end_ms=call.end_ms, error=bool(call.error),
                          description="Error code: 500" if call.error else None, name="openai.chat"))
    items.append(_agent({"traceloop.span.kind": "workflow", "traceloop.workflow.name": "travel"}))
    return items
