"""State stores: learned state that survives restarts and is shared by workers."""

from __future__ import annotations

from veltkit.store._protocol import NO_VERSION, InvalidSnapshot, StaleVersion, Store

__all__ = ["NO_VERSION", "InvalidSnapshot", "StaleVersion", "Store"]
