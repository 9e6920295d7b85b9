"""The example agent loop runs and shows every decision the regulator makes."""

import os
import pathlib
import subprocess
import sys

import velt

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agent_loop.py"


def test_example_shows_every_decision_kind():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(velt.__file__), env.get("PYTHONPATH", "")])
    result = subprocess.run([sys.executable, str(EXAMPLE)], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    output = result.stdout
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
    ):
        assert text in output, text
