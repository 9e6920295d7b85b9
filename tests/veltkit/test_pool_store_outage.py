"""The pool while its store's server goes away and comes back: it reports, retries, serves on and loses no save."""

from __future__ import annotations

import json
import logging
import threading
from typing import Any, Callable, Iterator

import pytest

from support.pool_script import reference, turn_events
from support.servers import PostgresServer, RedisServer, missing_server, unique_name
from support.stores import StoreRecipe
from veltkit.pool import RegulatorPool, UnsavedState

USERS = [f"user{n}" for n in range(4)]


@pytest.fixture(params=["redis", "postgres"])
def server(request: pytest.FixtureRequest) -> Iterator[Any]:
    make: Callable[[], Any] = RedisServer if request.param == "redis" else PostgresServer
    try:
        made = make()
    except FileNotFoundError as error:
        missing_server(str(error))
    with made:
        yield made


def spec_of(server: Any) -> StoreRecipe:
    if isinstance(server, RedisServer):
        return StoreRecipe("redis", server.url, unique_name("velt_test"))
    return StoreRecipe("postgres", server.dsn, unique_name("velt_test"))


@pytest.mark.parametrize("ending", ["stop", "kill"])
def test_a_restarted_server_costs_no_save(server: Any, ending: str, caplog: pytest.LogCaptureFixture) -> None:
    recipe = spec_of(server)
    with recipe.open() as store:
        pool = RegulatorPool(store, lease_ttl=1.0, lease_wait=60.0)
        for user_id in USERS:
            pool.on_events(user_id, turn_events(0) + turn_events(1) + turn_events(2))
        with caplog.at_level(logging.WARNING, logger="veltkit.pool"):
            getattr(server, ending)()
            for user_id in USERS:  # every one of these saves fails
                pool.on_events(user_id, turn_events(3) + turn_events(4) + turn_events(5))
                assert pool.decide(user_id).kind  # still served
            newcomer = threading.Thread(target=pool.on_events, args=("newcomer", turn_events(0)))
            newcomer.start()  # waits for the store instead of starting from nothing
            stats = pool.stats()
            assert stats.unsaved == len(USERS) and stats.store_failures >= len(USERS)
            server.start()
            newcomer.join()
            pool.flush()
        assert pool.stats().unsaved == 0
        assert any("user0" in record.getMessage() for record in caplog.records)
        pool.close()
        for user_id in USERS:
            loaded = store.load(user_id)
            assert loaded is not None
            assert json.loads(loaded[0]) == reference(user_id, range(6), restore_after=[])
        loaded = store.load("newcomer")
        assert loaded is not None and json.loads(loaded[0]) == reference("newcomer", [0])


def test_closing_while_the_server_is_down_names_the_unsaved_users(server: Any) -> None:
    recipe = spec_of(server)
    with recipe.open() as store:
        pool = RegulatorPool(store, lease_ttl=0.5)
        pool.on_events("alice", turn_events(0))
        pool.on_events("bob", turn_events(0))
        server.stop()
        pool.on_events("alice", turn_events(1))
        with pytest.raises(UnsavedState) as raised:
            pool.close()
        assert raised.value.user_ids == ("alice",)
        server.start()
        loaded = store.load("alice")
        assert loaded is not None and json.loads(loaded[0]) == reference("alice", [0])
