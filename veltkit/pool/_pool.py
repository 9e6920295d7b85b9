"""`RegulatorPool`: per-user regulators kept on one thread of their own, callable from any thread and from asyncio."""

from __future__ import annotations

import asyncio
import os
import pathlib
import socket
import threading
import uuid
import weakref
from typing import Any, Callable, Dict, Iterable, List, Optional, TypeVar

from velt import Decision, LLMEvent, Regulator

from veltkit.pool import _actions
from veltkit.pool._calls import Action, Call
from veltkit.pool._errors import UnsavedState
from veltkit.pool._options import Configure, configure_for
from veltkit.pool._owner import STOP, Gate, Owner
from veltkit.pool._stats import PoolStats, zero_counts
from veltkit.store import Store

T = TypeVar("T")

#: Where a pool keeps learned state when it is given no store: the embedded SQLite store.
DEFAULT_STORE_PATH = pathlib.Path(".velt") / "state.sqlite3"


class RegulatorPool:
    """Regulators for many users, loaded from a store on first use and saved back as they learn.

    A `Regulator` belongs to the thread that made it, so the pool keeps all of its regulators
    on one owner thread of its own and runs every call there; its methods may be called from
    any thread, and each has an `async` twin that awaits the answer without blocking the event
    loop. Calls for one user run in the order they were made.

    - First use of a user takes the user's lease, then restores the stored snapshot
      (`Regulator.from_json`) or makes a new regulator with `factory(user_id)`. A snapshot does
      not carry the cost cap or the implicit-correction window, so restored regulators get the
      factory's options again (see `RegulatorOptions` and `configure`).
    - The user is saved after every "quality_feedback" and "user_correction" (the events that
      teach it something), on eviction, on `release`, `flush` and `close`. Saves are
      compare-and-set: a save that finds another worker's newer snapshot merges into it (the
      stored state, then this pool's events since its last save) instead of overwriting it.
    - At most `max_resident` regulators are held; the least recently used is saved and dropped.
    - A resident user's lease is renewed every third of `lease_ttl`, so no other worker takes
      the user while it is here. A call for a user another worker holds waits up to
      `lease_wait` seconds for the lease and then raises `UserBusy`. A lease found lost makes
      the pool drop its copy (after handing over unsaved events) and load the user again.
      With `idle_release` set, a user untouched that long is saved and its lease given up, so
      workers that share users hand them over.
    - A stored snapshot velt refuses is logged with the user id, counted, set aside in the
      store, and the user starts afresh; other users are not affected.
    - A failing store (a server restarting) is logged, counted and retried: the owner thread
      keeps serving resident users, unsaved state stays in memory and is saved once the store
      answers again. A call for a user not loaded yet waits for the store up to `lease_wait`,
      then raises `veltkit.store.StoreUnavailable`. `flush` and `close` raise `UnsavedState`
      (a `StoreUnavailable`) naming the users whose state still could not be saved.
    - A factory or `configure` that raises fails the call with its own exception at once.

    `store` None means the embedded `SQLiteStore(".velt/state.sqlite3")` (relative to the
    working directory), which the pool opens and closes; a store passed in is left open.
    """

    def __init__(
        self,
        store: Optional[Store] = None,
        factory: Callable[[str], Regulator] = Regulator.for_user,
        max_resident: int = 1024,
        lease_ttl: float = 30.0,
        lease_wait: float = 10.0,
        owner: Optional[str] = None,
        *,
        configure: Optional[Configure] = None,
        idle_release: Optional[float] = None,
    ) -> None:
        if max_resident < 1:
            raise ValueError(f"max_resident must be at least 1, got {max_resident}")
        if not lease_ttl > 0:
            raise ValueError(f"lease_ttl must be a positive number of seconds, got {lease_ttl}")
        if not lease_wait >= 0:
            raise ValueError(f"lease_wait must be zero or more seconds, got {lease_wait}")
        if idle_release is not None and not idle_release > 0:
            raise ValueError(f"idle_release must be a positive number of seconds or None, got {idle_release}")
        self.owner = owner or f"{socket.gethostname()}:{os.getpid()}:{uuid.uuid4().hex[:12]}"
        self.lease_ttl = lease_ttl
        self._counts = zero_counts()
        self._gate = Gate()
        self._owner = Owner(
            gate=self._gate,
            open_store=(lambda: store) if store is not None else _open_default_store,
            close_store=store is None,
            factory=factory,
            configure=configure_for(factory, configure),
            max_resident=max_resident,
            lease_ttl=lease_ttl,
            lease_wait=lease_wait,
            idle_release=idle_release,
            token=self.owner,
            counts=self._counts,
        )
        self._thread = threading.Thread(target=self._owner.run, name=f"velt-pool {self.owner}", daemon=True)
        self._thread.start()
        self._owner.started.wait()
        if self._owner.start_error is not None:
            raise self._owner.start_error
        # Closed at the latest when the interpreter exits, so the last changes are saved and the leases freed.
        self._finalizer = weakref.finalize(self, _shut, self._gate, self._thread, lease_ttl)

    # ----------------------------------------------------------------- per-user calls

    def on_events(self, user_id: str, events: Iterable[LLMEvent]) -> None:
        """Feeds the user's regulator the events in order; returns once they are in (and saved,
        when one of them was a "quality_feedback" or a "user_correction")."""
        self._run(user_id, _actions.feed, _event_list(events))

    def decide(self, user_id: str) -> Decision:
        """The user's regulator's decision now."""
        decision: Decision = self._run(user_id, _actions.decide, None)
        return decision

    def inject_corrections(self, user_id: str, prompt: str) -> str:
        """`prompt` with the user's correction history put before it when it applies."""
        _check_str("prompt", prompt)
        injected: str = self._run(user_id, _actions.inject_corrections, prompt)
        return injected

    def corrections_prelude(self, user_id: str) -> Optional[str]:
        """The user's correction-history block, or None when no pattern applies now."""
        prelude: Optional[str] = self._run(user_id, _actions.corrections_prelude, None)
        return prelude

    def metrics(self, user_id: str) -> Dict[str, float]:
        """The user's regulator's `metrics_snapshot()`."""
        snapshot: Dict[str, float] = self._run(user_id, _actions.metrics, None)
        return snapshot

    def call(self, user_id: str, fn: Callable[[Regulator], T]) -> T:
        """Runs `fn(regulator)` on the owner thread with the user's regulator and returns its result.

        `fn` must not keep the regulator or return it (it is bound to the owner thread). What it
        changes is saved at the user's next save; events fed through `on_events` are preferred,
        since only they are replayed when a save has to merge with another worker's.
        """
        result: T = self._run(user_id, _actions.run, fn)
        return result

    def release(self, user_id: str) -> None:
        """Saves the user, drops its regulator and gives its lease up, so another worker can take it."""
        _check_str("user_id", user_id)
        if not self._run(None, _release_user, user_id):
            raise UnsavedState(f"user {user_id!r} could not be saved; it stays in the pool", [user_id])

    def delete(self, user_id: str) -> None:
        """Erases the user: drops its regulator without saving and deletes what the store holds."""
        _check_str("user_id", user_id)
        self._run(None, _delete_user, user_id)

    # ----------------------------------------------------------------- async twins

    async def on_events_async(self, user_id: str, events: Iterable[LLMEvent]) -> None:
        await self._run_async(user_id, _actions.feed, _event_list(events))

    async def decide_async(self, user_id: str) -> Decision:
        decision: Decision = await self._run_async(user_id, _actions.decide, None)
        return decision

    async def inject_corrections_async(self, user_id: str, prompt: str) -> str:
        _check_str("prompt", prompt)
        injected: str = await self._run_async(user_id, _actions.inject_corrections, prompt)
        return injected

    async def corrections_prelude_async(self, user_id: str) -> Optional[str]:
        prelude: Optional[str] = await self._run_async(user_id, _actions.corrections_prelude, None)
        return prelude

    async def metrics_async(self, user_id: str) -> Dict[str, float]:
        snapshot: Dict[str, float] = await self._run_async(user_id, _actions.metrics, None)
        return snapshot

    async def call_async(self, user_id: str, fn: Callable[[Regulator], T]) -> T:
        result: T = await self._run_async(user_id, _actions.run, fn)
        return result

    async def release_async(self, user_id: str) -> None:
        _check_str("user_id", user_id)
        if not await self._run_async(None, _release_user, user_id):
            raise UnsavedState(f"user {user_id!r} could not be saved; it stays in the pool", [user_id])

    async def flush_async(self) -> None:
        _raise_unsaved(await self._run_async(None, _flush, None))

    async def close_async(self) -> None:
        # Closing waits for the last saves; a worker thread keeps that wait off the event loop.
        await asyncio.get_running_loop().run_in_executor(None, self.close)

    # ----------------------------------------------------------------- the pool as a whole

    def flush(self) -> None:
        """Saves every resident user with unsaved changes; raises `UnsavedState` naming those
        whose save failed (their state stays in the pool and is retried)."""
        _raise_unsaved(self._run(None, _flush, None))

    def close(self) -> None:
        """Saves every user (retrying a failing store for up to `lease_ttl` seconds), frees the
        leases, drops the regulators and stops the owner thread. Raises `UnsavedState` naming
        the users whose learned state could not be saved. Closing twice does nothing."""
        if threading.get_ident() == self._thread.ident:
            raise RuntimeError("a regulator pool cannot be closed from inside one of its own calls")
        _raise_unsaved(self._finalizer() or [])

    def stats(self) -> PoolStats:
        """The pool's counters now (read without waiting for the owner thread)."""
        return PoolStats(**self._counts)

    @property
    def closed(self) -> bool:
        return not self._finalizer.alive

    def __enter__(self) -> RegulatorPool:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    async def __aenter__(self) -> RegulatorPool:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close_async()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{self._counts['resident']} resident"
        return f"RegulatorPool(owner={self.owner!r}, {state})"

    # ----------------------------------------------------------------- plumbing

    def _run(self, user_id: Optional[str], action: Action, arg: Any) -> Any:
        if user_id is not None:
            _check_str("user_id", user_id)
        if threading.get_ident() == self._thread.ident:
            raise RuntimeError("a regulator pool cannot be called from inside one of its own calls")
        call = Call(user_id, action, arg).for_thread()
        self._gate.put(call)
        return call.wait()

    async def _run_async(self, user_id: Optional[str], action: Action, arg: Any) -> Any:
        if user_id is not None:
            _check_str("user_id", user_id)
        call = Call(user_id, action, arg)
        future = call.for_task(asyncio.get_running_loop())
        self._gate.put(call)
        return await future


def _open_default_store() -> Store:
    from veltkit.store import SQLiteStore

    DEFAULT_STORE_PATH.parent.mkdir(parents=True, exist_ok=True)
    store: Store = SQLiteStore(str(DEFAULT_STORE_PATH))
    return store


def _shut(gate: Gate, thread: threading.Thread, timeout: float) -> List[str]:
    with gate.lock:
        if gate.closed:
            return []
        gate.closed = True
        call = Call(None, _shut_down, timeout).for_thread()
        gate.queue.put(call)
        gate.queue.put(STOP)
    unsaved: List[str] = call.wait()
    thread.join()
    return unsaved


def _flush(owner: Owner, _: None) -> List[str]:
    return owner.flush()


def _shut_down(owner: Owner, timeout: float) -> List[str]:
    return owner.shut_down(timeout)


def _release_user(owner: Owner, user_id: str) -> bool:
    return owner.release_user(user_id)


def _delete_user(owner: Owner, user_id: str) -> None:
    owner.delete_user(user_id)


def _event_list(events: Iterable[LLMEvent]) -> List[LLMEvent]:
    # Checked here, on the caller's thread, so a bad item fails the call before any event is fed.
    listed = list(events)
    for index, event in enumerate(listed):
        if not isinstance(event, LLMEvent):
            raise TypeError(f"events[{index}] must be a velt.LLMEvent, not {type(event).__name__}")
    return listed


def _check_str(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")


def _raise_unsaved(unsaved: List[str]) -> None:
    if unsaved:
        raise UnsavedState(f"the store failed; learned state of users {unsaved!r} is not saved yet", unsaved)
