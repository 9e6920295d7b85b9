"""How fast `veltkit replay` goes, and what it holds: turns replayed per second from OTLP/JSON Lines, where the time
goes (reading or regulating), and the peak memory of a replay as the number of ended conversations grows.

The input is made from the real captures in tests/data/otel: each copy gets fresh trace and span ids, its own
conversation and user ids, and starts a minute after the one before (so conversations end as the replay goes on).

    python benchmarks/veltkit/replay_bench.py [--copies 4000] [--profile] [--without-orjson]
"""

from __future__ import annotations

import argparse
import cProfile
import hashlib
import importlib.util
import io
import json
import os
import pathlib
import pstats
import resource
import subprocess
import sys
import tempfile
import time
from typing import Any, Dict, List

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The tree's veltkit is measured (as in the memory runs, which get it through PYTHONPATH), with the installed velt.
sys.path.insert(0, str(ROOT))
CAPTURES = ROOT / "tests" / "data" / "otel"
# One capture per dialect family, each the scripted three-turn conversation with two tool calls.
SOURCES = ["openai-v2-latest-span", "openinference", "traceloop-0.62.4"]
CAPTURE_IDS = ("conv-7", "user-42")
MINUTE_NS = 60 * 1_000_000_000


def _fresh_id(old: str, salt: str) -> str:
    return hashlib.blake2b(f"{salt}/{old}".encode(), digest_size=len(old) // 2).hexdigest()


def _copy(value: Any, salt: str, shift: int) -> Any:
    if isinstance(value, dict):
        result: Dict[str, Any] = {}
        for key, item in value.items():
            if key in ("traceId", "spanId", "parentSpanId") and isinstance(item, str) and item:
                result[key] = _fresh_id(item, salt)
            elif key.endswith("TimeUnixNano") and isinstance(item, str):
                result[key] = str(int(item) + shift)
            elif key == "stringValue" and item in CAPTURE_IDS:
                result[key] = f"{item}-{salt}"
            else:
                result[key] = _copy(item, salt, shift)
        return result
    if isinstance(value, list):
        return [_copy(item, salt, shift) for item in value]
    return value


def make_input(path: pathlib.Path, copies: int) -> int:
    """Writes `copies` copies of each source capture; returns the number of turns they hold."""
    documents: List[List[Any]] = []
    for name in SOURCES:
        lines = (CAPTURES / name / "otlp-traces.jsonl").read_text(encoding="utf-8").splitlines()
        documents.append([json.loads(line) for line in lines if line.strip()])
    with path.open("w", encoding="utf-8") as out:
        for copy in range(copies):
            for number, document in enumerate(documents):
                salt = f"{copy}-{number}"
                for line in document:
                    out.write(json.dumps(_copy(line, salt, copy * MINUTE_NS), separators=(",", ":")) + "\n")
    return copies * len(documents) * 3


def _replay(path: str) -> Any:
    from veltkit.replay import replay_files

    return replay_files([path])


def _read_only(path: str) -> int:
    from veltkit.otel import iter_traces

    count = 0
    for conversation in iter_traces(path, errors="skip"):  # a path, opened as the replay opens its files
        count += len(conversation.records)
    return count


def speed(path: pathlib.Path, turns: int) -> None:
    # CPU time beside wall-clock time: other work on a shared machine inflates only the latter.
    import veltkit.otel  # noqa: F401
    import veltkit.replay  # noqa: F401 (imported once before the clock starts: no part of the time per turn)

    size = path.stat().st_size
    started, cpu_started = time.perf_counter(), time.process_time()
    summary = _replay(str(path))
    seconds, cpu = time.perf_counter() - started, time.process_time() - cpu_started
    assert summary.turns == turns, (summary.turns, turns)
    started, cpu_started = time.perf_counter(), time.process_time()
    _read_only(str(path))
    reading, reading_cpu = time.perf_counter() - started, time.process_time() - cpu_started
    print(f"input: {size / 1e6:.1f} MB, {summary.conversations:,} conversations, {summary.turns:,} turns, "
          f"{summary.tool_calls:,} tool calls")
    print(f"replay: {seconds:.2f} s, {summary.turns / seconds:,.0f} turns/s, {size / 1e6 / seconds:.1f} MB/s; "
          f"CPU {cpu:.2f} s, {summary.turns / cpu:,.0f} turns/s")
    print(f"reading alone (iter_traces): {reading:.2f} s = {100 * reading / seconds:.0f} % of the replay, "
          f"{size / 1e6 / reading:.1f} MB/s; CPU {reading_cpu:.2f} s = {100 * reading_cpu / cpu:.0f} %, "
          f"{size / 1e6 / reading_cpu:.1f} MB/s; regulating, guards and summary: {seconds - reading:.2f} s "
          f"(CPU {cpu - reading_cpu:.2f} s)")
    from veltkit.otel import iter_traces
    from veltkit.replay import Replay

    conversations = list(iter_traces(str(path), errors="skip"))
    started = time.perf_counter()
    alone = Replay().feed_all(conversations)
    engine = time.perf_counter() - started
    print(f"the replay of traces already read (Replay.feed_all): {engine:.2f} s, {alone.turns / engine:,.0f} turns/s, "
          f"{1e6 * engine / alone.turns:.0f} us a turn")


def profile(path: pathlib.Path) -> None:
    profiler = cProfile.Profile()
    profiler.enable()
    _replay(str(path))
    profiler.disable()
    stream = io.StringIO()
    stats = pstats.Stats(profiler, stream=stream)
    by_area: Dict[str, float] = {}
    for (filename, _, _), (_, _, own, _, _) in stats.stats.items():  # type: ignore[attr-defined]
        area = "other"
        for marker in ("veltkit/otel", "veltkit/replay", "veltkit/guards", "json", "gzip"):
            if marker in filename:
                area = marker
                break
        if filename == "~":
            area = "built-ins (C: json parsing, velt, dict and list work)"
        by_area[area] = by_area.get(area, 0.0) + own
    total = sum(by_area.values())
    print("profile, own time by area (under cProfile):")
    for area, own in sorted(by_area.items(), key=lambda item: -item[1]):
        print(f"  {area:55} {own:7.2f} s  {100 * own / total:5.1f} %")
    stats.sort_stats("tottime").print_stats(15)
    print("\n".join(stream.getvalue().splitlines()[-25:]))


def peak_memory(copies_list: List[int], folder: pathlib.Path) -> None:
    print("peak memory of a replay (a fresh process each; every copy's conversation ends a minute later in trace "
          "time, and the replay lets a conversation go after 30 idle minutes):")
    for copies in copies_list:
        path = folder / f"memory-{copies}.jsonl"
        make_input(path, copies)
        # The high-water mark of this process's own memory (VmHWM): ru_maxrss would carry the parent's over exec.
        code = ("import re, sys; from veltkit.replay import replay_files; "
                "s = replay_files([sys.argv[1]]); "
                "hwm = re.search(r'VmHWM:\\s+(\\d+)', open('/proc/self/status').read()).group(1); "
                "print(s.conversations, s.turns, len(s.interventions), hwm)")
        done = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, check=True,
                              env={**os.environ, "PYTHONPATH": str(ROOT)})
        conversations, turns, interventions, rss_kib = (int(x) for x in done.stdout.split())
        print(f"  {conversations:>7,} conversations ({turns:,} turns, {interventions:,} interventions kept for the "
              f"output): peak RSS {rss_kib / 1024:6.1f} MiB")
        path.unlink()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--copies", type=int, default=4000, help="copies of each capture in the speed input")
    parser.add_argument("--profile", action="store_true", help="also profile a replay of a smaller input")
    parser.add_argument("--without-orjson", action="store_true",
                        help="read with the standard library's json parser, as where orjson is not installed")
    args = parser.parse_args()
    if args.without_orjson:
        sys.modules["orjson"] = None  # type: ignore[assignment]
    import veltkit

    print(f"CPython {sys.version.split()[0]}, JSON parser: "
          f"{'json' if args.without_orjson or importlib.util.find_spec('orjson') is None else 'orjson'}, "
          f"veltkit from {pathlib.Path(veltkit.__file__).parent}")
    with tempfile.TemporaryDirectory(prefix="velt-replay-bench-") as scratch:
        folder = pathlib.Path(scratch)
        path = folder / "traces.jsonl"
        turns = make_input(path, args.copies)
        speed(path, turns)
        if args.profile:
            small = folder / "small.jsonl"
            make_input(small, max(1, args.copies // 8))
            profile(small)
        peak_memory([500, 2000, 8000], folder)
    print(f"benchmark process peak RSS: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
