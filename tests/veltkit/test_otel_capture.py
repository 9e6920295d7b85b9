"""Real traces in: the scripted agent turn recorded under each real instrumentation (in its own
process), in every serialized form, read by `veltkit.otel.read` and checked against what the fake
server was asked and answered. The committed samples under tests/data/otel are checked the same way,
and a fresh recording must match them but for ids, times and other run-specific values."""

from __future__ import annotations

import difflib
import json
import pathlib
import sys
from dataclasses import dataclass
from typing import Any, Callable

import pytest

from support import instrumentations, otel_capture
from support.agent_turn import TIME_ERROR
from support.capture_normalize import load_documents, normalized
from support.expected_turn import ExpectedTurn, expected_turns
from support.instrumentations import Instrumentation
from support.needs import capture_module, missing

SAMPLES = pathlib.Path(__file__).resolve().parents[1] / "data" / "otel"
CAPTURE_NAMES = list(instrumentations.BY_NAME)

# Each serialized form of a capture: the span file and the log-record file read beside it, handed to
# the reader as paths, or as the files' text or bytes.
FORMS: dict[str, tuple[tuple[str, str], Callable[[pathlib.Path], Any]]] = {
    "sdk-jsonl": (("sdk-spans.jsonl", "sdk-logs.jsonl"), pathlib.Path),
    "sdk-array": (("sdk-spans.json", "sdk-logs.json"), pathlib.Path),
    "otlp-jsonl": (("otlp-traces.jsonl", "otlp-logs.jsonl"), pathlib.Path),
    "otlp-json": (("otlp-traces.json", "otlp-logs.jsonl"), pathlib.Path),
    "otlp-jsonl-text": (("otlp-traces.jsonl", "otlp-logs.jsonl"), lambda path: path.read_text(encoding="utf-8")),
    "sdk-array-bytes": (("sdk-spans.json", "sdk-logs.json"), lambda path: path.read_bytes()),
}

# Where the reader and a real capture disagree (see tests/data/otel/FINDINGS.md): the expectation
# stands as written, marked until the reader follows.
KNOWN_MISMATCHES: dict[tuple[str, str], str] = {}

# Every event kind's factory arguments, by name.
FIELDS = {
    "turn_start": {"user_message"},
    "turn_complete": {"full_response"},
    "cost": {"tokens_in", "tokens_out", "wallclock_ms", "provider"},
    "tool_call": {"tool_name", "args_json"},
    "tool_result": {"tool_name", "success", "duration_ms", "error_summary"},
    "token": {"token", "logprob", "index"},
}


def form_sources(folder: pathlib.Path, form: str) -> list[Any]:
    names, load = FORMS[form]
    return [load(folder / name) for name in names if (folder / name).exists()]


# ---- fresh captures, one subprocess per instrumentation, made once per test run --------------------

_fresh: dict[str, pathlib.Path] = {}


@pytest.fixture(scope="module")
def fresh_root(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    if sys.version_info[:2] != (3, 11):
        pytest.skip("real captures are recorded on CPython 3.11 only: they do not depend on the interpreter that reads them")
    for module in ("openai", "opentelemetry.sdk", "opentelemetry.instrumentation.openai_v2", "openinference.instrumentation.openai"):
        capture_module(module)
    return tmp_path_factory.mktemp("captures")


def fresh_capture(root: pathlib.Path, name: str) -> pathlib.Path:
    if name not in _fresh:
        done = otel_capture.run_capture(name, root / name)
        if done.returncode == otel_capture.CANNOT_INSTALL:
            missing(f"{name}: {done.stderr.strip()}")
        assert done.returncode == 0, f"{name} capture failed:\n{done.stdout}\n{done.stderr}"
        _fresh[name] = root / name
    return _fresh[name]


@pytest.mark.parametrize("name", CAPTURE_NAMES)
def test_a_fresh_capture_matches_the_committed_sample(fresh_root: pathlib.Path, name: str) -> None:
    fresh = fresh_capture(fresh_root, name)
    committed = SAMPLES / name
    assert sorted(p.name for p in fresh.iterdir()) == sorted(p.name for p in committed.iterdir())
    for path in sorted(committed.iterdir()):
        want, got = normalized(path), normalized(fresh / path.name)
        if want != got:
            diff = difflib.unified_diff(
                json.dumps(want, indent=1, sort_keys=True).splitlines(),
                json.dumps(got, indent=1, sort_keys=True).splitlines(),
                f"committed {name}/{path.name}",
                f"fresh {name}/{path.name}",
                lineterm="",
                n=2,
            )
            pytest.fail(
                "the instrumentation now emits something else; if that is expected, regenerate the samples "
                "(tests/data/otel/README.md):\n" + "\n".join(list(diff)[:80])
            )


# ---- what the reader finds, against what the fake server saw --------------------------------------


@dataclass
class ReadTurn:
    user_message: str
    records: dict[str, list[dict[str, Any]]]  # kind -> fields, in order


def read_capture(folder: pathlib.Path, form: str) -> Any:
    from veltkit.otel import read

    return read(*form_sources(folder, form))


def split_turns(records: Any) -> list[ReadTurn]:
    turns: list[ReadTurn] = []
    for record in records:
        assert set(record.fields) == FIELDS[record.kind], record
        if record.kind == "turn_start":
            turns.append(ReadTurn(record.fields["user_message"], {}))
            continue
        assert turns, f"a {record.kind} record before any turn_start"
        turns[-1].records.setdefault(record.kind, []).append(dict(record.fields))
    return turns


def check_identity(conversation: Any, instrumentation: Instrumentation, expected: list[ExpectedTurn], turns: list[ReadTurn]) -> None:
    assert (conversation.user_id, conversation.conversation_id) == (instrumentation.user_id, instrumentation.conversation_id)
    assert conversation.key == (instrumentation.conversation_id or instrumentation.user_id)
    assert len(conversation.trace_ids) == 1


def check_messages(conversation: Any, instrumentation: Instrumentation, expected: list[ExpectedTurn], turns: list[ReadTurn]) -> None:
    # One turn per new user message (never the history's first), the answers it got, and nothing
    # from the failed call.
    assert [t.user_message for t in turns] == [e.user_message for e in expected]
    for got, want in zip(turns, expected):
        assert [r["full_response"] for r in got.records.get("turn_complete", [])] == want.responses


def check_costs(conversation: Any, instrumentation: Instrumentation, expected: list[ExpectedTurn], turns: list[ReadTurn]) -> None:
    for got, want in zip(turns, expected):
        costs = got.records.get("cost", [])
        assert [(c["tokens_in"], c["tokens_out"]) for c in costs] == want.costs
        assert all(c["provider"] == "openai" and isinstance(c["wallclock_ms"], int) and c["wallclock_ms"] >= 0 for c in costs)


def check_tool_calls(conversation: Any, instrumentation: Instrumentation, expected: list[ExpectedTurn], turns: list[ReadTurn]) -> None:
    for got, want in zip(turns, expected):
        calls = got.records.get("tool_call", [])
        assert [c["tool_name"] for c in calls] == [t.name for t in want.tools]
        assert [json.loads(c["args_json"]) if c["args_json"] is not None else None for c in calls] == [t.arguments for t in want.tools]


def check_tool_results(conversation: Any, instrumentation: Instrumentation, expected: list[ExpectedTurn], turns: list[ReadTurn]) -> None:
    for got, want in zip(turns, expected):
        results = got.records.get("tool_result", [])
        if not instrumentation.tool_spans:
            assert results == []  # the model's requests say nothing of how the tools fared
            continue
        assert [(r["tool_name"], r["success"]) for r in results] == [(t.name, t.success) for t in want.tools]
        for result in results:
            assert isinstance(result["duration_ms"], int) and result["duration_ms"] >= 0
            if result["success"]:
                assert result["error_summary"] is None
            else:
                assert "TimeoutError" in result["error_summary"] or TIME_ERROR in result["error_summary"]


def check_tokens(conversation: Any, instrumentation: Instrumentation, expected: list[ExpectedTurn], turns: list[ReadTurn]) -> None:
    for got, want in zip(turns, expected):
        tokens = got.records.get("token", [])
        wanted = want.tokens if instrumentation.logprobs else []
        assert [(t["token"], t["logprob"]) for t in tokens] == wanted
        assert [t["index"] for t in tokens] == list(range(len(tokens)))


CHECKS: dict[str, Callable[..., None]] = {
    "identity": check_identity,
    "messages and answers": check_messages,
    "token usage": check_costs,
    "tool calls": check_tool_calls,
    "tool results": check_tool_results,
    "logprob tokens": check_tokens,
}


def cases() -> list[Any]:
    result = []
    for name in CAPTURE_NAMES:
        for form in FORMS:
            for aspect in CHECKS:
                reason = KNOWN_MISMATCHES.get((name, aspect))
                marks = [pytest.mark.xfail(strict=True, reason=reason)] if reason else []
                result.append(pytest.param(name, form, aspect, marks=marks, id=f"{name}-{form}-{aspect.replace(' ', '_')}"))
    return result


def check_capture(folder: pathlib.Path, name: str, form: str, aspect: str) -> None:
    instrumentation = instrumentations.BY_NAME[name]
    exchanges = json.loads((folder / "exchanges.json").read_text(encoding="utf-8"))
    conversations = read_capture(folder, form)
    assert conversations.report.errors == []
    assert conversations.report.spans_read == len(load_documents(folder / "sdk-spans.jsonl"))
    logs = folder / "sdk-logs.jsonl"
    assert conversations.report.log_records_read == (len(load_documents(logs)) if logs.exists() else 0)
    assert len(conversations) == 1, [c.key for c in conversations]
    (conversation,) = conversations
    assert len(conversation.events()) == len(conversation.records)
    CHECKS[aspect](conversation, instrumentation, expected_turns(exchanges), split_turns(conversation.records))


@pytest.mark.parametrize("name, form, aspect", cases())
def test_the_reader_finds_in_each_committed_sample_what_the_server_saw(name: str, form: str, aspect: str) -> None:
    check_capture(SAMPLES / name, name, form, aspect)


@pytest.mark.parametrize("name, form, aspect", cases())
def test_the_reader_finds_in_each_fresh_capture_what_the_server_saw(fresh_root: pathlib.Path, name: str, form: str, aspect: str) -> None:
    check_capture(fresh_capture(fresh_root, name), name, form, aspect)


def comparable(conversations: Any) -> list[Any]:
    return [(c.key, c.user_id, c.conversation_id, [(r.kind, dict(r.fields)) for r in c.records]) for c in conversations]


def times(conversations: Any) -> list[int | None]:
    return [r.time_unix_nano for c in conversations for r in c.records]


@pytest.mark.parametrize("name", CAPTURE_NAMES)
def test_every_form_of_a_capture_reads_the_same(name: str) -> None:
    readings = {form: read_capture(SAMPLES / name, form) for form in FORMS}
    reference = readings["otlp-jsonl"]
    for form, reading in readings.items():
        assert comparable(reading) == comparable(reference), form
        # The SDK's to_json() writes times as ISO 8601 text rounded to the microsecond; OTLP keeps
        # nanoseconds.
        for got, want in zip(times(reading), times(reference)):
            assert (got is None) == (want is None) and abs((got or 0) - (want or 0)) <= 1000, form


def test_the_expectations_follow_the_script() -> None:
    # The expectations come from the server's record; this pins them to the turn as scripted, so a
    # fault there cannot make every check above pass vacuously.
    from support import agent_turn

    exchanges = json.loads((SAMPLES / "openinference" / "exchanges.json").read_text(encoding="utf-8"))
    turns = expected_turns(exchanges)
    assert [t.user_message for t in turns] == [agent_turn.QUESTION, agent_turn.FOLLOW_UP, agent_turn.LAST_QUESTION]
    assert [t.responses for t in turns] == [[agent_turn.ANSWER], [agent_turn.FRENCH], []]
    assert [t.costs for t in turns] == [[(82, 41), (161, 27)], [(197, 9)], []]
    assert [(t.name, t.arguments, t.success) for t in turns[0].tools] == [
        ("get_weather", {"city": "Paris"}, True),
        ("get_local_time", {"city": "Tokyo"}, False),
    ]
    assert turns[1].tokens == [(t.text, t.logprob) for t in agent_turn.FRENCH_TOKENS]


def test_the_sample_comparison_ignores_only_what_varies_between_runs(tmp_path: pathlib.Path) -> None:
    # The same capture with other ids (renamed consistently) and other times compares equal; a changed
    # value or a span moved under another parent does not.
    original = SAMPLES / "openinference" / "otlp-traces.jsonl"
    text = original.read_text(encoding="utf-8")
    documents = load_documents(original)
    spans = [s for d in documents for r in d["resourceSpans"] for ss in r["scopeSpans"] for s in ss["spans"]]
    renamed = text
    for number, span in enumerate(spans):
        renamed = renamed.replace(span["spanId"], f"{number + 1:016x}")
    renamed = renamed.replace(spans[0]["traceId"], "f" * 32).replace('"startTimeUnixNano":"17', '"startTimeUnixNano":"16')

    def variant(name: str, content: str) -> list[Any]:
        path = tmp_path / name
        path.write_text(content, encoding="utf-8")
        return normalized(path)

    assert variant("renamed.jsonl", renamed) == normalized(original) and renamed != text
    assert variant("tokens.jsonl", text.replace('"intValue":"82"', '"intValue":"83"', 1)) != normalized(original)
    child, other = spans[1], spans[2]
    moved = text.replace(f'"parentSpanId":"{child["parentSpanId"]}"', f'"parentSpanId":"{other["spanId"]}"', 1)
    assert moved != text and variant("moved.jsonl", moved) != normalized(original)
