"""The pool's own counts: what it did and what failed, readable at any time from any thread."""

from __future__ import annotations

from dataclasses import dataclass, fields


@dataclass(frozen=True)
class PoolStats:
    """A copy of the pool's counters taken at one moment."""

    resident: int = 0
    """Regulators held now."""
    waiting: int = 0
    """Users whose calls wait for their lease (or for the store) now."""
    unsaved: int = 0
    """Resident users whose last save failed and is being retried now."""
    loaded: int = 0
    """Regulators restored from a stored snapshot."""
    created: int = 0
    """Regulators made by the factory because nothing usable was stored."""
    saves: int = 0
    """Snapshots written."""
    evictions: int = 0
    """Regulators saved and dropped to stay within `max_resident` or after going idle."""
    store_failures: int = 0
    """Store calls that failed (the pool retries them)."""
    conflicts: int = 0
    """Saves refused because another worker had saved in between (merged and saved again)."""
    lost_leases: int = 0
    """Times a resident user's lease was found lost."""
    refused_snapshots: int = 0
    """Stored snapshots velt refused; each was set aside and its user started afresh."""
    busy: int = 0
    """Calls that ended in `UserBusy`."""
    internal_failures: int = 0
    """Unexpected failures inside the owner thread, which kept running."""


def zero_counts() -> dict[str, int]:
    """The owner thread's live counts, one per `PoolStats` field (only the owner thread writes them)."""
    return {field.name: 0 for field in fields(PoolStats)}
