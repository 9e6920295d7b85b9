"""Runs the scripted agent turn under one real instrumentation with the live processor wired in, and a
target that records each conversation and then raises; prints what it got as JSON.

    cd tests/veltkit && python -m otel_live_run NAME
"""

from __future__ import annotations

import json
import sys
from typing import Any, Dict, List


def main(name: str) -> Dict[str, Any]:
    from support import instrumentations, otel_capture

    instrumentation = instrumentations.BY_NAME[name]
    otel_capture.prepare_environment(instrumentation)

    import openai
    from opentelemetry import trace
    from opentelemetry._logs import set_logger_provider
    from opentelemetry.sdk._logs import LoggerProvider
    from opentelemetry.sdk.trace import TracerProvider

    from support import agent_turn
    from support.fake_openai import FakeOpenAI
    from veltkit.otel import Conversation, RegulatingSpanProcessor

    got: List[Dict[str, Any]] = []

    def record_then_raise(conversation: Conversation) -> None:
        got.append({
            "key": conversation.key,
            "user_id": conversation.user_id,
            "conversation_id": conversation.conversation_id,
            "records": [{"kind": r.kind, "fields": dict(r.fields)} for r in conversation.records],
        })
        raise RuntimeError("the target failed")

    processor = RegulatingSpanProcessor(record_then_raise)
    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(processor)
    logger_provider = LoggerProvider()
    logger_provider.add_log_record_processor(processor.log_processor)
    trace.set_tracer_provider(tracer_provider)
    set_logger_provider(logger_provider)

    agent, tool_span = getattr(instrumentations, instrumentation.setup)(tracer_provider, logger_provider)
    with FakeOpenAI(agent_turn.SCRIPT) as server:
        client = openai.OpenAI(base_url=server.base_url, api_key="sk-test", max_retries=0)
        with agent():
            agent_turn.run_turn(client, tool_span)
        client.close()
    turn_finished = True
    tracer_provider.shutdown()
    logger_provider.shutdown()
    return {"turn_finished": turn_finished, "failures": processor.failures, "delivered": processor.delivered,
            "evicted": processor.evicted, "conversations": got}


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1])))
