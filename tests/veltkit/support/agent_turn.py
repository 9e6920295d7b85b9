"""The scripted agent turn that every trace capture records: the fake server's script, the two tools
(one of which fails), and the turn itself driven through the real `openai` client."""

from __future__ import annotations

import contextlib
import json
from typing import Any, Callable, ContextManager, Iterator, Protocol

from support.fake_openai import Failure, Reply, Token, ToolCall, Usage

MODEL = "gpt-4o-mini"
USER_ID = "user-42"
CONVERSATION_ID = "conv-7"
AGENT_NAME = "travel-assistant"

SYSTEM_PROMPT = "You are a concise travel assistant."
QUESTION = "What is the weather in Paris, and what time is it in Tokyo?"
ANSWER = "Paris is 18 °C and cloudy. I could not get the time in Tokyo: the time service did not answer."
FOLLOW_UP = "Say that in French, briefly."
FRENCH_TOKENS = (
    Token("Paris", -0.0001),
    Token(" :", -0.21),
    Token(" 18", -0.002),
    Token(" °C", -0.05),
    Token(",", -0.4),
    Token(" nuageux", -0.013),
    Token(".", -0.0007),
)
FRENCH = "".join(t.text for t in FRENCH_TOKENS)
LAST_QUESTION = "And tomorrow?"

WEATHER_CALL = ToolCall("call_weather_1", "get_weather", '{"city": "Paris"}')
TIME_CALL = ToolCall("call_time_1", "get_local_time", '{"city": "Tokyo"}')
WEATHER_RESULT = '{"city": "Paris", "temperature_c": 18, "sky": "cloudy"}'
TIME_ERROR = "time service did not answer within 2 s"

SCRIPT = (
    Reply(tool_calls=(WEATHER_CALL, TIME_CALL), usage=Usage(82, 41)),
    Reply(content=ANSWER, usage=Usage(161, 27)),
    Reply(content=FRENCH, tokens=FRENCH_TOKENS, usage=Usage(197, 9)),
    Failure(500),
)

TOOLS = [
    {
        "type": "function",
        "function": {
            "name": name,
            "description": description,
            "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]},
        },
    }
    for name, description in (
        ("get_weather", "Current weather in a city."),
        ("get_local_time", "Current local time in a city."),
    )
]


def get_weather(city: str) -> str:
    return WEATHER_RESULT


def get_local_time(city: str) -> str:
    raise TimeoutError(TIME_ERROR)


TOOL_FUNCTIONS: dict[str, Callable[..., str]] = {"get_weather": get_weather, "get_local_time": get_local_time}


class ToolSpans(Protocol):
    """How one instrumentation marks a tool execution: a context manager around the call that
    receives the result, or sees the exception escape."""

    def __call__(self, call_id: str, name: str, arguments: str) -> ContextManager[Callable[[str], None]]: ...


@contextlib.contextmanager
def no_tool_span(call_id: str, name: str, arguments: str) -> Iterator[Callable[[str], None]]:
    yield lambda result: None


def run_tool(tool_span: ToolSpans, call_id: str, name: str, arguments: str) -> str:
    """Runs a requested tool inside its span; a failure becomes the tool message the model reads."""
    try:
        with tool_span(call_id, name, arguments) as set_result:
            result = TOOL_FUNCTIONS[name](**json.loads(arguments))
            set_result(result)
            return result
    except Exception as error:  # the model is told, as agents do
        return f"error: {type(error).__name__}: {error}"


def run_turn(client: Any, tool_span: ToolSpans = no_tool_span) -> None:
    """The turn: a question, two tool calls (one fails), the answer, a streamed follow-up with
    logprobs and usage, then a request the server fails with HTTP 500."""
    import openai

    messages: list[dict[str, Any]] = [
        {"role": "system", "content": SYSTEM_PROMPT},
        {"role": "user", "content": QUESTION},
    ]
    first = client.chat.completions.create(model=MODEL, messages=messages, tools=TOOLS, user=USER_ID)
    requested = first.choices[0].message.tool_calls or []
    messages.append(
        {
            "role": "assistant",
            "content": None,
            "tool_calls": [
                {"id": c.id, "type": "function", "function": {"name": c.function.name, "arguments": c.function.arguments}}
                for c in requested
            ],
        }
    )
    for call in requested:
        content = run_tool(tool_span, call.id, call.function.name, call.function.arguments)
        messages.append({"role": "tool", "tool_call_id": call.id, "content": content})

    second = client.chat.completions.create(model=MODEL, messages=messages, tools=TOOLS, user=USER_ID)
    messages.append({"role": "assistant", "content": second.choices[0].message.content})
    messages.append({"role": "user", "content": FOLLOW_UP})

    stream = client.chat.completions.create(
        model=MODEL,
        messages=messages,
        user=USER_ID,
        stream=True,
        logprobs=True,
        stream_options={"include_usage": True},
    )
    text = "".join(chunk.choices[0].delta.content or "" for chunk in stream if chunk.choices)
    messages.append({"role": "assistant", "content": text})
    messages.append({"role": "user", "content": LAST_QUESTION})

    try:
        client.chat.completions.create(model=MODEL, messages=messages, user=USER_ID)
    except openai.InternalServerError:
        pass
    else:
        raise AssertionError("the fake server was scripted to fail the last request")
