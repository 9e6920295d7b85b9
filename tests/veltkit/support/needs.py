"""What the real-library tests need, and the one rule for going without: outside CI a missing library
skips the test and says why; in CI (the CI variable set) it fails the test."""

from __future__ import annotations

import importlib
import os
import sys
from types import ModuleType

import pytest

# The openai client 3 and every instrumentation pinned for the captures need CPython 3.10 or later.
CAPTURE_PYTHON = (3, 10)


def in_ci() -> bool:
    return bool(os.environ.get("CI"))


def missing(reason: str) -> None:
    if in_ci():
        pytest.fail(f"{reason} (CI is set, so this fails instead of skipping)")
    pytest.skip(reason)


def capture_module(name: str) -> ModuleType:
    """Imports a library of the capture tests, or skips (below CPython 3.10, or outside CI)."""
    if sys.version_info < CAPTURE_PYTHON:
        pytest.skip(f"{name} (as pinned in requirements.txt) needs CPython 3.10 or later")
    try:
        return importlib.import_module(name)
    except ImportError as error:
        missing(f"{name} is not installed ({error}); pip install -r tests/veltkit/requirements.txt")
        raise  # not reached: missing() always leaves the test
