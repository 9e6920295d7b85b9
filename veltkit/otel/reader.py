"""`read` and `iter_traces`: conversations from trace files, texts and SDK objects."""

from __future__ import annotations

from typing import Any, Dict, Iterator, List, Optional, Tuple

from .model import LogRecord, Span
from .records import Conversation, Conversations, ReadReport
from .sources import items_from, source_name
from .traces import OpenTrace, TraceJoiner
from .turns import TraceResult, assemble

ERROR_MODES = ("raise", "skip")


def iter_traces(*sources: Any, errors: str = "raise", report: Optional[ReadReport] = None) -> Iterator[Conversation]:
    """Streams one Conversation per trace (that trace's share of its conversation) as soon as the trace is
    complete, or at the end of the input; traces without model calls or tool runs give none.

    A source is a path, a JSON text (str or bytes), an open file, or an iterable of the OpenTelemetry SDK's
    finished spans and log records. errors="raise" raises ValueError for malformed JSON, naming the source,
    line and column; errors="skip" records it in `report.errors` and reads on.
    """
    for result in _results(sources, errors, report if report is not None else ReadReport()):
        yield result.conversation


def read(*sources: Any, errors: str = "raise") -> Conversations:
    """Reads every source and returns the conversations, each trace's records merged under its
    conversation's key in order of trace start; `.report` says what was read, used and skipped."""
    report = ReadReport()
    merged: Dict[str, List[TraceResult]] = {}
    for result in _results(sources, errors, report):
        merged.setdefault(result.conversation.key, []).append(result)
    conversations: List[Tuple[int, int, Conversation]] = []
    for order, results in enumerate(merged.values()):
        results.sort(key=lambda result: result.start)
        conversations.append((results[0].start, order, _merge([result.conversation for result in results])))
    conversations.sort(key=lambda entry: entry[:2])
    return Conversations([conversation for _, _, conversation in conversations], report)


def _results(sources: Tuple[Any, ...], errors: str, report: ReadReport) -> Iterator[TraceResult]:
    if errors not in ERROR_MODES:
        raise ValueError(f'errors must be "raise" or "skip", got {errors!r}')
    joiner = TraceJoiner()
    for position, source in enumerate(sources, 1):
        name = source_name(source, position)
        for item in items_from(source, name, errors, report):
            if isinstance(item, Span):
                report.spans_read += 1
            elif isinstance(item, LogRecord):
                report.log_records_read += 1
                if item.trace_id is None:
                    report.skip("log record outside any trace")
                    continue
            trace = joiner.add(item)
            if trace is not None:
                result = _assemble(trace, report)
                if result is not None:
                    yield result
    for trace in joiner.drain():
        result = _assemble(trace, report)
        if result is not None:
            yield result


def _assemble(trace: OpenTrace, report: ReadReport) -> Optional[TraceResult]:
    if trace.duplicates:
        report.skip("span read twice", trace.duplicates)
    if not trace.spans:
        report.skip("log record whose span was not found", sum(len(records) for records in trace.logs.values()))
        return None
    return assemble(trace.trace_id, trace.spans, trace.logs, report)


def _merge(parts: List[Conversation]) -> Conversation:
    first = parts[0]
    if len(parts) == 1:
        return first
    user_id = next((part.user_id for part in parts if part.user_id is not None), None)
    conversation_id = next((part.conversation_id for part in parts if part.conversation_id is not None), None)
    trace_ids = tuple(trace_id for part in parts for trace_id in part.trace_ids)
    records = tuple(record for part in parts for record in part.records)
    return Conversation(first.key, user_id, conversation_id, trace_ids, records)
