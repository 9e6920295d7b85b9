"""Speed of a RegulatorPool: the `decide` round trip from another thread and from asyncio, and events per second.

Every call crosses to the pool's owner thread and back. Figures are printed next to the same work done
directly on a regulator of the caller's own thread, which is what the hand-over adds to. The pool keeps its
users in the embedded SQLite store in a temporary directory (or the Redis / PostgreSQL server given).

    python benchmarks/veltkit/pool_bench.py [--calls 20000] [--redis URL] [--postgres DSN]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import tempfile
import threading
import time
from typing import Callable, List

from velt import LLMEvent, Regulator
from veltkit.pool import RegulatorPool
from veltkit.store import PostgresStore, RedisStore, SQLiteStore, Store

MESSAGE = "Configure the redis cache for staging"
ANSWER = "Configure the redis cache for staging with a ttl of five minutes and a cluster config"


def whole_turn(n: int) -> List[LLMEvent]:
    """A turn of 50 streamed tokens and a rating: 54 events, one save."""
    events = [LLMEvent.turn_start(MESSAGE)]
    events += [LLMEvent.token(f"t{i}", -0.3, i) for i in range(50)]
    events += [LLMEvent.turn_complete(ANSWER), LLMEvent.cost(30, 50, 800), LLMEvent.quality_feedback(0.5 + (n % 5) / 10)]
    return events


def percentiles(samples_ns: List[int]) -> str:
    ordered = sorted(samples_ns)
    p50 = ordered[len(ordered) // 2] / 1000
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] / 1000
    return f"p50 {p50:7.1f} µs   p99 {p99:8.1f} µs   mean {statistics.fmean(ordered) / 1000:7.1f} µs"


def timed(call: Callable[[], object], calls: int) -> List[int]:
    samples = []
    clock = time.perf_counter_ns
    for _ in range(calls):
        start = clock()
        call()
        samples.append(clock() - start)
    return samples


def round_trips(pool: RegulatorPool, calls: int) -> None:
    pool.on_events("bench", whole_turn(0))
    direct = Regulator.for_user("bench")
    for event in whole_turn(0):
        direct.on_event(event)
    print(f"decide on the caller's own regulator      {percentiles(timed(direct.decide, calls))}")
    timed(lambda: pool.decide("bench"), calls // 10)  # warm-up
    print(f"pool.decide from another thread           {percentiles(timed(lambda: pool.decide('bench'), calls))}")

    async def from_asyncio() -> List[int]:
        samples = []
        clock = time.perf_counter_ns
        for _ in range(calls):
            start = clock()
            await pool.decide_async("bench")
            samples.append(clock() - start)
        return samples

    print(f"await pool.decide_async from asyncio      {percentiles(asyncio.run(from_asyncio()))}")


def throughput(pool: RegulatorPool, calls: int) -> None:
    token = [LLMEvent.token("word", -0.3, 1)]
    start = time.perf_counter()
    for _ in range(calls):
        pool.on_events("single", token)
    rate = calls / (time.perf_counter() - start)
    print(f"events/s, one event per call, 1 thread    {rate:12,.0f}")

    turns = max(1, calls // 50)
    start = time.perf_counter()
    for n in range(turns):
        pool.on_events("turns", whole_turn(n))
    rate = turns * len(whole_turn(0)) / (time.perf_counter() - start)
    print(f"events/s, whole turns (one save each)     {rate:12,.0f}   ({turns} turns of {len(whole_turn(0))} events)")

    per_thread = max(1, turns // 4)

    def feeder(number: int) -> None:
        for n in range(per_thread):
            pool.on_events(f"user{number}", whole_turn(n))

    threads = [threading.Thread(target=feeder, args=(number,)) for number in range(4)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    rate = 4 * per_thread * len(whole_turn(0)) / (time.perf_counter() - start)
    print(f"events/s, whole turns from 4 threads      {rate:12,.0f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--redis", help="a Redis URL to store in instead of SQLite")
    parser.add_argument("--postgres", help="a PostgreSQL DSN to store in instead of SQLite")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        store: Store
        if options.redis:
            store, where = RedisStore(options.redis, prefix=f"velt-bench-{os.getpid()}:"), "Redis"
        elif options.postgres:
            store, where = PostgresStore(options.postgres, schema=f"velt_bench_{os.getpid()}"), "PostgreSQL"
        else:
            store, where = SQLiteStore(os.path.join(directory, "state.sqlite3")), "SQLite"
        print(f"RegulatorPool over {where}; {options.calls} calls per figure; {os.cpu_count()} CPUs")
        with store:
            with RegulatorPool(store) as pool:
                round_trips(pool, options.calls)
                throughput(pool, options.calls)
            for user in store.users():
                store.delete(user)


if __name__ == "__main__":
    main()
