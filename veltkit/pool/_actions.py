"""What each pool call does to a user's resident entry, on the owner thread."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional

from velt import Decision, LLMEvent

from veltkit.pool._owner import LEARNING_KINDS, Entry


def feed(entry: Entry, events: List[LLMEvent]) -> None:
    regulator = entry.regulator
    since_save = entry.since_save
    for event in events:
        regulator.on_event(event)
        since_save.append(event)
        if event.kind in LEARNING_KINDS:
            entry.save_now = True
    entry.needs_save = True


def decide(entry: Entry, _: None) -> Decision:
    return entry.regulator.decide()


def inject_corrections(entry: Entry, prompt: str) -> str:
    return entry.regulator.inject_corrections(prompt)


def corrections_prelude(entry: Entry, _: None) -> Optional[str]:
    return entry.regulator.corrections_prelude()


def metrics(entry: Entry, _: None) -> Dict[str, float]:
    return entry.regulator.metrics_snapshot()


def run(entry: Entry, fn: Callable[[Any], Any]) -> Any:
    # What fn changes is not seen event by event: it is saved at the next save of the user
    # (flush, eviction, close) and is not replayed after a conflicting save.
    entry.needs_save = True
    return fn(entry.regulator)
