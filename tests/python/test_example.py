"""The example agent loop runs, shows every decision the regulator makes, and keeps what it learned for the next run."""

import os
import pathlib
import subprocess
import sys

import velt

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agent_loop.py"


def run_example(directory):
    """Runs the example in `directory`, where it keeps its learned state (under .velt/); returns its output."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(velt.__file__), env.get("PYTHONPATH", "")])
    result = subprocess.run(
        [sys.executable, str(EXAMPLE)], env=env, capture_output=True, text=True, timeout=120, cwd=directory
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return result.stdout


def test_example_shows_every_decision_kind(tmp_path):
    output = run_example(tmp_path)
    for text in (
        "decide -> continue",
        "scope_drift_warn",
        "circuit_break (cost_cap_reached)",
        "circuit_break (quality_decline_no_recovery)",
        "circuit_break (repeated_tool_call_loop)",
        "procedural_warning",
        "User has previously corrected responses on this topic with:",
        "Current request: ",
        "from the token log-probabilities",
        "from the response's shape",
        "velt.implicit_corrections_count",
        "events: turn_start, turn_complete, cost",
        "no learned state stored for user erin yet",
    ):
        assert text in output, text


def test_a_second_run_starts_with_the_corrections_of_the_first(tmp_path):
    first = run_example(tmp_path)
    assert "corrected answers on 'cache+configure' 3 times" in first
    assert (tmp_path / ".velt" / "state.sqlite3").is_file()
    second = run_example(tmp_path)
    # A restored topic keeps its newest three corrections; this run adds three more.
    assert "restored learned state for user erin: 3 corrections on topic cache+configure" in second
    assert "corrected answers on 'cache+configure' 6 times" in second
    assert "no learned state stored" not in second
