"""The pool's owner thread: it alone makes, feeds, saves and drops the regulators, and holds their leases.

A `Regulator` is bound to the thread that made it, so every regulator of a pool is made here,
used here and released here. Calls arrive on a queue; between calls the thread renews leases,
retries failed saves and gives up idle users.
"""

from __future__ import annotations

import logging
import queue
import threading
import time
import traceback
from collections import OrderedDict
from typing import Any, Callable, Dict, List, Optional, Tuple

from velt import LLMEvent, Regulator

from veltkit.pool._calls import Call, forget_frames
from veltkit.pool._errors import PoolClosed, UserBusy
from veltkit.store import NO_VERSION, InvalidSnapshot, StaleVersion, Store, StoreUnavailable

LOG = logging.getLogger("veltkit.pool")

#: The events that change what a snapshot holds enough to be saved at once.
LEARNING_KINDS = frozenset({"quality_feedback", "user_correction"})
#: Unsaved events kept for replay after a conflicting save; past this many the user is saved anyway.
MAX_UNSAVED_EVENTS = 10_000
#: How often a waiting call asks again for its user's lease.
LEASE_POLL_SECS = 0.05
#: Retry delays after a failed save: doubling from the first to the last.
FIRST_RETRY_SECS = 0.05
LAST_RETRY_SECS = 2.0
#: How many conflicting saves in a row are merged before the save is left for a later retry.
MAX_MERGES_PER_SAVE = 5
#: The longest the thread sleeps without looking at its timers.
MAX_SLEEP_SECS = 1.0

STOP = object()


class SetUpFailed(Exception):
    """The factory or `configure` (the application's own code) failed while a user was loaded;
    the user's calls get the original failure at once instead of waiting as for the store."""

    def __init__(self, error: BaseException) -> None:
        super().__init__(str(error))
        self.error = error


class Entry:
    """A resident user: its regulator and how that copy stands against the store."""

    __slots__ = (
        "user_id",
        "regulator",
        "version",
        "since_save",
        "needs_save",
        "save_now",
        "used_at",
        "retry_at",
        "retry_delay",
        "uncertain",
    )

    def __init__(self, user_id: str, regulator: Regulator, version: int, now: float) -> None:
        self.user_id = user_id
        self.regulator = regulator
        #: The stored version this copy was loaded from or last saved as.
        self.version = version
        #: Events fed since then, replayed onto the stored state when a save finds it changed.
        self.since_save: List[LLMEvent] = []
        self.needs_save = False
        self.save_now = False
        self.used_at = now
        self.retry_at = 0.0
        self.retry_delay = FIRST_RETRY_SECS
        #: A save that failed without saying whether it was written: (text, base version, events it held).
        self.uncertain: Optional[Tuple[str, int, int]] = None


class Waiting:
    """Calls for a user that is not resident yet: its lease is held elsewhere or the store failed."""

    __slots__ = ("calls", "deadline", "next_try", "last_error")

    def __init__(self, call: Call, deadline: float, next_try: float) -> None:
        self.calls = [call]
        self.deadline = deadline
        self.next_try = next_try
        self.last_error: Optional[BaseException] = None


class Gate:
    """The door to the owner thread's queue, shut once the pool closes (nothing gets in after)."""

    def __init__(self) -> None:
        self.queue: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self.lock = threading.Lock()
        self.closed = False

    def put(self, call: Call) -> None:
        with self.lock:
            if self.closed:
                raise PoolClosed("the regulator pool is closed")
            self.queue.put(call)


class Owner:
    """State and work of the owner thread. Nothing here is touched from another thread
    except `counts` (read-only) and the gate."""

    def __init__(
        self,
        gate: Gate,
        open_store: Callable[[], Store],
        close_store: bool,
        factory: Callable[[str], Regulator],
        configure: Callable[[str, Regulator], Regulator],
        max_resident: int,
        lease_ttl: float,
        lease_wait: float,
        idle_release: Optional[float],
        token: str,
        counts: Dict[str, int],
    ) -> None:
        self.gate = gate
        self.open_store = open_store
        self.close_store = close_store
        self.factory = factory
        self.configure = configure
        self.max_resident = max_resident
        self.lease_ttl = lease_ttl
        self.lease_wait = lease_wait
        self.idle_release = idle_release
        self.token = token
        self.counts = counts
        self.store: Optional[Store] = None
        self.entries: "OrderedDict[str, Entry]" = OrderedDict()
        self.waiting: Dict[str, Waiting] = {}
        self.retrying: Dict[str, Entry] = {}
        self.stopped = False
        self.started = threading.Event()
        self.start_error: Optional[BaseException] = None
        self.renew_due = 0.0
        self.next_due = 0.0
        self.last_failure_log = 0.0
        self.quiet_failures = 0

    # ----------------------------------------------------------------- the loop

    def run(self) -> None:
        try:
            self.store = self.open_store()
        except BaseException as error:  # reported to the constructor, which raises it
            self.start_error = error
            self.started.set()
            return
        self.renew_due = time.monotonic() + self.lease_ttl / 3
        self.next_due = self.renew_due
        self.started.set()
        get = self.gate.queue.get
        while True:
            now = time.monotonic()
            if now >= self.next_due:
                self.guarded(self.run_timers, now)
                timeout = self.next_due - time.monotonic()
            else:
                timeout = self.next_due - now
            try:
                item = get(timeout=timeout) if timeout > 0 else get(block=False)
            except queue.Empty:
                continue
            if item is STOP:
                break
            self.guarded(self.handle, item)
        self.finish_store()

    def guarded(self, work: Callable[[Any], None], arg: Any) -> None:
        # The thread must outlive anything a call or a store does to it.
        try:
            work(arg)
        except BaseException:
            self.counts["internal_failures"] += 1
            # Logged as text: a record holding the traceback would keep the thread's frames alive.
            LOG.error("regulator pool: unexpected failure in its owner thread; it goes on\n%s", traceback.format_exc())
            if isinstance(arg, Call):
                arg.finish(error=RuntimeError("the regulator pool failed to serve this call; see its log"))

    def schedule(self, when: float) -> None:
        if when < self.next_due:
            self.next_due = when

    def handle(self, call: Call) -> None:
        user_id = call.user_id
        if user_id is None:
            try:
                result = call.action(self, call.arg)
            except BaseException as error:
                call.finish(error=error)
            else:
                call.finish(result)
            return
        if self.stopped:
            call.finish(error=PoolClosed("the regulator pool is closed"))
            return
        entry = self.entries.get(user_id)
        if entry is None:
            waiting = self.waiting.get(user_id)
            if waiting is not None:
                waiting.calls.append(call)
                return
            now = time.monotonic()
            try:
                opened = self.open(user_id, now)
            except SetUpFailed as failed:
                call.finish(error=failed.error)
                return
            if isinstance(opened, Entry):
                entry = opened
            else:
                waiting = Waiting(call, now + self.lease_wait, now + LEASE_POLL_SECS)
                waiting.last_error = opened
                self.waiting[user_id] = waiting
                self.counts["waiting"] = len(self.waiting)
                self.schedule(min(waiting.next_try, waiting.deadline))
                return
        self.serve(entry, call)

    def serve(self, entry: Entry, call: Call) -> None:
        self.entries.move_to_end(entry.user_id)
        entry.used_at = time.monotonic()
        try:
            result = call.action(entry, call.arg)
        except BaseException as error:
            self.after_change(entry)
            call.finish(error=error)
        else:
            self.after_change(entry)
            call.finish(result)

    def after_change(self, entry: Entry) -> None:
        if entry.save_now or len(entry.since_save) > MAX_UNSAVED_EVENTS:
            if entry.user_id not in self.retrying:  # a save already waiting for its retry goes on waiting
                self.save(entry)
        if self.idle_release is not None:
            self.schedule(entry.used_at + self.idle_release)

    # ----------------------------------------------------------------- timers

    def run_timers(self, now: float) -> None:
        self.next_due = now + MAX_SLEEP_SECS
        for user_id, waiting in list(self.waiting.items()):
            if waiting.next_try <= now:
                self.retry_waiting(user_id, waiting, now)
            if user_id in self.waiting:
                self.schedule(min(waiting.next_try, waiting.deadline))
        for entry in list(self.retrying.values()):
            if entry.retry_at <= now and self.entries.get(entry.user_id) is entry:
                self.save(entry)
        if now >= self.renew_due:
            self.renew_due = now + self.lease_ttl / 3
            self.renew_all(now)
        self.schedule(self.renew_due)
        if self.idle_release is not None:
            self.release_idle(now, self.idle_release)
        if len(self.entries) > self.max_resident:
            self.evict(keep=None)
        for entry in self.retrying.values():
            self.schedule(entry.retry_at)

    def retry_waiting(self, user_id: str, waiting: Waiting, now: float) -> None:
        try:
            opened = self.open(user_id, now)
        except SetUpFailed as failed:
            del self.waiting[user_id]
            self.counts["waiting"] = len(self.waiting)
            for call in waiting.calls:
                call.finish(error=failed.error)
            return
        if isinstance(opened, Entry):
            del self.waiting[user_id]
            self.counts["waiting"] = len(self.waiting)
            for call in waiting.calls:
                if self.entries.get(user_id) is opened:
                    self.serve(opened, call)
                else:  # dropped while serving the earlier calls (a lost lease): start over
                    self.handle(call)
            return
        waiting.last_error = opened
        if now >= waiting.deadline:
            del self.waiting[user_id]
            self.counts["waiting"] = len(self.waiting)
            if opened is not None:
                self.release_lease(user_id)  # taken before the load failed
            for call in waiting.calls:
                if opened is None:
                    self.counts["busy"] += 1
                    call.finish(error=UserBusy(user_id, self.lease_wait))
                else:
                    failure = StoreUnavailable(f"the store failed while loading user {user_id!r}: {opened}")
                    failure.__cause__ = opened
                    call.finish(error=failure)
            return
        waiting.next_try = now + LEASE_POLL_SECS

    def renew_all(self, now: float) -> None:
        store = self.require_store()
        for user_id, entry in list(self.entries.items()):
            if self.entries.get(user_id) is not entry:
                continue
            try:
                held = store.renew(user_id, self.token, self.lease_ttl)
            except Exception as error:
                self.report_store_failure("lease renewal", user_id, error)
                self.renew_due = min(self.renew_due, now + min(self.lease_ttl / 3, 0.5))
                continue
            if not held:
                self.lease_lost(entry)

    def release_idle(self, now: float, idle: float) -> None:
        for entry in list(self.entries.values()):  # least recently used first
            if entry.used_at + idle > now:
                self.schedule(entry.used_at + idle)
                return
            if self.release(entry):
                self.counts["evictions"] += 1

    # ----------------------------------------------------------------- opening a user

    def open(self, user_id: str, now: float) -> "Entry | BaseException | None":
        """Takes the user's lease and loads it. None: another worker holds the lease;
        an exception: the store failed (both are retried until the call's deadline)."""
        store = self.require_store()
        try:
            if not store.acquire(user_id, self.token, self.lease_ttl):
                return None
            regulator, version = self.restore(store, user_id)
        except SetUpFailed:
            self.release_lease(user_id)
            raise
        except Exception as error:
            self.report_store_failure("load", user_id, error)
            return error
        entry = Entry(user_id, regulator, version, now)
        self.entries[user_id] = entry
        self.counts["resident"] = len(self.entries)
        if len(self.entries) > self.max_resident:
            self.evict(keep=user_id)
        return entry

    def restore(self, store: Store, user_id: str, replay: Optional[List[LLMEvent]] = None) -> Tuple[Regulator, int]:
        """The user's regulator as stored, with `replay` fed to it and then the factory's options
        applied; a new one from the factory when nothing usable is stored. A snapshot velt refuses
        is reported with the user id and set aside, and the user starts afresh."""
        events = replay or []
        for _ in range(3):
            stored = store.load(user_id)
            if stored is None:
                self.counts["created"] += 1
                regulator = self.set_up(self.factory, user_id)
                self.replay(regulator, events)
                return regulator, NO_VERSION
            text, version = stored
            read = self.read_snapshot(user_id, text)
            if isinstance(read, Regulator):
                # Replayed before the options are set, so that a fast replay cannot look like
                # quick retries to an implicit-correction window.
                self.replay(read, events)
                self.counts["loaded"] += 1
                return self.set_up(self.configure, user_id, read), version
            self.counts["refused_snapshots"] += 1
            LOG.error(
                "regulator pool: the stored snapshot of user %r (version %d) is refused by velt and set aside; "
                "the user starts afresh: %s",
                user_id,
                version,
                read,
            )
            store.set_aside(user_id, read)
        raise RuntimeError(f"the stored snapshot of user {user_id!r} keeps being replaced by refused ones")

    @staticmethod
    def set_up(make: Callable[..., Regulator], *args: Any) -> Regulator:
        try:
            return make(*args)
        except Exception as error:
            raise SetUpFailed(error) from None

    @staticmethod
    def read_snapshot(user_id: str, text: str) -> "Regulator | str":
        """The restored regulator, or why the text is refused."""
        try:
            restored = Regulator.from_json(text)
        except ValueError as error:
            return str(error)
        if restored.user_id() != user_id:
            return f"the snapshot belongs to user {restored.user_id()!r}"
        return restored

    # ----------------------------------------------------------------- saving

    def save(self, entry: Entry) -> bool:
        """Writes the user's snapshot with compare-and-set.

        When the stored version moved on (another worker saved while this one believed it
        held the user: a lapsed lease, a store that lost its leases), the stored state wins
        as the base: it is loaded, the events this copy took since its own last save are
        replayed onto it, and that is saved. So no worker's learning is lost, and the
        merged regulator replaces this copy. A store failure leaves the copy as it is,
        marked unsaved, and the save is retried with growing delays.
        """
        store = self.require_store()
        user_id = entry.user_id
        text = ""
        try:
            for _ in range(MAX_MERGES_PER_SAVE):
                text = entry.regulator.export_json()
                try:
                    version = store.save(user_id, text, entry.version)
                except StaleVersion:
                    if self.landed_after_all(store, entry):
                        continue
                    self.counts["conflicts"] += 1
                    LOG.warning(
                        "regulator pool: user %r was saved by another worker since version %d; "
                        "merging this worker's %d newer events into the stored state",
                        user_id,
                        entry.version,
                        len(entry.since_save),
                    )
                    self.merge(store, entry)
                    continue
                entry.version = version
                entry.since_save.clear()
                entry.needs_save = entry.save_now = False
                entry.retry_delay = FIRST_RETRY_SECS
                entry.uncertain = None
                self.counts["saves"] += 1
                if self.retrying.pop(user_id, None) is not None:
                    self.counts["unsaved"] = len(self.retrying)
                    LOG.info("regulator pool: user %r saved after earlier failures", user_id)
                return True
            raise RuntimeError(f"user {user_id!r} kept being saved by another worker")
        except InvalidSnapshot as error:
            # Nothing to retry: the store refuses velt's own export. Keep the state and say so.
            LOG.error("regulator pool: the store refused the snapshot of user %r: %s", user_id, str(error))
            forget_frames(error)
            self.counts["store_failures"] += 1
        except Exception as error:
            self.report_store_failure("save", user_id, error)
            if text and entry.uncertain is None:
                # The write may have reached the store before the connection failed.
                entry.uncertain = (text, entry.version, len(entry.since_save))
        now = time.monotonic()
        entry.retry_at = now + entry.retry_delay
        entry.retry_delay = min(entry.retry_delay * 2, LAST_RETRY_SECS)
        self.retrying[user_id] = entry
        self.counts["unsaved"] = len(self.retrying)
        self.schedule(entry.retry_at)
        return False

    @staticmethod
    def landed_after_all(store: Store, entry: Entry) -> bool:
        """After a save that failed without an answer, a refused retry may only mean that the
        first write did land. Then the copy takes that version and keeps just the newer events,
        instead of merging its own events a second time."""
        if entry.uncertain is None:
            return False
        text, base_version, events_held = entry.uncertain
        entry.uncertain = None
        stored = store.load(entry.user_id)
        if stored != (text, base_version + 1):
            return False
        entry.version = base_version + 1
        del entry.since_save[:events_held]
        return True

    def merge(self, store: Store, entry: Entry) -> None:
        """Replaces the copy with the stored state plus the events taken since the copy's last save."""
        entry.regulator, entry.version = self.restore(store, entry.user_id, entry.since_save)
        entry.needs_save = True

    @staticmethod
    def replay(regulator: Regulator, events: List[LLMEvent]) -> None:
        for event in events:
            regulator.on_event(event)

    # ----------------------------------------------------------------- leases and dropping

    def lease_lost(self, entry: Entry) -> None:
        """Another worker may own the user now. If the lease is free again and nobody saved in
        between, this copy is still the user's; otherwise the copy hands over its unsaved events
        (a merging save) and is dropped, and the next call loads the user afresh."""
        store = self.require_store()
        user_id = entry.user_id
        self.counts["lost_leases"] += 1
        try:
            regained = store.acquire(user_id, self.token, self.lease_ttl)
            stored = store.load(user_id) if regained else None
        except Exception as error:
            self.report_store_failure("lease recovery", user_id, error)
            return
        stored_version = NO_VERSION if stored is None else stored[1]
        if regained and stored_version == entry.version:
            LOG.info("regulator pool: the lease of user %r had lapsed; taken again, nothing changed meanwhile", user_id)
            return
        LOG.warning("regulator pool: lost the lease of user %r; dropping this copy to reload it", user_id)
        if entry.needs_save and not self.save(entry):
            return  # kept until the save gets through; the merge inside the save does the reload
        self.drop(entry)
        if regained:
            self.release_lease(user_id)

    def release(self, entry: Entry) -> bool:
        """Saves (when needed), drops the copy and gives the lease up. False: the save failed, the copy stays."""
        if entry.needs_save and not self.save(entry):
            return False
        self.drop(entry)
        self.release_lease(entry.user_id)
        return True

    def drop(self, entry: Entry) -> None:
        if self.entries.get(entry.user_id) is entry:
            del self.entries[entry.user_id]
            self.counts["resident"] = len(self.entries)
        if self.retrying.pop(entry.user_id, None) is not None:
            self.counts["unsaved"] = len(self.retrying)

    def release_lease(self, user_id: str) -> None:
        try:
            self.require_store().release(user_id, self.token)
        except Exception as error:  # it runs out by itself after lease_ttl
            self.report_store_failure("lease release", user_id, error)

    def evict(self, keep: Optional[str]) -> None:
        for entry in list(self.entries.values()):  # least recently used first
            if len(self.entries) <= self.max_resident:
                return
            if entry.user_id != keep and self.release(entry):
                self.counts["evictions"] += 1

    # ----------------------------------------------------------------- pool-wide calls

    def flush(self) -> List[str]:
        """Saves every resident user with unsaved changes; returns those whose save failed."""
        return [entry.user_id for entry in list(self.entries.values()) if entry.needs_save and not self.save(entry)]

    def release_user(self, user_id: str) -> bool:
        entry = self.entries.get(user_id)
        return entry is None or self.release(entry)

    def delete_user(self, user_id: str) -> None:
        self.require_store().delete(user_id)
        entry = self.entries.get(user_id)
        if entry is not None:
            self.drop(entry)

    def shut_down(self, timeout: float) -> List[str]:
        """Saves and releases every user, retrying failed saves until `timeout`; returns those left unsaved."""
        self.stopped = True
        deadline = time.monotonic() + timeout
        delay = FIRST_RETRY_SECS
        while True:
            for entry in list(self.entries.values()):
                self.release(entry)
            if not self.entries or time.monotonic() >= deadline:
                break
            time.sleep(min(delay, max(0.0, deadline - time.monotonic())))
            delay = min(delay * 2, LAST_RETRY_SECS)
        unsaved = list(self.entries)
        if unsaved:
            LOG.error("regulator pool: closing with unsaved learned state for users %r; the store kept failing", unsaved)
        for user_id, waiting in list(self.waiting.items()):
            for call in waiting.calls:
                call.finish(error=PoolClosed("the regulator pool closed before the user's lease was free"))
        self.waiting.clear()
        self.entries.clear()  # the regulators go here, on the thread that made them
        self.retrying.clear()
        self.counts.update(resident=0, waiting=0)
        return unsaved

    def finish_store(self) -> None:
        if self.close_store and self.store is not None:
            try:
                self.store.close()
            except Exception as error:
                LOG.warning("regulator pool: closing its store failed: %s", str(error))

    # ----------------------------------------------------------------- helpers

    def require_store(self) -> Store:
        assert self.store is not None, "the store is opened before any call is served"
        return self.store

    def report_store_failure(self, operation: str, user_id: str, error: BaseException) -> None:
        # Counted every time; logged at most once a second so an outage does not flood the log.
        # Its frames are dropped: the failure may be kept (a waiting call's cause) beyond them.
        forget_frames(error)
        self.counts["store_failures"] += 1
        now = time.monotonic()
        if now - self.last_failure_log < 1.0:
            self.quiet_failures += 1
            return
        more = f" ({self.quiet_failures} more store failures since the last report)" if self.quiet_failures else ""
        LOG.warning(
            "regulator pool: store %s for user %r failed, will retry: %s: %s%s",
            operation,
            user_id,
            type(error).__name__,
            str(error),
            more,
        )
        self.last_failure_log = now
        self.quiet_failures = 0
