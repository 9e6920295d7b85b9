"""The PostgreSQL store: a version column for compare-and-set and leases as rows that expire by the server's clock."""

from __future__ import annotations

import contextlib
import os
import threading
import uuid
from types import TracebackType
from typing import Any, Callable, List, Optional, Tuple, Type, TypeVar

from veltkit._optional import require
from veltkit.store._checks import check_key, check_snapshot, check_ttl, check_version
from veltkit.store._protocol import NO_VERSION, SetAsideSnapshot, StaleVersion, StoreUnavailable

_T = TypeVar("_T")

# Any fixed number: two processes making the schema at once take turns on it.
_SCHEMA_LOCK = 0x76656C74

_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS velt_snapshots (
        user_id text PRIMARY KEY,
        snapshot text NOT NULL,
        version bigint NOT NULL,
        saved_at timestamptz NOT NULL DEFAULT now(),
        write_id text
    )""",
    """CREATE TABLE IF NOT EXISTS velt_leases (
        user_id text PRIMARY KEY,
        owner text NOT NULL,
        expires_at timestamptz NOT NULL
    )""",
    """CREATE TABLE IF NOT EXISTS velt_set_aside (
        id bigserial PRIMARY KEY,
        user_id text NOT NULL,
        snapshot text NOT NULL,
        version bigint NOT NULL,
        reason text NOT NULL,
        set_aside_at timestamptz NOT NULL DEFAULT now()
    )""",
    "CREATE INDEX IF NOT EXISTS velt_set_aside_user ON velt_set_aside (user_id)",
)


class PostgresStore:
    """Snapshots and leases in PostgreSQL tables (made on first use), through psycopg 3.

    Saving compares the version column in the same statement that writes
    (`UPDATE ... WHERE version = ...`; the first save inserts and finds a conflict if
    someone was first). Lease expiry is compared against the server's clock, so workers on
    machines whose clocks differ still agree. One connection, shared by threads under a
    lock and made again after the server was lost. The tables live in `schema` (made when
    missing) when one is given, else in the connection's search path. Needs
    `pip install "velt[postgres]"`; `connect_options` go to `psycopg.connect`.
    """

    def __init__(
        self, dsn: str, *, schema: Optional[str] = None, connect_timeout: float = 10.0, **connect_options: Any
    ) -> None:
        self._psycopg = require("psycopg", "postgres")
        self._dsn = dsn
        self._schema = schema
        self._options: dict[str, Any] = {"connect_timeout": max(1, round(connect_timeout))}
        self._options.update(connect_options)
        self._options["autocommit"] = True
        self._lock = threading.RLock()
        self._connection: Any = None
        self._closed = False
        self._pid = os.getpid()
        # A connection inherited through fork() belongs to the parent: kept referenced and never used or
        # closed here, since closing it would end the parent's session.
        self._inherited: List[Any] = []

    def _run(self, operation: Callable[[Any], _T]) -> _T:
        """Runs `operation` with a cursor on the live connection.

        A connection found broken (the server restarted since its last use) is made again
        and the operation run once more; every operation is safe to repeat. A server that
        cannot be reached is reported as StoreUnavailable.
        """
        if os.getpid() != self._pid:
            self._lock = threading.RLock()
            self._inherited.append(self._connection)
            self._connection = None
            self._pid = os.getpid()
        with self._lock:
            if self._closed:
                raise ValueError("the store is closed")
            while True:
                reused = self._connection is not None
                try:
                    if self._connection is None:
                        self._connection = self._connect()
                    with self._connection.cursor() as cursor:
                        return operation(cursor)
                except self._psycopg.OperationalError as error:
                    self._drop_connection()
                    if not reused:
                        raise StoreUnavailable(f"PostgreSQL store unavailable: {error}") from error

    def _connect(self) -> Any:
        connection = self._psycopg.connect(self._dsn, **self._options)
        try:
            with connection.transaction(), connection.cursor() as cursor:
                cursor.execute("SELECT pg_advisory_xact_lock(%s)", (_SCHEMA_LOCK,))
                if self._schema is not None:
                    name = self._psycopg.sql.Identifier(self._schema)
                    cursor.execute(self._psycopg.sql.SQL("CREATE SCHEMA IF NOT EXISTS {}").format(name))
                    cursor.execute(self._psycopg.sql.SQL("SET search_path TO {}").format(name))
                for statement in _SCHEMA:
                    cursor.execute(statement)
        except BaseException:
            connection.close()
            raise
        return connection

    def _drop_connection(self) -> None:
        connection, self._connection = self._connection, None
        if connection is not None:
            with contextlib.suppress(Exception):
                connection.close()

    def load(self, user_id: str) -> Optional[Tuple[str, int]]:
        check_key(user_id, "user_id")

        def load(cursor: Any) -> Optional[Tuple[str, int]]:
            cursor.execute("SELECT snapshot, version FROM velt_snapshots WHERE user_id = %s", (user_id,))
            row = cursor.fetchone()
            return None if row is None else (row[0], int(row[1]))

        return self._run(load)

    def save(self, user_id: str, snapshot: str, expected_version: int) -> int:
        check_key(user_id, "user_id")
        check_version(expected_version)
        check_snapshot(user_id, snapshot)
        # Marks this write, so that a save repeated after its reply was lost recognises it.
        write_id = uuid.uuid4().hex

        def save(cursor: Any) -> int:
            if expected_version == NO_VERSION:
                cursor.execute(
                    "INSERT INTO velt_snapshots (user_id, snapshot, version, write_id) VALUES (%s, %s, 1, %s)"
                    " ON CONFLICT (user_id) DO NOTHING RETURNING version",
                    (user_id, snapshot, write_id),
                )
            else:
                cursor.execute(
                    "UPDATE velt_snapshots SET snapshot = %s, version = version + 1, saved_at = now(), write_id = %s"
                    " WHERE user_id = %s AND version = %s RETURNING version",
                    (snapshot, write_id, user_id, expected_version),
                )
            row = cursor.fetchone()
            if row is not None:
                return int(row[0])
            cursor.execute("SELECT version, write_id FROM velt_snapshots WHERE user_id = %s", (user_id,))
            stored = cursor.fetchone()
            if stored is not None and stored[1] == write_id:
                return int(stored[0])
            raise StaleVersion(user_id, expected_version, None if stored is None else int(stored[0]))

        return self._run(save)

    def set_aside(self, user_id: str, reason: str) -> None:
        check_key(user_id, "user_id")
        if not isinstance(reason, str):
            raise TypeError(f"reason must be a str, not {type(reason).__name__}")
        self._run(
            lambda cursor: cursor.execute(
                "WITH moved AS (DELETE FROM velt_snapshots WHERE user_id = %s RETURNING user_id, snapshot, version)"
                " INSERT INTO velt_set_aside (user_id, snapshot, version, reason)"
                " SELECT user_id, snapshot, version, %s FROM moved",
                (user_id, reason),
            )
        )

    def set_aside_snapshots(self, user_id: str) -> List[SetAsideSnapshot]:
        """The snapshots set aside for the user, oldest first."""
        check_key(user_id, "user_id")

        def read(cursor: Any) -> List[SetAsideSnapshot]:
            cursor.execute(
                "SELECT snapshot, version, reason, extract(epoch FROM set_aside_at)::float8"
                " FROM velt_set_aside WHERE user_id = %s ORDER BY id",
                (user_id,),
            )
            return [SetAsideSnapshot(user_id, row[0], int(row[1]), row[2], float(row[3])) for row in cursor.fetchall()]

        return self._run(read)

    def delete(self, user_id: str) -> None:
        check_key(user_id, "user_id")

        def delete(cursor: Any) -> None:
            with cursor.connection.transaction():
                for table in ("velt_snapshots", "velt_leases", "velt_set_aside"):
                    cursor.execute(f"DELETE FROM {table} WHERE user_id = %s", (user_id,))

        self._run(delete)

    def users(self) -> List[str]:
        def users(cursor: Any) -> List[str]:
            cursor.execute('SELECT user_id FROM velt_snapshots ORDER BY user_id COLLATE "C"')
            return [row[0] for row in cursor.fetchall()]

        return self._run(users)

    def acquire(self, user_id: str, owner: str, ttl: float) -> bool:
        check_key(user_id, "user_id")
        check_key(owner, "owner")
        seconds = check_ttl(ttl)
        # Taken when free, expired or already the owner's; a repeat by the owner finds it its own.
        return self._run(
            lambda cursor: cursor.execute(
                "INSERT INTO velt_leases (user_id, owner, expires_at)"
                " VALUES (%s, %s, clock_timestamp() + make_interval(secs => %s))"
                " ON CONFLICT (user_id) DO UPDATE SET owner = EXCLUDED.owner, expires_at = EXCLUDED.expires_at"
                " WHERE velt_leases.owner = EXCLUDED.owner OR velt_leases.expires_at <= clock_timestamp()"
                " RETURNING owner",
                (user_id, owner, seconds),
            ).fetchone()
            is not None
        )

    def renew(self, user_id: str, owner: str, ttl: float) -> bool:
        check_key(user_id, "user_id")
        check_key(owner, "owner")
        seconds = check_ttl(ttl)
        return self._run(
            lambda cursor: cursor.execute(
                "UPDATE velt_leases SET expires_at = clock_timestamp() + make_interval(secs => %s)"
                " WHERE user_id = %s AND owner = %s AND expires_at > clock_timestamp() RETURNING owner",
                (seconds, user_id, owner),
            ).fetchone()
            is not None
        )

    def release(self, user_id: str, owner: str) -> None:
        check_key(user_id, "user_id")
        check_key(owner, "owner")
        self._run(
            lambda cursor: cursor.execute(
                "DELETE FROM velt_leases WHERE user_id = %s AND owner = %s", (user_id, owner)
            )
        )

    def close(self) -> None:
        with self._lock:
            self._closed = True
            self._drop_connection()

    def __enter__(self) -> PostgresStore:
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return "PostgresStore()" if self._schema is None else f"PostgresStore(schema={self._schema!r})"
