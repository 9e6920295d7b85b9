"""Malformed input: errors="raise" names the source, line and column; errors="skip" records them and reads on."""

from __future__ import annotations

import pathlib
from typing import Any, List

import pytest

from otel_traces import json_lines, root, span
from veltkit.otel import ReadError, iter_traces, read

GOOD = json_lines([span(2, {"gen_ai.operation.name": "chat", "gen_ai.provider.name": "openai",
                            "gen_ai.usage.input_tokens": 1, "gen_ai.usage.output_tokens": 1}), root()])
GOOD_LINES = GOOD.count("\n")

# text, line, column, message: the first place reading fails, as the standard library reports it
MALFORMED = [
    (GOOD + '{"name": "x",, "b": 1}\n', GOOD_LINES + 1, 14, "Expecting property name enclosed in double quotes"),
    ('\n\n   {"a": tru}\n' + GOOD, 3, 10, "Expecting value"),
    # An indented document cut off before its end: the error sits where the text ends.
    ('{\n  "resourceSpans": [\n    {"scopeSpans": []}\n', 4, 1, "Expecting ',' delimiter"),
    # Brackets that close more than they open on one line.
    ('{"a": 1}}\n', 1, 9, "Extra data"),
    ('{"a": "\xff\xfe"}\n'.encode("latin-1"), 1, 8, "invalid UTF-8"),
]


@pytest.mark.parametrize("text, line, column, message", MALFORMED)
def test_malformed_json_names_source_line_and_column(text: Any, line: int, column: int, message: str,
                                                     tmp_path: pathlib.Path) -> None:
    path = tmp_path / "trace.jsonl"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    with pytest.raises(ValueError) as raised:
        read(path)
    assert str(raised.value) == f"malformed JSON in {path}, line {line}, column {column}: {message}"

    conversations = read(GOOD, path, errors="skip")
    assert conversations.report.errors == [ReadError(str(path), line, column, message)]
    # Reading went on: the good trace in front is there, and any good trace after the bad line too.
    assert len(conversations) == 1
    assert len(conversations[0].trace_ids) == 1


def test_texts_are_named_by_their_position() -> None:
    with pytest.raises(ValueError, match=r"^malformed JSON in <text 2>, line 1, column 2: "):
        read(GOOD, "{x}")


def test_skip_goes_on_after_a_bad_line_inside_a_file() -> None:
    text = json_lines([span(2, {"gen_ai.operation.name": "chat", "gen_ai.provider.name": "openai"})])
    text += "not json at all\n" + json_lines([root()])
    conversations = read(text, errors="skip")
    assert [e.line for e in conversations.report.errors] == [2]
    assert [r.kind for r in conversations[0].records] == ["cost"]


def test_missing_file(tmp_path: pathlib.Path) -> None:
    missing = tmp_path / "nowhere.jsonl"
    with pytest.raises(ValueError, match="nowhere.jsonl: cannot open"):
        read(missing)
    report = read(missing, GOOD, errors="skip").report
    assert [(e.source, e.line) for e in report.errors] == [(str(missing), None)]
    assert report.spans_read == 2


def test_bad_arguments() -> None:
    with pytest.raises(ValueError, match="errors must be"):
        read(GOOD, errors="ignore")
    with pytest.raises(TypeError, match="cannot read traces from a int"):
        list(iter_traces(42))


def test_iter_traces_fills_the_report_it_is_given() -> None:
    from veltkit.otel import ReadReport

    report = ReadReport()
    traces: List[Any] = list(iter_traces(GOOD + "oops\n", errors="skip", report=report))
    assert len(traces) == 1
    assert report.spans_read == 2 and report.spans_used == 1
    assert len(report.errors) == 1
