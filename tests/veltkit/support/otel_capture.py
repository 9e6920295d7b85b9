"""Records the scripted agent turn under one real instrumentation and writes the capture: every
serialized form of its spans and log records, and what the fake server was asked and answered.

    cd tests/veltkit && python -m support.otel_capture NAME OUTPUT_FOLDER
    cd tests/veltkit && python -m support.otel_capture all ../data/otel   # every capture, one folder each

Each capture runs in a process of its own: instrumentations patch `openai` globally and read their
settings when they instrument. Exit status 3 means an instrumentation's own packages could not be
installed.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

from support import instrumentations

CANNOT_INSTALL = 3
SUPPORT_PARENT = pathlib.Path(__file__).resolve().parents[1]


def run_capture(name: str, output: pathlib.Path) -> subprocess.CompletedProcess[str]:
    """Runs one capture in a fresh interpreter (this one's), from the folder that holds `support`."""
    return subprocess.run(
        [sys.executable, "-m", "support.otel_capture", name, str(output.resolve())],
        cwd=SUPPORT_PARENT,
        capture_output=True,
        text=True,
        timeout=600,
    )


def prepare_environment(instrumentation: instrumentations.Instrumentation) -> None:
    for key in list(os.environ):
        if key.startswith(instrumentations.SETTING_PREFIXES):
            del os.environ[key]
    os.environ.update(instrumentation.environment)
    folder = instrumentations.target_folder(instrumentation)
    if folder is not None:
        sys.path.insert(0, str(folder))


def capture(instrumentation: instrumentations.Instrumentation, output: pathlib.Path) -> list[str]:
    import openai
    from opentelemetry import trace
    from opentelemetry._logs import set_logger_provider
    from opentelemetry.sdk._logs import LoggerProvider
    from opentelemetry.sdk._logs.export import InMemoryLogRecordExporter, SimpleLogRecordProcessor
    from opentelemetry.sdk.resources import Resource
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    from support import agent_turn, otel_forms
    from support.fake_openai import FakeOpenAI

    resource = Resource.create({"service.name": agent_turn.AGENT_NAME})
    span_exporter = InMemorySpanExporter()
    tracer_provider = TracerProvider(resource=resource)
    tracer_provider.add_span_processor(SimpleSpanProcessor(span_exporter))
    log_exporter = InMemoryLogRecordExporter()
    logger_provider = LoggerProvider(resource=resource)
    logger_provider.add_log_record_processor(SimpleLogRecordProcessor(log_exporter))
    trace.set_tracer_provider(tracer_provider)
    set_logger_provider(logger_provider)

    setup = getattr(instrumentations, instrumentation.setup)
    agent, tool_span = setup(tracer_provider, logger_provider)
    with FakeOpenAI(agent_turn.SCRIPT) as server:
        client = openai.OpenAI(base_url=server.base_url, api_key="sk-test", max_retries=0)
        with agent():
            agent_turn.run_turn(client, tool_span)
        client.close()
        transcript = server.transcript()
    tracer_provider.force_flush()
    logger_provider.force_flush()

    output.mkdir(parents=True, exist_ok=True)
    for stale in output.glob("*.json*"):
        stale.unlink()
    spans = span_exporter.get_finished_spans()
    records = log_exporter.get_finished_logs()
    written = otel_forms.write_forms(output, spans, records)
    (output / "exchanges.json").write_text(json.dumps(transcript, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    return ["exchanges.json", *written]


def main(argv: list[str]) -> int:
    if len(argv) == 2 and argv[0] == "all":
        status = 0
        for name in instrumentations.BY_NAME:
            done = run_capture(name, pathlib.Path(argv[1]) / name)
            sys.stdout.write(done.stdout)
            sys.stderr.write(done.stderr)
            status = max(status, done.returncode)
        return status
    if len(argv) != 2 or argv[0] not in instrumentations.BY_NAME:
        names = ", ".join(instrumentations.BY_NAME)
        print(f"usage: python -m support.otel_capture NAME|all OUTPUT_FOLDER  (NAME: {names})", file=sys.stderr)
        return 2
    instrumentation = instrumentations.BY_NAME[argv[0]]
    try:
        prepare_environment(instrumentation)
    except instrumentations.TargetInstallError as error:
        print(error, file=sys.stderr)
        return CANNOT_INSTALL
    written = capture(instrumentation, pathlib.Path(argv[1]))
    print(f"{instrumentation.name}: {', '.join(written)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
