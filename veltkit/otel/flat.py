"""Reads lists written as flattened attributes ("prefix.0.role", "prefix.0.content", "prefix.1.role" ...)."""

from __future__ import annotations

from typing import Any, Dict, List, Mapping

from .records import ReadReport


def indexed(attributes: Mapping[str, Any], prefix: str, report: ReadReport) -> List[Dict[str, Any]]:
    """The entries under `prefix`, in index order, each a dict of the rest of their keys."""
    entries: Dict[int, Dict[str, Any]] = {}
    for key, value in attributes.items():
        if not key.startswith(prefix):
            continue
        index_text, dot, rest = key[len(prefix):].partition(".")
        if not dot or not index_text.isdigit():
            report.skip(f"attribute {key!r} without a list index")
            continue
        entries.setdefault(int(index_text), {})[rest] = value
    return [entries[index] for index in sorted(entries)]

