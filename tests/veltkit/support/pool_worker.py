"""A worker process around one RegulatorPool, driven line by line over stdin/stdout (JSON) by the pool tests.

Started as `python -m support.pool_worker CONFIG` where CONFIG is JSON: {"store": {"kind", "location",
"namespace"}, "pool": RegulatorPool keyword arguments, "leases": false to run on a store whose leases
always succeed}. It prints {"ready": pid} and then answers each command with one line.
"""

from __future__ import annotations

import json
import os
import queue
import subprocess
import sys
import threading
import time
from typing import Any, Dict, List, Optional, Tuple

from support.pool_script import turn_events
from support.stores import StoreRecipe
from veltkit.pool import RegulatorPool
from veltkit.store import Store


class LeasesAlwaysGranted:
    """A real store whose leases never hold anyone back, as when a store has lost its leases:
    only compare-and-set keeps workers from overwriting each other."""

    def __init__(self, store: Store) -> None:
        self._store = store

    def load(self, user_id: str) -> Optional[Tuple[str, int]]:
        return self._store.load(user_id)

    def save(self, user_id: str, snapshot: str, expected_version: int) -> int:
        return self._store.save(user_id, snapshot, expected_version)

    def set_aside(self, user_id: str, reason: str) -> None:
        self._store.set_aside(user_id, reason)

    def delete(self, user_id: str) -> None:
        self._store.delete(user_id)

    def users(self) -> List[str]:
        return self._store.users()

    def acquire(self, user_id: str, owner: str, ttl: float) -> bool:
        return True

    def renew(self, user_id: str, owner: str, ttl: float) -> bool:
        return True

    def release(self, user_id: str, owner: str) -> None:
        pass

    def close(self) -> None:
        self._store.close()


def handle(pool: RegulatorPool, command: Dict[str, Any]) -> Dict[str, Any]:
    op = command["op"]
    user = command.get("user", "")
    if op == "turns":
        for n in command["turns"]:
            pool.on_events(user, turn_events(n))
            time.sleep(command.get("pause", 0.0))
        return {"ok": True}
    if op == "events_without_rating":  # a turn begun but not rated: nothing that forces a save
        pool.on_events(user, turn_events(command["turn"])[:-1])
        return {"ok": True}
    if op == "export":
        return {"snapshot": pool.call(user, lambda regulator: regulator.export_json())}
    if op == "release":
        pool.release(user)
        return {"ok": True}
    if op == "stats":
        return {"stats": pool.stats().__dict__}
    raise ValueError(f"unknown command {op!r}")


def main() -> None:
    config = json.loads(sys.argv[1])
    recipe = StoreRecipe(**config["store"])
    store = recipe.open()
    pool_store: Any = store if config.get("leases", True) else LeasesAlwaysGranted(store)
    pool = RegulatorPool(pool_store, **config.get("pool", {}))
    print(json.dumps({"ready": os.getpid()}), flush=True)
    for line in sys.stdin:
        command = json.loads(line)
        if command["op"] == "close":
            pool.close()
            store.close()
            print(json.dumps({"ok": True, "stats": pool.stats().__dict__}), flush=True)
            return
        try:
            reply = handle(pool, command)
        except Exception as error:
            reply = {"error": type(error).__name__, "message": str(error)}
        print(json.dumps(reply), flush=True)


#: The longest a test waits for one answer of a worker before it fails instead of hanging.
ANSWER_TIMEOUT = 300.0


class Worker:
    """The test's side of one worker process."""

    def __init__(self, recipe: StoreRecipe, leases: bool = True, **pool_options: Any) -> None:
        config = {"store": recipe.__dict__, "pool": pool_options, "leases": leases}
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.process = subprocess.Popen(
            [sys.executable, "-m", "support.pool_worker", json.dumps(config)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
            cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
        )
        self.lines: "queue.Queue[str]" = queue.Queue()
        threading.Thread(target=self._read_lines, daemon=True).start()
        self.pid = self.read()["ready"]

    def _read_lines(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put("")

    def read(self) -> Dict[str, Any]:
        try:
            line = self.lines.get(timeout=ANSWER_TIMEOUT)
        except queue.Empty:
            self.kill()
            raise RuntimeError(f"worker {self.process.pid} gave no answer in {ANSWER_TIMEOUT:g} s") from None
        if not line:
            raise RuntimeError(f"worker {self.process.pid} ended (exit status {self.process.wait()})")
        reply: Dict[str, Any] = json.loads(line)
        return reply

    def send(self, op: str, **fields: Any) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(json.dumps(dict(fields, op=op)) + "\n")
        self.process.stdin.flush()

    def ask(self, op: str, **fields: Any) -> Dict[str, Any]:
        self.send(op, **fields)
        reply = self.read()
        if "error" in reply:
            raise RuntimeError(f"worker {op}: {reply['error']}: {reply['message']}")
        return reply

    def close(self) -> Dict[str, Any]:
        reply = self.ask("close")
        self.process.wait(timeout=60)
        return reply

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=60)


if __name__ == "__main__":
    main()
