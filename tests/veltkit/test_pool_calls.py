"""The regulator pool in one process: restores with the factory's options, eviction, refused snapshots, leases, errors."""

from __future__ import annotations

import json
import logging
import threading
import time
from typing import Any, Callable, Dict, Iterator, Optional

import pytest

from support.pool_script import reference, turn_events
from support.stores import BACKENDS, StoreRecipe, store_recipe
from velt import LLMEvent, Regulator
from veltkit.pool import PoolClosed, RegulatorOptions, RegulatorPool, UserBusy
from veltkit.store import SQLiteStore, Store, StoreUnavailable


@pytest.fixture(params=BACKENDS)
def recipe(request: pytest.FixtureRequest, tmp_path: object) -> Iterator[StoreRecipe]:
    made = store_recipe(request.param, str(tmp_path))
    yield made
    made.clear()


@pytest.fixture
def sqlite_spec(tmp_path: object) -> Iterator[StoreRecipe]:
    made = store_recipe("sqlite", str(tmp_path))
    yield made
    made.clear()


def exported(pool: RegulatorPool, user_id: str) -> Dict[str, Any]:
    document: Dict[str, Any] = json.loads(pool.call(user_id, lambda regulator: regulator.export_json()))
    return document


def stored(store: Store, user_id: str) -> Optional[Dict[str, Any]]:
    loaded = store.load(user_id)
    return None if loaded is None else json.loads(loaded[0])


def quick_retry(pool: RegulatorPool, user_id: str) -> int:
    """Asks the same thing again right after an answer; returns the implicit corrections counted."""
    message = "Configure the redis cache for staging"
    pool.on_events(user_id, [LLMEvent.turn_start(message), LLMEvent.turn_complete("Use a local cache")])
    pool.on_events(user_id, [LLMEvent.turn_start(message)])
    count: int = pool.call(user_id, lambda regulator: regulator.implicit_corrections_count())
    return count


@pytest.mark.parametrize(
    "factory, configure, cap, window",
    [
        (Regulator.for_user, None, 10000, False),
        (RegulatorOptions(cost_cap_tokens=500, implicit_correction_window_secs=60.0), None, 500, True),
        (RegulatorOptions(implicit_correction_window_secs=60.0), None, 10000, True),
        (lambda user_id: Regulator.for_user(user_id).with_cost_cap(700), None, 700, False),
        (
            lambda user_id: Regulator.for_user(user_id).with_implicit_correction_window_secs(60.0),
            lambda regulator: regulator.with_implicit_correction_window_secs(60.0),
            10000,
            True,
        ),
    ],
    ids=["default", "options", "window-only", "factory-cap", "factory-and-configure"],
)
def test_restored_regulators_get_the_factory_options_back(
    sqlite_spec: StoreRecipe,
    factory: Callable[[str], Regulator],
    configure: Optional[Callable[[Regulator], Regulator]],
    cap: int,
    window: bool,
) -> None:
    with sqlite_spec.open() as store:
        with RegulatorPool(store, factory, configure=configure) as pool:
            pool.on_events("alice", turn_events(0))
            assert pool.call("alice", lambda regulator: regulator.cost_cap_tokens()) == cap
        with RegulatorPool(store, factory, configure=configure) as pool:
            assert pool.call("alice", lambda regulator: regulator.cost_cap_tokens()) == cap
            assert quick_retry(pool, "alice") == (1 if window else 0)
            assert pool.stats().loaded == 1 and pool.stats().created == 0


def test_regulators_live_on_the_owner_thread_whoever_calls(sqlite_spec: StoreRecipe) -> None:
    with sqlite_spec.open() as store, RegulatorPool(store) as pool:
        seen: Dict[str, int] = {}

        def use(user_id: str) -> None:
            pool.on_events(user_id, turn_events(1))
            seen[user_id] = pool.call(user_id, lambda regulator: threading.get_ident())

        threads = [threading.Thread(target=use, args=(f"user{n}",)) for n in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert len(set(seen.values())) == 1
        assert set(seen.values()).isdisjoint({thread.ident for thread in threads} | {threading.get_ident()})


def test_the_least_recently_used_is_saved_before_it_is_dropped(sqlite_spec: StoreRecipe) -> None:
    with sqlite_spec.open() as store, RegulatorPool(store, max_resident=2) as pool:
        pool.on_events("ann", turn_events(0))
        # A message with no rating: nothing saves it but the eviction.
        pool.on_events("ann", [LLMEvent.turn_start("Deploy the docker image to production")])
        expected = exported(pool, "ann")
        assert stored(store, "ann") != expected
        pool.on_events("ben", turn_events(0))
        pool.on_events("cat", turn_events(0))
        assert pool.stats().evictions == 1 and pool.stats().resident == 2
        assert stored(store, "ann") == expected
        assert exported(pool, "ann") == expected  # loaded again
        assert pool.stats().loaded == 1


@pytest.mark.parametrize(
    "damage",
    [
        lambda text: text[: len(text) // 2],
        lambda text: text.replace('"user_id":"mallory"', '"user_id":"trent"'),
        lambda text: "not json at all",
    ],
    ids=["truncated", "another-users", "garbage"],
)
def test_a_refused_snapshot_is_reported_set_aside_and_the_user_starts_afresh(
    recipe: StoreRecipe, damage: Callable[[str], str], caplog: pytest.LogCaptureFixture
) -> None:
    with recipe.open() as store:
        with RegulatorPool(store) as pool:
            for user_id in ("alice", "mallory"):
                pool.on_events(user_id, turn_events(0) + turn_events(1) + turn_events(2))
        bad = damage(store.load("mallory")[0])  # type: ignore[index]
        recipe.write_raw("mallory", bad)
        with caplog.at_level(logging.ERROR, logger="veltkit.pool"), RegulatorPool(store) as pool:
            pool.on_events("mallory", turn_events(3))
            assert exported(pool, "mallory") == reference("mallory", [3])
            assert exported(pool, "alice") == reference("alice", [0, 1, 2])
            assert pool.stats().refused_snapshots == 1
        assert any("mallory" in record.getMessage() for record in caplog.records)
        aside = store.set_aside_snapshots("mallory")  # type: ignore[attr-defined]
        assert [item.snapshot for item in aside] == [bad]
        assert stored(store, "mallory") == reference("mallory", [3])


def test_a_user_held_by_another_pool_waits_then_is_busy(sqlite_spec: StoreRecipe) -> None:
    with sqlite_spec.open() as store:
        with RegulatorPool(store, owner="first") as first, RegulatorPool(store, owner="second", lease_wait=0.2) as second:
            first.on_events("alice", turn_events(0))
            with pytest.raises(UserBusy, match="'alice'"):
                second.decide("alice")
            assert second.stats().busy == 1
            second.on_events("bob", turn_events(0))  # other users are served meanwhile

            waiting_pool = RegulatorPool(store, owner="third", lease_wait=30.0)
            answer: Dict[str, Any] = {}
            waiter = threading.Thread(target=lambda: answer.update(doc=exported(waiting_pool, "alice")))
            waiter.start()
            for _ in range(3000):
                if waiting_pool.stats().waiting:
                    break
                time.sleep(0.01)
            assert waiting_pool.stats().waiting == 1  # it waits for the lease the first pool holds
            first.on_events("alice", turn_events(1))  # the holder goes on while the other waits
            first.release("alice")
            waiter.join()
            waiting_pool.close()
            assert answer["doc"] == reference("alice", [0, 1], restore_after=[])


def test_an_idle_user_is_saved_and_handed_over(sqlite_spec: StoreRecipe) -> None:
    with sqlite_spec.open() as store:
        with RegulatorPool(store, owner="first", idle_release=0.05) as first:
            first.on_events("alice", turn_events(0))
            first.on_events("alice", [LLMEvent.turn_start("Deploy the docker image to production")])  # unsaved
            expected = exported(first, "alice")
            with RegulatorPool(store, owner="second", lease_wait=20.0) as second:
                assert exported(second, "alice") == expected
            assert first.stats().evictions == 1 and first.stats().resident == 0


def test_a_lost_lease_drops_the_copy_and_reloads(sqlite_spec: StoreRecipe) -> None:
    with sqlite_spec.open() as store:
        with RegulatorPool(store, owner="stalled", lease_ttl=0.3) as stalled:
            stalled.on_events("alice", turn_events(0))
            # A call that keeps the owner thread busy past the lease's life: no renewal.
            blocker = threading.Thread(target=stalled.call, args=("alice", lambda regulator: time.sleep(1.5)))
            blocker.start()
            with RegulatorPool(store, owner="other", lease_wait=5.0) as other:
                other.on_events("alice", turn_events(1))
            blocker.join()
            assert exported(stalled, "alice") == reference("alice", [0, 1])
            assert stalled.stats().lost_leases >= 1


class ReplyLostOnce:
    """A real store whose first save is written but answered by a failure, as when the connection
    drops between the write and its reply."""

    def __init__(self, store: Store) -> None:
        self.store = store
        self.lost = False

    def save(self, user_id: str, snapshot: str, expected_version: int) -> int:
        version = self.store.save(user_id, snapshot, expected_version)
        if not self.lost:
            self.lost = True
            raise StoreUnavailable("connection lost before the reply")
        return version

    def __getattr__(self, name: str) -> Any:
        return getattr(self.store, name)


def test_a_save_written_but_not_answered_is_not_merged_twice(sqlite_spec: StoreRecipe) -> None:
    with sqlite_spec.open() as store:
        with RegulatorPool(ReplyLostOnce(store)) as pool:  # type: ignore[arg-type]
            pool.on_events("alice", turn_events(0))  # saved, but the pool hears a failure
            pool.on_events("alice", turn_events(1))
            pool.flush()
            assert pool.stats().conflicts == 0
        assert stored(store, "alice") == reference("alice", [0, 1], restore_after=[])


def test_bad_calls_fail_before_anything_happens(sqlite_spec: StoreRecipe) -> None:
    with sqlite_spec.open() as store:
        pool = RegulatorPool(store)
        pool.on_events("alice", turn_events(0))
        before = exported(pool, "alice")
        cases = [
            (lambda: pool.on_events("alice", [LLMEvent.turn_start("x"), "not an event"]), TypeError),  # type: ignore[list-item]
            (lambda: pool.decide(42), TypeError),  # type: ignore[arg-type]
            (lambda: pool.inject_corrections("alice", None), TypeError),  # type: ignore[arg-type]
            (lambda: pool.call("alice", lambda regulator: pool.decide("alice")), RuntimeError),
        ]
        for call, error in cases:
            with pytest.raises(error):
                call()
        assert exported(pool, "alice") == before
        with pytest.raises(ZeroDivisionError):
            pool.call("alice", lambda regulator: 1 / 0)
        assert pool.decide("alice").kind == "continue"  # the owner thread goes on
        pool.close()
        pool.close()
        with pytest.raises(PoolClosed):
            pool.decide("alice")
        assert stored(store, "alice") == before


def test_a_failing_factory_fails_the_call_at_once_and_frees_the_user(sqlite_spec: StoreRecipe) -> None:
    def factory(user_id: str) -> Regulator:
        if user_id == "broken":
            raise LookupError(f"no settings for {user_id}")
        return Regulator.for_user(user_id)

    with sqlite_spec.open() as store, RegulatorPool(store, factory, lease_wait=60.0) as pool:
        with pytest.raises(LookupError, match="no settings for broken"):
            pool.decide("broken")
        assert pool.decide("alice").kind == "continue"
        assert store.acquire("broken", "someone else", 10.0)  # its lease was given back
        assert pool.stats().store_failures == 0


def test_delete_erases_the_resident_copy_and_the_stored_one(sqlite_spec: StoreRecipe) -> None:
    with sqlite_spec.open() as store, RegulatorPool(store) as pool:
        pool.on_events("alice", turn_events(0) + turn_events(1) + turn_events(2))
        pool.delete("alice")
        assert store.load("alice") is None
        assert exported(pool, "alice") == reference("alice", [])


def test_the_default_store_lives_under_dot_velt(tmp_path: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)
    with RegulatorPool() as pool:
        pool.on_events("alice", turn_events(0))
    with SQLiteStore(tmp_path / ".velt" / "state.sqlite3") as store:
        assert stored(store, "alice") == reference("alice", [0])
