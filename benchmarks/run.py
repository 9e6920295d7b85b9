"""End-to-end figures of velt from Python, each next to two floors measured in the same run.

    ./scripts/run-example            # builds velt and installs it into .venv
    .venv/bin/python benchmarks/run.py

(or PYTHONPATH=<build dir holding velt.abi3.so> python benchmarks/run.py).

Floors:
- "C no-op": the same calls made on a tiny extension type whose methods do nothing
  (benchmarks/floor/velt_floor.c, compiled here for the running interpreter). It is
  what any call into a C extension costs on this interpreter.
- "pure Python": a plain Python class doing the regulator's bookkeeping (windows,
  counters, tool lists, keywords by a split, the four decision checks) without the
  cognitive session's text heuristics.

Times are the best of many short timeit repeats, so that the best figure
survives a busy machine. Memory is measured in fresh child
interpreters: the growth of the resident set (/proc/self/statm) while many
regulators are made and held, divided by their number; the Python-object part of
it is what tracemalloc traces. Prints one table; runs in about a minute.
"""

from __future__ import annotations

import argparse
import gc
import itertools
import json
import math
import os
import platform
import re
import subprocess
import sys
import sysconfig
import tempfile
import timeit
import tracemalloc
from collections import deque
from pathlib import Path

HERE = Path(__file__).resolve().parent


# --- the C floor -----------------------------------------------------------------


def build_floor() -> Path:
    """Compiles benchmarks/floor/velt_floor.c for this interpreter; returns the directory holding it."""
    source = HERE / "floor" / "velt_floor.c"
    version = sys.version_info
    target = Path(tempfile.gettempdir()) / f"velt-floor-{version.major}.{version.minor}-{os.getuid()}"
    target.mkdir(exist_ok=True)
    library = target / "velt_floor.abi3.so"
    if not library.exists() or library.stat().st_mtime < source.stat().st_mtime:
        limited = "0x030A0000" if version >= (3, 10) else "0x03090000"
        compiler = (sysconfig.get_config_var("CC") or "cc").split()
        include = sysconfig.get_paths()["include"]
        subprocess.run([*compiler, "-shared", "-fPIC", "-O2", f"-DPy_LIMITED_API={limited}", f"-I{include}",
                        str(source), "-o", str(library)], check=True)
    return target


# --- the pure-Python floor -------------------------------------------------------

SEPARATORS = re.compile(r"[\s,;:!?.()\[\]{}/\\]+")
STOP_WORDS = frozenset(
    "the and for with that this are was were you your from have has had not but all can will just into "
    "then than them they what when where which who why how its it's our out get set run use make let please "
    "about there their would could should some any more most also very".split())
SHORT_TERMS = frozenset("ai ml db go io js k8s s3 ec2 ui ux os vm ci cd qa".split())


def keywords(text: str) -> list[str]:
    words = set()
    for raw in SEPARATORS.split(text.lower()):
        word = raw.strip("\"'*-_#`~")
        if word and word not in STOP_WORDS and (len(word) >= 3 or word in SHORT_TERMS):
            words.add(word)
    return sorted(words)[:10]


class PyEvent:
    __slots__ = ("kind", "a", "b", "c", "d")

    def __init__(self, kind: str, a: object = None, b: object = None, c: object = None, d: object = None) -> None:
        self.kind, self.a, self.b, self.c, self.d = kind, a, b, c, d


class PyRegulator:
    """The regulator's bookkeeping in plain Python, for comparison."""

    def __init__(self, user_id: str) -> None:
        self.user_id = user_id
        self.logprobs: deque[float] = deque(maxlen=128)
        self.tokens = self.unusable = 0
        self.tool_calls: list[tuple[str, str | None]] = []
        self.tool_results: list[tuple[str, bool, int, str | None]] = []
        self.quality: deque[float] = deque(maxlen=20)
        self.total_tokens_out = 0
        self.cost_cap = 10000
        self.pending: str | None = None
        self.task: list[str] = []
        self.response: list[str] = []
        self.cluster = ""
        self.learned: dict[str, dict[str, float]] = {}

    def on_event(self, event: PyEvent) -> None:
        kind = event.kind
        if kind == "token":
            self.tokens += 1
            logprob = event.b
            if math.isfinite(logprob) and logprob < 0.0:
                self.logprobs.append(logprob)
            else:
                self.unusable += 1
        elif kind == "turn_start":
            self.logprobs.clear()
            self.tokens = self.unusable = 0
            self.tool_calls.clear()
            self.tool_results.clear()
            self.task = keywords(event.a)
            self.response = []
            self.cluster = "+".join([w for w in self.task if len(w) >= 3][:2])
        elif kind == "turn_complete":
            self.response = keywords(event.a)
            self.pending = event.a
        elif kind == "cost":
            self.total_tokens_out = min(self.total_tokens_out + event.b, 2**32 - 1)
        elif kind == "quality_feedback":
            if math.isfinite(event.a):
                self.quality.append(min(max(event.a, 0.0), 1.0))
            if self.pending is not None:
                entry = self.learned.setdefault(self.cluster, {"success_rate": 0.5, "count": 0})
                entry["success_rate"] = 0.85 * entry["success_rate"] + 0.15 * event.a
                entry["count"] += 1
                self.pending = None
        elif kind == "tool_call":
            self.tool_calls.append((event.a, event.b))
        elif kind == "tool_result":
            self.tool_results.append((event.a, event.b, event.c, event.d))

    def decide(self) -> tuple:
        recent = list(self.quality)[-3:]
        mean = sum(recent) / len(recent) if recent else 1.0
        if self.total_tokens_out >= self.cost_cap and len(recent) == 3 and mean < 0.5:
            return ("circuit_break", "cost_cap_reached", self.total_tokens_out, self.cost_cap, mean)
        if len(recent) == 3 and recent[0] - recent[2] >= 0.3 and mean < 0.5:
            return ("circuit_break", "quality_decline_no_recovery", 3, recent[0] - recent[2])
        run = 0
        for i in range(len(self.tool_calls) - 1, -1, -1):
            if self.tool_calls[i][0] != self.tool_calls[-1][0]:
                break
            run += 1
        if run >= 5:
            return ("circuit_break", "repeated_tool_call_loop", self.tool_calls[-1][0], run)
        if self.task and self.response:
            task = set(self.task)
            drift = [w for w in self.response if w not in task]
            score = len(drift) / len(self.response)
            if score >= 0.5:
                return ("scope_drift_warn", score, drift, list(self.task))
        return ("continue",)

    def metrics_snapshot(self) -> dict[str, float]:
        usable = self.tokens - self.unusable
        return {
            "velt.confidence": 0.5,
            "velt.logprob_coverage": usable / self.tokens if self.tokens else 0.0,
            "velt.total_tokens_out": float(self.total_tokens_out),
            "velt.cost_cap_tokens": float(self.cost_cap),
            "velt.tool_total_calls": float(len(self.tool_calls)),
            "velt.tool_total_duration_ms": float(sum(r[2] for r in self.tool_results)),
            "velt.tool_failure_count": float(sum(1 for r in self.tool_results if not r[1])),
            "velt.implicit_corrections_count": 0.0,
        }

    def export_json(self) -> str:
        return json.dumps({"user_id": self.user_id, "learned": {"response_success": self.learned}},
                          separators=(",", ":"))

    @staticmethod
    def from_json(text: str) -> PyRegulator:
        document = json.loads(text)
        regulator = PyRegulator(document["user_id"])
        regulator.learned = document["learned"]["response_success"]
        return regulator


# --- the work measured -----------------------------------------------------------

MESSAGE_60 = "Configure the redis cache eviction policy for the billing api"
MESSAGE_300 = (
    "Our billing api gateway started timing out after we moved the redis cache to the new cluster. "
    "Configure the eviction policy so that session keys survive a failover, keep the metrics dashboards "
    "working, and tell me which alerts we should add before the release on Friday. Thanks for the help!"
)
MESSAGE_2000 = (MESSAGE_300 + " ") * 6 + "Please also check the kafka consumer lag on the same cluster, ok?"
RESPONSE = (
    "1. Set maxmemory-policy to volatile-lru on the redis cache.\n"
    "2. Then pin the session keys with a TTL so a failover keeps them.\n"
    "3. Finally add alerts on evictions and on gateway latency to the metrics dashboards."
)
MESSAGES = {60: MESSAGE_60, 300: MESSAGE_300, 2000: MESSAGE_2000}


def distinct_messages(message: str, count: int = 64) -> list[str]:
    """`count` different messages of the same length and words: the words rotated and a number in front,
    so that no figure profits from meeting one text over and over."""
    words = message.split(" ")
    rotated = (" ".join(words[n % len(words):] + words[:n % len(words)]) for n in range(count))
    return [f"{n:03d} {text}"[:len(message)] for n, text in enumerate(rotated)]
TOPICS = ["redis cache", "kafka consumer", "billing gateway", "docker image", "postgres pool", "nginx logs",
          "api client", "deploy pipeline", "auth tokens", "search index"]


CORRECTION = "no, use the v2 endpoint"


def velt_turn(reg, LLMEvent, message=MESSAGE_300, tokens=50, correct=False, metrics=False):
    reg.on_event(LLMEvent.turn_start(message))
    for i in range(tokens):
        reg.on_event(LLMEvent.token("tok", -0.25, i))
    reg.on_event(LLMEvent.tool_call("search", '{"q":"redis"}'))
    reg.on_event(LLMEvent.tool_result("search", True, 120))
    reg.on_event(LLMEvent.turn_complete(RESPONSE))
    reg.on_event(LLMEvent.cost(350, 120, 900))
    reg.on_event(LLMEvent.quality_feedback(0.8))
    if correct:
        reg.on_event(LLMEvent.user_correction(CORRECTION, True))
    decision = reg.decide()
    if metrics:
        reg.metrics_snapshot()
    return decision


def floor_turn(floor, Floor, message=MESSAGE_300, tokens=50, correct=False, metrics=False):
    floor.take(Floor.make(message))
    for i in range(tokens):
        floor.take(Floor.make("tok", -0.25, i))
    floor.take(Floor.make("search", '{"q":"redis"}'))
    floor.take(Floor.make("search", True, 120))
    floor.take(Floor.make(RESPONSE))
    floor.take(Floor.make(350, 120, 900))
    floor.take(Floor.make(0.8))
    if correct:
        floor.take(Floor.make(CORRECTION, True))
    made = Floor.make()
    if metrics:
        Floor.make()
    return made


def python_turn(reg, message=MESSAGE_300, tokens=50, correct=False, metrics=False):
    reg.on_event(PyEvent("turn_start", message))
    for i in range(tokens):
        reg.on_event(PyEvent("token", "tok", -0.25, i))
    reg.on_event(PyEvent("tool_call", "search", '{"q":"redis"}'))
    reg.on_event(PyEvent("tool_result", "search", True, 120))
    reg.on_event(PyEvent("turn_complete", RESPONSE))
    reg.on_event(PyEvent("cost", 350, 120, 900))
    reg.on_event(PyEvent("quality_feedback", 0.8))
    if correct:
        reg.on_event(PyEvent("user_correction", CORRECTION, True))
    decision = reg.decide()
    if metrics:
        reg.metrics_snapshot()
    return decision


def learned_velt(LLMEvent, Regulator):
    """A regulator with ten clusters of learned statistics and three correction patterns."""
    reg = Regulator.for_user("bench")
    for n, topic in enumerate(TOPICS):
        velt_turn(reg, LLMEvent, f"Please update the {topic} settings", tokens=5)
        if n < 3:
            for text in ("use the v2 endpoint", "no, the v2 endpoint", "v2!"):
                reg.on_event(LLMEvent.user_correction(text, True))
    return reg


def learned_python():
    reg = PyRegulator("bench")
    for topic in TOPICS:
        python_turn(reg, f"Please update the {topic} settings", tokens=5)
    return reg


# --- timing ----------------------------------------------------------------------


TIMINGS = [
    # (row, velt statement, C floor statement, pure-Python statement, number, target in seconds)
    ("token event: on_event(LLMEvent.token(...))", "reg.on_event(LLMEvent.token(t, lp, i))",
     "floor.take(Floor.make(t, lp, i))", "py.on_event(PyEvent('token', t, lp, i))", 100_000, 70e-9),
    ("turn_start, 60-byte message (64 distinct)", "reg.on_event(LLMEvent.turn_start(next(m60)))",
     "floor.take(Floor.make(next(m60)))", "py.on_event(PyEvent('turn_start', next(m60)))", 2_000, None),
    ("turn_start, 300-byte message (64 distinct)", "reg.on_event(LLMEvent.turn_start(next(m300)))",
     "floor.take(Floor.make(next(m300)))", "py.on_event(PyEvent('turn_start', next(m300)))", 1_000, 3e-6),
    ("turn_start, 2000-byte message (64 distinct)", "reg.on_event(LLMEvent.turn_start(next(m2000)))",
     "floor.take(Floor.make(next(m2000)))", "py.on_event(PyEvent('turn_start', next(m2000)))", 200, 15e-6),
    ("whole turn: start, 50 tokens, tool call and result, complete, cost, quality, "
     "a correction every third turn, decide, metrics",
     "velt_turn(reg, LLMEvent, next(m300), correct=next(third), metrics=True)",
     "floor_turn(floor, Floor, next(m300), correct=next(third), metrics=True)",
     "python_turn(py, next(m300), correct=next(third), metrics=True)", 500, 10e-6),
    ("decide", "reg.decide()", "Floor.make()", "py.decide()", 20_000, None),
    ("metrics_snapshot", "reg.metrics_snapshot()", "Floor.make()", "py.metrics_snapshot()", 20_000, None),
    ("export_json (10 clusters, 3 patterns)", "learned.export_json()", "Floor.make()", "py_learned.export_json()",
     3_000, None),
    ("from_json (same document)", "Regulator.from_json(document)", "Floor.make(document)",
     "PyRegulator.from_json(py_document)", 2_000, None),
]


def run_timings(repeat: int) -> list[tuple]:
    import velt_floor
    from velt import LLMEvent, Regulator

    learned = learned_velt(LLMEvent, Regulator)
    py_learned = learned_python()
    namespace = {
        "LLMEvent": LLMEvent, "Regulator": Regulator, "PyEvent": PyEvent, "PyRegulator": PyRegulator,
        "Floor": velt_floor.Floor, "floor": velt_floor.Floor.make(),
        "velt_turn": velt_turn, "floor_turn": floor_turn, "python_turn": python_turn,
        "reg": Regulator.for_user("bench"), "py": PyRegulator("bench"),
        "learned": learned, "py_learned": py_learned,
        "document": learned.export_json(), "py_document": py_learned.export_json(),
        "t": "tok", "lp": -0.25, "i": 7, "next": next, "third": itertools.cycle([False, False, True]),
        **{f"m{size}": itertools.cycle(distinct_messages(message)) for size, message in MESSAGES.items()},
    }
    # decide and the readers see a whole turn's state.
    velt_turn(namespace["reg"], LLMEvent)
    python_turn(namespace["py"])
    rows = []
    for row, velt_statement, floor_statement, python_statement, number, target in TIMINGS:
        timers = [timeit.Timer(statement, globals=namespace)
                  for statement in (velt_statement, floor_statement, python_statement)]
        for timer in timers:
            timer.timeit(number)  # warm-up
        # The three take turns, so that a busy spell of the machine hits them alike.
        bests = [math.inf] * len(timers)
        for _ in range(repeat):
            for k, timer in enumerate(timers):
                bests[k] = min(bests[k], timer.timeit(number) / number)
        rows.append((row, *bests, target, "time"))
    return rows


# --- memory (each case in a fresh interpreter) ------------------------------------


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure_memory(case: str) -> dict:
    """Resident-set and traced growth while `count` objects of `case` are made and held."""
    import velt_floor
    from velt import LLMEvent, Regulator

    def make_fresh(n):
        return Regulator.for_user("user-0123456789")

    def make_one_turn(n):
        reg = Regulator.for_user("user-0123456789")
        velt_turn(reg, LLMEvent, f"Please update the {TOPICS[n % len(TOPICS)]} settings", tokens=50)
        return reg

    def make_1000_turns(n):
        reg = Regulator.for_user("user-0123456789")
        for turn in range(1000):
            velt_turn(reg, LLMEvent, f"Please update the {TOPICS[turn % len(TOPICS)]} settings", tokens=5)
            if turn % 10 == 0:
                reg.on_event(LLMEvent.user_correction("keep the old defaults", True))
        return reg

    def make_python(n):
        return PyRegulator("user-0123456789")

    def make_floor(n):
        return velt_floor.Floor.make()

    makers = {"fresh": (make_fresh, 10_000), "one turn": (make_one_turn, 10_000),
              "1000 turns": (make_1000_turns, 100), "python": (make_python, 10_000), "floor": (make_floor, 10_000)}
    make, count = makers[case]
    make(0)  # first use of the text tables and the interpreter's caches
    held = [None] * count
    gc.collect()
    rss_before = rss_bytes()
    tracemalloc.start()
    for n in range(count):
        held[n] = make(n)
    gc.collect()
    traced = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    rss_after = rss_bytes()
    return {"count": count, "rss_per_object": (rss_after - rss_before) / count, "traced_per_object": traced / count}


def run_memory() -> list[tuple]:
    def child(case):
        output = subprocess.run([sys.executable, __file__, "--memory", case], check=True, capture_output=True,
                                text=True, env=os.environ).stdout
        return json.loads(output)

    fresh, turn, thousand = child("fresh"), child("one turn"), child("1000 turns")
    python, floor = child("python"), child("floor")
    return [
        ("memory per regulator, fresh", fresh["rss_per_object"], floor["rss_per_object"],
         python["rss_per_object"], 4 * 1024, "bytes", fresh),
        ("memory per regulator, after 1000 turns", thousand["rss_per_object"], None, None, None, "bytes", thousand),
        ("10^4 live regulators, fresh", fresh["rss_per_object"] * 10_000, floor["rss_per_object"] * 10_000,
         python["rss_per_object"] * 10_000, 100 * 2**20, "total", fresh),
        ("10^4 live regulators, one turn each", turn["rss_per_object"] * 10_000, None, None, 100 * 2**20,
         "total", turn),
    ]


# --- the table -------------------------------------------------------------------


def show(value: float | None, unit: str) -> str:
    if value is None:
        return "—"
    if unit == "time":
        return f"{value * 1e9:,.0f} ns" if value < 1e-6 else f"{value * 1e6:,.2f} µs"
    if unit == "bytes":
        return f"{value:,.0f} B" if value < 10 * 1024 else f"{value / 1024:,.1f} KiB"
    return f"{value / 2**20:,.1f} MiB"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--memory", help=argparse.SUPPRESS)
    parser.add_argument("--repeat", type=int, default=25, help="timeit repeats per figure (best is shown)")
    arguments = parser.parse_args()
    sys.path.insert(0, str(build_floor()))
    if arguments.memory:
        print(json.dumps(measure_memory(arguments.memory)))
        return

    import velt

    timing_rows = run_timings(arguments.repeat)
    memory_rows = run_memory()
    print(f"velt {velt.__version__} ({velt.__file__})")
    print(f"CPython {platform.python_version()} on {platform.machine()}, {os.cpu_count()} CPUs; "
          f"best of {arguments.repeat} timeit repeats; memory from the resident set of fresh interpreters")
    print()
    header = ("Measurement", "velt", "C no-op floor", "velt above floor", "pure Python", "target", "")
    lines = []
    for row, velt_value, floor_value, python_value, target, unit, *_ in timing_rows + memory_rows:
        met = "" if target is None else ("meets" if velt_value <= target else "MISSES")
        above = None if floor_value is None or unit != "time" else velt_value - floor_value
        lines.append((row, show(velt_value, unit), show(floor_value, unit), show(above, unit),
                      show(python_value, unit), "—" if target is None else "≤ " + show(target, unit), met))
    widths = [max(len(line[k]) for line in [header, *lines]) for k in range(len(header))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for line in lines:
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(line, widths)) + " |")
    fresh = memory_rows[0][6]
    print()
    print(f"Fresh regulator: {fresh['rss_per_object']:,.0f} B of resident set each over {fresh['count']:,} "
          f"regulators, of which {fresh['traced_per_object']:,.0f} B are the Python object (tracemalloc); "
          f"the rest is the C++ core's heap.")


if __name__ == "__main__":
    main()
