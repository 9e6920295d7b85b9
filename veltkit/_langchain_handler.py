"""The LangChain callback handler; imported by `veltkit.langchain` only when it is used (extra velt[langchain])."""

from __future__ import annotations

import functools
import json
import threading
import time
import weakref
from typing import TYPE_CHECKING, Any, Callable, Hashable, Optional, Sequence, TypeVar, Union, cast
from uuid import UUID

import velt

from veltkit._optional import require
from veltkit.enforce import (
    Enforcer,
    PoolLike,
    VeltCircuitBreak,
    cost_event,
    log_scope_drift,
    monotonic_ms,
    summarize_error,
)
from veltkit.guards import GuardConfig, LoopGuards, LoopGuardTripped, canonical_json_of

if TYPE_CHECKING:
    from langchain_core.callbacks import BaseCallbackHandler
    from langchain_core.messages import BaseMessage
    from langchain_core.outputs import LLMResult
    from langchain_core.runnables import Runnable
else:
    BaseCallbackHandler = require("langchain_core.callbacks", "langchain").BaseCallbackHandler

Hook = TypeVar("Hook", bound=Callable[..., Any])
_DECISIONS = (VeltCircuitBreak, LoopGuardTripped)


def _never_breaks_host(hook: Hook) -> Hook:
    """Lets only the decisions through: any other failure in a callback is counted, never raised."""

    @functools.wraps(hook)
    def guarded(self: VeltCallbackHandler, *args: Any, **kwargs: Any) -> Any:
        try:
            return hook(self, *args, **kwargs)
        except _DECISIONS:
            raise
        except Exception:
            self._failed(hook.__name__)
            return None

    return cast(Hook, guarded)


class _ModelRun:
    __slots__ = ("started", "provider", "nested", "tokens")

    def __init__(self, started: float, provider: Optional[str], nested: bool) -> None:
        self.started = started
        self.provider = provider
        self.nested = nested
        self.tokens = 0


def _content_text(content: Any) -> str:
    """The text of a message's content: a string, or the text parts of a list of content blocks."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        parts = []
        for block in content:
            if isinstance(block, str):
                parts.append(block)
            elif isinstance(block, dict) and isinstance(block.get("text"), str):
                parts.append(block["text"])
        return "".join(parts)
    return "" if content is None else str(content)


def _logprob_pairs(logprobs: Any) -> list[tuple[str, float]]:
    """(token, logprob) pairs from the logprobs a provider attached, OpenAI's form or a plain list."""
    if isinstance(logprobs, dict):
        logprobs = logprobs.get("content")
    if not isinstance(logprobs, list):
        return []
    pairs = []
    for entry in logprobs:
        if isinstance(entry, dict):
            token, logprob = entry.get("token"), entry.get("logprob")
        else:
            token, logprob = getattr(entry, "token", None), getattr(entry, "logprob", None)
        if isinstance(logprob, (int, float)) and not isinstance(logprob, bool):
            pairs.append((token if isinstance(token, str) else "", float(logprob)))
    return pairs


def _attached_logprobs(holder: Any, extra: Any = None) -> list[tuple[str, float]]:
    """Logprobs passed beside a chunk or generation, or kept in its generation info or message metadata."""
    found = _logprob_pairs(extra) if extra is not None else []
    if found or holder is None:
        return found
    info = getattr(holder, "generation_info", None)
    if isinstance(info, dict) and info.get("logprobs") is not None:
        found = _logprob_pairs(info["logprobs"])
    if not found:
        metadata = getattr(getattr(holder, "message", None), "response_metadata", None)
        if isinstance(metadata, dict) and metadata.get("logprobs") is not None:
            found = _logprob_pairs(metadata["logprobs"])
    return found


def _canonical_args(inputs: Any, input_str: str) -> str:
    if inputs is None:
        try:
            inputs = json.loads(input_str)
        except (TypeError, ValueError):
            inputs = input_str
    return canonical_json_of(inputs)


def _messages_of(state: Any) -> Any:
    return state["messages"] if isinstance(state, dict) else getattr(state, "messages", state)


def _int(value: Any) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) else 0


class VeltCallbackHandler(BaseCallbackHandler):  # type: ignore[misc,unused-ignore]
    """Feeds a LangChain or LangGraph run to a velt regulator and enforces its decisions.

    Pass it in the run's callbacks (`config={"callbacks": [handler]}`). A chat model call whose
    last human message is new opens a turn; streamed tokens, the answer, its usage and every
    tool call and result follow. After each tool call and model answer the regulator decides:
    a circuit break raises `VeltCircuitBreak` out of the run, scope drift goes to
    `on_scope_drift` (a logging warning by default), and the loop guards raise
    `LoopGuardTripped`. Use `prompt` in front of the model so a procedural warning puts the
    user's earlier corrections into the next model call.

    Create it on the thread that created the regulator; callbacks from other threads are
    queued and applied at the next callback on that thread (or call `flush()` there).
    `for_pool` serves a pool's user from any thread.
    """

    raise_error = True  # the decisions must leave the run
    run_inline = True  # in async runs, stay on the event loop's thread instead of an executor's

    def __init__(
        self,
        regulator: Optional[velt.Regulator] = None,
        *,
        guards: Union[GuardConfig, LoopGuards, None] = None,
        on_scope_drift: Optional[Callable[[velt.Decision], None]] = log_scope_drift,
        _pool: Optional[PoolLike] = None,
        _user_id: Optional[str] = None,
    ) -> None:
        super().__init__()
        self.enforcer = Enforcer(
            regulator, pool=_pool, user_id=_user_id, guards=guards, on_scope_drift=on_scope_drift
        )
        self._turn_lock = threading.Lock()
        self._turn_key: Optional[Hashable] = None
        self._rewritten: Optional[tuple[str, str]] = None  # (prompt as rewritten, as the user wrote it)
        self._model_runs: dict[UUID, _ModelRun] = {}
        self._tool_runs: dict[UUID, tuple[str, float]] = {}
        # (how many messages were scanned, those messages, what was found, the rewrite then in force)
        self._last_scan: Optional[
            tuple[int, list[Any], Optional[tuple[int, Hashable, str]], Optional[tuple[str, str]]]
        ] = None

    # Chains, graph nodes, retrievers, retries and custom events carry nothing the regulator reads, so
    # LangChain need not call in for them. (Tool events go by ignore_agent, which must stay False.)
    # Plain class attributes, not properties: LangChain reads them for every runnable of every step.
    ignore_chain = True
    ignore_retriever = True
    ignore_retry = True
    ignore_custom_event = True

    def _failed(self, callback: str) -> None:
        self.enforcer.count_failure(f"the {callback} callback")

    @classmethod
    def for_pool(
        cls,
        pool: PoolLike,
        user_id: str,
        *,
        guards: Union[GuardConfig, LoopGuards, None] = None,
        on_scope_drift: Optional[Callable[[velt.Decision], None]] = log_scope_drift,
    ) -> VeltCallbackHandler:
        """A handler that feeds `user_id`'s regulator in `pool`; usable from any thread."""
        return cls(guards=guards, on_scope_drift=on_scope_drift, _pool=pool, _user_id=user_id)

    # ---- for the application --------------------------------------------------------------------

    @property
    def failures(self) -> int:
        """Callback steps that failed and were skipped so that the run could go on."""
        return self.enforcer.failures

    def feed(self, *events: velt.LLMEvent) -> None:
        """Feeds events of the application's own (quality feedback, a user correction) in order with the run's."""
        self.enforcer.feed(events)

    def flush(self) -> None:
        """Applies events queued by other threads; call it on the regulator's thread."""
        self.enforcer.flush()

    def apply_corrections(self, state: Any) -> list[BaseMessage]:
        """The messages of `state` (a graph state with "messages", or a list) ready for the model.

        When the last human message opens a turn on which the user corrected the assistant
        before, that message comes back with the corrections prepended (`inject_corrections`).
        Raises the decisions the turn already met, as the callbacks do.
        """
        messages = list(_messages_of(state))
        try:
            found = self._last_human(messages)
            if found is None:
                return messages
            index, key, text = found
            if not self._open_turn(key, text):
                self.enforcer.raise_pending_stop()
            injected = self.enforcer.inject_corrections(text)
            if injected is None or injected == text:
                return messages
            messages[index] = messages[index].model_copy(update={"content": injected})
            self._rewritten = (injected, text)
        except (VeltCircuitBreak, LoopGuardTripped):
            raise
        except Exception:
            self.enforcer.count_failure("applying the corrections")
        return messages

    @property
    def prompt(self) -> Runnable[Any, list[BaseMessage]]:
        """`apply_corrections` as a runnable: `create_react_agent(model, tools, prompt=handler.prompt)`."""
        runnables = require("langchain_core.runnables", "langchain")
        # Held weakly: a compiled graph full of reference cycles must not keep the regulator alive,
        # or the garbage collector may release it on whatever thread it happens to run.
        handler = weakref.ref(self)

        def apply(state: Any) -> list[BaseMessage]:
            alive = handler()
            return alive.apply_corrections(state) if alive is not None else list(_messages_of(state))

        async def apply_async(state: Any) -> list[BaseMessage]:
            return apply(state)

        return cast("Runnable[Any, list[BaseMessage]]", runnables.RunnableLambda(apply, afunc=apply_async))

    # ---- turns ----------------------------------------------------------------------------------

    def _last_human(self, messages: Sequence[Any]) -> Optional[tuple[int, Hashable, str]]:
        """Where the last human message is, what identifies it, and its text as the user wrote it."""
        # Each step of a loop sends the conversation so far again: when it starts with the very
        # messages of the last scan, only the messages added since need looking at.
        count = len(messages)
        last = self._last_scan
        start = 0
        if last is not None and last[3] is self._rewritten and count >= last[0] and messages[: last[0]] == last[1]:
            start = last[0]
        found = count - 1
        while found >= start and getattr(messages[found], "type", None) != "human":
            found -= 1
        if found >= start:
            result: Optional[tuple[int, Hashable, str]] = self._read_human(messages, found)
        else:
            result = last[2] if start > 0 and last is not None else None
        self._last_scan = (count, list(messages), result, self._rewritten)
        return result

    def _read_human(self, messages: Sequence[Any], found: int) -> tuple[int, Hashable, str]:
        message = messages[found]
        text = _content_text(message.content)
        rewritten = self._rewritten
        if rewritten is not None and text == rewritten[0]:
            text = rewritten[1]
        message_id = getattr(message, "id", None)
        if message_id:
            return found, ("id", message_id), text
        # Without an id, the same text at the same place in the conversation is the same message.
        humans = sum(1 for earlier in messages[:found] if getattr(earlier, "type", None) == "human")
        return found, ("text", humans, text), text

    def _open_turn(self, key: Hashable, text: str) -> bool:
        if key == self._turn_key:  # most model calls are steps of the turn already open
            return False
        with self._turn_lock:
            if key == self._turn_key:
                return False
            self._turn_key = key
        self.enforcer.start_turn(text)
        return True

    # ---- model callbacks ------------------------------------------------------------------------

    def on_chat_model_start(
        self,
        serialized: dict[str, Any],
        messages: list[list[BaseMessage]],
        *,
        run_id: UUID,
        parent_run_id: Optional[UUID] = None,
        metadata: Optional[dict[str, Any]] = None,
        **kwargs: Any,
    ) -> Any:
        try:
            # A model called while one of the run's tools is running works for that tool (a tool's config
            # need not name the tool's run as the parent): it neither opens nor answers the user's turn.
            nested = bool(self._tool_runs)
            provider = metadata.get("ls_provider") if isinstance(metadata, dict) else None
            self._model_runs[run_id] = _ModelRun(time.monotonic(), provider if isinstance(provider, str) else None, nested)
            found = None if nested or not messages else self._last_human(messages[-1])
            if found is None or not self._open_turn(found[1], found[2]):
                self.enforcer.continue_turn()
        except _DECISIONS:
            raise
        except Exception:
            self._failed("on_chat_model_start")

    @_never_breaks_host
    def on_llm_start(
        self,
        serialized: dict[str, Any],
        prompts: list[str],
        *,
        run_id: UUID,
        parent_run_id: Optional[UUID] = None,
        metadata: Optional[dict[str, Any]] = None,
        **kwargs: Any,
    ) -> Any:
        # Text-completion models carry no message structure to tell a new user turn from a step.
        nested = bool(self._tool_runs)
        provider = metadata.get("ls_provider") if isinstance(metadata, dict) else None
        self._model_runs[run_id] = _ModelRun(time.monotonic(), provider if isinstance(provider, str) else None, nested)
        self.enforcer.continue_turn()

    def on_llm_new_token(
        self,
        token: Any,
        *,
        chunk: Any = None,
        run_id: UUID,
        parent_run_id: Optional[UUID] = None,
        **kwargs: Any,
    ) -> Any:
        try:
            run = self._model_runs.get(run_id)
            if run is None or run.nested:
                return
            pairs = _attached_logprobs(chunk, kwargs.get("logprobs"))
            if not pairs:
                text = _content_text(token)
                if not text:
                    return
                pairs = [(text, 0.0)]
            first = run.tokens
            run.tokens += len(pairs)
            self.enforcer.feed(
                [velt.LLMEvent.token(text, logprob, first + offset) for offset, (text, logprob) in enumerate(pairs)]
            )
        except _DECISIONS:
            raise
        except Exception:
            self._failed("on_llm_new_token")

    def on_llm_end(
        self,
        response: LLMResult,
        *,
        run_id: UUID,
        parent_run_id: Optional[UUID] = None,
        **kwargs: Any,
    ) -> Any:
        try:
            run = self._model_runs.pop(run_id, None)
            generations = response.generations[-1] if response.generations else []
            generation = generations[0] if generations else None
            message = getattr(generation, "message", None)
            tokens_in = tokens_out = 0
            usage = getattr(message, "usage_metadata", None)
            if isinstance(usage, dict):
                tokens_in, tokens_out = _int(usage.get("input_tokens")), _int(usage.get("output_tokens"))
            elif isinstance(response.llm_output, dict) and isinstance(response.llm_output.get("token_usage"), dict):
                token_usage = response.llm_output["token_usage"]
                tokens_in, tokens_out = _int(token_usage.get("prompt_tokens")), _int(token_usage.get("completion_tokens"))
            wallclock_ms = monotonic_ms(run.started) if run is not None else 0
            provider = run.provider if run is not None else None
            if run is not None and run.nested:
                # A model called inside a tool spends tokens but neither answers nor opens the user's turn.
                self.enforcer.feed((cost_event(tokens_in, tokens_out, wallclock_ms, provider),))
                return
            logprobs = _attached_logprobs(generation) if run is None or run.tokens == 0 else []
            self.enforcer.model_end(
                generation.text if generation is not None else "",
                tokens_in=tokens_in,
                tokens_out=tokens_out,
                wallclock_ms=wallclock_ms,
                provider=provider,
                logprobs=logprobs,
            )
        except _DECISIONS:
            raise
        except Exception:
            self._failed("on_llm_end")

    @_never_breaks_host
    def on_llm_error(
        self,
        error: BaseException,
        *,
        run_id: UUID,
        parent_run_id: Optional[UUID] = None,
        **kwargs: Any,
    ) -> Any:
        self._model_runs.pop(run_id, None)

    # ---- tool callbacks -------------------------------------------------------------------------

    def on_tool_start(
        self,
        serialized: dict[str, Any],
        input_str: str,
        *,
        run_id: UUID,
        parent_run_id: Optional[UUID] = None,
        inputs: Optional[dict[str, Any]] = None,
        **kwargs: Any,
    ) -> Any:
        try:
            name = (serialized or {}).get("name") or kwargs.get("name") or "tool"
            self._tool_runs[run_id] = (name, time.monotonic())
            try:
                self.enforcer.tool_call(name, _canonical_args(inputs, input_str), canonical=True)
            except BaseException:
                self._tool_runs.pop(run_id, None)  # a stopped tool never runs, so never ends
                raise
        except _DECISIONS:
            raise
        except Exception:
            self._failed("on_tool_start")

    def on_tool_end(
        self,
        output: Any,
        *,
        run_id: UUID,
        parent_run_id: Optional[UUID] = None,
        **kwargs: Any,
    ) -> Any:
        try:
            name, started = self._tool_runs.pop(run_id, (kwargs.get("name") or "tool", time.monotonic()))
            # A tool whose own error handler answered reports success to LangChain; its message says otherwise.
            failed = getattr(output, "status", None) == "error"
            text = _content_text(output.content) if hasattr(output, "content") else str(output)
            self.enforcer.tool_result(
                name,
                success=not failed,
                duration_ms=monotonic_ms(started),
                error_summary=summarize_error(text) if failed else None,
                result=text,
            )
        except _DECISIONS:
            raise
        except Exception:
            self._failed("on_tool_end")

    @_never_breaks_host
    def on_tool_error(
        self,
        error: BaseException,
        *,
        run_id: UUID,
        parent_run_id: Optional[UUID] = None,
        **kwargs: Any,
    ) -> Any:
        name, started = self._tool_runs.pop(run_id, (kwargs.get("name") or "tool", time.monotonic()))
        self.enforcer.tool_result(
            name, success=False, duration_ms=monotonic_ms(started), error_summary=summarize_error(error)
        )
