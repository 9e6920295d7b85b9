"""Reads lists written as flattened attributes ("prefix.0.role", "prefix.0.content", "prefix.1.role" ...)."""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, Tuple

from .records import ReadReport


def indexed(attributes: Mapping[str, Any], prefix: str, report: ReadReport, last_only: bool = False) -> List[Dict[str, Any]]:
    """The entries under `prefix`, in index order, each a dict of the rest of their keys; with `last_only`,
    only the entry of the highest index (a chat history is long, and its last message is the one read)."""
    # The same attribute names come back span after span: each is taken apart once, and then only looked up.
    places = _PLACES.get(prefix)
    if places is None or len(places) >= _PLACES_KEPT:
        places = _PLACES[prefix] = {}
    placed = []
    for key in attributes:
        place = places.get(key)
        if place is None:
            place = places[key] = _place(key, prefix)
        if place is _OUTSIDE:
            continue
        if place is _NO_INDEX:
            report.skip(f"attribute {key!r} without a list index")
            continue
        placed.append((place, attributes[key]))
    if not placed:
        return []
    if last_only:
        last = max(place[0] for place, _ in placed)
        return [{place[1]: value for place, value in placed if place[0] == last}]
    entries: Dict[int, Dict[str, Any]] = {}
    for (index, rest), value in placed:
        entries.setdefault(index, {})[rest] = value
    return [entries[index] for index in sorted(entries)]


def _place(key: str, prefix: str) -> Tuple[int, str]:
    """(list index, rest of the key) of a key under the prefix; _OUTSIDE or _NO_INDEX for the others."""
    if not key.startswith(prefix):
        return _OUTSIDE
    index_text, dot, rest = key[len(prefix):].partition(".")
    if not dot or not index_text.isdecimal():  # what int() reads: "²" is a digit, yet no number
        return _NO_INDEX
    return int(index_text), rest


_OUTSIDE = (-1, "")  # the place of a key not under the prefix
_NO_INDEX = (-2, "")  # the place of a key under the prefix with no list index after it
_PLACES: Dict[str, Dict[str, Tuple[int, str]]] = {}  # by prefix: the place of each key met
_PLACES_KEPT = 8192
