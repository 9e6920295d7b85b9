"""The stores when things go wrong: a server crashes or restarts, a SQLite file stays locked, a reply is lost."""

from __future__ import annotations

import multiprocessing
import multiprocessing.synchronize
import os
import sqlite3
import uuid
from typing import Iterator, Union

import pytest

from support.servers import PostgresServer, RedisServer, missing_server, postgres_bin_dir, redis_server_binary
from support.snapshots import exported
from support.stores import StoreRecipe, store_recipe
from veltkit.store import NO_VERSION, PostgresStore, RedisStore, SQLiteStore, StaleVersion, StoreUnavailable


@pytest.fixture(params=["redis", "postgres"])
def owned_server(request: pytest.FixtureRequest) -> Iterator[Union[RedisServer, PostgresServer]]:
    if request.param == "redis" and redis_server_binary() is None:
        missing_server("redis-server is not installed: cannot start a Redis server to restart")
    if request.param == "postgres" and postgres_bin_dir() is None:
        missing_server("PostgreSQL is not installed: cannot start a PostgreSQL server to restart")
    with (RedisServer() if request.param == "redis" else PostgresServer()) as server:
        yield server


def _open(server: Union[RedisServer, PostgresServer]) -> Union[RedisStore, PostgresStore]:
    if isinstance(server, RedisServer):
        # Few quick retries inside redis-py, so that calls to a stopped server fail soon.
        from redis.backoff import NoBackoff
        from redis.retry import Retry

        return RedisStore(server.url, retry=Retry(NoBackoff(), 1), socket_connect_timeout=2.0)
    return PostgresStore(server.dsn, connect_timeout=2.0)


def test_a_store_goes_on_after_its_server_crashes_and_after_a_clean_restart(
    owned_server: Union[RedisServer, PostgresServer],
) -> None:
    with _open(owned_server) as store:
        assert store.save("alice", exported("alice", tick=1), NO_VERSION) == 1
        assert store.acquire("alice", "worker-1", 60)
        owned_server.kill()
        for call in (
            lambda: store.load("alice"),
            lambda: store.save("alice", exported("alice", tick=2), 1),
            lambda: store.renew("alice", "worker-1", 60),
            lambda: store.users(),
        ):
            with pytest.raises(StoreUnavailable) as raised:
                call()
            assert raised.value.__cause__ is not None
        owned_server.start()
        assert store.load("alice") == (exported("alice", tick=1), 1), "what was acknowledged survives the crash"
        assert store.save("alice", exported("alice", tick=3), 1) == 2
        owned_server.restart()
        # The connections left from before the restart are found dead and made again, within the call.
        assert store.load("alice") == (exported("alice", tick=3), 2)
        assert store.save("alice", exported("alice", tick=4), 2) == 3
        assert store.users() == ["alice"]


@pytest.mark.parametrize("kind", ["redis", "postgres"])
def test_a_save_repeated_after_a_lost_reply_finds_its_own_write(
    kind: str, tmp_path: object, monkeypatch: pytest.MonkeyPatch
) -> None:
    recipe: StoreRecipe = store_recipe(kind, str(tmp_path))
    module = "veltkit.store.redis" if kind == "redis" else "veltkit.store.postgres"
    try:
        with recipe.open() as store:
            assert store.save("alice", exported("alice"), NO_VERSION) == 1
            # The same save sent twice (a client retry after a lost reply) carries the same write mark.
            fixed = uuid.uuid4()
            monkeypatch.setattr(f"{module}.uuid.uuid4", lambda: fixed)
            assert store.save("alice", exported("alice", tick=1), 1) == 2
            assert store.save("alice", exported("alice", tick=1), 1) == 2
            assert store.load("alice") == (exported("alice", tick=1), 2)
            monkeypatch.undo()
            with pytest.raises(StaleVersion):
                store.save("alice", exported("alice", tick=1), 1)  # a different save from that version
    finally:
        recipe.clear()


def test_sqlite_locked_past_its_timeout_is_unavailable_and_writes_nothing(tmp_path: object) -> None:
    path = os.path.join(str(tmp_path), "state.sqlite3")
    with SQLiteStore(path, timeout=0.2) as store:
        store.save("alice", exported("alice"), NO_VERSION)
        holder = sqlite3.connect(path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")  # another process in the middle of a write
        try:
            with pytest.raises(StoreUnavailable, match="locked"):
                store.save("alice", exported("alice", tick=1), 1)
            with pytest.raises(StoreUnavailable):
                store.acquire("alice", "worker-1", 30)
            assert store.load("alice") == (exported("alice"), 1), "readers are not blocked in WAL mode"
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        assert store.save("alice", exported("alice", tick=1), 1) == 2


def test_sqlite_makes_its_folder_and_shares_one_file_between_stores(tmp_path: object) -> None:
    path = os.path.join(str(tmp_path), "a", "b", "state.sqlite3")
    with SQLiteStore(path) as first, SQLiteStore(path) as second:
        first.save("alice", exported("alice"), NO_VERSION)
        assert second.load("alice") == (exported("alice"), 1)
        with pytest.raises(StaleVersion):
            second.save("alice", exported("alice", tick=1), NO_VERSION)
    with sqlite3.connect(path) as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    connection.close()


@pytest.mark.parametrize("path", ["", ":memory:"])
def test_sqlite_refuses_a_database_each_thread_would_see_alone(path: str) -> None:
    with pytest.raises(ValueError):
        SQLiteStore(path)


def _open_fresh_store_and_save(path: str, user: str, barrier: "multiprocessing.synchronize.Barrier", results: "multiprocessing.Queue[str]") -> None:
    barrier.wait()
    try:
        with SQLiteStore(path, timeout=20.0) as store:
            store.save(user, exported(user), NO_VERSION)
        results.put("saved")
    except Exception as error:  # reported to the test, which names it
        results.put(repr(error))


def test_processes_opening_one_new_sqlite_file_at_once_all_get_in(tmp_path: "os.PathLike[str]") -> None:
    # The first open of a new file switches it to write-ahead logging; processes doing that at the
    # same moment used to get "database is locked" at once, without waiting.
    context = multiprocessing.get_context("spawn")
    for round_number in range(6):
        path = os.path.join(os.fspath(tmp_path), f"state-{round_number}.sqlite3")
        barrier = context.Barrier(3)
        results = context.Queue()
        workers = [
            context.Process(target=_open_fresh_store_and_save, args=(path, f"user-{n}", barrier, results))
            for n in range(3)
        ]
        for worker in workers:
            worker.start()
        try:
            outcomes = [results.get(timeout=60) for _ in workers]
        finally:
            for worker in workers:
                worker.join(timeout=30)
                if worker.is_alive():
                    worker.kill()
        assert outcomes == ["saved"] * 3, outcomes
        with SQLiteStore(path) as store:
            assert sorted(store.users()) == ["user-0", "user-1", "user-2"]
