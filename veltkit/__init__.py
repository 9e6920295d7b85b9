"""veltkit: velt where agents already run.

Readers for real OpenTelemetry traces (`veltkit.otel`), stores that keep learned
state across restarts and workers (`veltkit.store`), a regulator pool callable
from any thread (`veltkit.pool`), hooks for agent frameworks (`veltkit.langchain`,
`veltkit.agents`) and trace replay (`veltkit.replay`).

Importing `veltkit` needs nothing but `velt`; each integration imports its own
third-party dependency when it is used, and names the extra that installs it
when that dependency is missing.
"""

from __future__ import annotations

__all__: list[str] = []
