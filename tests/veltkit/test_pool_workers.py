"""Several worker processes sharing users through one store: hand-overs, races, a killed worker, a frozen one."""

from __future__ import annotations

import json
import os
import signal
import time
from typing import Any, Dict, Iterator, List

import pytest

from support.pool_script import reference, rated_turns
from support.pool_worker import Worker
from support.stores import BACKENDS, StoreRecipe, store_recipe

USER = "alice"


@pytest.fixture(params=BACKENDS)
def recipe(request: pytest.FixtureRequest, tmp_path: object) -> Iterator[StoreRecipe]:
    made = store_recipe(request.param, str(tmp_path))
    yield made
    made.clear()


@pytest.fixture
def workers() -> Iterator[List[Worker]]:
    started: List[Worker] = []
    yield started
    for worker in started:
        worker.kill()


def start(workers: List[Worker], recipe: StoreRecipe, **options: Any) -> Worker:
    worker = Worker(recipe, **options)
    workers.append(worker)
    return worker


def stored(recipe: StoreRecipe, user_id: str = USER) -> Dict[str, Any]:
    with recipe.open() as store:
        loaded = store.load(user_id)
    assert loaded is not None
    document: Dict[str, Any] = json.loads(loaded[0])
    return document


def test_workers_taking_turns_end_with_one_regulator_restored_at_each_hand_over(
    recipe: StoreRecipe, workers: List[Worker]
) -> None:
    first, second = start(workers, recipe), start(workers, recipe)
    turns = list(range(10))
    for n in turns:
        worker = first if n % 2 == 0 else second
        worker.ask("turns", user=USER, turns=[n])
        worker.ask("release", user=USER)
    first.close()
    second.close()
    assert stored(recipe) == reference(USER, turns)
    # The hand-overs show: a regulator never restored learns differently (its corrections are all kept).
    assert stored(recipe) != reference(USER, turns, restore_after=[])


@pytest.mark.parametrize("leases", [True, False], ids=["with-leases", "leases-lost"])
def test_workers_feeding_one_user_at_once_lose_no_update(recipe: StoreRecipe, workers: List[Worker], leases: bool) -> None:
    # With leases the user goes back and forth as each worker falls idle; without them (a store
    # that lost its leases) both hold copies at once and compare-and-set merges their saves.
    options: Dict[str, Any] = {"lease_wait": 60.0, "idle_release": 0.005} if leases else {}
    first, second = start(workers, recipe, leases=leases, **options), start(workers, recipe, leases=leases, **options)
    first.send("turns", user=USER, turns=list(range(0, 40, 2)), pause=0.01)
    second.send("turns", user=USER, turns=list(range(1, 40, 2)), pause=0.01)
    assert first.read() == {"ok": True} and second.read() == {"ok": True}
    stats = [first.close()["stats"], second.close()["stats"]]
    document = stored(recipe)
    assert rated_turns(document) == 40
    assert document["learned"]["tick"] == reference(USER, range(40))["learned"]["tick"]
    if not leases:
        assert sum(worker["conflicts"] for worker in stats) > 0


def test_a_killed_worker_leaves_its_last_save_to_the_next(recipe: StoreRecipe, workers: List[Worker]) -> None:
    doomed = start(workers, recipe, lease_ttl=1.0)
    doomed.ask("turns", user=USER, turns=[0, 1, 2])
    doomed.ask("events_without_rating", user=USER, turn=3)
    doomed.kill()  # SIGKILL: no close, no save, the lease left to run out
    successor = start(workers, recipe, lease_wait=30.0)
    restored = json.loads(successor.ask("export", user=USER)["snapshot"])
    assert restored == reference(USER, [0, 1, 2], restore_after=[])
    successor.ask("turns", user=USER, turns=[4])
    successor.close()
    assert stored(recipe) == reference(USER, [0, 1, 2, 4], restore_after=[2])


def wait_for(worker: Worker, counter: str) -> None:
    for _ in range(3000):
        if worker.ask("stats")["stats"][counter] > 0:
            return
        time.sleep(0.01)
    raise AssertionError(f"{counter} never counted")


def test_an_expired_lease_hands_the_user_to_another_worker(recipe: StoreRecipe, workers: List[Worker]) -> None:
    frozen = start(workers, recipe, lease_ttl=4.0, lease_wait=0.3)
    impatient = start(workers, recipe, lease_wait=0.2)
    taker = start(workers, recipe, lease_wait=30.0)
    frozen.ask("turns", user=USER, turns=[0])
    os.kill(frozen.pid, signal.SIGSTOP)  # alive but silent: its lease is not renewed
    try:
        with pytest.raises(RuntimeError, match="UserBusy"):
            impatient.ask("turns", user=USER, turns=[1])
        taker.ask("turns", user=USER, turns=[1])
    finally:
        os.kill(frozen.pid, signal.SIGCONT)
    wait_for(frozen, "lost_leases")  # it finds its lease gone and drops its copy
    with pytest.raises(RuntimeError, match="UserBusy"):
        frozen.ask("turns", user=USER, turns=[2])
    taker.close()
    frozen.ask("turns", user=USER, turns=[2])  # loaded again, with the taker's turn
    frozen.close()
    impatient.close()
    assert stored(recipe) == reference(USER, [0, 1, 2], restore_after=[0, 1])
