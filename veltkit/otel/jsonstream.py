"""Splits lines of text into JSON values, one per line or one spread over several lines, with exact error places.

orjson parses when it is installed (a speed-up only); the standard library parses otherwise, and always
re-reads a value that failed, so that error messages and accepted texts do not depend on which one ran.
"""

from __future__ import annotations

import json
import re
from typing import Any, Callable, Iterable, Iterator, List, Tuple, Union


def _fast_loads() -> Callable[[Union[bytes, str]], Any]:
    try:
        import orjson
    except ImportError:
        return json.loads
    loads: Callable[[Union[bytes, str]], Any] = orjson.loads
    return loads


loads: Callable[[Union[bytes, str]], Any] = _fast_loads()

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

    A line that is a whole value is one value (JSON Lines); a line that opens more brackets than it closes,
    and breaks off where a value could go on, starts a value that goes on until they are closed
    (pretty-printed documents, a JSON array). Such an open value was a line cut short (a writer stopped
    halfway) when a whole record follows that cannot continue it, or when the input ends after it with
    nothing or whole records: the cut line is reported at its own place and the lines after it are read
    again on their own.
    """
    again: List[Tuple[int, bytes]] = []  # lines to read a second time, the next one last
    numbered = _numbered(lines, again)
    pending: List[Tuple[int, bytes]] = []
    holds_record = False  # a whole record sits inside the open value
    depth = 0
    while True:
        for number, line in numbered:
            if pending:
                if _is_record(line):
                    if not _can_go_on(b"".join(text for _, text in pending) + line):
                        yield pending[0][0], _cut(*pending[0])
                        again.extend(reversed(pending[1:] + [(number, line)]))
                        pending, holds_record = [], False
                        continue
                    holds_record = True
                pending.append((number, line))
                depth += _nesting_change(line)
                if depth > 0:
                    continue
                yield pending[0][0], _parse(b"".join(text for _, text in pending), pending[0][0])
                pending, holds_record = [], False
                continue
            try:
                yield number, loads(line)
                continue
            except (ValueError, RecursionError):
                pass
            if not line.strip():
                continue
            depth = _nesting_change(line)
            if depth > 0 and _can_go_on(line):
                pending = [(number, line)]
                continue
            yield number, _strict(line, number)
        if not pending:
            return
        if len(pending) > 1 and not holds_record:  # an indented document cut off before its end
            yield pending[0][0], _strict(b"".join(text for _, text in pending), pending[0][0])
            return
        yield pending[0][0], _cut(*pending[0])
        again.extend(reversed(pending[1:]))
        pending, holds_record = [], False
        numbered = _numbered((), again)


def _numbered(lines: Iterable[bytes], again: List[Tuple[int, bytes]]) -> Iterator[Tuple[int, bytes]]:
    """The lines with their numbers (a byte order mark taken off the first), each followed by any lines
    put back meanwhile to be read again."""
    while again:
        yield again.pop()
    first = True
    for number, line in enumerate(lines, 1):
        if first:
            first = False
            if line.startswith(_BOM):
                line = line[len(_BOM):]
        yield number, line
        while again:
            yield again.pop()


def _is_record(line: bytes) -> bool:
    # A whole JSON Lines record: an object or array from the first column that parses on its own.
    if not line.startswith((b"{", b"[")):
        return False
    try:
        value = loads(line)
    except (ValueError, RecursionError):
        return False
    return isinstance(value, (dict, list))


def _can_go_on(text: bytes) -> bool:
    """Whether the text is the start of a JSON value: reading it fails only where it ends."""
    try:
        decoded = text.decode("utf-8")
        json.loads(decoded)
    except json.JSONDecodeError as error:
        return error.pos >= len(decoded.rstrip())
    except (UnicodeDecodeError, RecursionError):
        return False
    return True


def _cut(number: int, line: bytes) -> JsonSyntaxError:
    """The error of a line cut short, placed on that line."""
    error = _strict(line.rstrip(b" \t\r\n"), number)
    return error if isinstance(error, JsonSyntaxError) else JsonSyntaxError(number, 1, "value cut short")


def _parse(text: bytes, first_line: int) -> Union[Any, JsonSyntaxError]:
    try:
        return loads(text)
    except (ValueError, RecursionError):
        return _strict(text, first_line)
