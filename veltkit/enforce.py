"""Enforcing the regulator's decisions inside an agent run, whatever the framework.

An `Enforcer` takes what a framework hook observed (a user message, a model's answer, a tool
call and its result), feeds it to a regulator or a pool as events, asks `decide()` after each
model answer and tool call, and acts on the answer: a circuit break is raised as
`VeltCircuitBreak`, scope drift goes to a callback, and the loop guards run beside it.
The LangChain and OpenAI Agents hooks are thin translations onto it.

A `Regulator` answers only on the thread that created it; framework callbacks arrive on other
threads too. Events from another thread wait in a queue and are applied, in arrival order, at
the next hook call on the regulator's own thread; with a pool they may come from any thread and go
to it together at the next decision, one trip to the pool's thread instead of one per event.
"""

from __future__ import annotations

import logging
import threading
import time
from collections import deque
from typing import Any, Callable, Iterable, Optional, Protocol, Sequence, Union

import velt

from veltkit.guards import GuardConfig, LoopGuards, LoopGuardTripped

__all__ = [
    "Enforcer",
    "PoolLike",
    "VeltCircuitBreak",
    "cost_event",
    "log_scope_drift",
    "monotonic_ms",
    "summarize_error",
]

logger = logging.getLogger("veltkit")

ERROR_SUMMARY_MAX_CHARS = 200


class VeltCircuitBreak(Exception):
    """The regulator broke the circuit: the run stops here.

    `decision` is the regulator's `Decision`; `reason` its `CircuitBreakReason` and
    `suggestion` the regulator's advice on what to do instead.
    """

    def __init__(self, decision: velt.Decision) -> None:
        self.decision = decision
        self.reason = decision.reason
        self.suggestion = decision.suggestion or ""
        reason_kind = self.reason.kind if self.reason is not None else decision.kind
        super().__init__(f"{reason_kind}: {self.suggestion}")

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.decision,))


class PoolLike(Protocol):
    """What the hooks need of a `veltkit.pool.RegulatorPool`."""

    def on_events(self, user_id: str, events: Iterable[velt.LLMEvent]) -> None: ...

    def decide(self, user_id: str) -> velt.Decision: ...

    def inject_corrections(self, user_id: str, prompt: str) -> str: ...

    def corrections_prelude(self, user_id: str) -> Optional[str]: ...


def log_scope_drift(decision: velt.Decision) -> None:
    """The default scope-drift callback: one warning on the "veltkit" logger."""
    logger.warning(
        "velt: the response drifted from the task (drift score %.2f; off-task words %s; task words %s)",
        decision.drift_score or 0.0,
        ", ".join(decision.drift_tokens or []),
        ", ".join(decision.task_tokens or []),
    )


def summarize_error(error: Union[BaseException, str]) -> str:
    """A short error text for a "tool_result" event: the error's type and the start of its message."""
    if isinstance(error, BaseException):
        error = f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
    return error if len(error) <= ERROR_SUMMARY_MAX_CHARS else error[: ERROR_SUMMARY_MAX_CHARS - 3] + "..."


class Enforcer:
    """Feeds one agent loop's observations to a regulator (or a pool's user) and enforces its decisions.

    Only `VeltCircuitBreak` and `LoopGuardTripped` ever leave it: any other failure inside is
    counted in `failures` (and logged at debug level) so that the host run goes on.

    Give the application's own events during a run to `feed`, not to the regulator: the enforcer
    knows from its last decision whether the corrections apply, until an event of its own arrives.
    """

    def __init__(
        self,
        regulator: Optional[velt.Regulator] = None,
        *,
        pool: Optional[PoolLike] = None,
        user_id: Optional[str] = None,
        guards: Union[GuardConfig, LoopGuards, None] = None,
        on_scope_drift: Optional[Callable[[velt.Decision], None]] = log_scope_drift,
    ) -> None:
        if (regulator is None) == (pool is None):
            raise TypeError("give either a regulator or a pool with a user_id")
        if pool is not None and not isinstance(user_id, str):
            raise TypeError("a pool needs the user_id whose regulator to use")
        if regulator is not None:
            # Fails here, at set-up, rather than in the middle of a run: the regulator must be ours.
            try:
                regulator.user_id()
            except BaseException as fault:  # the regulator's thread fault derives from BaseException
                if isinstance(fault, (KeyboardInterrupt, SystemExit)):
                    raise
                raise ValueError(
                    "create the hook on the thread that created the regulator, or use a pool"
                ) from fault
        self.regulator = regulator
        self.pool = pool
        self.user_id = user_id
        self.guards = guards if isinstance(guards, LoopGuards) else LoopGuards(guards)
        self.on_scope_drift = on_scope_drift
        self.failures = 0
        self.last_decision: Optional[velt.Decision] = None
        # The prelude is the block of a "procedural_warning" decision, and a decision reads only the
        # events fed so far: until another event arrives, the last decision answers whether there is one.
        self._no_prelude_yet = False
        self._owner = threading.local()
        self._owner.is_owner = True
        self._queue: deque[tuple[Sequence[velt.LLMEvent], bool]] = deque()
        self._pool_lock = threading.Lock()
        self._stop: Optional[Callable[[], Exception]] = None

    # ---- where events go --------------------------------------------------------------------

    def on_owner_thread(self) -> bool:
        """True where the regulator can be called now (always with a pool)."""
        return self.pool is not None or getattr(self._owner, "is_owner", False)

    @property
    def pending(self) -> int:
        """Event batches waiting for the regulator's own thread (or, with a pool, for the next decision)."""
        return len(self._queue)

    def feed(self, events: Sequence[velt.LLMEvent], *, decide: bool = False) -> None:
        """Applies `events` (queued when on another thread), then asks for a decision if `decide`.

        Raises `VeltCircuitBreak` when the decision is a circuit break.
        """
        if self.pool is not None:
            # Each pool call is a trip to the pool's thread: events wait for the next decision.
            self._queue.append((events, False))
            if decide:
                self._send_to_pool()
                self._decide()
            return
        if not getattr(self._owner, "is_owner", False):
            self._queue.append((events, decide))
            return
        if self._queue:
            decide = self._drain() or decide
        self._apply(events)
        if decide:
            self._decide()

    def flush(self) -> None:
        """Applies the events still waiting; with a regulator, call it on the regulator's thread.

        Raises `VeltCircuitBreak` when one of them asked for a decision that breaks the circuit.
        """
        if self.pool is not None:
            self._send_to_pool()
        elif self._queue and getattr(self._owner, "is_owner", False) and self._drain():
            self._decide()

    def _send_to_pool(self) -> None:
        assert self.pool is not None
        with self._pool_lock:  # batches leave in the order their events arrived
            batch: list[velt.LLMEvent] = []
            queue = self._queue
            while queue:
                batch.extend(queue.popleft()[0])
            if batch:
                self._guarded(self.pool.on_events, self.user_id, batch)

    def _drain(self) -> bool:
        wanted = False
        queue = self._queue
        while queue:
            events, decide = queue.popleft()
            self._apply(events)
            wanted = wanted or decide
        return wanted

    def _apply(self, events: Sequence[velt.LLMEvent]) -> None:
        # The hooks run on every step of the host's loop: one frame for all of a callback's events.
        assert self.regulator is not None
        self._no_prelude_yet = False
        on_event = self.regulator.on_event
        for event in events:
            try:
                on_event(event)
            except Exception:
                self.count_failure()

    def _guarded(self, call: Callable[..., Any], *args: Any) -> Any:
        try:
            return call(*args)
        except Exception:
            self.count_failure()
            return None

    def count_failure(self, what: str = "a hook step") -> None:
        """Counts a failure the host run must not see (call it in an `except`: the debug log has the traceback)."""
        self.failures += 1
        logger.debug("veltkit: %s failed", what, exc_info=True)

    # ---- decisions --------------------------------------------------------------------------

    def _decide(self) -> None:
        try:
            if self.pool is not None:
                assert self.user_id is not None
                decision = self.pool.decide(self.user_id)
            else:
                assert self.regulator is not None
                decision = self.regulator.decide()
        except Exception:
            self.count_failure()
            return
        self.last_decision = decision
        kind = decision.kind
        self._no_prelude_yet = self.pool is None and kind != "procedural_warning"
        if kind == "circuit_break":
            self._stop = lambda: VeltCircuitBreak(decision)
            raise VeltCircuitBreak(decision)
        if kind == "scope_drift_warn" and self.on_scope_drift is not None:
            self._guarded(self.on_scope_drift, decision)

    def continue_turn(self) -> None:
        """A further step of the open turn: raises its stop again, if it met one, then applies waiting events."""
        self.raise_pending_stop()
        if self._queue:
            self.flush()

    def raise_pending_stop(self) -> None:
        """Raises again the stop this turn already met, so a run whose framework swallowed it still ends."""
        stop = self._stop
        if stop is not None:
            raise stop()

    def _trip(self, tripped: LoopGuardTripped) -> None:
        kind, tool, count, suggestion = tripped.kind, tripped.tool, tripped.count, tripped.suggestion
        self._stop = lambda: LoopGuardTripped(kind, tool, count, suggestion)
        raise tripped

    # ---- what the hooks observed ------------------------------------------------------------

    def start_turn(self, user_message: Optional[str]) -> None:
        """A new user message opens a turn: the stop of the previous turn and the guards' counts end.

        None: a new run without a user message of its own (resumed, say); the regulator's turn goes on.
        """
        self._stop = None
        self._no_prelude_yet = False  # the application may have fed the regulator between runs
        self.guards.start_turn()
        if user_message is not None:
            self.feed((velt.LLMEvent.turn_start(user_message),))

    def model_end(
        self,
        response: str,
        *,
        tokens_in: int = 0,
        tokens_out: int = 0,
        wallclock_ms: int = 0,
        provider: Optional[str] = None,
        logprobs: Sequence[tuple[str, float]] = (),
    ) -> None:
        """A model call answered: its tokens (when not streamed), the response and its cost; then a decision."""
        event = velt.LLMEvent
        events: Sequence[velt.LLMEvent] = (
            event.turn_complete(response),
            cost_event(tokens_in, tokens_out, wallclock_ms, provider),
        )
        if logprobs:
            events = [*(event.token(token, logprob, index) for index, (token, logprob) in enumerate(logprobs)), *events]
        self.feed(events, decide=True)

    def tool_call(self, name: str, args_json: Optional[str], *, canonical: bool = False) -> None:
        """A tool is about to run; raises `LoopGuardTripped` when that call repeats a loop.

        `canonical=True` says `args_json` is canonical JSON already, as the guards compare it.
        """
        self.raise_pending_stop()
        self.feed((velt.LLMEvent.tool_call(name, args_json),))
        tripped = self.guards.on_tool_call(name, args_json, canonical=canonical)
        if tripped is not None:
            self._trip(tripped)

    def tool_result(
        self,
        name: str,
        *,
        success: bool,
        duration_ms: int,
        error_summary: Optional[str] = None,
        result: Optional[str] = None,
    ) -> None:
        """A tool returned: the result event, then the guards, then a decision."""
        self.feed((velt.LLMEvent.tool_result(name, success, max(0, duration_ms), error_summary),), decide=True)
        tripped = self.guards.on_tool_result(name, success, error_summary, result)
        if tripped is not None:
            self._trip(tripped)

    def inject_corrections(self, prompt: str) -> Optional[str]:
        """The prompt with the user's earlier corrections prepended when they apply.

        None where the regulator cannot be asked from this thread (then leave the prompt as it is).
        """
        if self.pool is not None:
            self._send_to_pool()
            result = self._guarded(self.pool.inject_corrections, self.user_id, prompt)
            return result if isinstance(result, str) else None
        if not getattr(self._owner, "is_owner", False):
            return None
        self.flush()
        if self._no_prelude_yet:
            return prompt
        assert self.regulator is not None
        result = self._guarded(self.regulator.inject_corrections, prompt)
        return result if isinstance(result, str) else None

    def corrections_prelude(self) -> Optional[str]:
        """The corrections block for the current turn, when one applies and can be asked for here."""
        if self.pool is not None:
            self._send_to_pool()
            result = self._guarded(self.pool.corrections_prelude, self.user_id)
            return result if isinstance(result, str) else None
        if not getattr(self._owner, "is_owner", False):
            return None
        if self._queue:
            self.flush()
        if self._no_prelude_yet:
            return None
        assert self.regulator is not None
        try:
            return self.regulator.corrections_prelude()
        except Exception:
            self.count_failure()
            return None


def cost_event(tokens_in: int, tokens_out: int, wallclock_ms: int, provider: Optional[str] = None) -> velt.LLMEvent:
    """A "cost" event; counts a framework reports beyond the event's range, or not whole, are clamped to it."""
    try:
        return velt.LLMEvent.cost(tokens_in, tokens_out, wallclock_ms, provider)
    except (OverflowError, TypeError):
        return velt.LLMEvent.cost(_u32(tokens_in), _u32(tokens_out), _u32(wallclock_ms), provider)


def _u32(value: int) -> int:
    return min(max(int(value), 0), 4294967295)


def monotonic_ms(since: float) -> int:
    """Whole milliseconds elapsed since the `time.monotonic()` reading `since`."""
    return int((time.monotonic() - since) * 1000.0)
