"""The stub package matches the compiled module, and the example type-checks against it."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import velt

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "velt-stubs" / "__init__.pyi"

pytestmark = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="needs mypy")


@pytest.fixture
def stub_path(tmp_path):
    # mypy reads stub-only packages from site-packages; MYPYPATH wants the module under its own name.
    package = tmp_path / "velt"
    package.mkdir()
    shutil.copy(STUB, package / "__init__.pyi")
    return tmp_path


def run_mypy(stub_path, *args):
    env = dict(os.environ)
    env["MYPYPATH"] = str(stub_path)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(velt.__file__), env.get("PYTHONPATH", "")])
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=stub_path, env=env, capture_output=True, text=True, timeout=600
    )


def test_stubtest_finds_no_differences(stub_path):
    result = run_mypy(stub_path, "mypy.stubtest", "velt")
    assert result.returncode == 0, result.stdout + result.stderr


def test_example_is_type_correct_under_strict_mode(stub_path):
    result = run_mypy(stub_path, "mypy", "--strict", "--no-incremental", str(ROOT / "examples" / "agent_loop.py"))
    assert result.returncode == 0, result.stdout + result.stderr
