"""Malformed input: errors="raise" names the source, line and column; errors="skip" records them and reads on."""

from __future__ import annotations

import json
import pathlib
import re
from typing import Any, Dict, List

import pytest

from otel_traces import json_lines, otlp_traces, root, span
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


# Lines cut short: a writer stopped halfway through a line, and the lines after it are whole again.

def _trace(letter: str) -> Dict[str, Any]:
    return otlp_traces([span(2, {"gen_ai.operation.name": "chat", "gen_ai.provider.name": "openai",
                                 "gen_ai.usage.input_tokens": 1, "gen_ai.usage.output_tokens": 1},
                             trace=letter * 32), root(trace=letter * 32)])


def _line(letter: str) -> str:
    return json.dumps(_trace(letter)) + "\n"


def _cut_in_a_string(letter: str) -> str:
    whole = _line(letter)
    return whole[: whole.index('"stringValue": "') + 20] + "\n"


def _cut_after_a_bracket(letter: str) -> str:
    whole = _line(letter)
    return whole[: whole.index('"spans": [') + len('"spans": [')] + "\n"


def _indented(letter: str) -> str:
    return json.dumps(_trace(letter), indent=2) + "\n"


def _sdk_spans(letter: str, indent: int) -> str:
    spans = [span(2, {"gen_ai.operation.name": "chat", "gen_ai.provider.name": "openai"}, trace=letter * 32),
             root(trace=letter * 32)]
    return "".join(json.dumps(item, indent=indent) + "\n" for item in spans)


def _lines_of(pieces: List[str]) -> int:
    return sum(piece.count("\n") for piece in pieces)


# pieces of the file, the lines reported unreadable, the traces read
CUT_LINES = [
    ("cut in a string, in the middle", [_line("a"), _cut_in_a_string("b"), _line("c")], [2], "ac"),
    ("cut after a bracket, in the middle", [_line("a"), _cut_after_a_bracket("b"), _line("c"), _line("d")],
     [2], "acd"),
    ("cut after a bracket, one line after it", [_cut_after_a_bracket("b"), _line("c")], [1], "c"),
    ("cut at the end", [_line("a"), _cut_after_a_bracket("b")], [2], "a"),
    ("cut at the end, no line end", [_line("a"), _cut_in_a_string("b").rstrip("\n")], [2], "a"),
    ("two cut lines in a row", [_cut_after_a_bracket("b"), _cut_in_a_string("c"), _line("a")], [1, 2], "a"),
    ("an indented document, then a cut line",
     [_indented("a"), _cut_after_a_bracket("b"), _line("c")], [_lines_of([_indented("a")]) + 1], "ac"),
    ("a cut line, then an indented document",
     [_cut_in_a_string("b"), _indented("a"), _line("c")], [1], "ac"),
    ("SDK spans printed one after another, then a cut line",
     [_sdk_spans("a", 4), _cut_after_a_bracket("b"), _line("c")], [_lines_of([_sdk_spans("a", 4)]) + 1], "ac"),
    ("an array over many lines, then a cut line",
     ["[\n", _sdk_spans("a", 0).replace("}\n{", "},\n{"), "]\n", _cut_after_a_bracket("b"), _line("c")],
     [_lines_of([_sdk_spans("a", 0)]) + 3], "ac"),
]


@pytest.mark.parametrize("pieces, bad_lines, traces_read", [case[1:] for case in CUT_LINES],
                         ids=[case[0] for case in CUT_LINES])
def test_a_line_cut_short_is_reported_alone_and_reading_goes_on(pieces: List[str], bad_lines: List[int],
                                                                traces_read: str, tmp_path: pathlib.Path) -> None:
    path = tmp_path / "cut.jsonl"
    path.write_text("".join(pieces))
    conversations = read(path, errors="skip")
    assert [(error.source, error.line) for error in conversations.report.errors] == \
        [(str(path), line) for line in bad_lines]
    read_ids = sorted(trace_id for conversation in conversations for trace_id in conversation.trace_ids)
    assert read_ids == [letter * 32 for letter in traces_read]
    with pytest.raises(ValueError, match=rf"^malformed JSON in {re.escape(str(path))}, line {bad_lines[0]}, "):
        read(path)
