"""velt in LangChain and LangGraph runs: a callback handler that feeds a regulator and enforces its decisions.

    from veltkit.langchain import VeltCallbackHandler, VeltCircuitBreak

    handler = VeltCallbackHandler(velt.Regulator.for_user("alice"))
    agent = create_react_agent(model, tools, prompt=handler.prompt)
    agent.invoke({"messages": [("user", text)]}, config={"callbacks": [handler]})

`VeltCallbackHandler` needs langchain-core (pip install "velt[langchain]"); it is imported
when first used, so importing this module needs nothing but velt.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from veltkit.enforce import VeltCircuitBreak
from veltkit.guards import GuardConfig, LoopGuardTripped

if TYPE_CHECKING:
    from veltkit._langchain_handler import VeltCallbackHandler

__all__ = ["GuardConfig", "LoopGuardTripped", "VeltCallbackHandler", "VeltCircuitBreak"]


def __getattr__(name: str) -> Any:
    if name == "VeltCallbackHandler":
        from veltkit._langchain_handler import VeltCallbackHandler

        return VeltCallbackHandler
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
