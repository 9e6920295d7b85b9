"""Argument checks every backend shares: user ids, owners, lease times and snapshot texts."""

from __future__ import annotations

import math

import velt

from veltkit.store._protocol import InvalidSnapshot


def check_key(value: object, name: str) -> str:
    """A user id or owner: any text that every backend can keep as it is (UTF-8, no NUL)."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if "\x00" in value:
        raise ValueError(f"{name} must not contain the NUL character")
    # A lone surrogate has no UTF-8 form; UnicodeEncodeError is a ValueError.
    value.encode("utf-8")
    return value


def check_ttl(ttl: object) -> float:
    """A lease's time to live: a positive finite number of seconds."""
    if isinstance(ttl, bool) or not isinstance(ttl, (int, float)):
        raise TypeError(f"ttl must be a number of seconds, not {type(ttl).__name__}")
    seconds = float(ttl)
    if not math.isfinite(seconds) or seconds <= 0:
        raise ValueError(f"ttl must be a positive finite number of seconds, got {ttl!r}")
    return seconds


def check_version(expected_version: object) -> int:
    if isinstance(expected_version, bool) or not isinstance(expected_version, int):
        raise TypeError(f"expected_version must be an int, not {type(expected_version).__name__}")
    if expected_version < 0:
        raise ValueError(f"expected_version must not be negative, got {expected_version}")
    return expected_version


def check_snapshot(user_id: str, snapshot: object) -> str:
    """The snapshot text when velt reads it back; InvalidSnapshot when velt refuses it."""
    if not isinstance(snapshot, str):
        raise TypeError(f"snapshot must be a str, not {type(snapshot).__name__}")
    try:
        velt.Regulator.from_json(snapshot)
    except ValueError as error:
        raise InvalidSnapshot(user_id, str(error)) from None
    return snapshot
