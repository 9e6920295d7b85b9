"""The Redis store: snapshots and leases under one key prefix, each change made by one server-side script."""

from __future__ import annotations

import contextlib
import math
import time
import uuid
from types import TracebackType
from typing import Any, Iterator, List, Optional, Tuple, Type

from veltkit._optional import require
from veltkit.store._checks import check_key, check_snapshot, check_ttl, check_version
from veltkit.store._protocol import SetAsideSnapshot, StaleVersion, StoreUnavailable

# Compare-and-set: writes only when the stored version (0 when none) is the expected one. Each
# save marks its write, so that a save the client sent again after a lost reply recognises it.
_SAVE = """
local stored = tonumber(redis.call('HGET', KEYS[1], 'version') or '0')
if stored ~= tonumber(ARGV[2]) then
  if redis.call('HGET', KEYS[1], 'write') == ARGV[5] then return {1, stored} end
  return {0, stored}
end
redis.call('HSET', KEYS[1], 'snapshot', ARGV[1], 'version', stored + 1, 'saved_at', ARGV[4], 'write', ARGV[5])
redis.call('SADD', KEYS[2], ARGV[3])
return {1, stored + 1}
"""

# Moves the stored snapshot to the user's set-aside stream, so that loading finds nothing.
_SET_ASIDE = """
local stored = redis.call('HMGET', KEYS[1], 'snapshot', 'version')
if not stored[1] then return 0 end
redis.call('XADD', KEYS[3], '*', 'snapshot', stored[1], 'version', stored[2], 'reason', ARGV[2],
           'set_aside_at', ARGV[3])
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[1])
return 1
"""

# Leases: a key holding the owner's token with a time to live; only the owner renews or releases it.
_ACQUIRE = """
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 1
end
return 0
"""

_RENEW = """
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 1
end
return 0
"""

_RELEASE = """
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 0
"""


class RedisStore:
    """Snapshots and leases in Redis (5 or later), every key under `prefix`.

    Per user: a hash `<prefix>snapshot:<user id>` (snapshot, version, saved_at, write mark), a lease key
    `<prefix>lease:<user id>` holding the owner's token with a time to live (`SET NX PX`), and
    a stream `<prefix>set-aside:<user id>`; the set `<prefix>users` lists the users with a
    snapshot. Lease times follow the server's clock. Needs `pip install "velt[redis]"`;
    `client_options` go to `redis.Redis.from_url`.
    """

    def __init__(self, url: str, *, prefix: str = "velt:", **client_options: Any) -> None:
        redis = require("redis", "redis")
        require("redis.backoff", "redis")
        require("redis.retry", "redis")
        self._errors = (redis.exceptions.ConnectionError, redis.exceptions.TimeoutError)
        # A lost connection is tried again a few times within a second (redis-py's own
        # default waits far longer), then reported as StoreUnavailable.
        retry = redis.retry.Retry(redis.backoff.ExponentialBackoff(cap=0.25, base=0.02), 4)
        options: dict[str, Any] = {"socket_timeout": 10.0, "socket_connect_timeout": 10.0, "retry": retry}
        options.update(client_options)
        options["decode_responses"] = False
        self._client: Any = redis.Redis.from_url(url, **options)
        self._closed = False
        self._prefix = prefix.encode("utf-8")
        self._save = self._client.register_script(_SAVE)
        self._set_aside = self._client.register_script(_SET_ASIDE)
        self._acquire = self._client.register_script(_ACQUIRE)
        self._renew = self._client.register_script(_RENEW)
        self._release = self._client.register_script(_RELEASE)

    def _key(self, kind: str, user_id: str) -> bytes:
        return self._prefix + kind.encode("ascii") + b":" + user_id.encode("utf-8")

    @property
    def _users_key(self) -> bytes:
        return self._prefix + b"users"

    @contextlib.contextmanager
    def _reporting(self) -> Iterator[None]:
        if self._closed:
            raise ValueError("the store is closed")
        try:
            yield
        except self._errors as error:
            raise StoreUnavailable(f"Redis store unavailable: {error}") from error

    def load(self, user_id: str) -> Optional[Tuple[str, int]]:
        check_key(user_id, "user_id")
        with self._reporting():
            snapshot, version = self._client.hmget(self._key("snapshot", user_id), ["snapshot", "version"])
        if snapshot is None or version is None:
            return None
        return snapshot.decode("utf-8"), int(version)

    def save(self, user_id: str, snapshot: str, expected_version: int) -> int:
        check_key(user_id, "user_id")
        check_version(expected_version)
        check_snapshot(user_id, snapshot)
        with self._reporting():
            written, version = self._save(
                keys=[self._key("snapshot", user_id), self._users_key],
                args=[
                    snapshot.encode("utf-8"),
                    expected_version,
                    user_id.encode("utf-8"),
                    repr(time.time()),
                    uuid.uuid4().hex,
                ],
            )
        if not written:
            raise StaleVersion(user_id, expected_version, int(version) or None)
        return int(version)

    def set_aside(self, user_id: str, reason: str) -> None:
        check_key(user_id, "user_id")
        if not isinstance(reason, str):
            raise TypeError(f"reason must be a str, not {type(reason).__name__}")
        with self._reporting():
            self._set_aside(
                keys=[self._key("snapshot", user_id), self._users_key, self._key("set-aside", user_id)],
                args=[user_id.encode("utf-8"), reason.encode("utf-8"), repr(time.time())],
            )

    def set_aside_snapshots(self, user_id: str) -> List[SetAsideSnapshot]:
        """The snapshots set aside for the user, oldest first."""
        check_key(user_id, "user_id")
        with self._reporting():
            entries = self._client.xrange(self._key("set-aside", user_id))
        return [
            SetAsideSnapshot(
                user_id,
                fields[b"snapshot"].decode("utf-8"),
                int(fields[b"version"]),
                fields[b"reason"].decode("utf-8"),
                float(fields[b"set_aside_at"]),
            )
            for _, fields in entries
        ]

    def delete(self, user_id: str) -> None:
        check_key(user_id, "user_id")
        with self._reporting():
            transaction = self._client.pipeline(transaction=True)
            transaction.delete(
                self._key("snapshot", user_id), self._key("lease", user_id), self._key("set-aside", user_id)
            )
            transaction.srem(self._users_key, user_id.encode("utf-8"))
            transaction.execute()

    def users(self) -> List[str]:
        with self._reporting():
            members = self._client.smembers(self._users_key)
        return sorted(member.decode("utf-8") for member in members)

    def acquire(self, user_id: str, owner: str, ttl: float) -> bool:
        return self._lease(self._acquire, user_id, owner, ttl)

    def renew(self, user_id: str, owner: str, ttl: float) -> bool:
        return self._lease(self._renew, user_id, owner, ttl)

    def release(self, user_id: str, owner: str) -> None:
        check_key(user_id, "user_id")
        check_key(owner, "owner")
        with self._reporting():
            self._release(keys=[self._key("lease", user_id)], args=[owner.encode("utf-8")])

    def _lease(self, script: Any, user_id: str, owner: str, ttl: float) -> bool:
        check_key(user_id, "user_id")
        check_key(owner, "owner")
        milliseconds = max(1, math.ceil(check_ttl(ttl) * 1000))
        with self._reporting():
            return bool(script(keys=[self._key("lease", user_id)], args=[owner.encode("utf-8"), milliseconds]))

    def close(self) -> None:
        self._closed = True
        self._client.close()

    def __enter__(self) -> RedisStore:
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"RedisStore(prefix={self._prefix.decode('utf-8')!r})"
