"""Real Redis and PostgreSQL servers for the tests: the ones the test script started, or servers started here.

`redis_url()` and `postgres_dsn()` name a server for ordinary tests: the one in VELT_TEST_REDIS_URL /
VELT_TEST_POSTGRES_DSN, else one started here once per test process from Debian's binaries; without
those binaries the test is skipped, saying why, or fails in CI. `RedisServer` and `PostgresServer`
own a server process for fault tests: `stop()` / `kill()` and `start()` again on the same port and
data directory (what was committed survives), `restart()`, `close()`, and `with` support.
"""

from __future__ import annotations

import atexit
import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid
from typing import Any, Dict, List, Optional

import pytest

_STARTUP_TIMEOUT = 60.0


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port: int = probe.getsockname()[1]
        return port


def unique_name(prefix: str = "t") -> str:
    """A fresh name (Redis key prefix, PostgreSQL schema) so that tests sharing a server never meet."""
    return f"{prefix}_{uuid.uuid4().hex[:12]}"


def missing_server(reason: str) -> None:
    """Skips the test outside CI, saying why; in CI a missing server is a failure."""
    if os.environ.get("CI"):
        pytest.fail(f"{reason} (CI must run this test)")
    pytest.skip(reason)


def redis_server_binary() -> Optional[str]:
    return shutil.which("redis-server")


def postgres_bin_dir() -> Optional[str]:
    candidates = sorted(
        glob.glob("/usr/lib/postgresql/*/bin"), key=lambda path: int(path.split("/")[-2].split(".")[0])
    )
    for directory in reversed(candidates):
        if os.path.exists(os.path.join(directory, "initdb")):
            return directory
    return None


def _children(parent: int) -> List[int]:
    """The processes whose parent is `parent` (Linux /proc)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            found.append(int(entry))
    return found


class _ServerProcess:
    """One server process in its own session (so that kill() takes its children too), in a temporary directory."""

    def __init__(self, name: str) -> None:
        self.port = free_port()
        self.directory = tempfile.mkdtemp(prefix=f"velt-{name}-")
        os.chmod(self.directory, 0o755)
        self._process: Optional[subprocess.Popen[bytes]] = None
        self._log_path = os.path.join(self.directory, f"{name}.log")

    def _command(self) -> List[str]:
        raise NotImplementedError

    def _ready(self) -> bool:
        raise NotImplementedError

    def _popen_options(self) -> Dict[str, Any]:
        return {}

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def start(self) -> None:
        if self.running:
            return
        with open(self._log_path, "ab") as log:
            self._process = subprocess.Popen(
                self._command(),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                cwd=self.directory,
                start_new_session=True,
                **self._popen_options(),
            )
        deadline = time.monotonic() + _STARTUP_TIMEOUT
        while not self._ready():
            if self._process.poll() is not None or time.monotonic() > deadline:
                self.kill()
                raise RuntimeError(f"server did not start; its log:\n{self.log()}")
            time.sleep(0.05)

    def stop(self) -> None:
        """A clean shutdown: the server writes out what it holds."""
        self._end(self._stop_signal)

    def kill(self) -> None:
        """SIGKILL to the server and all its children at once, as a crash of its machine would end it."""
        if self._process is not None:
            # PostgreSQL's children run in sessions of their own: killing the group would miss them,
            # and a backend that outlived its postmaster could still answer a query.
            for pid in _children(self._process.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self._end(signal.SIGKILL)

    def restart(self) -> None:
        self.stop()
        self.start()

    _stop_signal = signal.SIGTERM

    def _end(self, signum: int) -> None:
        process, self._process = self._process, None
        if process is None:
            return
        if process.poll() is None:
            try:
                os.killpg(process.pid, signum)
            except ProcessLookupError:
                pass
            try:
                process.wait(timeout=_STARTUP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        if signum == signal.SIGKILL:
            # Children of a killed server may hold its port or shared memory a moment longer.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._wait_port_free()

    def _wait_port_free(self) -> None:
        deadline = time.monotonic() + _STARTUP_TIMEOUT
        while time.monotonic() < deadline:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) != 0:
                    return
            time.sleep(0.05)

    def log(self) -> str:
        try:
            with open(self._log_path, encoding="utf-8", errors="replace") as log:
                return log.read()[-4000:]
        except OSError:
            return ""

    def close(self) -> None:
        self.kill()
        shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self) -> Any:
        self.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


class RedisServer(_ServerProcess):
    """redis-server on 127.0.0.1 with an append-only file, by default synced at every write (no acknowledged write is lost)."""

    def __init__(self, appendfsync: str = "always") -> None:
        self._appendfsync = appendfsync
        binary = redis_server_binary()
        if binary is None:
            raise FileNotFoundError("redis-server is not installed (Debian package redis-server)")
        self._binary = binary
        super().__init__("redis")

    @property
    def url(self) -> str:
        return f"redis://127.0.0.1:{self.port}/0"

    def _command(self) -> List[str]:
        return [
            self._binary, "--bind", "127.0.0.1", "--port", str(self.port), "--dir", self.directory,
            "--save", "", "--appendonly", "yes", "--appendfsync", self._appendfsync, "--daemonize", "no",
        ]  # fmt: skip

    def _ready(self) -> bool:
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1.0) as connection:
                connection.sendall(b"PING\r\n")
                return connection.recv(64).startswith(b"+PONG")
        except OSError:
            return False


class PostgresServer(_ServerProcess):
    """A PostgreSQL cluster of its own on 127.0.0.1, run as the unprivileged postgres user when we are root.

    Without `fsync` (the default, for speed in tests) a crash of the server keeps every commit,
    a crash of the machine may not.
    """

    _stop_signal = signal.SIGINT  # PostgreSQL's "fast" shutdown

    def __init__(self, fsync: bool = False) -> None:
        self._fsync = fsync
        bin_dir = postgres_bin_dir()
        if bin_dir is None:
            raise FileNotFoundError("PostgreSQL is not installed (Debian package postgresql)")
        self._bin_dir = bin_dir
        super().__init__("postgres")
        self._data = os.path.join(self.directory, "data")
        if os.geteuid() == 0:
            shutil.chown(self.directory, "postgres", "postgres")
        subprocess.run(
            [os.path.join(bin_dir, "initdb"), "-D", self._data, "-U", "postgres", "--auth=trust",
             "-E", "UTF8", "--locale=C.UTF-8"],
            check=True, capture_output=True, cwd=self.directory, **self._popen_options(),
        )  # fmt: skip

    @property
    def dsn(self) -> str:
        return f"postgresql://postgres@127.0.0.1:{self.port}/postgres"

    def _popen_options(self) -> Dict[str, Any]:
        if os.geteuid() != 0:
            return {}
        env = dict(os.environ, HOME=self.directory, USER="postgres", LOGNAME="postgres")
        return {"user": "postgres", "group": "postgres", "extra_groups": [], "env": env}

    def _command(self) -> List[str]:
        return [
            os.path.join(self._bin_dir, "postgres"), "-D", self._data, "-p", str(self.port),
            "-k", self.directory, "-c", "listen_addresses=127.0.0.1", "-c", f"fsync={'on' if self._fsync else 'off'}",
        ]  # fmt: skip

    def _ready(self) -> bool:
        result = subprocess.run(
            [os.path.join(self._bin_dir, "pg_isready"), "-q", "-h", "127.0.0.1", "-p", str(self.port)],
            capture_output=True,
        )
        return result.returncode == 0


_started: Dict[str, _ServerProcess] = {}


def _shared(kind: str) -> _ServerProcess:
    if kind not in _started:
        server: _ServerProcess = RedisServer() if kind == "redis" else PostgresServer()
        try:
            server.start()
        except BaseException:
            server.close()
            raise
        atexit.register(server.close)
        _started[kind] = server
    return _started[kind]


def redis_url() -> str:
    """The Redis server for ordinary tests (call from a test or fixture)."""
    url = os.environ.get("VELT_TEST_REDIS_URL")
    if url:
        return url
    if redis_server_binary() is None:
        missing_server("no Redis server: VELT_TEST_REDIS_URL is unset and redis-server is not installed")
    server = _shared("redis")
    assert isinstance(server, RedisServer)
    return server.url


def postgres_dsn() -> str:
    """The PostgreSQL server for ordinary tests (call from a test or fixture)."""
    dsn = os.environ.get("VELT_TEST_POSTGRES_DSN")
    if dsn:
        return dsn
    if postgres_bin_dir() is None:
        missing_server("no PostgreSQL server: VELT_TEST_POSTGRES_DSN is unset and PostgreSQL is not installed")
    server = _shared("postgres")
    assert isinstance(server, PostgresServer)
    return server.dsn
