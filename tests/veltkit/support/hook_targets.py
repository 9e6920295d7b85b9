"""Where the framework hooks under test send their events: a regulator of the test's thread, or a pool."""

from __future__ import annotations

import pathlib
from typing import Any, Callable, Iterator, TypeVar

import pytest

import velt
from veltkit.pool import RegulatorPool
from veltkit.store import SQLiteStore

T = TypeVar("T")
USER = "alice"


class Target:
    """A regulator made on this thread, or the user's regulator in a pool over a SQLite store."""

    def __init__(self, kind: str, directory: pathlib.Path) -> None:
        self.kind = kind
        self.regulator = velt.Regulator.for_user(USER) if kind == "regulator" else None
        self.pool = RegulatorPool(SQLiteStore(directory / "state.sqlite3")) if kind == "pool" else None

    def hooks(self, hooks_class: Any, **options: Any) -> Any:
        """`hooks_class(regulator)` or `hooks_class.for_pool(pool, user)`."""
        if self.pool is not None:
            return hooks_class.for_pool(self.pool, USER, **options)
        return hooks_class(self.regulator, **options)

    def read(self, question: Callable[[velt.Regulator], T]) -> T:
        """Asks the regulator, on whatever thread it lives."""
        if self.pool is not None:
            return self.pool.call(USER, question)
        assert self.regulator is not None
        return question(self.regulator)


@pytest.fixture(params=["regulator", "pool"])
def target(request: pytest.FixtureRequest, tmp_path: pathlib.Path) -> Iterator[Target]:
    made = Target(request.param, tmp_path)
    yield made
    if made.pool is not None:
        made.pool.close()
