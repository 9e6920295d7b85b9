"""The builder options a snapshot does not carry, kept apart so that restored regulators get them back."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Optional

from velt import Regulator

#: Turns a freshly made or restored regulator into a configured one (returns the regulator it was given).
Configure = Callable[[Regulator], Regulator]


@dataclass(frozen=True)
class RegulatorOptions:
    """The cost cap and implicit-correction window every regulator of a pool gets.

    Usable as a pool's factory: `RegulatorPool(factory=RegulatorOptions(cost_cap_tokens=20_000))`.
    A snapshot carries neither option, so the pool applies them again to every regulator
    it restores; `None` leaves velt's default (a cap of 10000 tokens, no window).
    """

    cost_cap_tokens: Optional[int] = None
    implicit_correction_window_secs: Optional[float] = None

    def __call__(self, user_id: str) -> Regulator:
        return self.apply(Regulator.for_user(user_id))

    def apply(self, regulator: Regulator) -> Regulator:
        """Sets the options on `regulator` (which it returns)."""
        if self.cost_cap_tokens is not None:
            regulator.with_cost_cap(self.cost_cap_tokens)
        if self.implicit_correction_window_secs is not None:
            regulator.with_implicit_correction_window_secs(self.implicit_correction_window_secs)
        return regulator


def configure_for(factory: Callable[[str], Regulator], configure: Optional[Configure]) -> Callable[[str, Regulator], Regulator]:
    """How a restored regulator of a user gets the options that `factory` would have given it.

    An explicit `configure` wins; a `RegulatorOptions` factory applies itself; the default
    factory has nothing to add. Any other factory is asked for a regulator of the user and its
    cost cap is copied: that is the one option a regulator can be read back for (the
    implicit-correction window cannot be), so such a factory's window needs `configure`.
    """
    if configure is not None:
        chosen = configure
        return lambda user_id, regulator: chosen(regulator)
    if isinstance(factory, RegulatorOptions):
        options = factory
        return lambda user_id, regulator: options.apply(regulator)
    if factory is Regulator.for_user:
        return lambda user_id, regulator: regulator

    def copy_cost_cap(user_id: str, regulator: Regulator) -> Regulator:
        return regulator.with_cost_cap(factory(user_id).cost_cap_tokens())

    return copy_cost_cap
