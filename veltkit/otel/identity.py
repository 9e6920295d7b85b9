"""Who a trace belongs to: the user and the conversation, by precedence of attribute names over the whole trace."""

from __future__ import annotations

from typing import Optional, Sequence, Tuple

from .model import Span

# Each level is tried over every span of the trace before the next: an id may sit on one span only.
USER_ID = (("user.id",), ("gen_ai.user", "llm.user"), ("enduser.id",))
CONVERSATION_ID = (("gen_ai.conversation.id",), ("session.id",))


def identity(spans: Sequence[Span]) -> Tuple[Optional[str], Optional[str]]:
    """(user id, conversation id) of a trace, each None when no span names it."""
    return _first(spans, USER_ID), _first(spans, CONVERSATION_ID)


def _first(spans: Sequence[Span], levels: Sequence[Sequence[str]]) -> Optional[str]:
    for names in levels:
        for span in spans:
            for name in names:
                value = span.attributes.get(name)
                if isinstance(value, str) and value:
                    return value
                if isinstance(value, int) and not isinstance(value, bool):
                    return str(value)
    return None
