"""Reading speed and peak memory of `veltkit.otel.read` over a 100 MB OTLP/JSON Lines file.

The file is built from the captured traces in tests/data/otel (every instrumentation, log records
before their spans as a Collector writes them when logs flush first), copied with fresh trace ids,
conversation and user ids until it reaches the size asked for. Each measurement runs in a fresh
interpreter, with orjson and with the standard library's json parser. "MB/s CPU" divides by the
process's CPU time, which other work on a shared machine does not inflate.

    python benchmarks/veltkit/otel_read.py [--megabytes 100] [--keep FILE]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
from typing import List

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAPTURES = ROOT / "tests" / "data" / "otel"
TRACE_ID = re.compile(r'"traceId": ?"([0-9a-f]{32})"')


def capture_lines() -> List[str]:
    lines: List[str] = []
    for folder in sorted(p for p in CAPTURES.iterdir() if p.is_dir()):
        for name in ("otlp-logs.jsonl", "otlp-traces.jsonl"):
            path = folder / name
            if path.exists():
                lines += [line for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]
    if not lines:
        sys.exit(f"no captures in {CAPTURES}")
    return lines


def build(path: pathlib.Path, megabytes: int) -> int:
    lines = capture_lines()
    originals = sorted({match for line in lines for match in TRACE_ID.findall(line)})
    target = megabytes * 1_000_000
    written = 0
    copy = 0
    with open(path, "w", encoding="utf-8") as out:
        while written < target:
            copy += 1
            chunk = "\n".join(lines) + "\n"
            for number, original in enumerate(originals):
                chunk = chunk.replace(original, f"{copy:016x}{number:016x}")
            chunk = chunk.replace("conv-7", f"conv-{copy}").replace("user-42", f"user-{copy % 5000}")
            out.write(chunk)
            written += len(chunk.encode("utf-8"))
    return copy


CHILD = r"""
import json, resource, sys, time
if sys.argv[2] == "json":
    sys.modules["orjson"] = None  # the standard library's parser everywhere, as where orjson is not installed
from veltkit.otel import iter_traces, read
mode = sys.argv[3]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
cpu_start = time.process_time()
if mode == "read":
    conversations = read(sys.argv[1])
    count = len(conversations)
    records = sum(len(c.records) for c in conversations)
    report = conversations.report
else:
    from veltkit.otel import ReadReport
    report = ReadReport()
    count = records = 0
    for conversation in iter_traces(sys.argv[1], report=report):
        count += 1
        records += len(conversation.records)
elapsed = time.perf_counter() - start
cpu = time.process_time() - cpu_start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": elapsed, "cpu_seconds": cpu, "rss_before_kb": before, "peak_kb": peak, "conversations": count,
                  "records": records, "spans": report.spans_read, "log_records": report.log_records_read}))
"""


def measure(path: pathlib.Path, parser: str, mode: str) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), parser, mode], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr)
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--keep", type=pathlib.Path, help="write the file here and keep it")
    args = parser.parse_args()
    folder = tempfile.TemporaryDirectory()
    path = args.keep or pathlib.Path(folder.name) / "traces.jsonl"
    copies = build(path, args.megabytes)
    size = path.stat().st_size
    try:
        import orjson  # noqa: F401
        parsers = ["orjson", "json"]
    except ImportError:
        parsers = ["json"]
    print(f"{path.name}: {size / 1e6:.1f} MB, {copies} copies of {sum(p.is_dir() for p in CAPTURES.iterdir())} captures, "
          f"CPython {sys.version.split()[0]}")
    print(f"{'parser':8} {'call':12} {'MB/s':>7} {'seconds':>8} {'MB/s CPU':>9} {'peak RSS MB':>12} {'RSS before MB':>14} "
          f"{'conversations':>14} {'records':>8} {'spans':>8} {'log records':>12}")
    for name in parsers:
        for mode in ("read", "iter_traces"):
            m = measure(path, name, mode)
            print(f"{name:8} {mode:12} {size / 1e6 / m['seconds']:7.1f} {m['seconds']:8.2f} "
                  f"{size / 1e6 / m['cpu_seconds']:9.1f} {m['peak_kb'] / 1024:12.1f} "
                  f"{m['rss_before_kb'] / 1024:14.1f} {m['conversations']:14} {m['records']:8} {m['spans']:8} "
                  f"{m['log_records']:12}")
    folder.cleanup()


if __name__ == "__main__":
    main()
