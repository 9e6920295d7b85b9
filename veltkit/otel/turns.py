"""Assembles one whole trace into its ordered event records: turns from the model calls, costs, tool activity."""

from __future__ import annotations

from typing import Dict, List, Optional, Sequence, Tuple, Union

from .calls import U32_MAX, ModelCall, ToolRun
from .dialects import read_span
from .identity import identity
from .model import LogRecord, Span
from .records import Conversation, EventRecord, ReadReport


class TraceResult:
    """One trace read: its conversation share, when it started, and how many spans were used."""

    __slots__ = ("conversation", "start")

    def __init__(self, conversation: Conversation, start: int) -> None:
        self.conversation = conversation
        self.start = start


def assemble(
    trace_id: str,
    spans: Sequence[Span],
    logs: Dict[Optional[str], List[LogRecord]],
    report: ReadReport,
) -> Optional[TraceResult]:
    """The trace's records in order; None when no span of it is a model call or a tool run."""
    ordered = sorted(spans, key=lambda span: span.start or 0)
    activity: List[Tuple[Span, Union[ModelCall, ToolRun]]] = []
    for span in ordered:
        read = read_span(span, logs.get(span.span_id, ()), report)
        if read is None:
            report.skip("span of no known dialect")
        else:
            activity.append((span, read))
    report.spans_used += len(activity)
    if logs:
        known = {span.span_id for span in spans}
        for span_id, found in logs.items():
            if span_id not in known:
                report.skip("log record whose span was not found", len(found))
    if not activity:
        return None
    has_tool_spans = any(isinstance(read, ToolRun) for _, read in activity)
    # A tool span may leave its arguments out (the default conventions do); the model's request names them.
    requested = {
        request.call_id: request.args_json
        for _, read in activity
        if isinstance(read, ModelCall) and read.output is not None
        for request in read.output.tool_calls
        if request.call_id is not None
    }
    records: List[EventRecord] = []
    open_turn: Optional[str] = None
    for span, read in activity:
        if isinstance(read, ToolRun):
            records.extend(_tool_records(read, requested))
        else:
            open_turn = _call_records(read, open_turn, not has_tool_spans, records)
    user_id, conversation_id = identity(ordered)
    key = conversation_id or user_id or trace_id
    conversation = Conversation(key, user_id, conversation_id, (trace_id,), tuple(records))
    return TraceResult(conversation, ordered[0].start or 0)


def _call_records(call: ModelCall, open_turn: Optional[str], requested_tools: bool, records: List[EventRecord]) -> Optional[str]:
    span = call.span
    last = call.last_input
    # Only a new last user message opens a turn: the rest of the history was read with earlier turns,
    # and a call that follows tool results goes on with the turn the user opened.
    if last is not None and last.role == "user" and last.text is not None and last.text != open_turn:
        open_turn = last.text
        records.append(EventRecord("turn_start", {"user_message": last.text}, span.start))
    for index, (token, logprob) in enumerate(call.logprobs):
        records.append(EventRecord("token", {"token": token, "logprob": logprob, "index": index}, span.end))
    output = call.output
    if not call.failed and output is not None and output.text is not None:
        records.append(EventRecord("turn_complete", {"full_response": output.text}, span.end))
    has_usage = call.tokens_in is not None or call.tokens_out is not None
    if not call.failed or has_usage:
        fields = {
            "tokens_in": min(call.tokens_in or 0, U32_MAX),
            "tokens_out": min(call.tokens_out or 0, U32_MAX),
            "wallclock_ms": min(_millis(span), U32_MAX),
            "provider": call.provider,
        }
        records.append(EventRecord("cost", fields, span.end))
    if requested_tools and output is not None and not call.failed:
        for request in output.tool_calls:
            records.append(EventRecord("tool_call", {"tool_name": request.name, "args_json": request.args_json}, span.end))
    return open_turn


def _tool_records(run: ToolRun, requested: Dict[str, Optional[str]]) -> List[EventRecord]:
    span = run.span
    args_json = run.args_json
    if args_json is None and run.call_id is not None:
        args_json = requested.get(run.call_id)
    result = {
        "tool_name": run.name,
        "success": not run.failed,
        "duration_ms": _millis(span),
        "error_summary": run.error_summary if run.failed else None,
    }
    return [
        EventRecord("tool_call", {"tool_name": run.name, "args_json": args_json}, span.start),
        EventRecord("tool_result", result, span.end),
    ]


def _millis(span: Span) -> int:
    if span.start is None or span.end is None or span.end < span.start:
        return 0
    return (span.end - span.start) // 1_000_000
