"""What every state store offers: versioned snapshots per user and leases that give one worker a user."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Protocol, Tuple, runtime_checkable

#: The version a user has before anything was saved for it.
NO_VERSION = 0


class StaleVersion(Exception):
    """A save named a version that is no longer the stored one: someone else saved in between."""

    def __init__(self, user_id: str, expected_version: int, stored_version: Optional[int]) -> None:
        super().__init__(
            f"snapshot of user {user_id!r} is at version {stored_version}, not {expected_version}"
        )
        self.user_id = user_id
        self.expected_version = expected_version
        self.stored_version = stored_version


class InvalidSnapshot(ValueError):
    """A snapshot text that velt refuses: never written, and set aside when found stored."""

    def __init__(self, user_id: str, reason: str) -> None:
        super().__init__(f"snapshot of user {user_id!r} is not a valid velt snapshot: {reason}")
        self.user_id = user_id
        self.reason = reason


class StoreUnavailable(Exception):
    """The store's server or file could not be reached; the call may be tried again.

    A `save` that fails this way may or may not have been written: load to find out.
    The backend's own exception is the `__cause__`.
    """


@dataclass(frozen=True)
class SetAsideSnapshot:
    """A stored snapshot that velt refused, moved out of the way and kept for inspection."""

    user_id: str
    snapshot: str
    version: int
    reason: str
    #: When it was set aside, in seconds since the Unix epoch.
    set_aside_at: float


@runtime_checkable
class Store(Protocol):
    """Learned state per user: the exact `Regulator.export_json` text under a version number.

    Versions start at 1 for the first save and grow by one per save; `NO_VERSION` (0)
    stands for "nothing stored". Leases are held by an owner token for a time to live in
    seconds; an expired lease is free for anyone.
    """

    def load(self, user_id: str) -> Optional[Tuple[str, int]]:
        """The stored snapshot text and its version, or None when nothing is stored."""
        ...

    def save(self, user_id: str, snapshot: str, expected_version: int) -> int:
        """Writes the snapshot when the stored version is `expected_version`; returns the new version.

        Raises `StaleVersion` when it is not, and `InvalidSnapshot` (writing nothing) for a
        text that velt refuses.
        """
        ...

    def set_aside(self, user_id: str, reason: str) -> None:
        """Moves the user's stored snapshot out of the way, with the reason; `load` then returns None.

        For a stored text that velt refuses: it is kept for inspection, not served.
        Does nothing when nothing is stored.
        """
        ...

    def delete(self, user_id: str) -> None:
        """Erases everything stored for the user (snapshot, set-aside snapshots and lease)."""
        ...

    def users(self) -> list[str]:
        """The users with a stored snapshot."""
        ...

    def acquire(self, user_id: str, owner: str, ttl: float) -> bool:
        """Takes the user's lease for `owner` when it is free, expired or already `owner`'s."""
        ...

    def renew(self, user_id: str, owner: str, ttl: float) -> bool:
        """Extends `owner`'s lease; False when `owner` no longer holds it."""
        ...

    def release(self, user_id: str, owner: str) -> None:
        """Gives the lease up if `owner` holds it; otherwise does nothing."""
        ...

    def close(self) -> None:
        """Releases the store's connections."""
        ...
