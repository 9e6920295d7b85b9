"""State stores: learned state that survives restarts and is shared by workers.

`SQLiteStore` (embedded, one machine), `RedisStore` and `PostgresStore` (several machines)
keep each user's `Regulator.export_json` text under a version, and give one worker at a
time a lease on a user. The Redis and PostgreSQL clients are imported when those stores
are made, so importing this package needs nothing but velt.
"""

from __future__ import annotations

from veltkit.store._protocol import (
    NO_VERSION,
    InvalidSnapshot,
    SetAsideSnapshot,
    StaleVersion,
    Store,
    StoreUnavailable,
)
from veltkit.store.postgres import PostgresStore
from veltkit.store.redis import RedisStore
from veltkit.store.sqlite import SQLiteStore

__all__ = [
    "NO_VERSION",
    "InvalidSnapshot",
    "PostgresStore",
    "RedisStore",
    "SQLiteStore",
    "SetAsideSnapshot",
    "StaleVersion",
    "Store",
    "StoreUnavailable",
]
