"""The instrumentations the trace captures run under, one table row each: the settings it reads at
instrumentation time, the packages it needs in a folder of its own (two releases of one package
cannot share an environment), and how it instruments `openai` and marks the turn and its tools."""

from __future__ import annotations

import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Any, Callable, ContextManager, Iterator, Tuple

from support import agent_turn

# Settings that change what an instrumentation emits; a capture clears them all, then sets its own.
SETTING_PREFIXES = ("OTEL_", "TRACELOOP_", "OPENINFERENCE_")

CACHE_ROOT = pathlib.Path(
    os.environ.get("VELT_OTEL_CAPTURE_CACHE", pathlib.Path(__file__).resolve().parents[3] / "build" / "otel-capture")
)


@dataclass(frozen=True)
class Instrumentation:
    name: str  # also the capture's folder under tests/data/otel
    setup: str  # name of the function below that instruments and returns the turn's wrappers
    environment: dict[str, str] = field(default_factory=dict)
    # Pinned requirements installed with `pip --target` into a folder put first on the path.
    target: tuple[str, ...] = ()
    description: str = ""
    # What its traces carry besides the chat calls: identity, tool spans, streamed logprobs.
    user_id: str | None = agent_turn.USER_ID
    conversation_id: str | None = agent_turn.CONVERSATION_ID
    tool_spans: bool = True
    logprobs: bool = False


LATEST = "gen_ai_latest_experimental"

INSTRUMENTATIONS = (
    Instrumentation(
        "openai-v2-default",
        "setup_openai_v2",
        {"OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT": "true"},
        description="opentelemetry-instrumentation-openai-v2, default conventions (1.30): "
        "usage on spans, messages as log-based events; util-genai execute_tool spans",
    ),
    Instrumentation(
        "openai-v2-latest-span",
        "setup_openai_v2",
        {"OTEL_SEMCONV_STABILITY_OPT_IN": LATEST, "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT": "SPAN_ONLY"},
        description="opentelemetry-instrumentation-openai-v2, latest experimental conventions, "
        "messages as JSON on spans; util-genai execute_tool spans with arguments and results",
    ),
    Instrumentation(
        "openai-v2-latest-event",
        "setup_openai_v2",
        {"OTEL_SEMCONV_STABILITY_OPT_IN": LATEST, "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT": "EVENT_ONLY"},
        description="opentelemetry-instrumentation-openai-v2, latest experimental conventions, "
        "messages on gen_ai.client.inference.operation.details log events",
    ),
    Instrumentation(
        "openinference",
        "setup_openinference",
        description="openinference-instrumentation-openai, with OpenInference TOOL spans, session and user",
        logprobs=True,  # in the streamed span's output.value
    ),
    Instrumentation(
        "traceloop-0.54.0",
        "setup_traceloop",
        target=("opentelemetry-instrumentation-openai==0.54.0", "opentelemetry-semantic-conventions-ai==0.5.1"),
        description="traceloop's opentelemetry-instrumentation-openai, last release with the "
        "gen_ai.prompt.N / gen_ai.completion.N attributes",
        conversation_id=None,  # the request's `user` only
        tool_spans=False,
    ),
    Instrumentation(
        "traceloop-0.62.4",
        "setup_traceloop",
        target=("opentelemetry-instrumentation-openai==0.62.4", "opentelemetry-semantic-conventions-ai==0.5.1"),
        description="traceloop's opentelemetry-instrumentation-openai, current release "
        "(gen_ai.input.messages / gen_ai.output.messages)",
        conversation_id=None,
        tool_spans=False,
    ),
)

BY_NAME = {i.name: i for i in INSTRUMENTATIONS}


class TargetInstallError(RuntimeError):
    pass


def target_folder(instrumentation: Instrumentation) -> pathlib.Path | None:
    """The instrumentation's own package folder, installed once and cached (CI reruns reuse it)."""
    if not instrumentation.target:
        return None
    folder = CACHE_ROOT / f"py{sys.version_info[0]}{sys.version_info[1]}" / instrumentation.name
    if (folder / ".complete").exists():
        return folder
    folder.parent.mkdir(parents=True, exist_ok=True)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix=f"{instrumentation.name}-", dir=folder.parent))
    command = [sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-deps"]
    result = subprocess.run(
        [*command, "--target", str(scratch), *instrumentation.target], capture_output=True, text=True
    )
    if result.returncode != 0:
        shutil.rmtree(scratch, ignore_errors=True)
        raise TargetInstallError(f"pip could not install {' '.join(instrumentation.target)}: {result.stderr[-2000:]}")
    (scratch / ".complete").write_text("\n".join(instrumentation.target) + "\n")
    shutil.rmtree(folder, ignore_errors=True)
    scratch.rename(folder)
    return folder


# A setup function instruments `openai` and returns the turn's wrappers: a context manager around
# the whole turn (the trace's root span) and the tool spans.
Wrappers = Tuple[Callable[[], ContextManager[None]], agent_turn.ToolSpans]


def setup_openai_v2(tracer_provider: Any, logger_provider: Any) -> Wrappers:
    from opentelemetry.instrumentation.openai_v2 import OpenAIInstrumentor
    from opentelemetry.util.genai.handler import TelemetryHandler
    from opentelemetry.util.genai.utils import is_experimental_mode, should_capture_content_on_spans_in_experimental_mode

    OpenAIInstrumentor().instrument(tracer_provider=tracer_provider, logger_provider=logger_provider)
    handler = TelemetryHandler(tracer_provider=tracer_provider, logger_provider=logger_provider)
    # The tool helper leaves arguments and results to the caller; the conventions put them on the span
    # only when content goes to spans.
    content_on_spans = is_experimental_mode() and should_capture_content_on_spans_in_experimental_mode()

    @contextlib.contextmanager
    def agent() -> Iterator[None]:
        with handler.invoke_local_agent("openai", request_model=agent_turn.MODEL) as invocation:
            invocation.agent_name = agent_turn.AGENT_NAME
            invocation.conversation_id = agent_turn.CONVERSATION_ID
            invocation.attributes["user.id"] = agent_turn.USER_ID
            yield

    @contextlib.contextmanager
    def tool(call_id: str, name: str, arguments: str) -> Iterator[Callable[[str], None]]:
        with handler.tool(name, arguments=arguments, tool_call_id=call_id, tool_type="function") as invocation:
            if content_on_spans:
                invocation.attributes["gen_ai.tool.call.arguments"] = arguments

            def set_result(result: str) -> None:
                invocation.tool_result = result
                if content_on_spans:
                    invocation.attributes["gen_ai.tool.call.result"] = result

            yield set_result

    return agent, tool


def setup_openinference(tracer_provider: Any, logger_provider: Any) -> Wrappers:
    from openinference.instrumentation import OITracer, TraceConfig, using_session, using_user
    from openinference.instrumentation.openai import OpenAIInstrumentor

    OpenAIInstrumentor().instrument(tracer_provider=tracer_provider)
    tracer = OITracer(tracer_provider.get_tracer(__name__), config=TraceConfig())

    @contextlib.contextmanager
    def agent() -> Iterator[None]:
        with using_session(agent_turn.CONVERSATION_ID), using_user(agent_turn.USER_ID):
            with tracer.start_as_current_span(agent_turn.AGENT_NAME, openinference_span_kind="agent") as span:
                span.set_input(agent_turn.QUESTION)
                yield

    @contextlib.contextmanager
    def tool(call_id: str, name: str, arguments: str) -> Iterator[Callable[[str], None]]:
        with tracer.start_as_current_span(name, openinference_span_kind="tool") as span:
            span.set_tool(name=name, parameters=arguments)
            span.set_input(arguments, mime_type="application/json")
            yield lambda result: span.set_output(result)

    return agent, tool


def setup_traceloop(tracer_provider: Any, logger_provider: Any) -> Wrappers:
    # Without traceloop's own SDK there is no workflow or tool span: a plain root span holds the turn.
    from opentelemetry.instrumentation.openai import OpenAIInstrumentor

    OpenAIInstrumentor().instrument(tracer_provider=tracer_provider, logger_provider=logger_provider)
    tracer = tracer_provider.get_tracer(__name__)

    @contextlib.contextmanager
    def agent() -> Iterator[None]:
        with tracer.start_as_current_span(agent_turn.AGENT_NAME):
            yield

    return agent, agent_turn.no_tool_span
