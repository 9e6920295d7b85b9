"""`python -m veltkit COMMAND`: the package's commands (today: replay)."""

from __future__ import annotations

import sys
from typing import Optional, Sequence

USAGE = "usage: veltkit replay FILE... [--report OUT.html] [--json] [--cost-cap N] [--window SECONDS] [--guards ...]"


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    if not arguments or arguments[0] in ("-h", "--help"):
        print(USAGE, file=sys.stdout if arguments else sys.stderr)
        return 0 if arguments else 2
    command, rest = arguments[0], arguments[1:]
    if command == "replay":
        from veltkit.replay.cli import main as replay_main

        try:
            return replay_main(rest)
        except SystemExit as exit:  # argparse reports unusable arguments this way
            return exit.code if isinstance(exit.code, int) else 2
    print(f"veltkit: unknown command {command!r}\n{USAGE}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
