"""A regulator pool: per-user regulators on one thread of their own, kept in a store, callable from anywhere."""

from __future__ import annotations

from veltkit.pool._errors import PoolClosed, UnsavedState, UserBusy
from veltkit.pool._options import RegulatorOptions
from veltkit.pool._pool import RegulatorPool
from veltkit.pool._stats import PoolStats

__all__ = ["PoolClosed", "PoolStats", "RegulatorOptions", "RegulatorPool", "UnsavedState", "UserBusy"]
