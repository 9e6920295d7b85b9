"""Replays trace files: streams them through the reader, trace by trace, and tracks how far it got."""

from __future__ import annotations

import gzip
import os
from typing import IO, Callable, Iterator, List, Optional, Sequence, cast

from veltkit.otel import ReadError, ReadReport, iter_traces

from .engine import Replay, ReplayOptions
from .summary import ReplaySummary

#: Told how many bytes of input have been read so far.
ProgressCallback = Callable[[int], None]


class _TrackedFile:
    """A trace file read line by line, telling the progress callback about each line."""

    def __init__(self, path: str, stream: IO[bytes], advance: Optional[ProgressCallback]) -> None:
        self.name = path
        self._stream = stream
        self._advance = advance

    def read(self, size: int = -1) -> bytes:
        return self._stream.read(size)

    def __iter__(self) -> Iterator[bytes]:
        advance = self._advance
        for line in self._stream:
            if advance is not None:
                advance(len(line))
            yield line


def total_bytes(paths: Sequence[str]) -> int:
    """The bytes a replay of these files will read (compressed files count their stored size)."""
    total = 0
    for path in paths:
        try:
            total += os.path.getsize(path)
        except OSError:
            pass
    return total


def replay_files(
    paths: Sequence[str],
    options: Optional[ReplayOptions] = None,
    progress: Optional[ProgressCallback] = None,
) -> ReplaySummary:
    """Replays the trace files in one pass; unreadable files and lines are noted in the summary and skipped."""
    report = ReadReport()
    opened: List[_TrackedFile] = []
    try:
        for path in paths:
            try:
                stream = cast(IO[bytes], gzip.open(path, "rb") if path.endswith(".gz") else open(path, "rb"))
            except OSError as error:
                report.errors.append(ReadError(path, None, None, f"cannot open: {error.strerror or error}"))
                continue
            # Compressed files advance by what they hold, which is more than their size: no bar for them.
            opened.append(_TrackedFile(path, stream, None if path.endswith(".gz") else progress))
        replay = Replay(options)
        for conversation in iter_traces(*opened, errors="skip", report=report):
            replay.feed(conversation)
        summary = replay.close()
    finally:
        for tracked in opened:
            tracked._stream.close()
    summary.spans_read = report.spans_read
    summary.log_records_read = report.log_records_read
    summary.unreadable = [str(error) for error in report.errors]
    return summary
