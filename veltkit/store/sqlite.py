"""The embedded store: one SQLite file in WAL mode, shared safely by the threads and processes of one machine."""

from __future__ import annotations

import contextlib
import os
import sqlite3
import threading
import time
from types import TracebackType
from typing import Iterator, List, Optional, Tuple, Type

from veltkit.store._checks import check_key, check_snapshot, check_ttl, check_version
from veltkit.store._protocol import NO_VERSION, SetAsideSnapshot, StaleVersion, StoreUnavailable

_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS velt_snapshots (
        user_id TEXT PRIMARY KEY,
        snapshot TEXT NOT NULL,
        version INTEGER NOT NULL,
        saved_at REAL NOT NULL
    )""",
    """CREATE TABLE IF NOT EXISTS velt_leases (
        user_id TEXT PRIMARY KEY,
        owner TEXT NOT NULL,
        expires_at REAL NOT NULL
    )""",
    """CREATE TABLE IF NOT EXISTS velt_set_aside (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        user_id TEXT NOT NULL,
        snapshot TEXT NOT NULL,
        version INTEGER NOT NULL,
        reason TEXT NOT NULL,
        set_aside_at REAL NOT NULL
    )""",
    "CREATE INDEX IF NOT EXISTS velt_set_aside_user ON velt_set_aside (user_id)",
)


class SQLiteStore:
    """Snapshots and leases in one SQLite file (made, with its tables, on first use).

    Several processes of one machine may open the same file: writes take SQLite's write
    lock (`BEGIN IMMEDIATE`) and wait for it up to `timeout` seconds. Each thread gets its
    own connection. Lease times follow this machine's wall clock. Commits are durable
    across a crash of the process; with `synchronous="NORMAL"` (the default, as usual for
    WAL) the last commits may be lost to a power failure, with "FULL" they are not.
    """

    def __init__(self, path: str | os.PathLike[str], *, timeout: float = 30.0, synchronous: str = "NORMAL") -> None:
        path_text = os.fspath(path)
        if path_text in ("", ":memory:"):
            raise ValueError("SQLiteStore needs a file path that every thread and process can open")
        if synchronous.upper() not in ("NORMAL", "FULL", "EXTRA"):
            raise ValueError(f"synchronous must be NORMAL, FULL or EXTRA, got {synchronous!r}")
        self._path = path_text
        self._timeout = timeout
        self._synchronous = synchronous.upper()
        self._local = threading.local()
        self._connections: List[sqlite3.Connection] = []
        self._lock = threading.Lock()
        self._closed = False
        self._schema_made = False
        self._pid = os.getpid()
        # Connections inherited through fork(): never used again, and left open, since they belong to the parent.
        self._inherited: List[sqlite3.Connection] = []

    @property
    def path(self) -> str:
        return self._path

    def _connection(self) -> sqlite3.Connection:
        if os.getpid() != self._pid:
            self._forget_parent_connections()
        connection: Optional[sqlite3.Connection] = getattr(self._local, "connection", None)
        if connection is not None:
            return connection
        if self._closed:
            raise ValueError("the store is closed")
        directory = os.path.dirname(os.path.abspath(self._path))
        os.makedirs(directory, exist_ok=True)
        # isolation_level=None: transactions are begun explicitly, so a compare-and-set holds
        # the write lock from its read to its write. Closed from close(), on whatever thread.
        connection = sqlite3.connect(
            self._path, timeout=self._timeout, isolation_level=None, check_same_thread=False
        )
        try:
            connection.execute(f"PRAGMA busy_timeout = {int(self._timeout * 1000)}")
            _switch_to_wal(connection, self._timeout)
            connection.execute(f"PRAGMA synchronous = {self._synchronous}")
            if not self._schema_made:
                with _write(connection):
                    for statement in _SCHEMA:
                        connection.execute(statement)
                self._schema_made = True
        except BaseException:
            connection.close()
            raise
        with self._lock:
            if self._closed:
                connection.close()
                raise ValueError("the store is closed")
            self._connections.append(connection)
        self._local.connection = connection
        return connection

    def _forget_parent_connections(self) -> None:
        """In a child made by fork(): a SQLite connection must not cross a fork, so this process opens its own."""
        self._lock = threading.Lock()
        self._inherited.extend(self._connections)
        self._connections = []
        self._local = threading.local()
        self._pid = os.getpid()

    def load(self, user_id: str) -> Optional[Tuple[str, int]]:
        check_key(user_id, "user_id")
        with _reporting():
            row = self._connection().execute(
                "SELECT snapshot, version FROM velt_snapshots WHERE user_id = ?", (user_id,)
            ).fetchone()
        return None if row is None else (row[0], row[1])

    def save(self, user_id: str, snapshot: str, expected_version: int) -> int:
        check_key(user_id, "user_id")
        check_version(expected_version)
        check_snapshot(user_id, snapshot)
        with _reporting():
            connection = self._connection()
            with _write(connection):
                row = connection.execute(
                    "SELECT version FROM velt_snapshots WHERE user_id = ?", (user_id,)
                ).fetchone()
                stored = NO_VERSION if row is None else int(row[0])
                if stored != expected_version:
                    raise StaleVersion(user_id, expected_version, None if row is None else stored)
                if row is None:
                    connection.execute(
                        "INSERT INTO velt_snapshots (user_id, snapshot, version, saved_at) VALUES (?, ?, ?, ?)",
                        (user_id, snapshot, stored + 1, time.time()),
                    )
                else:
                    connection.execute(
                        "UPDATE velt_snapshots SET snapshot = ?, version = ?, saved_at = ? WHERE user_id = ?",
                        (snapshot, stored + 1, time.time(), user_id),
                    )
        return stored + 1

    def set_aside(self, user_id: str, reason: str) -> None:
        check_key(user_id, "user_id")
        if not isinstance(reason, str):
            raise TypeError(f"reason must be a str, not {type(reason).__name__}")
        with _reporting():
            connection = self._connection()
            with _write(connection):
                connection.execute(
                    "INSERT INTO velt_set_aside (user_id, snapshot, version, reason, set_aside_at)"
                    " SELECT user_id, snapshot, version, ?, ? FROM velt_snapshots WHERE user_id = ?",
                    (reason, time.time(), user_id),
                )
                connection.execute("DELETE FROM velt_snapshots WHERE user_id = ?", (user_id,))

    def set_aside_snapshots(self, user_id: str) -> List[SetAsideSnapshot]:
        """The snapshots set aside for the user, oldest first."""
        check_key(user_id, "user_id")
        with _reporting():
            rows = self._connection().execute(
                "SELECT snapshot, version, reason, set_aside_at FROM velt_set_aside WHERE user_id = ? ORDER BY id",
                (user_id,),
            ).fetchall()
        return [SetAsideSnapshot(user_id, row[0], row[1], row[2], row[3]) for row in rows]

    def delete(self, user_id: str) -> None:
        check_key(user_id, "user_id")
        with _reporting():
            connection = self._connection()
            with _write(connection):
                for table in ("velt_snapshots", "velt_leases", "velt_set_aside"):
                    connection.execute(f"DELETE FROM {table} WHERE user_id = ?", (user_id,))

    def users(self) -> List[str]:
        with _reporting():
            rows = self._connection().execute("SELECT user_id FROM velt_snapshots ORDER BY user_id").fetchall()
        return [row[0] for row in rows]

    def acquire(self, user_id: str, owner: str, ttl: float) -> bool:
        check_key(user_id, "user_id")
        check_key(owner, "owner")
        seconds = check_ttl(ttl)
        with _reporting():
            connection = self._connection()
            with _write(connection):
                now = time.time()
                row = connection.execute(
                    "SELECT owner, expires_at FROM velt_leases WHERE user_id = ?", (user_id,)
                ).fetchone()
                if row is not None and row[0] != owner and row[1] > now:
                    return False
                connection.execute(
                    "INSERT OR REPLACE INTO velt_leases (user_id, owner, expires_at) VALUES (?, ?, ?)",
                    (user_id, owner, now + seconds),
                )
                return True

    def renew(self, user_id: str, owner: str, ttl: float) -> bool:
        check_key(user_id, "user_id")
        check_key(owner, "owner")
        seconds = check_ttl(ttl)
        with _reporting():
            connection = self._connection()
            with _write(connection):
                now = time.time()
                cursor = connection.execute(
                    "UPDATE velt_leases SET expires_at = ? WHERE user_id = ? AND owner = ? AND expires_at > ?",
                    (now + seconds, user_id, owner, now),
                )
                return cursor.rowcount == 1

    def release(self, user_id: str, owner: str) -> None:
        check_key(user_id, "user_id")
        check_key(owner, "owner")
        with _reporting():
            self._connection().execute(
                "DELETE FROM velt_leases WHERE user_id = ? AND owner = ?", (user_id, owner)
            )

    def close(self) -> None:
        with self._lock:
            self._closed = True
            connections, self._connections = self._connections, []
        for connection in connections:
            connection.close()
        self._local = threading.local()

    def __enter__(self) -> SQLiteStore:
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"SQLiteStore({self._path!r})"


def _switch_to_wal(connection: sqlite3.Connection, timeout: float) -> None:
    """Puts the file in write-ahead-log mode, waiting up to `timeout` seconds for other processes.

    Switching a new file needs it alone for a moment, and SQLite answers a second process that
    switches at the same time with "database is locked" at once, without its busy wait.
    """
    deadline = time.monotonic() + timeout
    delay = 0.001
    while True:
        try:
            connection.execute("PRAGMA journal_mode = WAL")
            return
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() >= deadline:
                raise
        time.sleep(delay)
        delay = min(delay * 2, 0.05)


@contextlib.contextmanager
def _write(connection: sqlite3.Connection) -> Iterator[None]:
    """A write transaction holding SQLite's write lock from its first read: commits, or rolls back on error."""
    connection.execute("BEGIN IMMEDIATE")
    try:
        yield
    except BaseException:
        if connection.in_transaction:
            connection.execute("ROLLBACK")
        raise
    try:
        connection.execute("COMMIT")
    except BaseException:
        if connection.in_transaction:
            connection.execute("ROLLBACK")
        raise


@contextlib.contextmanager
def _reporting() -> Iterator[None]:
    """Turns SQLite's "cannot reach the file now" failures (locked past the timeout, I/O) into StoreUnavailable."""
    try:
        yield
    except sqlite3.OperationalError as error:
        raise StoreUnavailable(f"SQLite store unavailable: {error}") from error
