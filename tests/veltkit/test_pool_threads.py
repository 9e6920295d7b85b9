"""Threads and asyncio tasks calling one pool at once: every event lands, in order per caller, and the event loop never blocks."""

from __future__ import annotations

import asyncio
import json
import threading
from typing import Any, Dict, Iterator, List

import pytest

from support.pool_script import reference, rated_turns, turn_events
from support.stores import StoreRecipe, store_recipe
from velt import LLMEvent
from veltkit.pool import RegulatorPool

TURNS = 12
CALLERS = 4


@pytest.fixture
def recipe(tmp_path: object) -> Iterator[StoreRecipe]:
    made = store_recipe("sqlite", str(tmp_path))
    yield made
    made.clear()


def exported(pool: RegulatorPool, user_id: str) -> Dict[str, Any]:
    document: Dict[str, Any] = json.loads(pool.call(user_id, lambda regulator: regulator.export_json()))
    return document


def test_threads_and_tasks_at_once(recipe: StoreRecipe) -> None:
    failures: List[BaseException] = []
    shared_turns = list(range(2 * CALLERS * TURNS))

    def thread_caller(number: int) -> None:
        try:
            for n in range(TURNS):
                pool.on_events(f"thread{number}", turn_events(n))
                pool.on_events("shared", turn_events(shared_turns[number * TURNS + n]))
                pool.decide(f"thread{number}")
                pool.metrics(f"thread{number}")
        except BaseException as error:
            failures.append(error)

    async def task_caller(number: int) -> None:
        user = f"task{number}"
        for n in range(TURNS):
            await pool.on_events_async(user, turn_events(n))
            await pool.on_events_async("shared", turn_events(shared_turns[(CALLERS + number) * TURNS + n]))
            await pool.decide_async(user)
            await pool.metrics_async(user)
            prompt = await pool.inject_corrections_async(user, "Configure the redis cache for staging")
            prelude = await pool.corrections_prelude_async(user)
            assert prompt.endswith("Configure the redis cache for staging")
            assert prelude is None or prelude in prompt

    async def tasks() -> None:
        await asyncio.gather(*(task_caller(number) for number in range(CALLERS)))

    with recipe.open() as store, RegulatorPool(store) as pool:
        threads = [threading.Thread(target=thread_caller, args=(number,)) for number in range(CALLERS)]
        for thread in threads:
            thread.start()
        asyncio.run(tasks())
        for thread in threads:
            thread.join()
        assert failures == []
        for number in range(CALLERS):
            for user in (f"thread{number}", f"task{number}"):
                assert exported(pool, user) == reference(user, range(TURNS), restore_after=[])
        shared = exported(pool, "shared")
        assert rated_turns(shared) == len(shared_turns)
        assert shared["learned"]["tick"] == reference("shared", shared_turns)["learned"]["tick"]


def test_a_task_waiting_for_a_lease_leaves_the_event_loop_free(recipe: StoreRecipe) -> None:
    with recipe.open() as store, RegulatorPool(store, owner="holder") as holder:
        holder.on_events("alice", turn_events(0))

        async def main(waiter: RegulatorPool) -> str:
            waiting = asyncio.ensure_future(waiter.decide_async("alice"))
            cancelled = asyncio.ensure_future(waiter.decide_async("alice"))
            await asyncio.sleep(0)
            # Served while the first two wait: a blocked loop would never get here.
            await waiter.on_events_async("bob", [LLMEvent.turn_start("Summarise the report")])
            cancelled.cancel()
            await asyncio.get_running_loop().run_in_executor(None, holder.release, "alice")
            decision = await waiting
            with pytest.raises(asyncio.CancelledError):
                await cancelled
            return decision.kind

        with RegulatorPool(store, owner="waiter", lease_wait=60.0) as waiter:
            assert asyncio.run(main(waiter)) == "continue"
            assert waiter.stats().resident == 2
