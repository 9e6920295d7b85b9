"""Save and load of a 27 KB snapshot through each state store: p50 and p99 in microseconds.

Redis and PostgreSQL are the servers named by VELT_TEST_REDIS_URL / VELT_TEST_POSTGRES_DSN, else
servers started here in a temporary directory from Debian's binaries (skipped when missing):
Redis with its append-only file synced every second, PostgreSQL with fsync on.
Each save includes the check that velt reads the text back (shown alone on the first line).

    PYTHONPATH=. python benchmarks/veltkit/store_bench.py [--calls 3000]
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import platform
import statistics
import sys
import tempfile
import time
from typing import Callable, Iterator, List, Optional

import velt

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "veltkit"))

from support.servers import PostgresServer, RedisServer, postgres_bin_dir, redis_server_binary  # noqa: E402
from support.snapshots import snapshot_of_size  # noqa: E402
from veltkit.store import NO_VERSION, PostgresStore, RedisStore, SQLiteStore, Store  # noqa: E402


def percentiles(samples: List[float]) -> str:
    ordered = sorted(samples)
    p50 = statistics.median(ordered)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return f"p50 {p50 * 1e6:9.1f} µs   p99 {p99 * 1e6:9.1f} µs"


def timed(calls: int, call: Callable[[int], object]) -> List[float]:
    samples = []
    for index in range(calls):
        start = time.perf_counter()
        call(index)
        samples.append(time.perf_counter() - start)
    return samples


def measure(name: str, store: Store, snapshot: str, calls: int) -> None:
    user = f"bench-{os.getpid()}"
    store.delete(user)
    version = store.save(user, snapshot, NO_VERSION)
    for _ in range(50):  # warm connections, caches and statement plans
        version = store.save(user, snapshot, version)
        store.load(user)

    def save(_: int) -> None:
        nonlocal version
        version = store.save(user, snapshot, version)

    saves = timed(calls, save)
    loads = timed(calls, lambda _: store.load(user))
    store.delete(user)
    print(f"{name:<26} save  {percentiles(saves)}")
    print(f"{'':<26} load  {percentiles(loads)}")


@contextlib.contextmanager
def server_address(variable: str, make: Callable[[], Optional[object]]) -> Iterator[Optional[str]]:
    address = os.environ.get(variable)
    if address:
        yield address
        return
    server = make()
    if server is None:
        yield None
        return
    assert isinstance(server, (RedisServer, PostgresServer))
    with server:
        yield server.url if isinstance(server, RedisServer) else server.dsn


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=3000)
    calls = parser.parse_args().calls
    snapshot = snapshot_of_size("bench user", 27 * 1024)
    print(f"{platform.python_implementation()} {platform.python_version()}, {platform.machine()}; "
          f"snapshot {len(snapshot.encode('utf-8'))} bytes; {calls} calls each")  # fmt: skip
    checks = timed(calls, lambda _: velt.Regulator.from_json(snapshot))
    print(f"{'velt reads the text back':<26}       {percentiles(checks)}")

    with tempfile.TemporaryDirectory() as directory:
        for synchronous in ("NORMAL", "FULL"):
            path = os.path.join(directory, f"{synchronous}.sqlite3")
            with SQLiteStore(path, synchronous=synchronous) as store:
                measure(f"SQLite (synchronous={synchronous})", store, snapshot, calls)

    with server_address("VELT_TEST_REDIS_URL", lambda: RedisServer("everysec") if redis_server_binary() else None) as url:
        if url is None:
            print("Redis: skipped, no VELT_TEST_REDIS_URL and no redis-server")
        else:
            with RedisStore(url, prefix=f"velt-bench-{os.getpid()}:") as store:
                measure("Redis", store, snapshot, calls)

    with server_address("VELT_TEST_POSTGRES_DSN", lambda: PostgresServer(fsync=True) if postgres_bin_dir() else None) as dsn:
        if dsn is None:
            print("PostgreSQL: skipped, no VELT_TEST_POSTGRES_DSN and no PostgreSQL")
        else:
            with PostgresStore(dsn, schema=f"velt_bench_{os.getpid()}") as store:
                measure("PostgreSQL", store, snapshot, calls)


if __name__ == "__main__":
    main()
