"""Spans ended on many application threads reach each user's regulator in a real pool, through the live processor."""

from __future__ import annotations

import json
import threading
from typing import Any, Dict, Iterator

import pytest

pytest.importorskip("opentelemetry.sdk", reason="the live processor needs the otel extra (opentelemetry-sdk)")

from opentelemetry.sdk.trace import TracerProvider

from support.stores import StoreRecipe, store_recipe
from veltkit.otel import RegulatingSpanProcessor
from veltkit.pool import RegulatorPool

THREADS = 6
TURNS = 15


def chat_attributes(question: str, answer: str, tokens_out: int) -> Dict[str, Any]:
    return {
        "gen_ai.operation.name": "chat",
        "gen_ai.provider.name": "openai",
        "gen_ai.input.messages": json.dumps([{"role": "user", "parts": [{"type": "text", "content": question}]}]),
        "gen_ai.output.messages": json.dumps([{"role": "assistant", "parts": [{"type": "text", "content": answer}]}]),
        "gen_ai.usage.input_tokens": 7,
        "gen_ai.usage.output_tokens": tokens_out,
    }


@pytest.fixture
def recipe(tmp_path: object) -> Iterator[StoreRecipe]:
    made = store_recipe("sqlite", str(tmp_path))
    yield made
    made.clear()


def test_spans_from_many_threads_reach_their_users_regulators(recipe: StoreRecipe) -> None:
    with recipe.open() as store, RegulatorPool(store) as pool:
        processor = RegulatingSpanProcessor(pool)
        provider = TracerProvider()
        provider.add_span_processor(processor)
        tracer = provider.get_tracer("test")

        def agent(number: int) -> None:
            # Each user's answers cost a number of output tokens that no other user's do.
            for turn in range(TURNS):
                with tracer.start_as_current_span("invoke_agent", attributes={"user.id": f"user{number}"}):
                    attributes = chat_attributes(f"Deploy service {turn}", "Deployed.", tokens_out=number + 1)
                    with tracer.start_as_current_span("chat", attributes=attributes):
                        pass

        threads = [threading.Thread(target=agent, args=(number,)) for number in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert processor.force_flush()
        provider.shutdown()
        assert (processor.delivered, processor.failures, processor.dropped) == (THREADS * TURNS, 0, 0)
        for number in range(THREADS):
            total = pool.call(f"user{number}", lambda regulator: regulator.total_tokens_out())
            assert total == TURNS * (number + 1)
        assert pool.stats().resident == THREADS
