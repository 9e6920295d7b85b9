"""A call handed to the pool's owner thread, and how its caller (a thread or an asyncio task) gets the answer."""

from __future__ import annotations

import asyncio
import traceback
from _thread import allocate_lock
from typing import Any, Callable, Optional

#: Runs on the owner thread with what the call is about (a resident user's entry, or the owner itself).
Action = Callable[[Any, Any], Any]


class Call:
    """One request. `user_id` set: `action(entry, arg)` runs with the user's resident entry, loading it first.
    `user_id` None: `action(owner, arg)` runs on the owner thread as it is."""

    __slots__ = ("user_id", "action", "arg", "result", "error", "_lock", "_loop", "_future")

    def __init__(self, user_id: Optional[str], action: Action, arg: Any) -> None:
        self.user_id = user_id
        self.action = action
        self.arg = arg
        self.result: Any = None
        self.error: Optional[BaseException] = None
        self._lock: Any = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._future: Optional[asyncio.Future[Any]] = None

    def for_thread(self) -> Call:
        # A plain lock taken twice is the cheapest way to park the calling thread until the answer is in.
        self._lock = allocate_lock()
        self._lock.acquire()
        return self

    def for_task(self, loop: asyncio.AbstractEventLoop) -> asyncio.Future[Any]:
        self._loop = loop
        self._future = loop.create_future()
        return self._future

    def wait(self) -> Any:
        """Blocks the calling thread until the owner thread answered; returns the result or raises."""
        self._lock.acquire()
        if self.error is not None:
            raise self.error
        return self.result

    def finish(self, result: Any = None, error: Optional[BaseException] = None) -> None:
        """Hands the answer over; runs on the owner thread."""
        if error is not None:
            _drop_owner_frames(error)
        self.result = result
        self.error = error
        if self._lock is not None:
            self._lock.release()
        elif self._loop is not None:
            try:
                self._loop.call_soon_threadsafe(_resolve, self._future, result, error)
            except RuntimeError:
                pass  # the caller's event loop is closed; nobody is waiting any more


class OwnerTraceback(Exception):
    """Where a call failed on the pool's owner thread: the traceback as text, chained as the cause."""

    def __init__(self, text: str) -> None:
        super().__init__(text)
        self.text = text

    def __str__(self) -> str:
        return "\n" + self.text


def _drop_owner_frames(error: BaseException) -> None:
    """Replaces a failure's traceback (and those of the failures it chains) by its text.

    The frames of the owner thread hold regulators in their locals and link to one another; if
    the caller's thread dropped the last reference to such a frame along with the exception, a
    regulator would be freed on a thread it does not belong to.
    """
    if error.__traceback__ is None:
        return
    text = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    forget_frames(error)
    error.__cause__ = OwnerTraceback(text)


def forget_frames(error: BaseException) -> None:
    """Drops the tracebacks of a failure and of the failures it chains, so that keeping or
    handing it on keeps no frame of the owner thread alive."""
    chained: Optional[BaseException] = error
    seen = 0
    while chained is not None and seen < 32:
        chained.__traceback__ = None
        chained = chained.__cause__ or chained.__context__
        seen += 1


def _resolve(future: Optional[asyncio.Future[Any]], result: Any, error: Optional[BaseException]) -> None:
    if future is None or future.done():
        return  # cancelled by the caller; the call itself has run
    if error is not None:
        future.set_exception(error)
    else:
        future.set_result(result)
