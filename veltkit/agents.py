"""velt in OpenAI Agents SDK runs: run hooks that feed a regulator and enforce its decisions.

    from veltkit.agents import VeltRunHooks, VeltCircuitBreak

    hooks = VeltRunHooks(velt.Regulator.for_user("alice"))
    agent = Agent(name="helper", instructions=hooks.instructions("You help with caches."), tools=[search])
    result = await Runner.run(agent, text, hooks=hooks)

`VeltRunHooks` needs the SDK (pip install "velt[openai-agents]"); it is imported when first
used, so importing this module needs nothing but velt.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from veltkit.enforce import VeltCircuitBreak
from veltkit.guards import GuardConfig, LoopGuardTripped

if TYPE_CHECKING:
    from veltkit._agents_hooks import VeltRunHooks

__all__ = ["GuardConfig", "LoopGuardTripped", "VeltCircuitBreak", "VeltRunHooks"]


def __getattr__(name: str) -> Any:
    if name == "VeltRunHooks":
        from veltkit._agents_hooks import VeltRunHooks

        return VeltRunHooks
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
