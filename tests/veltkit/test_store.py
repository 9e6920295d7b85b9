"""The state stores' shared behaviour, run against each backend: SQLite, a real Redis and a real PostgreSQL."""

from __future__ import annotations

import multiprocessing
import os
import re
import threading
import time
from typing import Iterator, List, Optional, Tuple

import pytest

import velt
from support.snapshots import exported, snapshot_of_size
from support.stores import BACKENDS, StoreRecipe, race_saves, store_recipe
from veltkit.store import NO_VERSION, InvalidSnapshot, StaleVersion, Store


@pytest.fixture(params=BACKENDS)
def recipe(request: pytest.FixtureRequest, tmp_path: object) -> Iterator[StoreRecipe]:
    made = store_recipe(request.param, str(tmp_path))
    yield made
    made.clear()


@pytest.fixture
def store(recipe: StoreRecipe) -> Iterator[Store]:
    with recipe.open() as opened:
        yield opened


def test_versions_grow_by_one_per_save_and_load_returns_the_newest(store: Store) -> None:
    assert store.load("alice") is None
    first, second = exported("alice", clusters=3, tick=1), exported("alice", clusters=5, tick=2)
    assert store.save("alice", first, NO_VERSION) == 1
    assert store.load("alice") == (first, 1)
    assert store.save("alice", second, 1) == 2
    assert store.load("alice") == (second, 2)
    assert store.users() == ["alice"]


@pytest.mark.parametrize(
    "saves_before, expected_version, stored_version",
    [
        (0, 1, None),  # nothing stored yet, but the caller believes there is
        (1, NO_VERSION, 1),  # someone saved first
        (2, 1, 2),  # the caller missed a save
        (1, 5, 1),  # a version from the future
    ],
)
def test_a_wrong_version_is_refused_and_writes_nothing(
    store: Store, saves_before: int, expected_version: int, stored_version: Optional[int]
) -> None:
    for version in range(saves_before):
        store.save("alice", exported("alice", tick=version), version)
    before = store.load("alice")
    with pytest.raises(StaleVersion) as raised:
        store.save("alice", exported("alice", tick=99), expected_version)
    assert (raised.value.user_id, raised.value.expected_version) == ("alice", expected_version)
    assert raised.value.stored_version == stored_version
    assert store.load("alice") == before


def test_two_threads_saving_from_one_version_exactly_one_wins(store: Store) -> None:
    barrier = threading.Barrier(2)
    for round_number in range(25):
        loaded = store.load("alice")
        version = NO_VERSION if loaded is None else loaded[1]
        outcomes: List[Tuple[str, Optional[int]]] = []

        def save(text: str) -> None:
            barrier.wait()
            try:
                outcomes.append((text, store.save("alice", text, version)))
            except StaleVersion:
                outcomes.append((text, None))

        texts = [exported("alice", tick=1000 * worker + round_number) for worker in range(2)]
        threads = [threading.Thread(target=save, args=(text,)) for text in texts]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        winners = [(text, new) for text, new in outcomes if new is not None]
        assert len(outcomes) == 2 and len(winners) == 1, outcomes
        assert winners[0][1] == version + 1
        assert store.load("alice") == winners[0]


def test_two_processes_saving_from_one_version_exactly_one_wins(recipe: StoreRecipe) -> None:
    rounds = 15
    context = multiprocessing.get_context("spawn")
    barrier = context.Barrier(2)
    results = context.Queue()
    workers = [
        context.Process(target=race_saves, args=(recipe, "alice", worker, rounds, barrier, results)) for worker in range(2)
    ]
    for worker in workers:
        worker.start()
    try:
        outcomes = [results.get(timeout=120) for _ in range(2 * rounds)]
        for worker in workers:
            worker.join(timeout=60)
            assert worker.exitcode == 0
    finally:
        for worker in workers:
            if worker.is_alive():
                worker.kill()
                worker.join()
    for round_number in range(rounds):
        versions = [new for number, _, new in outcomes if number == round_number]
        assert sorted(versions, key=lambda v: v is None) == [round_number + 1, None], versions
    last_winner = next(w for number, w, new in outcomes if number == rounds - 1 and new is not None)
    with recipe.open() as store:
        assert store.load("alice") == (exported("alice", tick=1000 * last_winner + rounds - 1), rounds)


def test_leases_give_a_user_to_one_owner_at_a_time(store: Store) -> None:
    assert store.acquire("alice", "worker-1", 30)
    assert not store.acquire("alice", "worker-2", 30)
    assert store.acquire("alice", "worker-1", 30), "the holder may take its own lease again"
    assert store.renew("alice", "worker-1", 30)
    assert not store.renew("alice", "worker-2", 30)
    store.release("alice", "worker-2")  # not the holder: nothing happens
    assert not store.acquire("alice", "worker-2", 30)
    assert store.acquire("bob", "worker-2", 30), "leases are per user"
    store.release("alice", "worker-1")
    assert not store.renew("alice", "worker-1", 30), "a released lease cannot be renewed"
    assert store.acquire("alice", "worker-2", 30)
    assert store.users() == [], "leases store no snapshot"


def test_an_expired_lease_is_free_for_anyone_and_lost_to_its_holder(store: Store) -> None:
    assert store.acquire("alice", "worker-1", 0.3)
    assert store.acquire("bob", "worker-1", 0.3)
    assert store.renew("bob", "worker-1", 30), "renewing in time extends the lease"
    time.sleep(0.8)
    assert not store.renew("alice", "worker-1", 30)
    assert store.acquire("alice", "worker-2", 30)
    assert not store.acquire("alice", "worker-1", 30)
    assert not store.acquire("bob", "worker-2", 30)


@pytest.mark.parametrize("ttl, error", [(0, ValueError), (-1.0, ValueError), (float("nan"), ValueError),
                                        (float("inf"), ValueError), ("30", TypeError), (True, TypeError)])  # fmt: skip
def test_lease_times_must_be_positive_finite_seconds(store: Store, ttl: object, error: type) -> None:
    with pytest.raises(error):
        store.acquire("alice", "worker-1", ttl)  # type: ignore[arg-type]
    with pytest.raises(error):
        store.renew("alice", "worker-1", ttl)  # type: ignore[arg-type]
    assert store.acquire("alice", "worker-2", 30), "a refused call takes no lease"


def test_delete_erases_snapshot_set_aside_copies_and_lease(recipe: StoreRecipe, store: Store) -> None:
    store.save("alice", exported("alice"), NO_VERSION)
    recipe.write_raw("alice", "{broken")
    store.set_aside("alice", "truncated")
    store.save("alice", exported("alice", clusters=2), NO_VERSION)
    store.save("bob", exported("bob"), NO_VERSION)
    assert store.acquire("alice", "worker-1", 30)
    store.delete("alice")
    assert store.load("alice") is None
    assert store.set_aside_snapshots("alice") == []  # type: ignore[attr-defined]
    assert store.users() == ["bob"]
    assert store.acquire("alice", "worker-2", 30), "the lease went too"
    assert store.save("alice", exported("alice"), NO_VERSION) == 1, "a new start after erasure"
    assert store.load("bob") == (exported("bob"), 1)
    store.delete("nobody")  # nothing stored: nothing to do


def _damaged(text: str) -> List[str]:
    return [
        "",
        "not json",
        "{}",
        '{"user_id":"alice"}',
        text[: len(text) // 2],
        text + "x",
        text.replace('"tick":0', '"tick":-1'),
        text.replace('"gain_mode":"tonic"', '"gain_mode":"fast"'),
        re.sub(r'"confidence":[^,}]+', '"confidence":null', text, count=1),
    ]


def test_texts_velt_refuses_are_never_written(store: Store) -> None:
    good = snapshot_of_size("alice", 4096)
    assert store.save("alice", good, NO_VERSION) == 1
    for text in _damaged(good):
        with pytest.raises(ValueError):
            velt.Regulator.from_json(text)  # the texts really are refused by velt
        for user_id, version in (("alice", 1), ("carol", NO_VERSION)):
            with pytest.raises(InvalidSnapshot) as raised:
                store.save(user_id, text, version)
            assert raised.value.user_id == user_id
            assert raised.value.reason.startswith("JSON parse failed: ")
    assert store.load("alice") == (good, 1)
    assert store.load("carol") is None
    assert store.users() == ["alice"]
    with pytest.raises(TypeError):
        store.save("alice", good.encode("utf-8"), 1)  # type: ignore[arg-type]


def test_set_aside_keeps_a_refused_snapshot_for_inspection_and_out_of_the_way(
    recipe: StoreRecipe, store: Store
) -> None:
    store.save("bob", exported("bob"), NO_VERSION)
    truncated = snapshot_of_size("alice", 2048)[:1000]
    recipe.write_raw("alice", truncated)
    loaded = store.load("alice")
    assert loaded is not None and loaded[0] == truncated
    before = time.time()
    store.set_aside("alice", "JSON parse failed: EOF while parsing a string")
    after = time.time()
    assert store.load("alice") is None
    assert store.users() == ["bob"]
    [kept] = store.set_aside_snapshots("alice")  # type: ignore[attr-defined]
    assert (kept.user_id, kept.snapshot, kept.version) == ("alice", truncated, loaded[1])
    assert kept.reason == "JSON parse failed: EOF while parsing a string"
    assert before - 1 <= kept.set_aside_at <= after + 1
    assert store.save("alice", exported("alice"), NO_VERSION) == 1, "the user starts afresh"
    recipe.write_raw("alice", "{}")
    store.set_aside("alice", "second")
    store.set_aside("alice", "nothing stored now: nothing happens")
    assert [k.reason for k in store.set_aside_snapshots("alice")] == [  # type: ignore[attr-defined]
        "JSON parse failed: EOF while parsing a string",
        "second",
    ]
    assert store.load("bob") == (exported("bob"), 1)


UNICODE_USER_IDS = [
    "Ålice",
    "用户",
    "🙂‍↔️",
    "a b\t\n",
    "",
    "x:y*?[]\\",
    "ملاك",
    "e\u0301",  # not normalised: a different user from the next
    "\u00e9",
    "u" * 1000,
]


def test_unicode_user_ids_are_kept_exactly(store: Store) -> None:
    for user_id in UNICODE_USER_IDS:
        assert store.save(user_id, exported(user_id), NO_VERSION) == 1
        assert store.acquire(user_id, f"owner {user_id}", 30)
    for user_id in UNICODE_USER_IDS:
        assert store.load(user_id) == (exported(user_id), 1)
        assert not store.acquire(user_id, "someone else", 30)
    assert store.users() == sorted(UNICODE_USER_IDS)
    store.delete("e\u0301")
    assert store.load("\u00e9") == (exported("\u00e9"), 1)
    for bad in ("nul\x00inside", "lone \ud800 surrogate"):
        with pytest.raises(ValueError):
            store.load(bad)
        with pytest.raises(ValueError):
            store.acquire("alice", bad, 30)
    with pytest.raises(TypeError):
        store.load(b"alice")  # type: ignore[arg-type]


def test_a_27_kb_snapshot_comes_back_byte_for_byte(recipe: StoreRecipe, store: Store) -> None:
    text = snapshot_of_size("ünïcode user", 27 * 1024)
    assert len(text.encode("utf-8")) >= 27 * 1024
    store.save("ünïcode user", text, NO_VERSION)
    with recipe.open() as other:  # a separate connection, as another worker would read it
        loaded = other.load("ünïcode user")
    assert loaded is not None
    assert loaded[0].encode("utf-8") == text.encode("utf-8")
    assert velt.Regulator.from_json(loaded[0]).export_json() == text


def test_stores_follow_the_protocol_and_close_with_their_block(recipe: StoreRecipe) -> None:
    with recipe.open() as store:
        assert isinstance(store, Store)
        store.save("alice", exported("alice"), NO_VERSION)
    with pytest.raises(ValueError, match="closed"):
        store.load("alice")


def _save_and_load_rounds(store: Store, user_id: str, rounds: int) -> bool:
    version = NO_VERSION
    for tick in range(rounds):
        version = store.save(user_id, exported(user_id, tick=tick), version)
        if store.load(user_id) != (exported(user_id, tick=tick), version):
            return False
    return True


def test_a_forked_child_and_its_parent_use_one_store_at_once(store: Store) -> None:
    # Pre-fork servers make the store before forking their workers; an inherited connection
    # used by both processes at once would mix their conversations with the server.
    assert store.load("parent") is None
    pid = os.fork()
    if pid == 0:  # the child: exit status 0 only if every save and load of its own worked
        try:
            ok = _save_and_load_rounds(store, "child", 40)
        except BaseException:
            ok = False
        os._exit(0 if ok else 1)
    try:
        assert _save_and_load_rounds(store, "parent", 40)
    finally:
        _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert store.users() == ["child", "parent"]
