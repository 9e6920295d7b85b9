"""Real snapshot texts for store tests: what `export_json` writes for regulators with much learned state."""

from __future__ import annotations

import json
from typing import Any, Dict

import velt

# Topic clusters and corrections with non-ASCII text and characters that JSON escapes.
_CLUSTER_WORDS = ("deploy", "docker", "café", "数据库", "naïve", "emoji🙂", 'quote"back\\slash', "tab\tline\n")


def _document(user_id: str, clusters: int, tick: int) -> Dict[str, Any]:
    success: Dict[str, Any] = {}
    strategies: Dict[str, Any] = {}
    patterns: Dict[str, Any] = {}
    for index in range(clusters):
        cluster = f"{_CLUSTER_WORDS[index % len(_CLUSTER_WORDS)]}+topic{index}"
        success[cluster] = {"success_rate": (index % 97) / 97, "count": index}
        strategies[cluster] = {"direct": {"success_rate": 0.25 + index / 1e6, "count": 3}}
        if index % 4 == 0:
            patterns[cluster] = {
                "user_id": user_id,
                "topic_cluster": cluster,
                "pattern_name": f"corrections_on_{cluster}",
                "learned_from_turns": 3,
                "confidence": 0.6,
                "example_corrections": [f"no, use {cluster} version {n} \u0001 ✓" for n in range(3)],
            }
    return {
        "user_id": user_id,
        "learned": {
            "gain_mode": "tonic",
            "tick": tick,
            "response_success": success,
            "response_strategies": strategies,
        },
        "correction_patterns": patterns,
    }


def exported(user_id: str, clusters: int = 0, tick: int = 0) -> str:
    """The `export_json` text of a regulator restored with that much learned state."""
    document = json.dumps(_document(user_id, clusters, tick), ensure_ascii=False)
    return velt.Regulator.from_json(document).export_json()


def snapshot_of_size(user_id: str, size: int = 27 * 1024, tick: int = 0) -> str:
    """An `export_json` text of at least `size` bytes (UTF-8)."""
    clusters = 1
    while len(exported(user_id, clusters, tick).encode("utf-8")) < size:
        clusters *= 2
    low, high = clusters // 2, clusters
    while low + 1 < high:
        middle = (low + high) // 2
        if len(exported(user_id, middle, tick).encode("utf-8")) < size:
            low = middle
        else:
            high = middle
    return exported(user_id, high, tick)
