"""The live processor under a real SDK TracerProvider: conversations handed over when a trace's root ends,
a target that raises leaves the application alone, traces that never end are evicted, log records join."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import threading
import time
from typing import Any, Dict, Iterator, List, Tuple

import pytest

pytest.importorskip("opentelemetry.sdk", reason="the live processor needs the otel extra (opentelemetry-sdk)")

import velt
from opentelemetry._logs import LogRecord as ApiLogRecord
from opentelemetry.sdk._logs import LoggerProvider
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider

from veltkit.otel import Conversation, RegulatingSpanProcessor


def chat_attributes(question: str, answer: str) -> Dict[str, Any]:
    return {
        "gen_ai.operation.name": "chat",
        "gen_ai.provider.name": "openai",
        "gen_ai.input.messages": json.dumps([{"role": "user", "parts": [{"type": "text", "content": question}]}]),
        "gen_ai.output.messages": json.dumps([{"role": "assistant", "parts": [{"type": "text", "content": answer}]}]),
        "gen_ai.usage.input_tokens": 7,
        "gen_ai.usage.output_tokens": 3,
    }


class Setup:
    def __init__(self, target: Any, **options: Any) -> None:
        self.processor = RegulatingSpanProcessor(target, **options)
        self.provider = TracerProvider()
        self.provider.add_span_processor(self.processor)
        self.tracer = self.provider.get_tracer("test")

    def turn(self, question: str, answer: str, conversation: str = "c1", user: str = "") -> None:
        identity = {"gen_ai.conversation.id": conversation, **({"user.id": user} if user else {})}
        with self.tracer.start_as_current_span("invoke_agent", attributes=identity):
            with self.tracer.start_as_current_span("chat", attributes=chat_attributes(question, answer)):
                pass


@pytest.fixture
def setups() -> Iterator[List[Setup]]:
    made: List[Setup] = []
    yield made
    for setup in made:
        setup.provider.shutdown()


def test_each_finished_trace_reaches_the_callback(setups: List[Setup]) -> None:
    got: List[Conversation] = []
    setup = Setup(got.append)
    setups.append(setup)
    assert isinstance(setup.processor, SpanProcessor)
    setup.turn("hello?", "hi")
    setup.turn("and you?", "fine", conversation="c2")
    assert setup.processor.force_flush()
    assert [(c.key, [(r.kind, dict(r.fields).get("user_message")) for r in c.records]) for c in got] == [
        ("c1", [("turn_start", "hello?"), ("turn_complete", None), ("cost", None)]),
        ("c2", [("turn_start", "and you?"), ("turn_complete", None), ("cost", None)]),
    ]
    assert (setup.processor.delivered, setup.processor.failures, setup.processor.evicted) == (2, 0, 0)


def test_a_pool_like_target_gets_the_key_and_real_events(setups: List[Setup]) -> None:
    class Pool:
        # Regulators belong to the thread that made them: this one lives on the processor's worker.
        def __init__(self) -> None:
            self.calls: List[Tuple[str, List[str], str]] = []

        def on_events(self, user_id: str, events: Any) -> None:
            regulator = velt.Regulator.for_user(user_id)
            events = list(events)
            for event in events:
                regulator.on_event(event)
            self.calls.append((user_id, [event.kind for event in events], type(regulator.decide()).__name__))

    pool = Pool()
    setup = Setup(pool)
    setups.append(setup)
    setup.turn("Configure the redis cache", "Done.", conversation="alice")
    # A pool keeps a regulator per user: a trace that names its user goes to that user, not its conversation.
    setup.turn("Configure the redis cache", "Done.", conversation="chat-9", user="bob")
    setup.processor.force_flush()
    assert pool.calls == [
        ("alice", ["turn_start", "turn_complete", "cost"], "Decision"),
        ("bob", ["turn_start", "turn_complete", "cost"], "Decision"),
    ]


def test_a_target_that_raises_leaves_the_application_unaffected(setups: List[Setup]) -> None:
    calls: List[str] = []

    def explode(conversation: Conversation) -> None:
        calls.append(conversation.key)
        if conversation.key == "c1":
            raise RuntimeError("target broke")

    setup = Setup(explode)
    setups.append(setup)
    setup.turn("q", "a")  # nothing escapes into the application
    setup.turn("q", "a", conversation="c2")
    setup.processor.force_flush()
    assert calls == ["c1", "c2"]
    assert (setup.processor.failures, setup.processor.delivered) == (1, 1)


def test_a_slow_target_never_blocks_the_application(setups: List[Setup]) -> None:
    release = threading.Event()
    got: List[str] = []

    def slow(conversation: Conversation) -> None:
        release.wait(10)
        got.append(conversation.key)

    setup = Setup(slow)
    setups.append(setup)
    setup.turn("q", "a")
    setup.turn("q", "a", conversation="c2")
    assert got == []  # both traces ended while the target was still busy with the first
    release.set()
    assert setup.processor.force_flush(5000)
    assert got == ["c1", "c2"]


def test_shutdown_does_not_wait_forever_for_a_hung_target() -> None:
    release = threading.Event()
    entered = threading.Event()
    left = threading.Event()

    def hangs(conversation: Conversation) -> None:
        entered.set()
        release.wait(30)
        left.set()

    setup = Setup(hangs, trace_timeout=0.2)
    setup.turn("q", "a")
    assert entered.wait(10)
    setup.provider.shutdown()  # returns although the target is still inside
    assert not left.is_set()
    release.set()


def test_traces_that_never_end_are_evicted_by_age(setups: List[Setup]) -> None:
    got: List[Conversation] = []
    setup = Setup(got.append, trace_timeout=0.2)
    setups.append(setup)
    never_ends = setup.tracer.start_span("invoke_agent", attributes={"gen_ai.conversation.id": "stuck"})
    from opentelemetry import trace

    with trace.use_span(never_ends, end_on_exit=False):
        with setup.tracer.start_as_current_span("chat", attributes=chat_attributes("still there?", "yes")):
            pass
    deadline = time.monotonic() + 5
    while not got and time.monotonic() < deadline:
        time.sleep(0.05)
    assert setup.processor.evicted == 1
    # What had ended is handed over; the identity on the unfinished root is not known yet.
    assert [[r.kind for r in c.records] for c in got] == [["turn_start", "turn_complete", "cost"]]


def test_open_traces_are_bounded_in_number(setups: List[Setup]) -> None:
    got: List[Conversation] = []
    setup = Setup(got.append, max_traces=2, trace_timeout=60)
    setups.append(setup)
    roots = []
    from opentelemetry import trace

    for n in range(3):
        root = setup.tracer.start_span("invoke_agent")
        roots.append(root)
        with trace.use_span(root, end_on_exit=False):
            with setup.tracer.start_as_current_span("chat", attributes=chat_attributes(f"question {n}", "a")):
                pass
    setup.processor.force_flush()
    assert setup.processor.evicted == 1
    assert [c.records[0].fields["user_message"] for c in got] == ["question 0"]
    setup.processor.shutdown()  # the rest are read when the processor shuts down
    assert [c.records[0].fields["user_message"] for c in got] == ["question 0", "question 1", "question 2"]


def test_log_records_join_their_spans(setups: List[Setup]) -> None:
    got: List[Conversation] = []
    setup = Setup(got.append)
    setups.append(setup)
    logger_provider = LoggerProvider()
    logger_provider.add_log_record_processor(setup.processor.log_processor)
    logger = logger_provider.get_logger("test")
    with setup.tracer.start_as_current_span("invoke_agent", attributes={"user.id": "u1"}):
        with setup.tracer.start_as_current_span("chat", attributes={"gen_ai.operation.name": "chat",
                                                                     "gen_ai.system": "openai"}):
            logger.emit(ApiLogRecord(event_name="gen_ai.user.message", body={"content": "hi there"}))
            logger.emit(ApiLogRecord(event_name="gen_ai.choice", body={"index": 0, "message": {"content": "hello"}}))
    setup.processor.force_flush()
    assert [(r.kind, dict(r.fields)) for r in got[0].records][:2] == [
        ("turn_start", {"user_message": "hi there"}), ("turn_complete", {"full_response": "hello"})]
    assert got[0].key == "u1"
    logger_provider.shutdown()


def test_bad_settings_and_targets_are_refused_at_setup() -> None:
    with pytest.raises(TypeError, match="target must be"):
        RegulatingSpanProcessor(42)
    with pytest.raises(ValueError):
        RegulatingSpanProcessor(print, max_traces=0)
    with pytest.raises(ValueError):
        RegulatingSpanProcessor(print, trace_timeout=0)


LIVE_RUNS = ["openai-v2-default", "openai-v2-latest-event", "openinference"]


@pytest.mark.parametrize("name", LIVE_RUNS)
def test_under_a_real_instrumentation(name: str) -> None:
    """The scripted turn through the real openai client and instrumentation, the processor wired in, and a
    target that raises: the turn runs to its end and the processor read the same turn as the captures."""
    if sys.version_info < (3, 10):
        pytest.skip("the instrumentations' pinned releases need CPython 3.10+")
    for module in ("openai", "opentelemetry.instrumentation"):
        if not os.environ.get("CI"):
            pytest.importorskip(module, reason=f"{module} is not installed (tests/veltkit/requirements.txt)")
    from test_otel_captures import INSTRUMENTATIONS, comparable, expected

    here = pathlib.Path(__file__).resolve().parent
    done = subprocess.run([sys.executable, "-m", "otel_live_run", name], cwd=here, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["turn_finished"]
    assert (result["failures"], result["delivered"], result["evicted"]) == (1, 0, 0)
    (conversation,) = result["conversations"]
    assert conversation["key"] == "conv-7"
    assert [comparable(r["kind"], r["fields"]) for r in conversation["records"]] == expected(INSTRUMENTATIONS[name])
