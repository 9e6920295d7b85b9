"""Opens each kind of source (a path, a text, an open file, SDK objects) and yields its spans and log records.

Files are read line by line, so JSON Lines take constant memory whatever their size; `.gz` files are
read through gzip.
"""

from __future__ import annotations

import gzip
import io
import os
from typing import IO, Any, Iterable, Iterator, Union, cast

from .forms import Item, items_of
from .jsonstream import JsonSyntaxError, json_values
from .records import ReadError, ReadReport
from .sdk_objects import sdk_object

Source = Union[str, bytes, "os.PathLike[str]", IO[Any], Iterable[Any]]


def source_name(source: Any, position: int) -> str:
    if isinstance(source, (str, os.PathLike)) and not _is_text(source):
        return os.fspath(source)
    if isinstance(source, (str, bytes)):
        return f"<text {position}>"
    name = getattr(source, "name", None)
    if isinstance(name, str):
        return name
    return f"<source {position}>"


def items_from(source: Any, name: str, errors: str, report: ReadReport) -> Iterator[Item]:
    """The items of one source; unreadable text raises ValueError, or is recorded under errors="skip".
    Parsed JSON (dicts and lists, or an iterable of them) is taken as it is."""
    if isinstance(source, bytes):
        yield from _items_of_lines(io.BytesIO(source), name, errors, report)
    elif isinstance(source, str) and _is_text(source):
        yield from _items_of_lines(_encoded(io.StringIO(source)), name, errors, report)
    elif isinstance(source, (str, os.PathLike)):
        try:
            stream = open_file(os.fspath(source))
        except OSError as error:
            _fail(ReadError(name, None, None, f"cannot open: {error.strerror or error}"), errors, report)
            return
        with stream:
            yield from _items_of_lines(stream, name, errors, report)
    elif hasattr(source, "read"):
        yield from _items_of_lines(_as_bytes(source), name, errors, report)
    elif isinstance(source, dict):
        yield from items_of(source, report)  # a document already parsed
    else:
        try:
            iterator = iter(source)
        except TypeError:
            raise TypeError(f"cannot read traces from a {type(source).__name__}") from None
        for value in iterator:
            if isinstance(value, (dict, list)):
                yield from items_of(value, report)
                continue
            item = sdk_object(value, report)
            if item is not None:
                yield item


def _items_of_lines(lines: Iterable[bytes], name: str, errors: str, report: ReadReport) -> Iterator[Item]:
    for _, value in json_values(lines):
        if isinstance(value, JsonSyntaxError):
            _fail(ReadError(name, value.line, value.column, value.message), errors, report)
            continue
        yield from items_of(value, report)


def _fail(error: ReadError, errors: str, report: ReadReport) -> None:
    if errors == "raise":
        raise ValueError(f"malformed JSON in {error}")
    report.errors.append(error)


def _is_text(source: Any) -> bool:
    # A str is a path unless it looks like JSON: a path that starts with "{" or "[" is not worth the doubt.
    return isinstance(source, str) and source.lstrip()[:1] in ("{", "[")


def open_file(path: str) -> IO[bytes]:
    """A trace file opened for reading lines of bytes, through gzip when its name ends in .gz."""
    if path.endswith(".gz"):
        return cast(IO[bytes], gzip.open(path, "rb"))
    # Lines of trace files run to kilobytes: a large buffer reads them with fewer and larger copies.
    return open(path, "rb", buffering=_READ_BUFFER)


_READ_BUFFER = 1 << 20


def _encoded(lines: Iterable[str]) -> Iterator[bytes]:
    for line in lines:
        yield line.encode("utf-8", "surrogatepass")


def _as_bytes(stream: IO[Any]) -> Iterator[bytes]:
    # A stream gives texts or bytes throughout: the first line tells which, and bytes pass through untouched.
    lines = iter(stream)
    for first in lines:
        if isinstance(first, str):
            yield first.encode("utf-8", "surrogatepass")
            yield from _encoded(lines)
        else:
            yield first
            yield from lines


