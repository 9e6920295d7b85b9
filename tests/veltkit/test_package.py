"""The installed package: typed, importable with no optional dependency, missing extras named."""

from __future__ import annotations

import importlib.util
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import veltkit
from veltkit._optional import require

PACKAGE_DIR = pathlib.Path(veltkit.__file__).resolve().parent

# Third-party top-level modules that only the extras bring.
OPTIONAL_MODULES = [
    "opentelemetry",
    "redis",
    "psycopg",
    "langchain_core",
    "langgraph",
    "agents",
    "openai",
    "matplotlib",
    "rich",
    "tqdm",
]


def public_modules() -> list[str]:
    names = []
    for path in sorted(PACKAGE_DIR.rglob("*.py")):
        relative = path.relative_to(PACKAGE_DIR.parent).with_suffix("")
        parts = list(relative.parts)
        if parts[-1] == "__init__":
            parts.pop()
        if any(part.startswith("_") for part in parts[1:]):
            continue
        names.append(".".join(parts))
    return names


def test_every_module_imports_with_no_optional_dependency() -> None:
    # A finder that refuses the extras' modules stands in for an environment without them.
    script = textwrap.dedent(
        f"""
        import importlib, sys
        blocked = {OPTIONAL_MODULES!r}

        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in blocked:
                    raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
                return None

        sys.meta_path.insert(0, Refuse())
        for name in {public_modules()!r}:
            importlib.import_module(name)
        leaked = sorted({{m.split(".")[0] for m in sys.modules}} & set(blocked))
        assert not leaked, leaked
        print("ok")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_missing_extra_is_named() -> None:
    with pytest.raises(ImportError, match=r'pip install "velt\[redis\]"'):
        require("veltkit_no_such_module", "redis")
    assert require("json", "report").__name__ == "json"


def test_package_is_marked_typed() -> None:
    assert (PACKAGE_DIR / "py.typed").is_file()


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="needs mypy")
def test_package_type_checks_strictly(tmp_path: pathlib.Path) -> None:
    # The package as a user's type checker sees it: installed, found through its py.typed marker.
    # A source tree put first on the path (while developing) is handed to mypy directly.
    env = dict(os.environ)
    if "site-packages" not in PACKAGE_DIR.parent.parts:
        env["MYPYPATH"] = str(PACKAGE_DIR.parent)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--ignore-missing-imports", "--no-incremental", "-p", "veltkit"],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=tmp_path,
        env=env,
    )
    assert result.returncode == 0, result.stdout + result.stderr
