"""`RegulatingSpanProcessor`: hands each finished trace of a running application to a callback or a regulator
pool, from a worker thread of its own, so the application is never blocked or interrupted by it."""

from __future__ import annotations

import threading
import time
from collections import OrderedDict, deque
from typing import Any, Callable, Deque, Dict, Optional

from .._optional import require
from .records import Conversation, ReadReport
from .sdk_objects import log_record_from_sdk, span_from_sdk
from .traces import OpenTrace
from .turns import assemble

_CONCRETE: Dict[type, type] = {}


def _with_sdk_base(cls: type, module: str, base: str) -> type:
    # The SDK's base classes are only reachable once the extra is installed, so the subclass is made on first use.
    concrete = _CONCRETE.get(cls)
    if concrete is None:
        sdk_base = getattr(require(module, "otel"), base)
        concrete = _CONCRETE[cls] = type(cls.__name__, (cls, sdk_base), {"__module__": cls.__module__})
    return concrete


def _deliverer(target: Any) -> Callable[[Conversation], None]:
    on_events = getattr(target, "on_events", None)
    if callable(on_events):
        # A pool keeps one regulator per user: the user's id, where the trace names one, picks it.
        return lambda conversation: on_events(conversation.user_id or conversation.key, conversation.events())
    if callable(target):
        return lambda conversation: target(conversation)
    raise TypeError("target must be a callable taking a Conversation, or have on_events(user_id, events)")


class _LiveTrace:
    __slots__ = ("trace", "born")

    def __init__(self, trace: OpenTrace, born: float) -> None:
        self.trace = trace
        self.born = born


class RegulatingSpanProcessor:
    """An OpenTelemetry SDK span processor that reads each trace when its root span ends (or when it has been
    open for `trace_timeout` seconds, or is the oldest of more than `max_traces` open ones) and hands each
    conversation to `target`: a callable taking a `Conversation`, or an object with
    `on_events(user_id, events)` such as a regulator pool, which gets the conversation's user id (its key
    when the trace names no user) and its events.

    Add `log_processor` to the LoggerProvider too when the instrumentation writes its messages as log
    records. Nothing here raises into the application: failures are counted in `failures`, traces read
    before their root ended in `evicted`, traces dropped because the target fell behind in `dropped`.
    """

    def __new__(cls, *args: Any, **kwargs: Any) -> RegulatingSpanProcessor:
        instance: RegulatingSpanProcessor = object.__new__(_with_sdk_base(cls, "opentelemetry.sdk.trace", "SpanProcessor"))
        return instance

    def __init__(self, target: Any, *, max_traces: int = 1000, trace_timeout: float = 30.0) -> None:
        if max_traces < 1:
            raise ValueError("max_traces must be at least 1")
        if not trace_timeout > 0:
            raise ValueError("trace_timeout must be a positive number of seconds")
        self._deliver = _deliverer(target)
        self.max_traces = max_traces
        self.trace_timeout = float(trace_timeout)
        self.report = ReadReport()
        self.failures = 0
        self.evicted = 0
        self.dropped = 0
        self.delivered = 0
        self._open: "OrderedDict[str, _LiveTrace]" = OrderedDict()
        self._ready: Deque[OpenTrace] = deque()
        self._busy = 0
        self._changed = threading.Condition(threading.Lock())
        self._worker: Optional[threading.Thread] = None
        self._closed = False
        self.log_processor = _LogProcessor(self)

    # SpanProcessor interface, called on the application's threads.

    def on_start(self, span: Any, parent_context: Any = None) -> None:
        pass

    def on_end(self, span: Any) -> None:
        try:
            with self._changed:
                if self._closed:
                    return
                item = span_from_sdk(span, self.report)
                if item is None:
                    return
                self.report.spans_read += 1
                live = self._live_trace(item.trace_id)
                live.trace.add_span(item)
                if live.trace.root_seen:
                    del self._open[item.trace_id]
                    self._hand_over(live.trace)
                self._start_worker()
        except Exception:
            self.failures += 1

    def shutdown(self) -> None:
        """Reads every trace still open, hands everything over, and stops the worker."""
        with self._changed:
            if self._closed:
                return
            self._closed = True
            for live in self._open.values():
                self._hand_over(live.trace)
            self._open.clear()
            self._changed.notify_all()
            worker = self._worker
        if worker is not None:
            # Bounded: a target that hangs must not hold the application's exit.
            worker.join(self.trace_timeout)
        else:
            self._work_off()

    def force_flush(self, timeout_millis: int = 30000) -> bool:
        """Waits until the traces already complete have been handed over; open traces stay open."""
        deadline = time.monotonic() + timeout_millis / 1000
        with self._changed:
            while self._ready or self._busy:
                if self._worker is None or not self._worker.is_alive():
                    break
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._changed.wait(remaining)
        if self._worker is None:
            self._work_off()
        return True

    # Inside, under the lock.

    def _live_trace(self, trace_id: str) -> _LiveTrace:
        live = self._open.get(trace_id)
        if live is None:
            live = self._open[trace_id] = _LiveTrace(OpenTrace(trace_id), time.monotonic())
            while len(self._open) > self.max_traces:
                _, oldest = self._open.popitem(last=False)
                self.evicted += 1
                self._hand_over(oldest.trace)
        return live

    def _hand_over(self, trace: OpenTrace) -> None:
        if len(self._ready) >= self.max_traces:
            self._ready.popleft()
            self.dropped += 1
        self._ready.append(trace)
        self._changed.notify_all()

    def _start_worker(self) -> None:
        if self._worker is None:
            self._worker = threading.Thread(target=self._run, name="velt-otel-processor", daemon=True)
            self._worker.start()

    def _add_log(self, record: Any) -> None:
        try:
            with self._changed:
                if self._closed:
                    return
                item = log_record_from_sdk(record)
                self.report.log_records_read += 1
                if item.trace_id is None:
                    self.report.skip("log record outside any trace")
                    return
                self._live_trace(item.trace_id).trace.add_log(item)
                self._start_worker()
        except Exception:
            self.failures += 1

    # The worker thread.

    def _run(self) -> None:
        while True:
            closing = False
            try:
                with self._changed:
                    if not self._ready and not self._closed:
                        self._changed.wait(min(self.trace_timeout, 1.0))
                    self._evict_aged()
                    closing = self._closed and not self._ready
                self._work_off()
            except Exception:
                with self._changed:
                    self.failures += 1
            if closing:
                return

    def _evict_aged(self) -> None:
        limit = time.monotonic() - self.trace_timeout
        while self._open:
            trace_id, oldest = next(iter(self._open.items()))
            if oldest.born > limit:
                break
            del self._open[trace_id]
            self.evicted += 1
            self._hand_over(oldest.trace)

    def _work_off(self) -> None:
        while True:
            with self._changed:
                if not self._ready:
                    self._changed.notify_all()
                    return
                trace = self._ready.popleft()
                self._busy += 1
            try:
                self._read_and_deliver(trace)
            except Exception:
                with self._changed:
                    self.failures += 1
            finally:
                with self._changed:
                    self._busy -= 1

    def _read_and_deliver(self, trace: OpenTrace) -> None:
        if trace.duplicates:
            with self._changed:
                self.report.skip("span read twice", trace.duplicates)
        if not trace.spans:
            return
        # Read with a report of its own, so that the application's threads never wait on the reading.
        report = ReadReport()
        result = assemble(trace.trace_id, trace.spans, trace.logs, report)
        with self._changed:
            self.report.spans_used += report.spans_used
            for reason, count in report.skipped.items():
                self.report.skip(reason, count)
        if result is None:
            return
        self._deliver(result.conversation)
        with self._changed:
            self.delivered += 1


class _LogProcessor:
    """The log-record processor beside the span processor: joins log-based GenAI events to their traces."""

    def __new__(cls, *args: Any, **kwargs: Any) -> _LogProcessor:
        instance: _LogProcessor = object.__new__(_with_sdk_base(cls, "opentelemetry.sdk._logs", "LogRecordProcessor"))
        return instance

    def __init__(self, owner: RegulatingSpanProcessor) -> None:
        self._owner = owner

    def on_emit(self, log_record: Any) -> None:
        self._owner._add_log(log_record)

    def emit(self, log_data: Any) -> None:
        # The name older SDK releases call.
        self._owner._add_log(log_data)

    def shutdown(self) -> None:
        pass

    def force_flush(self, timeout_millis: int = 30000) -> bool:
        return True
