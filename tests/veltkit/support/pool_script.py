"""A scripted conversation for the pool tests: turn n of a user as events, and the same turns fed to one plain regulator."""

from __future__ import annotations

import json
from typing import Any, Dict, Iterable, List, Optional

from velt import LLMEvent, Regulator

MESSAGES = (
    "Configure the redis cache for staging",
    "Deploy the docker image to production",
    "Summarise the quarterly sales report",
)


def turn_events(n: int) -> List[LLMEvent]:
    """Turn n: a message, a streamed answer, its cost and rating, and every third turn a correction.

    Ratings and corrections both teach the regulator something, so every turn is saved by a pool.
    """
    message = MESSAGES[n % len(MESSAGES)]
    answer = f"{message} done, step {n}"
    events = [LLMEvent.turn_start(message)]
    events += [LLMEvent.token(word, -0.2, index) for index, word in enumerate(answer.split())]
    events += [
        LLMEvent.turn_complete(answer),
        LLMEvent.cost(tokens_in=20, tokens_out=40, wallclock_ms=300),
        LLMEvent.quality_feedback(0.3 + 0.1 * (n % 6)),
    ]
    if n % 3 == 2:
        events.append(LLMEvent.user_correction(f"no, keep the old settings (turn {n})", corrects_last=True))
    return events


def reference(user_id: str, turns: Iterable[int], restore_after: Optional[Iterable[int]] = None) -> Dict[str, Any]:
    """The snapshot document of one regulator fed those turns in order, exported and restored after
    each turn in `restore_after` (None: after every turn)."""
    restore_points = None if restore_after is None else set(restore_after)
    regulator = Regulator.for_user(user_id)
    for n in turns:
        for event in turn_events(n):
            regulator.on_event(event)
        if restore_points is None or n in restore_points:
            regulator = Regulator.from_json(regulator.export_json())
    document: Dict[str, Any] = json.loads(regulator.export_json())
    return document


def rated_turns(document: Dict[str, Any]) -> int:
    """How many rated responses a snapshot document has learned from, over all its topics."""
    return sum(entry["count"] for entry in document["learned"]["response_success"].values())
