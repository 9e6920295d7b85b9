"""Where a test's store lives, for every backend: open it (in this or another process), corrupt it, clear it."""

from __future__ import annotations

import os
import sqlite3
from dataclasses import dataclass
from typing import Any, Optional

from support.servers import postgres_dsn, redis_url, unique_name
from veltkit.store import NO_VERSION, PostgresStore, RedisStore, SQLiteStore, StaleVersion, Store

BACKENDS = ("sqlite", "redis", "postgres")


@dataclass(frozen=True)
class StoreRecipe:
    """A picklable address of one test's store: a backend, its file/URL/DSN and a namespace of its own."""

    kind: str
    location: str
    namespace: str = ""

    def open(self) -> Store:
        if self.kind == "sqlite":
            return SQLiteStore(self.location)
        if self.kind == "redis":
            return RedisStore(self.location, prefix=self.namespace + ":")
        return PostgresStore(self.location, schema=self.namespace)

    def write_raw(self, user_id: str, text: str) -> None:
        """Stores `text` as the user's snapshot past every check, as a bug or a hand edit would."""
        if self.kind == "sqlite":
            with sqlite3.connect(self.location) as connection:
                connection.execute(
                    "INSERT INTO velt_snapshots (user_id, snapshot, version, saved_at) VALUES (?, ?, 1, 0)"
                    " ON CONFLICT (user_id) DO UPDATE SET snapshot = excluded.snapshot",
                    (user_id, text),
                )
            connection.close()
        elif self.kind == "redis":
            import redis

            client = redis.Redis.from_url(self.location)
            key = f"{self.namespace}:snapshot:{user_id}".encode("utf-8")
            client.hset(key, "snapshot", text.encode("utf-8"))
            client.hsetnx(key, "version", 1)
            client.sadd(f"{self.namespace}:users".encode("utf-8"), user_id.encode("utf-8"))
            client.close()
        else:
            import psycopg

            with psycopg.connect(self.location, autocommit=True) as connection:
                connection.execute(
                    psycopg.sql.SQL(
                        "INSERT INTO {}.velt_snapshots (user_id, snapshot, version) VALUES (%s, %s, 1)"
                        " ON CONFLICT (user_id) DO UPDATE SET snapshot = excluded.snapshot"
                    ).format(psycopg.sql.Identifier(self.namespace)),
                    (user_id, text),
                )

    def clear(self) -> None:
        """Removes everything the test stored (its file, keys or schema)."""
        if self.kind == "sqlite":
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(self.location + suffix):
                    os.remove(self.location + suffix)
        elif self.kind == "redis":
            import redis

            client = redis.Redis.from_url(self.location)
            keys = list(client.scan_iter(match=f"{self.namespace}:*".encode("utf-8")))
            if keys:
                client.delete(*keys)
            client.close()
        else:
            import psycopg

            with psycopg.connect(self.location, autocommit=True) as connection:
                connection.execute(
                    psycopg.sql.SQL("DROP SCHEMA IF EXISTS {} CASCADE").format(psycopg.sql.Identifier(self.namespace))
                )


def store_recipe(kind: str, directory: str) -> StoreRecipe:
    """A fresh store of that backend for one test (skips or fails as `support.servers` says when no server)."""
    if kind == "sqlite":
        return StoreRecipe("sqlite", os.path.join(directory, "state", "velt.sqlite3"))
    if kind == "redis":
        return StoreRecipe("redis", redis_url(), unique_name("velt_test"))
    return StoreRecipe("postgres", postgres_dsn(), unique_name("velt_test"))


def race_saves(recipe: StoreRecipe, user_id: str, worker: int, rounds: int, barrier: Any, results: Any) -> None:
    """One of several processes that, round after round, all load the same version and then all save from it.

    Puts (round, worker, new version or None when refused as stale) on `results`.
    """
    from support.snapshots import exported

    with recipe.open() as store:
        for round_number in range(rounds):
            barrier.wait(timeout=60)
            loaded = store.load(user_id)
            version = NO_VERSION if loaded is None else loaded[1]
            barrier.wait(timeout=60)
            try:
                new_version: Optional[int] = store.save(user_id, exported(user_id, tick=1000 * worker + round_number), version)
            except StaleVersion:
                new_version = None
            results.put((round_number, worker, new_version))
            barrier.wait(timeout=60)
