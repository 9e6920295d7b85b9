"""Reads lists written as flattened attributes ("prefix.0.role", "prefix.0.content", "prefix.1.role" ...)."""

from __future__ import annotations

from typing import Any, Dict, List, Mapping

from .records import ReadReport


def indexed(attributes: Mapping[str, Any], prefix: str, report: ReadReport, last_only: bool = False) -> List[Dict[str, Any]]:
    """The entries under `prefix`, in index order, each a dict of the rest of their keys; with `last_only`,
    only the entry of the highest index (a chat history is long, and its last message is the one read)."""
    keys = [key for key in attributes if key.startswith(prefix)]  # one quick pass: few keys of a span match
    if not keys:
        return []
    start = len(prefix)
    placed = []
    for key in keys:
        index_text, dot, rest = key[start:].partition(".")
        if not dot or not index_text.isdigit():
            report.skip(f"attribute {key!r} without a list index")
            continue
        placed.append((int(index_text), rest, attributes[key]))
    if last_only and placed:
        last = max(index for index, _, _ in placed)
        return [{rest: value for index, rest, value in placed if index == last}]
    entries: Dict[int, Dict[str, Any]] = {}
    for index, rest, value in placed:
        entries.setdefault(index, {})[rest] = value
    return [entries[index] for index in sorted(entries)]
