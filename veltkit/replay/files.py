"""Replays trace files: streams them through the reader, trace by trace, and tracks how far it got."""

from __future__ import annotations

import io
import itertools
import os
from typing import Callable, Iterator, Optional, Sequence

from veltkit.otel import Conversation, ReadError, ReadReport, iter_traces
from veltkit.otel.sources import open_file

from .engine import Replay, ReplayOptions
from .summary import ReplaySummary

#: Told how many bytes of input have been read so far.
ProgressCallback = Callable[[int], None]


class _TrackedFile:
    """A trace file read line by line, opened only when its turn comes (so that thousands of files do not
    hold thousands of descriptors), telling the progress callback about each line."""

    def __init__(self, path: str, report: ReadReport, advance: Optional[ProgressCallback]) -> None:
        self.name = path
        self._report = report
        self._advance = advance

    def read(self, size: int = -1) -> bytes:  # never called: the reader iterates; it marks this as a file
        raise io.UnsupportedOperation("read line by line")

    def __iter__(self) -> Iterator[bytes]:
        path = self.name
        try:
            stream = open_file(path)
        except OSError as error:
            self._report.errors.append(ReadError(path, None, None, f"cannot open: {error.strerror or error}"))
            return
        # Compressed files advance by what they hold, which is more than their size: no bar for them.
        advance = None if path.endswith(".gz") else self._advance
        with stream:
            for line in stream:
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
    files = [_TrackedFile(path, report, progress) for path in paths]
    summary = Replay(options).feed_all(_in_runs(iter_traces(*files, errors="skip", report=report)))
    summary.spans_read = report.spans_read
    summary.log_records_read = report.log_records_read
    summary.unreadable = [str(error) for error in report.errors]
    return summary


#: Traces read before they are replayed, at most.
RUN_LENGTH = 64


def _in_runs(conversations: Iterator[Conversation]) -> Iterator[Conversation]:
    """The conversations as they come, read a run at a time: reading and regulating in turns of a run each keeps
    the working set of either in the processor's caches, where switching at every trace would evict it."""
    while True:
        run = list(itertools.islice(conversations, RUN_LENGTH))
        if not run:
            return
        yield from run
