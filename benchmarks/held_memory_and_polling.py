"""Memory held after large pieces of work, and the cost of polling the metrics during a long turn.

    PYTHONPATH=<build dir holding velt.abi3.so> python benchmarks/held_memory_and_polling.py

Figures, each measured in a fresh child interpreter:
- the memory still held after a turn of 10^6 "tool_call" events (and then
  with as many "tool_result" events) once the next "turn_start" has arrived;
- the memory still held while the thread that restored a snapshot of
  300,000 patterns lives on, after the restored regulator is gone;
- the time for 10^5 tool events (calls and results in turn) with a
  metrics_snapshot(), respectively a tool_counts_by_name(), after each.

Memory is given twice: the growth of the resident set (/proc/self/statm), and
the growth of the bytes the C allocator has handed out and not had back
(glibc's mallinfo2; "n/a" elsewhere). The difference is memory freed to the
allocator that it keeps for reuse instead of returning it to the system.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import subprocess
import sys
import threading
import time

from velt import LLMEvent, Regulator

MIB = 1024 * 1024


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()
    ]


def heap_bytes() -> float:
    """Bytes handed out by glibc's allocator (NaN where it cannot tell)."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return float("nan")
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return float(info.uordblks + info.hblkhd)


class Footprint:
    """Growth of the resident set and of the allocated heap since it was made."""

    def __init__(self) -> None:
        self.rss, self.heap = rss_bytes(), heap_bytes()

    def growth(self) -> tuple[float, float]:
        return (rss_bytes() - self.rss) / MIB, (heap_bytes() - self.heap) / MIB


def held_after_turn(calls: int, results: int) -> tuple[float, float]:
    reg = Regulator.for_user("u")
    call = LLMEvent.tool_call("search", '{"q": "redis"}')
    result = LLMEvent.tool_result("search", True, 12)
    reg.on_event(LLMEvent.turn_start("warm up"))
    before = Footprint()
    for _ in range(calls):
        reg.on_event(call)
    for _ in range(results):
        reg.on_event(result)
    reg.on_event(LLMEvent.turn_start("warm up"))
    assert reg.tool_total_calls() == 0
    return before.growth()


def held_by_restoring_thread(patterns: int) -> tuple[float, float]:
    document = {
        "user_id": "u",
        "learned": {"gain_mode": "neutral", "tick": 0, "response_success": {}, "response_strategies": {}},
        "correction_patterns": {
            f"c{i}+x": {
                "user_id": "u",
                "topic_cluster": f"c{i}+x",
                "pattern_name": f"corrections_on_c{i}+x",
                "learned_from_turns": 3,
                "confidence": 0.5,
                "example_corrections": ["use the new api"],
            }
            for i in range(patterns)
        },
    }
    text = json.dumps(document, separators=(",", ":"))
    del document
    restored = threading.Event()
    finish = threading.Event()

    def restore() -> None:
        Regulator.from_json(text)  # dropped at once
        restored.set()
        finish.wait()

    before = Footprint()
    thread = threading.Thread(target=restore)
    thread.start()
    restored.wait()
    held = before.growth()
    finish.set()
    thread.join()
    return held


def polling_seconds(events: int, accessor: str) -> float:
    reg = Regulator.for_user("u")
    reg.on_event(LLMEvent.turn_start("look it up"))
    kinds = [LLMEvent.tool_call("search"), LLMEvent.tool_result("search", False, 30), LLMEvent.tool_call("fetch")]
    poll = getattr(reg, accessor)
    started = time.perf_counter()
    for i in range(events):
        reg.on_event(kinds[i % 3])
        poll()
    return time.perf_counter() - started


MEASURES = {
    "turn_calls": ("held after 10^6 tool calls + turn_start", "MiB", lambda: held_after_turn(10**6, 0)),
    "turn_calls_results": (
        "held after 10^6 tool calls, 10^6 results + turn_start",
        "MiB",
        lambda: held_after_turn(10**6, 10**6),
    ),
    "snapshot_thread": (
        "held by the thread after restoring 300,000 patterns",
        "MiB",
        lambda: held_by_restoring_thread(300_000),
    ),
    "poll_metrics": (
        "10^5 tool events, metrics_snapshot() after each",
        "s",
        lambda: polling_seconds(10**5, "metrics_snapshot"),
    ),
    "poll_counts": (
        "10^5 tool events, tool_counts_by_name() after each",
        "s",
        lambda: polling_seconds(10**5, "tool_counts_by_name"),
    ),
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--one", choices=MEASURES, help="measure one figure in this process and print it")
    args = parser.parse_args()
    if args.one:
        figure = MEASURES[args.one][2]()
        print(json.dumps(list(figure) if isinstance(figure, tuple) else [figure]))
        return
    for name, (label, unit, _) in MEASURES.items():
        output = subprocess.run(
            [sys.executable, __file__, "--one", name], check=True, capture_output=True, text=True
        ).stdout
        figures = json.loads(output)
        if unit == "MiB":
            rss, heap = figures
            print(f"{label:<60} RSS {rss:8.2f} MiB   heap {heap:8.2f} MiB")
        else:
            print(f"{label:<60} {figures[0]:8.3f} s")


if __name__ == "__main__":
    main()
