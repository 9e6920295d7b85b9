"""The fake OpenAI-compatible server, driven through the real `openai` client: what the client parses
is what the server recorded, for every kind of scripted answer, plain and streamed."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

from support.fake_openai import Failure, FakeOpenAI, Reply, Token, ToolCall, Usage
from support.needs import capture_module

TOKENS = (Token("Bon", -0.1), Token("jour", -0.02), Token(" !", -1.5))
GREETING = Reply(content="Bonjour !", tokens=TOKENS, usage=Usage(11, 3))
LOOKUP = Reply(tool_calls=(ToolCall("call_1", "lookup", '{"q": "x"}'), ToolCall("call_2", "fetch", "{}")), usage=Usage(20, 9))
MESSAGES = [{"role": "user", "content": "Hi"}]


@pytest.fixture()
def openai():  # type: ignore[no-untyped-def]
    return capture_module("openai")


def client_for(openai, server: FakeOpenAI):  # type: ignore[no-untyped-def]
    return openai.OpenAI(base_url=server.base_url, api_key="sk-test", max_retries=0)


def test_chat_answers_in_script_order_and_records_each_exchange(openai) -> None:  # type: ignore[no-untyped-def]
    with FakeOpenAI([LOOKUP, GREETING]) as server:
        client = client_for(openai, server)
        first = client.chat.completions.create(model="m", messages=MESSAGES, user="u-1")
        second = client.chat.completions.create(model="m", messages=MESSAGES, logprobs=True)
        client.close()
    calls = first.choices[0].message.tool_calls
    assert [(c.id, c.function.name, c.function.arguments) for c in calls] == [
        ("call_1", "lookup", '{"q": "x"}'),
        ("call_2", "fetch", "{}"),
    ]
    assert first.choices[0].finish_reason == "tool_calls"
    assert (first.usage.prompt_tokens, first.usage.completion_tokens, first.usage.total_tokens) == (20, 9, 29)
    assert second.choices[0].message.content == "Bonjour !"
    assert [(t.token, t.logprob) for t in second.choices[0].logprobs.content] == [(t.text, t.logprob) for t in TOKENS]

    exchanges = server.exchanges
    assert [(e.path, e.status, e.stream) for e in exchanges] == [("/v1/chat/completions", 200, False)] * 2
    assert exchanges[0].request["user"] == "u-1" and exchanges[0].request["messages"] == MESSAGES
    assert exchanges[1].response["id"] == second.id
    assert json.loads(json.dumps(server.transcript()))[0]["response"]["choices"][0]["finish_reason"] == "tool_calls"


@pytest.mark.parametrize("logprobs", [True, False])
def test_streamed_chat_carries_tokens_logprobs_and_usage_when_asked(openai, logprobs: bool) -> None:  # type: ignore[no-untyped-def]
    with FakeOpenAI([GREETING, LOOKUP]) as server:
        client = client_for(openai, server)
        chunks = list(
            client.chat.completions.create(
                model="m", messages=MESSAGES, stream=True, logprobs=logprobs, stream_options={"include_usage": True}
            )
        )
        tool_chunks = list(client.chat.completions.create(model="m", messages=MESSAGES, stream=True))
        client.close()
    with_choices = [c for c in chunks if c.choices]
    assert "".join(c.choices[0].delta.content or "" for c in with_choices) == "Bonjour !"
    streamed = [lp.token for c in with_choices if c.choices[0].logprobs for lp in c.choices[0].logprobs.content]
    assert streamed == (["Bon", "jour", " !"] if logprobs else [])
    assert with_choices[-1].choices[0].finish_reason == "stop"
    assert (chunks[-1].usage.prompt_tokens, chunks[-1].usage.completion_tokens) == (11, 3)
    # Without include_usage the stream has no usage chunk, as OpenAI's has none.
    assert all(c.usage is None for c in tool_chunks)
    calls = [t for c in tool_chunks if c.choices for t in c.choices[0].delta.tool_calls or []]
    assert [(t.index, t.id, t.function.name) for t in calls] == [(0, "call_1", "lookup"), (1, "call_2", "fetch")]
    first = server.exchanges[0]
    assert first.stream and first.response is None and len(first.events) == len(chunks)


def test_failures_are_http_errors_and_an_exhausted_script_says_so(openai) -> None:  # type: ignore[no-untyped-def]
    with FakeOpenAI([Failure(500), Failure(429, "Slow down", "rate_limit_exceeded")]) as server:
        client = client_for(openai, server)
        with pytest.raises(openai.InternalServerError) as failed:
            client.chat.completions.create(model="m", messages=MESSAGES)
        with pytest.raises(openai.RateLimitError):
            client.chat.completions.create(model="m", messages=MESSAGES, stream=True)
        with pytest.raises(openai.InternalServerError, match="no scripted reply left"):
            client.chat.completions.create(model="m", messages=MESSAGES)
        client.close()
    assert failed.value.status_code == 500
    assert [e.status for e in server.exchanges] == [500, 429, 500]


def test_responses_endpoint_plain_and_streamed(openai) -> None:  # type: ignore[no-untyped-def]
    with FakeOpenAI([LOOKUP, GREETING]) as server:
        client = client_for(openai, server)
        plain = client.responses.create(model="m", input="Hi", instructions="Be brief.")
        with client.responses.stream(model="m", input="Hi") as stream:
            deltas = [e.delta for e in stream if e.type == "response.output_text.delta"]
            final = stream.get_final_response()
        client.close()
    assert [(i.call_id, i.name, i.arguments) for i in plain.output] == [("call_1", "lookup", '{"q": "x"}'), ("call_2", "fetch", "{}")]
    assert (plain.usage.input_tokens, plain.usage.output_tokens) == (20, 9)
    assert plain.instructions == "Be brief."
    assert "".join(deltas) == "Bonjour !" and final.output_text == "Bonjour !"
    assert [(e.path, e.stream) for e in server.exchanges] == [("/v1/responses", False), ("/v1/responses", True)]


def test_unknown_paths_are_refused_and_recorded(openai) -> None:  # type: ignore[no-untyped-def]
    with FakeOpenAI([GREETING]) as server:
        client = client_for(openai, server)
        with pytest.raises(openai.NotFoundError):
            client.embeddings.create(model="m", input="x")
        # The refused request took no scripted reply.
        assert client.chat.completions.create(model="m", messages=MESSAGES).choices[0].message.content == "Bonjour !"
        client.close()
    assert [(e.path, e.status) for e in server.exchanges] == [("/v1/embeddings", 404), ("/v1/chat/completions", 200)]


def test_a_subprocess_runs_its_own_server_and_hands_back_the_transcript(openai) -> None:  # type: ignore[no-untyped-def]
    script = textwrap.dedent(
        """
        import json, openai
        from support.fake_openai import FakeOpenAI, Reply, Usage
        with FakeOpenAI([Reply(content="pong", usage=Usage(1, 1))]) as server:
            client = openai.OpenAI(base_url=server.base_url, api_key="sk-test", max_retries=0)
            client.chat.completions.create(model="m", messages=[{"role": "user", "content": "ping"}])
            client.close()
        print(json.dumps(server.transcript()))
        """
    )
    from support.otel_capture import SUPPORT_PARENT

    done = subprocess.run([sys.executable, "-c", script], cwd=SUPPORT_PARENT, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    (exchange,) = json.loads(done.stdout)
    assert exchange["request"]["messages"][0]["content"] == "ping"
    assert exchange["response"]["choices"][0]["message"]["content"] == "pong"


def test_tokens_must_spell_the_content() -> None:
    with pytest.raises(ValueError, match="spell the content"):
        Reply(content="Bonjour", tokens=TOKENS)
