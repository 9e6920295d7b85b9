"""The OpenAI Agents SDK run hooks; imported by `veltkit.agents` only when used (extra velt[openai-agents])."""

from __future__ import annotations

import inspect
import threading
import time
import weakref
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Optional, Sequence, Union

import velt

from veltkit._optional import require
from veltkit.enforce import (
    Enforcer,
    PoolLike,
    VeltCircuitBreak,
    log_scope_drift,
    monotonic_ms,
    summarize_error,
)
from veltkit.guards import GuardConfig, LoopGuards, LoopGuardTripped, canonical_json, canonical_json_of

if TYPE_CHECKING:
    from agents import Agent, ModelResponse, RunContextWrapper, RunHooks, Tool
else:
    _sdk = require("agents", "openai-agents")
    RunHooks = _sdk.RunHooks

_DECISIONS = (VeltCircuitBreak, LoopGuardTripped)

Instructions = Union[str, Callable[[Any, Any], Union[str, Awaitable[str]]]]


def _tool_failure_test() -> Callable[[object], bool]:
    """Tells a tool's result from the SDK's default failure answer (its wording differs between releases)."""
    marker = "\x00velt\x00"
    try:
        probe = require("agents.tool", "openai-agents").default_tool_error_function(None, RuntimeError(marker))
    except Exception:
        return lambda result: False
    if not isinstance(probe, str):
        return lambda result: False
    if marker in probe:
        prefix = probe.split(marker, 1)[0]
        return lambda result: isinstance(result, str) and bool(prefix) and result.startswith(prefix)
    return lambda result: result == probe


_is_tool_failure = _tool_failure_test()


def _item_field(item: Any, name: str) -> Any:
    return item.get(name) if isinstance(item, dict) else getattr(item, name, None)


def _user_text(items: Any) -> Optional[str]:
    """The text of the last user message among input items, or None when there is none."""
    if isinstance(items, str):
        return items
    if not isinstance(items, (list, tuple)):
        return None
    for item in reversed(items):
        if _item_field(item, "role") != "user":
            continue
        content = _item_field(item, "content")
        if isinstance(content, str):
            return content
        if isinstance(content, (list, tuple)):
            return "".join(
                text for text in (_item_field(part, "text") for part in content) if isinstance(text, str)
            )
        return ""
    return None


def _response_text_and_logprobs(response: ModelResponse) -> tuple[str, list[tuple[str, float]]]:
    texts: list[str] = []
    logprobs: list[tuple[str, float]] = []
    for item in response.output:
        if _item_field(item, "type") != "message":  # tool calls, reasoning: no text of the answer
            continue
        for part in _item_field(item, "content") or ():
            text = _item_field(part, "text")
            if isinstance(text, str):
                texts.append(text)
            for entry in _item_field(part, "logprobs") or ():
                token, logprob = _item_field(entry, "token"), _item_field(entry, "logprob")
                if isinstance(logprob, (int, float)) and not isinstance(logprob, bool):
                    logprobs.append((token if isinstance(token, str) else "", float(logprob)))
    return "".join(texts), logprobs


class VeltRunHooks(RunHooks[Any]):  # type: ignore[misc,unused-ignore]
    """Run hooks that feed an OpenAI Agents SDK run to a velt regulator and enforce its decisions.

    Pass them to the runner (`Runner.run(agent, text, hooks=hooks)`). Each run opens a turn with
    its last user message; model answers, their usage and every tool call and result follow.
    After each model answer and tool call the regulator decides: a circuit break raises
    `VeltCircuitBreak` out of the run, scope drift goes to `on_scope_drift`, and the loop guards
    raise `LoopGuardTripped`. `instructions(...)` gives the agent instructions that carry the
    user's earlier corrections while they apply.

    Create them on the thread that created the regulator (the hooks run on the run's event
    loop; events from any other thread wait for that one), or use `for_pool`.
    """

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
        self._run_lock = threading.Lock()
        self._run: Optional[Callable[[], Any]] = None
        self._model_started: Optional[float] = None
        self._tool_started: dict[str, float] = {}

    @classmethod
    def for_pool(
        cls,
        pool: PoolLike,
        user_id: str,
        *,
        guards: Union[GuardConfig, LoopGuards, None] = None,
        on_scope_drift: Optional[Callable[[velt.Decision], None]] = log_scope_drift,
    ) -> VeltRunHooks:
        """Hooks that feed `user_id`'s regulator in `pool`; usable from any thread."""
        return cls(guards=guards, on_scope_drift=on_scope_drift, _pool=pool, _user_id=user_id)

    # ---- for the application --------------------------------------------------------------------

    @property
    def failures(self) -> int:
        """Hook steps that failed and were skipped so that the run could go on."""
        return self.enforcer.failures

    def feed(self, *events: velt.LLMEvent) -> None:
        """Feeds events of the application's own (quality feedback, a user correction) in order with the run's."""
        self.enforcer.feed(events)

    def flush(self) -> None:
        """Applies events queued by other threads; call it on the regulator's thread."""
        self.enforcer.flush()

    def instructions(self, base: Instructions = "") -> Callable[[Any, Any], Awaitable[str]]:
        """Agent instructions that end with the corrections block while the user's corrections apply.

        `base` is the agent's own instructions: a text, or a function of (context, agent) as the
        SDK takes it. Use the result as `Agent(instructions=...)`.
        """
        hooks = weakref.ref(self)

        async def build(context: Any, agent: Any) -> str:
            if isinstance(base, str):
                text: Any = base
            else:
                text = base(context, agent)
                if inspect.isawaitable(text):
                    text = await text
            alive = hooks()
            if alive is None:
                return str(text)
            try:
                alive._begin(context, getattr(context, "turn_input", None))
                prelude = alive.enforcer.corrections_prelude()
            except _DECISIONS:
                raise
            except Exception:
                alive._failed()
                prelude = None
            if not prelude:
                return str(text)
            return f"{text}\n\n{prelude}" if text else prelude

        # The SDK reads the instructions' signature before every model call; a kept one costs nothing.
        build.__signature__ = inspect.signature(build)  # type: ignore[attr-defined]
        return build

    # ---- turns ----------------------------------------------------------------------------------

    # Each hook runs its step inside one try: they run on every step of the host's loop, so no
    # wrapper frames. Only the decisions leave; any other failure is counted and the run goes on.

    def _failed(self) -> None:
        self.enforcer.count_failure("an agents hook step")

    def _begin(self, context: Any, items: Any) -> None:
        """Opens a turn at a run's first model call; later calls of the run continue it."""
        run = self._run
        new_run = run is None or run() is not context
        if new_run:  # asked again under the lock: two threads may begin the same run
            with self._run_lock:
                current = self._run() if self._run is not None else None
                new_run = current is not context
                if new_run:
                    try:
                        self._run = weakref.ref(context)
                    except TypeError:
                        self._run = lambda: context
        if not new_run:
            self.enforcer.continue_turn()
            return
        self.enforcer.start_turn(_user_text(items))

    # ---- the SDK's hooks ------------------------------------------------------------------------

    async def on_llm_start(
        self,
        context: RunContextWrapper[Any],
        agent: Agent[Any],
        system_prompt: Optional[str],
        input_items: Sequence[Any],
    ) -> None:
        self._model_started = time.monotonic()
        try:
            self._begin(context, input_items)
        except _DECISIONS:
            raise
        except Exception:
            self._failed()

    async def on_llm_end(self, context: RunContextWrapper[Any], agent: Agent[Any], response: ModelResponse) -> None:
        try:
            started, self._model_started = self._model_started, None
            text, logprobs = _response_text_and_logprobs(response)
            usage = response.usage
            self.enforcer.model_end(
                text,
                tokens_in=int(getattr(usage, "input_tokens", 0) or 0),
                tokens_out=int(getattr(usage, "output_tokens", 0) or 0),
                wallclock_ms=monotonic_ms(started) if started is not None else 0,
                logprobs=logprobs,
            )
        except _DECISIONS:
            raise
        except Exception:
            self._failed()

    # The SDK wraps what a tool hook raises in its own UserError; a stop met at a tool is raised
    # unchanged before the next model call instead (the enforcer keeps it for the turn).

    async def on_tool_start(self, context: RunContextWrapper[Any], agent: Any, tool: Tool) -> None:
        try:
            name = getattr(context, "tool_name", None) or getattr(tool, "name", None) or "tool"
            call_id = getattr(context, "tool_call_id", None)
            if isinstance(call_id, str):
                self._tool_started[call_id] = time.monotonic()
            arguments = getattr(context, "tool_arguments", None)
            if isinstance(arguments, str):
                arguments = canonical_json(arguments)
            elif arguments is not None:
                arguments = canonical_json_of(arguments)
            self.enforcer.tool_call(name, arguments, canonical=arguments is not None)
        except _DECISIONS:
            pass
        except Exception:
            self._failed()

    async def on_tool_end(self, context: RunContextWrapper[Any], agent: Any, tool: Tool, result: Any) -> None:
        try:
            name = getattr(context, "tool_name", None) or getattr(tool, "name", None) or "tool"
            call_id = getattr(context, "tool_call_id", None)
            started = self._tool_started.pop(call_id, None) if isinstance(call_id, str) else None
            text = result if isinstance(result, str) else str(result)
            failed = _is_tool_failure(result)
            self.enforcer.tool_result(
                name,
                success=not failed,
                duration_ms=monotonic_ms(started) if started is not None else 0,
                error_summary=summarize_error(text) if failed else None,
                result=text,
            )
        except _DECISIONS:
            pass
        except Exception:
            self._failed()
