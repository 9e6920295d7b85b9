"""`veltkit replay` on the command line: the summary for people and for machines agree, bad input is named and
skipped, an empty input is an empty replay, and unusable arguments exit with status 2."""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys
import threading
from typing import Any, Dict, List, Tuple

import pytest

import replay_traces as traces
from veltkit.__main__ import main

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAPTURE = ROOT / "tests" / "data" / "otel" / "openai-v2-latest-span" / "otlp-traces.jsonl"


def run(capsys: pytest.CaptureFixture[str], *arguments: str) -> Tuple[int, str, str]:
    status = main(["replay", *arguments])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def loop_file(tmp_path: pathlib.Path) -> pathlib.Path:
    path = tmp_path / "loop.jsonl"
    path.write_text(traces.otlp_lines(traces.looping_conversation(), traces.looping_conversation("conv-b", "user-b")))
    return path


def _terminal_rows(out: str) -> Dict[str, str]:
    lines = out.splitlines()
    assert lines[0] == "velt replay"
    rows = {}
    for line in lines[1:]:
        label, value = re.split(r"\s{2,}", line.strip(), maxsplit=1)
        rows[label] = value
    return rows


def _number(text: str) -> int:
    return int(text.replace(",", ""))


def test_the_json_output_and_the_terminal_summary_tell_the_same(capsys: pytest.CaptureFixture[str],
                                                                  loop_file: pathlib.Path) -> None:
    files = [str(loop_file), str(CAPTURE)]
    status, out, _ = run(capsys, *files, "--json")
    assert status == 0
    data: Dict[str, Any] = json.loads(out)
    status, out, _ = run(capsys, *files)
    assert status == 0
    rows = _terminal_rows(out)
    assert (data["conversations"], data["turns"], data["tool_calls"]) == (3, 4 + 3, 12 + 2)
    assert data["decisions"]["circuit_break"] == 6
    assert data["guards"] == {"same_call": 2}
    breaks = [i for i in data["interventions"] if i["kind"] == "circuit_break"]
    assert [(i["conversation"], i["user_id"], i["turn"], i["reason"]) for i in breaks] == [
        ("conv-loop", "user-loop", 2, "repeated_tool_call_loop"), ("conv-b", "user-b", 2, "repeated_tool_call_loop")]
    assert all(set(i) >= {"conversation", "user_id", "turn", "kind", "reason", "suggestion"}
               for i in data["interventions"])
    # The same figures on the terminal.
    assert _number(rows["conversations"]) == data["conversations"]
    assert _number(rows["turns"]) == data["turns"]
    assert _number(rows["tool calls"]) == data["tool_calls"]
    shown_decisions = {k[len("decisions: "):]: _number(v) for k, v in rows.items() if k.startswith("decisions: ")}
    assert shown_decisions == data["decisions"]
    shown_guards = {k[len("loop guards: "):]: _number(v) for k, v in rows.items() if k.startswith("loop guards: ")}
    assert shown_guards == data["guards"]
    by_kind: Dict[str, int] = {}
    for item in data["interventions"]:
        by_kind[item["kind"]] = by_kind.get(item["kind"], 0) + 1
    for kind, count in data["interventions_by_kind"].items():
        assert _number(rows[f"interventions: {kind}"]) == count == by_kind.get(kind, 0)
    assert rows["tools most often in loops"].startswith(f"{traces.LOOP_TOOL} (4)")
    assert rows["turns with scope drift"] == f"{100 * data['scope_drift_share']:.1f} %"
    confidence = [int(n.replace(",", "")) for n in re.findall(r": ([\d,]+)", rows["confidence"])]
    assert sum(confidence) == sum(b["turns"] for b in data["confidence"]) == data["turns"]
    assert _number(rows["unreadable files or lines"]) == len(data["unreadable"]) == 0


def test_unreadable_files_and_lines_are_named_skipped_and_counted(capsys: pytest.CaptureFixture[str],
                                                                   tmp_path: pathlib.Path) -> None:
    good = traces.otlp_lines(traces.looping_conversation())
    other = traces.otlp_lines(traces.looping_conversation("conv-b", "user-b"))
    mixed = tmp_path / "mixed.jsonl"
    mixed.write_text(good + 'resourceSpans: lost\n' + other)
    binary = tmp_path / "binary.jsonl"
    binary.write_bytes(b"\x00\xff\xfe not json at all\n")
    missing = tmp_path / "missing.jsonl"
    status, out, err = run(capsys, str(mixed), str(missing), str(binary), "--json")
    assert status == 0
    data = json.loads(out)
    # Both conversations around the bad line were replayed.
    assert (data["conversations"], data["turns"], data["tool_calls"]) == (2, 4, 12)
    assert len(data["unreadable"]) == 3
    assert any(str(mixed) in problem and "line 2" in problem for problem in data["unreadable"])
    assert any(str(missing) in problem for problem in data["unreadable"])
    assert any(str(binary) in problem and "line 1" in problem for problem in data["unreadable"])
    skipped = [line for line in err.splitlines() if line.startswith("veltkit replay: skipped ")]
    assert len(skipped) == 3 and any("mixed.jsonl, line 2" in line for line in skipped)
    status, out, _ = run(capsys, str(mixed), str(missing), str(binary))
    assert status == 0 and _number(_terminal_rows(out)["unreadable files or lines"]) == 3


def test_a_line_cut_short_is_skipped_alone(capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path) -> None:
    good = traces.otlp_lines(traces.looping_conversation())
    other = traces.otlp_lines(traces.looping_conversation("conv-b", "user-b"))
    cut = tmp_path / "cut.jsonl"
    cut.write_text(good + good[: len(good) // 2] + "\n" + other)  # a writer stopped halfway through line 2
    status, out, _ = run(capsys, str(cut), "--json")
    assert status == 0
    data = json.loads(out)
    assert len(data["unreadable"]) == 1 and "line 2" in data["unreadable"][0]
    assert data["conversations"] == 2


def test_an_empty_input_is_an_empty_replay(capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path) -> None:
    pytest.importorskip("matplotlib", reason="the report needs the report extra (matplotlib)")
    empty = tmp_path / "empty.jsonl"
    empty.write_text("")
    report = tmp_path / "report.html"
    status, out, err = run(capsys, str(empty), "--json", "--report", str(report))
    assert status == 0, err
    data = json.loads(out)
    assert (data["conversations"], data["turns"], data["tool_calls"]) == (0, 0, 0)
    assert data["interventions"] == [] and data["unreadable"] == []
    assert "<svg" in report.read_text(encoding="utf-8")
    status, out, _ = run(capsys, str(empty))
    assert status == 0 and _number(_terminal_rows(out)["turns"]) == 0


BAD_ARGUMENTS: List[Tuple[str, List[str]]] = [
    ("no files", []),
    ("unknown option", ["{file}", "--speed", "9"]),
    ("cost cap not a number", ["{file}", "--cost-cap", "lots"]),
    ("negative cost cap", ["{file}", "--cost-cap", "-1"]),
    ("cost cap past 32 bits", ["{file}", "--cost-cap", "4294967296"]),
    ("window zero", ["{file}", "--window", "0"]),
    ("window negative", ["{file}", "--window", "-2.5"]),
    ("window NaN", ["{file}", "--window", "nan"]),
    ("window infinite", ["{file}", "--window", "inf"]),
    ("window not a number", ["{file}", "--window", "soon"]),
    ("unknown guard", ["{file}", "--guards", "same_everything=3"]),
    ("guard without value", ["{file}", "--guards", "same_call"]),
    ("guard value not a number", ["{file}", "--guards", "same_call=many"]),
    ("guard threshold below 2", ["{file}", "--guards", "same_call=1"]),
    ("off among settings", ["{file}", "--guards", "off", "same_call=3"]),
    ("guards with no setting", ["{file}", "--guards"]),
    ("report into a missing folder", ["{file}", "--report", "{tmp}/no/such/folder/r.html"]),
    ("report onto a folder", ["{file}", "--report", "{tmp}"]),
]


@pytest.mark.parametrize("case, arguments", BAD_ARGUMENTS, ids=[case for case, _ in BAD_ARGUMENTS])
def test_unusable_arguments_exit_with_status_2(capsys: pytest.CaptureFixture[str], loop_file: pathlib.Path,
                                               tmp_path: pathlib.Path, case: str, arguments: List[str]) -> None:
    if "--report" in arguments:
        pytest.importorskip("matplotlib", reason="the report needs the report extra (matplotlib)")
    filled = [a.format(file=loop_file, tmp=tmp_path) for a in arguments]
    status, out, err = run(capsys, *filled)
    assert status == 2, case
    assert out == "" and "usage:" in err, case


@pytest.mark.parametrize("arguments, guards", [
    (["--guards", "off"], {}),
    (["--guards", "same_call=off"], {}),
    (["--guards", "same_call=6"], {"same_call": 2}),
    (["--guards", "same_call=4", "ping_pong=2"], {"same_call": 2}),
    (["--guards", "allow=poll,search_flights"], {}),
    (["--guards", "same_call=off", "same_error=2", "--"], {}),  # settings ended by --, the files after
])
def test_guard_settings(capsys: pytest.CaptureFixture[str], loop_file: pathlib.Path, arguments: List[str],
                        guards: Dict[str, int]) -> None:
    placed = ["--json", *arguments, str(loop_file)] if arguments[-1] == "--" else [str(loop_file), "--json", *arguments]
    status, out, err = run(capsys, *placed)
    assert status == 0, err
    data = json.loads(out)
    assert data["guards"] == guards
    # The regulator's own tool-loop break does not depend on the guards.
    assert data["interventions_by_kind"]["circuit_break"] == 2


def test_the_module_and_its_exit_statuses_from_a_shell(loop_file: pathlib.Path) -> None:
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT), os.environ.get("PYTHONPATH", "")])}
    done = subprocess.run([sys.executable, "-m", "veltkit", "replay", str(loop_file), "--json"],
                          capture_output=True, text=True, env=environment, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["turns"] == 4
    for arguments in (["replay"], ["replay", str(loop_file), "--window", "0"], ["unknown-command"], []):
        done = subprocess.run([sys.executable, "-m", "veltkit", *arguments], capture_output=True, text=True,
                              env=environment, timeout=120)
        assert done.returncode == 2, (arguments, done.stderr)
        assert "usage" in done.stderr


def test_the_shipped_sample_traces_show_a_tool_loop(capsys: pytest.CaptureFixture[str],
                                                     tmp_path: pathlib.Path) -> None:
    samples = sorted(str(path) for path in (ROOT / "examples" / "traces").glob("*.jsonl"))
    assert samples, "no sample traces under examples/traces"
    status, out, err = run(capsys, *samples, "--json")
    assert status == 0, err
    data = json.loads(out)
    assert data["unreadable"] == [] and data["conversations"] == 3
    found = {(i["conversation"], i["kind"], i["reason"]) for i in data["interventions"]}
    assert ("support-1187", "circuit_break", "repeated_tool_call_loop") in found
    assert ("support-1187", "loop_guard", "same_call") in found
    assert not any(i["conversation"] == "support-1190" and i["kind"] in ("circuit_break", "loop_guard")
                   for i in data["interventions"])


def test_the_progress_bar_shows_on_the_terminal_not_in_the_json(tmp_path: pathlib.Path) -> None:
    # A long input replayed in a terminal with standard output sent to a program: the bar goes to the terminal.
    pytest.importorskip("rich", reason="the progress bar needs the report extra (rich)")
    import pty

    from veltkit.replay.cli import PROGRESS_FROM_BYTES

    big = tmp_path / "big.jsonl"
    with big.open("w") as out:
        copies = 0
        while out.tell() < PROGRESS_FROM_BYTES * 1.2:
            out.write(traces.otlp_lines(traces.looping_conversation(f"conv-{copies}", f"user-{copies}")))
            copies += 1
    terminal, terminal_side = pty.openpty()
    shown: List[bytes] = []

    def watch() -> None:  # what the terminal shows, read as it comes so the bar never waits for room
        while True:
            try:
                chunk = os.read(terminal, 4096)
            except OSError:
                return
            if not chunk:
                return
            shown.append(chunk)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT), os.environ.get("PYTHONPATH", "")]),
                   "TERM": "xterm", "COLUMNS": "100"}
    try:
        done = subprocess.run([sys.executable, "-m", "veltkit", "replay", str(big), "--json"], stdout=subprocess.PIPE,
                              stderr=terminal_side, env=environment, timeout=300)
    finally:
        os.close(terminal_side)
        watcher.join(timeout=10)
        os.close(terminal)
    assert done.returncode == 0
    data = json.loads(done.stdout)
    assert (data["conversations"], data["turns"]) == (copies, 2 * copies)
    assert b"replaying" in b"".join(shown)
