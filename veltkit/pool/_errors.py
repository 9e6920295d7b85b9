"""What a pool call raises when it cannot be served."""

from __future__ import annotations

from typing import Sequence

from veltkit.store import StoreUnavailable


class UserBusy(Exception):
    """Another worker holds the user's lease and did not give it up in time."""

    def __init__(self, user_id: str, waited: float) -> None:
        super().__init__(f"user {user_id!r} is held by another worker; its lease was not free within {waited:g} s")
        self.user_id = user_id
        self.waited = waited


class UnsavedState(StoreUnavailable):
    """The store kept failing, so some users' learned state is not saved yet.

    While the pool is open that state stays in it and the saves are retried.
    """

    def __init__(self, message: str, user_ids: Sequence[str]) -> None:
        super().__init__(message)
        self.user_ids = tuple(user_ids)


class PoolClosed(RuntimeError):
    """The pool was closed before the call could run."""
