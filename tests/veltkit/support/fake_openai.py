"""A fake OpenAI-compatible HTTP server on 127.0.0.1: serves scripted replies in order on
/v1/chat/completions and /v1/responses (plain or streamed) and records every exchange.

    with FakeOpenAI([Reply(content="Hi", usage=Usage(12, 3)), Failure(500)]) as server:
        client = openai.OpenAI(base_url=server.base_url, api_key="test", max_retries=0)
        ...
        server.exchanges  # what each request asked and what the server answered

The server runs on a daemon thread of the process that enters the context, so a subprocess can
start its own and write `server.transcript()` out for the parent to read.
"""

from __future__ import annotations

import json
import re
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Iterable, Iterator, Sequence, Union

CREATED = 1_700_000_000  # fixed "created" stamps keep the answers identical from run to run


@dataclass(frozen=True)
class Usage:
    prompt_tokens: int
    completion_tokens: int

    def chat(self) -> dict[str, int]:
        return {
            "prompt_tokens": self.prompt_tokens,
            "completion_tokens": self.completion_tokens,
            "total_tokens": self.prompt_tokens + self.completion_tokens,
        }

    def responses(self) -> dict[str, Any]:
        return {
            "input_tokens": self.prompt_tokens,
            "input_tokens_details": {"cached_tokens": 0},
            "output_tokens": self.completion_tokens,
            "output_tokens_details": {"reasoning_tokens": 0},
            "total_tokens": self.prompt_tokens + self.completion_tokens,
        }


@dataclass(frozen=True)
class ToolCall:
    id: str
    name: str
    arguments: str  # JSON text, as the model writes it


@dataclass(frozen=True)
class Token:
    text: str
    logprob: float


@dataclass(frozen=True)
class Reply:
    """One model answer: text, tool calls or both. `tokens`, when given, spell the content and carry
    the logprobs served to requests that ask for them; otherwise the content is cut into words."""

    content: str | None = None
    tool_calls: tuple[ToolCall, ...] = ()
    usage: Usage | None = None
    tokens: tuple[Token, ...] = ()
    model: str = "gpt-4o-mini-2024-07-18"

    def __post_init__(self) -> None:
        if self.tokens and "".join(t.text for t in self.tokens) != (self.content or ""):
            raise ValueError("the tokens must spell the content")

    @property
    def finish_reason(self) -> str:
        return "tool_calls" if self.tool_calls else "stop"

    def pieces(self) -> list[Token | str]:
        if self.tokens:
            return list(self.tokens)
        return re.findall(r"\s*\S+", self.content or "")


@dataclass(frozen=True)
class Failure:
    """An HTTP error answer in OpenAI's error shape."""

    status: int = 500
    message: str = "The server had an error while processing your request."
    type: str = "server_error"

    def body(self) -> dict[str, Any]:
        return {"error": {"message": self.message, "type": self.type, "param": None, "code": None}}


Scripted = Union[Reply, Failure]


@dataclass
class Exchange:
    """One request and what the server answered: the JSON body, or for a stream the list of
    server-sent event payloads in order."""

    path: str
    request: Any
    status: int
    stream: bool
    response: Any = None
    events: list[Any] = field(default_factory=list)

    def to_json(self) -> dict[str, Any]:
        return {
            "path": self.path,
            "request": self.request,
            "status": self.status,
            "stream": self.stream,
            "response": self.response,
            "events": self.events,
        }


def _logprob_entry(token: Token) -> dict[str, Any]:
    return {
        "token": token.text,
        "logprob": token.logprob,
        "bytes": list(token.text.encode("utf-8")),
        "top_logprobs": [],
    }


def _chat_tool_calls(reply: Reply) -> list[dict[str, Any]]:
    return [
        {"id": c.id, "type": "function", "function": {"name": c.name, "arguments": c.arguments}}
        for c in reply.tool_calls
    ]


def chat_completion(reply: Reply, number: int, logprobs: bool) -> dict[str, Any]:
    message: dict[str, Any] = {"role": "assistant", "content": reply.content, "refusal": None}
    if reply.tool_calls:
        message["tool_calls"] = _chat_tool_calls(reply)
    choice: dict[str, Any] = {"index": 0, "message": message, "finish_reason": reply.finish_reason, "logprobs": None}
    if logprobs and reply.tokens:
        choice["logprobs"] = {"content": [_logprob_entry(t) for t in reply.tokens], "refusal": None}
    body: dict[str, Any] = {
        "id": f"chatcmpl-fake{number}",
        "object": "chat.completion",
        "created": CREATED + number,
        "model": reply.model,
        "choices": [choice],
        "system_fingerprint": "fp_fake",
    }
    if reply.usage is not None:
        body["usage"] = reply.usage.chat()
    return body


def chat_chunks(reply: Reply, number: int, logprobs: bool, include_usage: bool) -> Iterator[dict[str, Any]]:
    def chunk(delta: dict[str, Any], finish: str | None = None, lp: Any = None) -> dict[str, Any]:
        return {
            "id": f"chatcmpl-fake{number}",
            "object": "chat.completion.chunk",
            "created": CREATED + number,
            "model": reply.model,
            "system_fingerprint": "fp_fake",
            "choices": [{"index": 0, "delta": delta, "logprobs": lp, "finish_reason": finish}],
        }

    yield chunk({"role": "assistant", "content": "", "refusal": None})
    for piece in reply.pieces():
        if isinstance(piece, Token):
            lp = {"content": [_logprob_entry(piece)], "refusal": None} if logprobs else None
            yield chunk({"content": piece.text}, lp=lp)
        else:
            yield chunk({"content": piece})
    for index, call in enumerate(reply.tool_calls):
        yield chunk(
            {
                "tool_calls": [
                    {
                        "index": index,
                        "id": call.id,
                        "type": "function",
                        "function": {"name": call.name, "arguments": call.arguments},
                    }
                ]
            }
        )
    yield chunk({}, finish=reply.finish_reason)
    if include_usage and reply.usage is not None:
        last = chunk({})
        last["choices"] = []
        last["usage"] = reply.usage.chat()
        yield last


def _response_items(reply: Reply, number: int) -> list[dict[str, Any]]:
    items: list[dict[str, Any]] = []
    if reply.content is not None:
        items.append(
            {
                "type": "message",
                "id": f"msg_fake{number}",
                "status": "completed",
                "role": "assistant",
                "content": [{"type": "output_text", "text": reply.content, "annotations": [], "logprobs": []}],
            }
        )
    for call in reply.tool_calls:
        items.append(
            {
                "type": "function_call",
                "id": f"fc_{call.id}",
                "call_id": call.id,
                "name": call.name,
                "arguments": call.arguments,
                "status": "completed",
            }
        )
    return items


def response_object(reply: Reply, number: int, request: dict[str, Any], status: str = "completed") -> dict[str, Any]:
    return {
        "id": f"resp_fake{number}",
        "object": "response",
        "created_at": CREATED + number,
        "status": status,
        "model": reply.model,
        "output": _response_items(reply, number) if status == "completed" else [],
        "parallel_tool_calls": True,
        "tool_choice": request.get("tool_choice", "auto"),
        "tools": request.get("tools", []),
        "temperature": request.get("temperature", 1.0),
        "top_p": request.get("top_p", 1.0),
        "instructions": request.get("instructions"),
        "previous_response_id": request.get("previous_response_id"),
        "text": {"format": {"type": "text"}},
        "truncation": "disabled",
        "metadata": {},
        "error": None,
        "incomplete_details": None,
        "usage": reply.usage.responses() if reply.usage is not None and status == "completed" else None,
    }


def response_events(reply: Reply, number: int, request: dict[str, Any]) -> Iterator[dict[str, Any]]:
    sequence = iter(range(1_000_000))
    yield {
        "type": "response.created",
        "sequence_number": next(sequence),
        "response": response_object(reply, number, request, status="in_progress"),
    }
    for index, item in enumerate(_response_items(reply, number)):
        if item["type"] == "message":
            empty = dict(item, status="in_progress", content=[])
            yield {"type": "response.output_item.added", "sequence_number": next(sequence), "output_index": index, "item": empty}
            part = {"type": "output_text", "text": "", "annotations": [], "logprobs": []}
            yield {
                "type": "response.content_part.added",
                "sequence_number": next(sequence),
                "item_id": item["id"],
                "output_index": index,
                "content_index": 0,
                "part": part,
            }
            for piece in reply.pieces():
                text = piece.text if isinstance(piece, Token) else piece
                yield {
                    "type": "response.output_text.delta",
                    "sequence_number": next(sequence),
                    "item_id": item["id"],
                    "output_index": index,
                    "content_index": 0,
                    "delta": text,
                    "logprobs": [],
                }
            yield {
                "type": "response.output_text.done",
                "sequence_number": next(sequence),
                "item_id": item["id"],
                "output_index": index,
                "content_index": 0,
                "text": reply.content,
                "logprobs": [],
            }
            yield {
                "type": "response.content_part.done",
                "sequence_number": next(sequence),
                "item_id": item["id"],
                "output_index": index,
                "content_index": 0,
                "part": item["content"][0],
            }
        else:
            yield {"type": "response.output_item.added", "sequence_number": next(sequence), "output_index": index, "item": item}
        yield {"type": "response.output_item.done", "sequence_number": next(sequence), "output_index": index, "item": item}
    yield {
        "type": "response.completed",
        "sequence_number": next(sequence),
        "response": response_object(reply, number, request),
    }


class FakeOpenAI:
    """The server; a context manager. Each POST to a model endpoint takes the next scripted item;
    past the end of the script it answers 500 with "no scripted reply left"."""

    def __init__(self, script: Iterable[Scripted] = ()) -> None:
        self._script = list(script)
        self._lock = threading.Lock()
        self._exchanges: list[Exchange] = []
        self._served = 0
        self._httpd: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    def add(self, *items: Scripted) -> None:
        with self._lock:
            self._script.extend(items)

    @property
    def exchanges(self) -> list[Exchange]:
        with self._lock:
            return list(self._exchanges)

    def transcript(self) -> list[dict[str, Any]]:
        return [e.to_json() for e in self.exchanges]

    @property
    def port(self) -> int:
        if self._httpd is None:
            raise RuntimeError("the fake OpenAI server is not running")
        return int(self._httpd.server_address[1])

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}/v1"

    def __enter__(self) -> FakeOpenAI:
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _handler_for(self))
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, name="fake-openai", daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
        if self._thread is not None:
            self._thread.join(timeout=5)
        self._httpd = None

    def _next(self) -> tuple[int, Scripted]:
        with self._lock:
            number = self._served
            self._served += 1
            if number < len(self._script):
                return number, self._script[number]
            return number, Failure(500, "no scripted reply left")

    def _record(self, exchange: Exchange) -> None:
        with self._lock:
            self._exchanges.append(exchange)


def _handler_for(server: FakeOpenAI) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the base class's name
            pass  # quiet: the exchanges are recorded instead

        def do_POST(self) -> None:  # noqa: N802 - http.server's name
            # Each exchange is recorded before its answer goes out: a client that has its answer
            # must find it in the record.
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length)
            try:
                request: Any = json.loads(raw or b"null")
            except ValueError:
                request = raw.decode("utf-8", "replace")
            path = self.path.split("?", 1)[0]
            if path.endswith("/chat/completions"):
                endpoint = "chat"
            elif path.endswith("/responses"):
                endpoint = "responses"
            else:
                refusal = {"error": {"message": f"unknown path {path}", "type": "not_found"}}
                server._record(Exchange(path, request, 404, False, refusal))
                self._json(404, refusal)
                return
            body = request if isinstance(request, dict) else {}
            number, item = server._next()
            stream = bool(body.get("stream"))
            if isinstance(item, Failure):
                server._record(Exchange(path, request, item.status, stream, item.body()))
                self._json(item.status, item.body())
                return
            logprobs = bool(body.get("logprobs"))
            if not stream:
                answer = chat_completion(item, number, logprobs) if endpoint == "chat" else response_object(item, number, body)
                server._record(Exchange(path, request, 200, False, answer))
                self._json(200, answer)
                return
            if endpoint == "chat":
                include_usage = bool((body.get("stream_options") or {}).get("include_usage"))
                events = list(chat_chunks(item, number, logprobs, include_usage))
            else:
                events = list(response_events(item, number, body))
            server._record(Exchange(path, request, 200, True, None, events))
            self._stream(events, named=endpoint == "responses")

        def _json(self, status: int, payload: Any) -> None:
            data = json.dumps(payload).encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("x-request-id", "req_fake")
            self.end_headers()
            self.wfile.write(data)

        def _stream(self, events: Sequence[Any], named: bool) -> None:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            for event in events:
                head = f"event: {event['type']}\n" if named else ""
                self.wfile.write(f"{head}data: {json.dumps(event)}\n\n".encode("utf-8"))
                self.wfile.flush()
            if not named:
                self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()
            self.close_connection = True

    return Handler
