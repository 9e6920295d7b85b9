"""Splits lines of text into JSON values, one per line or one spread over several lines, with exact error places.

orjson parses when it is installed (a speed-up only); the standard library parses otherwise, and always
re-reads a value that failed, so that error messages and accepted texts do not depend on which one ran.
"""

from __future__ import annotations

import json
import re
from typing import Any, Callable, Iterable, Iterator, Tuple, Union


def _fast_loads() -> Callable[[bytes], Any]:
    try:
        import orjson
    except ImportError:
        return json.loads
    loads: Callable[[bytes], Any] = orjson.loads
    return loads


loads: Callable[[bytes], Any] = _fast_loads()

_STRING = re.compile(rb'"(?:[^"\\\n]|\\.)*"')
_BOM = b"\xef\xbb\xbf"


class JsonSyntaxError(Exception):
    """A text that is no JSON value: the line and column where reading failed, and why."""

    def __init__(self, line: int, column: int, message: str) -> None:
        super().__init__(f"line {line}, column {column}: {message}")
        self.line = line
        self.column = column
        self.message = message


def _nesting_change(line: bytes) -> int:
    # Brackets opened minus closed outside strings: a value spread over lines ends where this sums to zero.
    bare = _STRING.sub(b"", line)
    return bare.count(b"{") + bare.count(b"[") - bare.count(b"}") - bare.count(b"]")


def _strict(text: bytes, first_line: int) -> Union[Any, JsonSyntaxError]:
    """Reads with the standard library: the value, or the error placed in the whole input."""
    try:
        decoded = text.decode("utf-8")
    except UnicodeDecodeError as error:
        before = text[: error.start]
        line = first_line + before.count(b"\n")
        column = error.start - (before.rfind(b"\n") + 1) + 1
        return JsonSyntaxError(line, column, "invalid UTF-8")
    try:
        return json.loads(decoded)
    except json.JSONDecodeError as error:
        return JsonSyntaxError(first_line + error.lineno - 1, error.colno, error.msg)
    except RecursionError:
        return JsonSyntaxError(first_line, 1, "nesting too deep")


def json_values(lines: Iterable[bytes]) -> Iterator[Tuple[int, Any]]:
    """Yields (first line number, value) for each JSON value; a JsonSyntaxError in place of a value that fails.

    A line that is a whole value is one value (JSON Lines); a line that opens more brackets than it closes
    starts a value that goes on until they are closed (pretty-printed documents, a JSON array).
    """
    pending: list[bytes] = []
    start = 0
    depth = 0
    number = 0
    for number, line in enumerate(lines, 1):
        if number == 1 and line.startswith(_BOM):
            line = line[len(_BOM):]
        if pending:
            pending.append(line)
            depth += _nesting_change(line)
            if depth > 0:
                continue
            text = b"".join(pending)
            pending = []
            yield start, _parse(text, start)
            continue
        if not line.strip():
            continue
        try:
            yield number, loads(line)
            continue
        except (ValueError, RecursionError):
            pass
        depth = _nesting_change(line)
        if depth > 0:
            pending = [line]
            start = number
            continue
        yield number, _strict(line, number)
    if pending:
        yield start, _strict(b"".join(pending), start)


def _parse(text: bytes, first_line: int) -> Union[Any, JsonSyntaxError]:
    try:
        return loads(text)
    except (ValueError, RecursionError):
        return _strict(text, first_line)
