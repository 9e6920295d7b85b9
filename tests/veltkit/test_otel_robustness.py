"""Whatever a trace file holds, reading never fails on its content: any well-formed JSON of the wrong shape is
skipped and counted, and bytes that are no JSON are a ValueError (or, under errors="skip", a recorded error)."""

from __future__ import annotations

import copy
import json
import pathlib
from typing import Any, List

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from veltkit.otel import read

CAPTURES = pathlib.Path(__file__).resolve().parents[1] / "data" / "otel"
SAMPLES = [
    json.loads(line)
    for name in ("openai-v2-default/otlp-traces.jsonl", "openai-v2-default/otlp-logs.jsonl",
                 "openinference/sdk-spans.jsonl", "openai-v2-latest-event/sdk-logs.jsonl",
                 "traceloop-0.54.0/otlp-traces.jsonl", "openai-v2-latest-span/sdk-spans.jsonl")
    if (CAPTURES / name).exists()
    for line in (CAPTURES / name).read_text(encoding="utf-8").splitlines()[:2]
]

JSON = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.floats(allow_nan=False) | st.text(max_size=20),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=12), inner, max_size=4),
    max_leaves=12,
)


def _nodes(value: Any, path: List[Any], out: List[List[Any]]) -> None:
    out.append(path)
    if isinstance(value, dict):
        for key, item in value.items():
            _nodes(item, path + [key], out)
    elif isinstance(value, list):
        for index, item in enumerate(value):
            _nodes(item, path + [index], out)


def _replace(document: Any, path: List[Any], value: Any) -> Any:
    if not path:
        return value
    result = copy.deepcopy(document)
    target = result
    for step in path[:-1]:
        target = target[step]
    target[path[-1]] = value
    return result


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_any_value_anywhere_in_a_real_document_is_skipped_not_raised(data: st.DataObject) -> None:
    document = data.draw(st.sampled_from(SAMPLES))
    paths: List[List[Any]] = []
    _nodes(document, [], paths)
    mutated = document
    for _ in range(data.draw(st.integers(1, 3))):
        paths = []
        _nodes(mutated, [], paths)
        mutated = _replace(mutated, data.draw(st.sampled_from(paths)), data.draw(JSON))
    conversations = read(json.dumps(mutated).encode(), json.dumps(SAMPLES[0]))  # bytes: always a text
    for conversation in conversations:
        conversation.events()  # whatever was read builds real events
    assert conversations.report.errors == []


@settings(max_examples=200, deadline=None)
@given(st.lists(st.binary(max_size=40) | st.text(max_size=40).map(str.encode), max_size=6))
def test_lines_that_are_no_json(lines: List[bytes]) -> None:
    text = b"\n".join(line.replace(b"\n", b" ") for line in lines) + b"\n"
    try:
        read(text)
    except ValueError as error:
        assert str(error).startswith("malformed JSON in <text 1>, line ")
    report = read(text, errors="skip").report
    # An unterminated value is reported where the text ends, just after the last line.
    assert all(e.source == "<text 1>" and e.line is not None and 1 <= e.line <= len(lines) + 1 for e in report.errors)
