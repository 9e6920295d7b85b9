"""The replay's HTML report: self-contained, its charts drawn when a real browser (headless Chromium) opens it with
the network cut off, and the traces' own texts shown as text, never as markup."""

from __future__ import annotations

import html.parser
import pathlib
import re
from typing import Dict, List, Tuple

import pytest

import replay_traces as traces
from support.browser import find_chromium, screenshot
from support.needs import missing
from veltkit.__main__ import main
from veltkit.otel import Conversation, EventRecord
from veltkit.replay import Replay

ROOT = pathlib.Path(__file__).resolve().parents[2]
CAPTURE = ROOT / "tests" / "data" / "otel" / "openinference" / "otlp-traces.jsonl"
TOOL_LOOP_SUGGESTION = (
    "Agent repeatedly called the same tool without progress. Break the loop: re-prompt with a different approach, "
    "escalate to the user, or mark the task unresolved."
)

# What only each chart draws: the timeline's grey conversation bars, the rate chart's wide bars (the timeline's
# markers of the same colours are narrow), the confidence histogram's green.
GREY_BAR = (0xBB, 0xBB, 0xBB)
DRIFT_BLUE = (0x1F, 0x77, 0xB4)
CONFIDENCE_GREEN = (0x2C, 0xA0, 0x2C)
WIDE_BAR_PIXELS = 40


@pytest.fixture(scope="module")
def matplotlib_installed() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        missing("matplotlib is not installed (the report extra); pip install -r tests/veltkit/requirements.txt")


@pytest.fixture(scope="module")
def chromium() -> str:
    path = find_chromium()
    if path is None:
        missing("no chromium on PATH to open the report (scripts/test installs Debian's chromium)")
    assert path is not None
    return path


@pytest.fixture
def report(tmp_path: pathlib.Path, matplotlib_installed: None, capsys: pytest.CaptureFixture[str]) -> pathlib.Path:
    loops = tmp_path / "loops.jsonl"
    loops.write_text(traces.otlp_lines(traces.looping_conversation(), traces.looping_conversation("conv-b", "user-b")))
    path = tmp_path / "report.html"
    assert main(["replay", str(loops), str(CAPTURE), "--report", str(path)]) == 0
    assert str(path) in capsys.readouterr().out
    return path


class _References(html.parser.HTMLParser):
    """Every reference a page makes to something outside itself."""

    LINKING = {"src", "href", "xlink:href", "srcset", "action", "data", "poster", "background"}

    def __init__(self) -> None:
        super().__init__()
        self.outside: List[str] = []
        self.tags: List[str] = []

    def handle_starttag(self, tag: str, attrs: List[Tuple[str, "str | None"]]) -> None:
        self.tags.append(tag)
        for name, value in attrs:
            if name in self.LINKING and value is not None and not value.startswith(("#", "data:")):
                self.outside.append(f"<{tag} {name}={value!r}>")
            if name == "style" and value is not None:
                self._style(value)

    def handle_data(self, data: str) -> None:
        self._style(data)

    def _style(self, text: str) -> None:
        self.outside += re.findall(r"@import[^;]*|url\(\s*['\"]?(?!#|data:)[^)]*\)", text)


def outside_references(page: str) -> List[str]:
    parser = _References()
    parser.feed(page)
    return parser.outside + [f"<{tag}>" for tag in parser.tags if tag in ("script", "link", "iframe", "object")]


def chart_problems(png: pathlib.Path) -> List[str]:
    """What is missing from the screenshot: each chart found by its own colours, in the page's order."""
    from PIL import Image

    image = Image.open(png).convert("RGB")
    width, height = image.size
    pixels = image.load()
    rows: Dict[str, List[int]] = {"timeline": [], "rates": [], "confidence": []}
    for y in range(height):
        grey = blue = green = 0
        for x in range(width):
            colour = pixels[x, y]
            grey += colour == GREY_BAR
            blue += colour == DRIFT_BLUE
            green += colour == CONFIDENCE_GREEN
        if grey >= 100:
            rows["timeline"].append(y)
        if blue >= WIDE_BAR_PIXELS:
            rows["rates"].append(y)
        if green >= 10:
            rows["confidence"].append(y)
    problems = [f"no {name} chart" for name, found in rows.items() if len(found) < 5]
    if not problems:
        tops = [min(rows[name]) for name in ("timeline", "rates", "confidence")]
        if tops != sorted(tops):
            problems.append(f"charts out of order: {tops}")
    return problems


def test_the_report_is_self_contained_and_says_what_velt_would_have_done(report: pathlib.Path) -> None:
    page = report.read_text(encoding="utf-8")
    assert outside_references(page) == []
    assert page.count("<svg") == 3
    assert TOOL_LOOP_SUGGESTION in page and "repeated_tool_call_loop" in page and "same_call" in page
    # The check itself finds what a page would fetch.
    assert outside_references('<link rel="stylesheet" href="https://cdn.example/x.css">') != []
    assert outside_references('<div style="background: url(https://cdn.example/a.png)"></div>') != []
    assert outside_references('<svg><image xlink:href="http://cdn.example/a.png"/></svg>') != []


def test_chromium_renders_every_chart_without_the_network(report: pathlib.Path, chromium: str,
                                                          tmp_path: pathlib.Path) -> None:
    png = tmp_path / "report.png"
    assert screenshot(chromium, report, png) == []
    assert chart_problems(png) == []
    # The same check on the same page without its charts finds them gone.
    bare = tmp_path / "bare.html"
    bare.write_text(re.sub(r'<div class="chart".*?</svg>\s*</div>', "", report.read_text(encoding="utf-8"),
                           flags=re.DOTALL), encoding="utf-8")
    assert screenshot(chromium, bare, tmp_path / "bare.png") == []
    assert chart_problems(tmp_path / "bare.png") == ["no timeline chart", "no rates chart", "no confidence chart"]
    # A page that does fetch something is caught, and nothing reaches the network.
    fetching = tmp_path / "fetching.html"
    fetching.write_text(report.read_text(encoding="utf-8").replace(
        "<h1>", '<img src="http://replay-report.invalid/pixel.png"><h1>', 1), encoding="utf-8")
    assert screenshot(chromium, fetching, tmp_path / "fetching.png") == [
        "GET http://replay-report.invalid/pixel.png HTTP/1.1"]


def test_the_traces_own_texts_are_shown_as_text(tmp_path: pathlib.Path, matplotlib_installed: None) -> None:
    from veltkit.replay.report import render_report

    key = "<b>bold</b> $x^2$ & co"
    records = [EventRecord("turn_start", {"user_message": "Find the invoice."}, None)]
    records += [EventRecord("tool_call", {"tool_name": "<script>alert(1)</script>", "args_json": "{}"}, None)] * 6
    summary = Replay().feed_all([Conversation(key, "user-<i>", key, ("t",), tuple(records))])
    page = render_report(summary)
    assert "<script>" not in page and "<b>bold</b>" not in page and "user-<i>" not in page
    assert "&lt;b&gt;bold&lt;/b&gt; $x^2$ &amp; co" in page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    # Rendering twice gives the same page: a report can be compared with the last one.
    assert render_report(summary) == page
