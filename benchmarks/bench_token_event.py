"""Cost of feeding one streamed token: `reg.on_event(LLMEvent.token(t, lp, i))`.

Measured end to end (building the event and feeding it) against a pure-Python
regulator doing the same bookkeeping, in the same run. Prints the best of
several repeats in nanoseconds per call.

    PYTHONPATH=build/python python benchmarks/bench_token_event.py
"""

from __future__ import annotations

import math
import platform
import sys
import timeit
from collections import deque

from velt import LLMEvent, Regulator

NUMBER = 100_000
REPEATS = 15


class PyToken:
    __slots__ = ("token", "logprob", "index")
    kind = "token"

    def __init__(self, token: str, logprob: float, index: int) -> None:
        self.token = token
        self.logprob = float(logprob)
        self.index = index


class PyRegulator:
    """The token intake in plain Python: count, keep usable log-probabilities in a 128-entry window."""

    def __init__(self) -> None:
        self.logprob_window: deque[float] = deque(maxlen=128)
        self.turn_token_count = 0
        self.turn_unusable_logprob_count = 0

    def on_event(self, event: PyToken) -> None:
        if event.kind == "token":
            self.turn_token_count += 1
            logprob = event.logprob
            if math.isfinite(logprob) and logprob < 0.0:
                self.logprob_window.append(logprob)
            else:
                self.turn_unusable_logprob_count += 1


def best_ns(statement: str, namespace: dict[str, object]) -> float:
    timer = timeit.Timer(statement, globals=namespace)
    return min(timer.repeat(repeat=REPEATS, number=NUMBER)) / NUMBER * 1e9


def main() -> None:
    namespace: dict[str, object] = {
        "reg": Regulator.for_user("bench"),
        "py_reg": PyRegulator(),
        "LLMEvent": LLMEvent,
        "PyToken": PyToken,
        "t": "token",
        "lp": -0.25,
        "i": 7,
    }
    namespace["event"] = LLMEvent.token("token", -0.25, 7)
    namespace["py_event"] = PyToken("token", -0.25, 7)

    rows = [
        ("velt: reg.on_event(LLMEvent.token(t, lp, i))", best_ns("reg.on_event(LLMEvent.token(t, lp, i))", namespace)),
        ("velt: LLMEvent.token(t, lp, i)", best_ns("LLMEvent.token(t, lp, i)", namespace)),
        ("velt: reg.on_event(event)", best_ns("reg.on_event(event)", namespace)),
        ("python: py_reg.on_event(PyToken(t, lp, i))", best_ns("py_reg.on_event(PyToken(t, lp, i))", namespace)),
        ("python: py_reg.on_event(py_event)", best_ns("py_reg.on_event(py_event)", namespace)),
        ("empty call: len(t)", best_ns("len(t)", namespace)),
    ]
    print(f"CPython {platform.python_version()} ({sys.executable})")
    print(f"best of {REPEATS} repeats x {NUMBER} calls")
    width = max(len(name) for name, _ in rows)
    for name, ns in rows:
        print(f"  {name:<{width}}  {ns:7.1f} ns/call")
    print(f"  pure Python / velt, end to end: {rows[3][1] / rows[0][1]:.2f}x")


if __name__ == "__main__":
    main()
