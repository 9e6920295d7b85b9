"""Snapshots: the exported text, what a restore rebuilds and what it resets, the forms a
snapshot may be read from, and the message and position of every refusal."""

import decimal
import gc
import json
import math
import re
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from scenarios import run_in_thread
from velt import LLMEvent, Regulator

EMPTY_ALICE = (
    '{"user_id":"alice","learned":{"gain_mode":"neutral","tick":0,"response_success":{},'
    '"response_strategies":{}},"correction_patterns":{}}'
)
LEARNED_EMPTY = '{"gain_mode":"neutral","tick":0,"response_success":{},"response_strategies":{}}'
SENT = "velt_python::PyRegulator is unsendable, but sent to another thread"
DROPPED = "velt_python::PyRegulator is unsendable, but is being dropped on another thread"


# --- an independent writer of the documented notation, and helpers ------------------------


def format_float(value):
    """Shortest round-trip digits; fixed notation for decimal exponents -5..15, else d[.ddd]e±X."""
    if value == 0:
        return "-0.0" if math.copysign(1.0, value) < 0 else "0.0"
    sign = "-" if value < 0 else ""
    shortest = decimal.Decimal(repr(abs(value))).as_tuple()
    exponent = len(shortest.digits) + shortest.exponent - 1
    digits = "".join(map(str, shortest.digits)).rstrip("0")
    if -5 <= exponent <= 15:
        if exponent < 0:
            return sign + "0." + "0" * (-exponent - 1) + digits
        whole = digits[: exponent + 1].ljust(exponent + 1, "0")
        return sign + whole + "." + (digits[exponent + 1 :] or "0")
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return sign + mantissa + "e" + ("+" if exponent > 0 else "-") + str(abs(exponent))


SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}


def format_string(text):
    out = []
    for ch in text:
        if ch in SHORT_ESCAPES:
            out.append(SHORT_ESCAPES[ch])
        elif ch < " ":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def compact(value):
    """The compact text of a parsed document, members in the order they were read."""
    if isinstance(value, dict):
        return "{" + ",".join(format_string(k) + ":" + compact(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact(v) for v in value) + "]"
    if isinstance(value, str):
        return format_string(value)
    if isinstance(value, float):
        return format_float(value)
    assert isinstance(value, int) and not isinstance(value, bool)
    return str(value)


def no_duplicate_keys(pairs):
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), keys
    return dict(pairs)


def exported(regulator):
    """The regulator's snapshot, checked to be compact text in the documented notation, parsed."""
    text = regulator.export_json()
    assert type(text) is str
    document = json.loads(text, object_pairs_hook=no_duplicate_keys)
    assert compact(document) == text
    return document


def canonical(value):
    """Order-free and exact (distinguishes -0.0 from 0.0) form for comparisons."""
    return json.dumps(value, sort_keys=True)


def pattern(user, cluster, turns, examples):
    return {
        "user_id": user,
        "topic_cluster": cluster,
        "pattern_name": "corrections_on_" + cluster,
        "learned_from_turns": turns,
        "confidence": min(turns / 20.0, 1.0),
        "example_corrections": examples,
    }


def feed(regulator, *events):
    for event in events:
        regulator.on_event(event)
    return regulator


# --- the exported text ---------------------------------------------------------------


def test_a_new_regulator_exports_the_empty_document():
    assert Regulator.for_user("alice").export_json() == EMPTY_ALICE
    assert Regulator.from_json(EMPTY_ALICE).export_json() == EMPTY_ALICE


@pytest.mark.parametrize(
    "value, written",
    [
        (0.5, "0.5"),
        (1, "1.0"),
        (0, "0.0"),
        (-0.0, "-0.0"),
        (-2.5, "-2.5"),
        (0.575, "0.575"),
        (0.1 + 0.2, "0.30000000000000004"),
        (0.00001, "0.00001"),
        (0.00009999, "0.00009999"),
        (-0.00001, "-0.00001"),
        (0.000001, "1e-6"),
        (9.5e-6, "9.5e-6"),
        (1.5e-7, "1.5e-7"),
        (-1e-7, "-1e-7"),
        (123.456, "123.456"),
        (1e15, "1000000000000000.0"),
        (9007199254740993.0, "9007199254740992.0"),
        (1e16, "1e+16"),
        (1.5e16, "1.5e+16"),
        (1e21, "1e+21"),
        (5e-324, "5e-324"),
        (1.7976931348623157e308, "1.7976931348623157e+308"),
    ],
)
def test_float_notation(value, written):
    document = {
        "user_id": "u",
        "learned": {
            "gain_mode": "neutral",
            "tick": 0,
            "response_success": {"k": {"success_rate": value, "count": 1}},
            "response_strategies": {"k": {"S": [value, 2]}},
        },
    }
    text = Regulator.from_json(json.dumps(document)).export_json()
    assert text == (
        '{"user_id":"u","learned":{"gain_mode":"neutral","tick":0,'
        '"response_success":{"k":{"success_rate":' + written + ',"count":1}},'
        '"response_strategies":{"k":{"S":{"success_rate":' + written + ',"count":2}}}},'
        '"correction_patterns":{}}'
    )


def test_string_escapes():
    user = 'q"b\\s\b\t\n\f\r\x00\x01\x1f \x7f/é☃😀'
    written = '"q\\"b\\\\s\\b\\t\\n\\f\\r\\u0000\\u0001\\u001f \x7f/é☃😀"'
    expected = (
        '{"user_id":' + written + ',"learned":{"gain_mode":"neutral","tick":0,"response_success":{},'
        '"response_strategies":{}},"correction_patterns":{}}'
    )
    assert Regulator.for_user(user).export_json() == expected
    restored = Regulator.from_json(expected)
    assert restored.user_id() == user
    assert restored.export_json() == expected
    # Escaped forms of the same characters read back to the same text.
    assert Regulator.from_json(json.dumps({"user_id": user, "learned": json.loads(LEARNED_EMPTY)})).user_id() == user


# --- restore after real turns ---------------------------------------------------------

CLUSTER = "cache+configure"
EXPLICIT = ["c%d" % i for i in range(12)]


def worked_regulator():
    """Rated turns on two clusters, 12 corrections on one, 2 (one implicit) on the other."""
    regulator = Regulator.for_user("alice").with_cost_cap(500).with_implicit_correction_window_secs(3600.0)
    feed(
        regulator,
        LLMEvent.turn_start("Configure the redis cache"),
        LLMEvent.turn_complete("Step 1: install redis.\nStep 2: set maxmemory."),
        LLMEvent.cost(10, 200, 5),
        LLMEvent.quality_feedback(0.9),
        *(LLMEvent.user_correction(text, True) for text in EXPLICIT),
        LLMEvent.turn_start("Deploy the docker image"),
        LLMEvent.turn_complete("Run docker push."),
        LLMEvent.cost(10, 50, 5),
        LLMEvent.quality_feedback(0.2),
        LLMEvent.user_correction("use compose", True),
        LLMEvent.turn_start("Deploy the docker image now"),  # a quick retry on deploy+docker
    )
    return regulator


def test_round_trip_keeps_learning_and_rebuilds_patterns_from_their_examples():
    original = worked_regulator()
    assert (original.implicit_corrections_count(), original.total_tokens_out()) == (1, 250)
    first = exported(original)
    learned = first["learned"]
    assert learned["tick"] > 0
    assert {CLUSTER, "deploy+docker"} <= set(learned["response_success"])
    assert all(entry["count"] == 1 for entry in learned["response_success"].values())
    assert first["correction_patterns"] == {CLUSTER: pattern("alice", CLUSTER, 12, ["c11", "c10", "c9"])}
    # Exporting changes nothing.
    assert canonical(exported(original)) == canonical(first)
    assert original.implicit_corrections_count() == 1

    restored = Regulator.from_json(original.export_json())
    assert restored is not original
    assert type(restored) is Regulator
    assert restored.user_id() == "alice"
    assert restored.cost_cap_tokens() == 10000
    assert restored.total_tokens_out() == 0
    assert restored.implicit_corrections_count() == 0
    assert repr(restored) == "Regulator(user=alice, total_tokens_out=0)"

    second = exported(restored)
    assert second["user_id"] == "alice"
    assert canonical(second["learned"]) == canonical(learned)
    # Rebuilt from the three examples, newest first as before; the two corrections of
    # deploy+docker never made a pattern and are gone.
    assert second["correction_patterns"] == {CLUSTER: pattern("alice", CLUSTER, 3, ["c11", "c10", "c9"])}
    assert canonical(exported(Regulator.from_json(restored.export_json()))) == canonical(second)


def test_a_restored_pattern_warns_once_the_user_is_back_on_its_cluster():
    restored = Regulator.from_json(worked_regulator().export_json())
    assert restored.decide().kind == "continue"
    restored.on_event(LLMEvent.turn_start("Configure the redis cache"))
    decision = restored.decide()
    assert decision.kind == "procedural_warning"
    [found] = decision.patterns
    assert (found.user_id, found.topic_cluster, found.pattern_name) == ("alice", CLUSTER, "corrections_on_" + CLUSTER)
    assert (found.learned_from_turns, found.confidence, found.example_corrections) == (3, 0.15, ["c11", "c10", "c9"])
    assert restored.corrections_prelude() == (
        "User has previously corrected responses on this topic with:\n- c11\n- c10\n- c9"
    )
    # Lost with the export: one more correction on deploy+docker is not a third one.
    feed(restored, LLMEvent.turn_start("Deploy the docker image"), LLMEvent.user_correction("again", True))
    assert restored.decide().kind == "continue"


def test_restoring_twice_gives_independent_regulators():
    text = worked_regulator().export_json()
    one, two = Regulator.from_json(text), Regulator.from_json(text)
    assert one is not two
    feed(one, LLMEvent.turn_start("Configure the redis cache"), LLMEvent.turn_complete("Done."),
         LLMEvent.quality_feedback(0.1), LLMEvent.user_correction("c12", True), LLMEvent.cost(0, 7, 0))
    assert exported(one) != exported(two)
    assert two.total_tokens_out() == 0
    assert canonical(exported(two)) == canonical(exported(Regulator.from_json(text)))


# --- accepted forms --------------------------------------------------------------------


def learned(gain_mode="neutral", tick=0, success=None, strategies=None):
    return {
        "gain_mode": gain_mode,
        "tick": tick,
        "response_success": success or {},
        "response_strategies": strategies or {},
    }


def entry(rate, count):
    return {"success_rate": rate, "count": count}


P3 = '{"user_id":"u","topic_cluster":"deploy+docker","pattern_name":"corrections_on_deploy+docker",' \
     '"learned_from_turns":3,"confidence":0.15,"example_corrections":["newest","middle","oldest"]}'
PATTERN_BACK = pattern("u", "deploy+docker", 3, ["newest", "middle", "oldest"])
EXTRA_VALUES = ['2', '"v1"', 'null', 'true', '-1.5e300', '[1,{"a":[]},"x"]', '{"x":{"y":null},"user_id":5}',
                # Numbers no double holds: an ignored value is never converted.
                '1e999', '-1e400', "7" * 400, '[-1E+400,{"n":1.5e99999}]']

ACCEPTED = [
    ("array form", '["alice", ["neutral", 0, {}, {}]]', "alice", learned(), {}),
    ("without patterns", '{"learned":' + LEARNED_EMPTY + ',"user_id":"alice"}', "alice", learned(), {}),
    (
        "whitespace around and between",
        ' \r\n\t{ "user_id" : "alice" ,\n "learned" :\t[ "neutral" , 0 , { } , { } ] , "correction_patterns" : { } }\n\r\t ',
        "alice", learned(), {},
    ),
    (
        "every record as an array",
        '["bob",[{"tonic":null},4294967295,{"c":[1,0]},{"c":{"S":[-2,1]},"":{}}],'
        '{"k":["x","y","z",18446744073709551615,0.5,["n","m","o"]]}]',
        "bob",
        learned("tonic", 4294967295, {"c": entry(1.0, 0)}, {"c": {"S": entry(-2.0, 1)}, "": {}}),
        {"k": pattern("bob", "k", 3, ["n", "m", "o"])},
    ),
    (
        "gain mode as a one-member object, integer success rate",
        '{"user_id":"u","learned":{"gain_mode":{"phasic":null},"tick":7,'
        '"response_success":{"a":{"success_rate":1,"count":4294967295}},"response_strategies":{}}}',
        "u", learned("phasic", 7, {"a": entry(1.0, 4294967295)}), {},
    ),
    (
        "later duplicate map keys replace earlier ones",
        '{"user_id":"u","learned":{"gain_mode":"tonic","tick":1,'
        '"response_success":{"a":{"success_rate":0.1,"count":1},"b":[0.2,2],"a":{"count":3,"success_rate":0.3}},'
        '"response_strategies":{"a":{"S":[0.4,4]},"a":{"T":[0.5,5],"T":[0.6,6]}}},'
        '"correction_patterns":{"k":["u","k","corrections_on_k",3,0.15,["x","y","z"]],'
        '"k":["u","k","corrections_on_k",3,0.15,["p","q","r"]]}}',
        "u",
        learned("tonic", 1, {"a": entry(0.3, 3), "b": entry(0.2, 2)}, {"a": {"T": entry(0.6, 6)}}),
        {"k": pattern("u", "k", 3, ["p", "q", "r"])},
    ),
    (
        "any string is a map key",
        '{"user_id":"u","learned":["neutral",0,{"":[0.5,1],"caf\\u00e9+\\ud83d\\ude00":[0.25,2],"ключ":[0.75,3]},'
        '{"x":{"not a strategy":[0.5,1]}}]}',
        "u",
        learned("neutral", 0, {"": entry(0.5, 1), "café+😀": entry(0.25, 2), "ключ": entry(0.75, 3)},
                {"x": {"not a strategy": entry(0.5, 1)}}),
        {},
    ),
    (
        "a pattern restores under its key, not its own cluster, with newest-first examples kept",
        '{"user_id":"u","learned":' + LEARNED_EMPTY + ',"correction_patterns":{"deploy+docker":'
        '{"user_id":"someone else","topic_cluster":"other","pattern_name":"p","learned_from_turns":12,'
        '"confidence":0.6,"example_corrections":["newest","middle","oldest"]}}}',
        "u", learned(), {"deploy+docker": PATTERN_BACK},
    ),
    (
        "patterns without examples, with fewer than three, or under the empty key restore to nothing",
        '{"user_id":"u","learned":' + LEARNED_EMPTY + ',"correction_patterns":{'
        '"a":["u","a","corrections_on_a",3,0.15],'
        '"b":["u","b","corrections_on_b",3,0.15,["one","two"]],'
        '"":["u","","corrections_on_",3,0.15,["x","y","z"]]}}',
        "u", learned(), {},
    ),
    (
        "four or five examples",
        '["u",' + LEARNED_EMPTY + ',{"f":["u","f","p",5,0.25,["e1","e2","e3","e4","e5"]],'
        '"g":["u","g","p",4,0.2,["g1","g2","g3","g4"]]}]',
        "u", learned(), {"f": pattern("u", "f", 5, ["e1", "e2", "e3"]), "g": pattern("u", "g", 4, ["g1", "g2", "g3"])},
    ),
    (
        "nesting of 128 levels inside an ignored value",
        '{"user_id":"u","correction_patterns":{"deploy+docker":{"x":' + "[" * 125 + "]" * 125 + "," + P3[1:]
        + '},"learned":' + LEARNED_EMPTY + "}",
        "u", learned(), {"deploy+docker": PATTERN_BACK},
    ),
] + [
    (
        "extra keys with value " + (value if len(value) <= 40 else value[:12] + f"... ({len(value)} bytes)"),
        '{"version":' + value + ',"user_id":"u","learned":{"gain_mode":"neutral","Tick":' + value
        + ',"tick":2,"response_success":{"c":{"success_rate":0.5,"rate":' + value + ',"count":1}},'
        '"response_strategies":{},"x":' + value + '},"correction_patterns":{"deploy+docker":'
        + P3[:-1] + ',"extra":' + value + "}}," + '"learned ":' + value + "}",
        "u", learned("neutral", 2, {"c": entry(0.5, 1)}), {"deploy+docker": PATTERN_BACK},
    )
    for value in EXTRA_VALUES
]


@pytest.mark.parametrize("text, user, learned_state, patterns", [a[1:] for a in ACCEPTED], ids=[a[0] for a in ACCEPTED])
def test_accepted_forms(text, user, learned_state, patterns):
    restored = Regulator.from_json(text)
    assert restored.user_id() == user
    document = exported(restored)
    assert canonical(document) == canonical({"user_id": user, "learned": learned_state, "correction_patterns": patterns})


# --- refusals --------------------------------------------------------------------------

END = object()  # the position after the whole text


def position(text, needle, occurrence=1):
    """Line and column just after the `occurrence`-th `needle` (bytes; lines counted from 1)."""
    if isinstance(needle, tuple):
        return needle
    data = text.encode()
    if needle is END:
        consumed = len(data)
    else:
        at = -1
        for _ in range(occurrence):
            at = data.index(needle.encode(), at + 1)
        consumed = at + len(needle.encode())
    line = data[:consumed].count(b"\n") + 1
    column = consumed - (data.rfind(b"\n", 0, consumed) + 1)
    return line, column


def learned_with(gain_mode='"neutral"', tick="0", success="{}", strategies="{}"):
    return ('{"gain_mode":' + gain_mode + ',"tick":' + tick + ',"response_success":' + success
            + ',"response_strategies":' + strategies + "}")


def with_learned(learned_text):
    return '{"user_id":"u","learned":' + learned_text + "}"


def with_pattern(pattern_text):
    return '{"user_id":"u","learned":' + LEARNED_EMPTY + ',"correction_patterns":{"c":' + pattern_text + "}}"


ANY = "{any}"  # a part whose wording is the reader's own
UNKNOWN_FAST = "unknown variant `fast`, expected one of `phasic`, `tonic`, `neutral`"
CTRL = "control character (\\u0000-\\u001F) found while parsing a string"

# (case, text, description, needle the reading stops just after, occurrence)
REFUSALS = [
    # Missing fields, known once the record's closing brace is read; the first in field order.
    ("empty object", "{}", "missing field `user_id`", END, 1),
    ("no learned", '{"user_id":"alice"}', "missing field `learned`", END, 1),
    ("learned but no user", '{"learned":' + LEARNED_EMPTY + "}", "missing field `user_id`", END, 1),
    ("learned without strategies", with_learned('{"gain_mode":"neutral","tick":0,"response_success":{}}'),
     "missing field `response_strategies`", "{}}", 1),
    ("entry without count", with_learned(learned_with(success='{"c":{"success_rate":0.5}}')),
     "missing field `count`", "0.5}", 1),
    ("pattern without confidence",
     with_pattern('{"user_id":"u","topic_cluster":"c","pattern_name":"p","learned_from_turns":3}'),
     "missing field `confidence`", "3}", 1),
    ("pattern with only examples", with_pattern('{"example_corrections":[]}'), "missing field `user_id`", "[]}", 1),
    # A field given twice, known once its second key is read.
    ("user_id twice", '{"user_id":"a","user_id":"b","learned":' + LEARNED_EMPTY + "}",
     "duplicate field `user_id`", '"user_id"', 2),
    ("tick twice", with_learned('{"gain_mode":"neutral","tick":0,"tick":1,"response_success":{},"response_strategies":{}}'),
     "duplicate field `tick`", '"tick"', 2),
    ("count twice", with_learned(learned_with(success='{"c":{"count":1,"count":1,"success_rate":0.5}}')),
     "duplicate field `count`", '"count"', 2),
    ("examples twice", with_pattern('{"example_corrections":[],"example_corrections":[]}'),
     "duplicate field `example_corrections`", '"example_corrections"', 2),
    # Arrays too short, known at their closing bracket.
    ("empty array", "[]", "invalid length 0, expected struct RegulatorState with 3 elements", END, 1),
    ("user only", '["alice"]', "invalid length 1, expected struct RegulatorState with 3 elements", END, 1),
    ("short learned", with_learned('["neutral",0,{}]'),
     "invalid length 3, expected struct LearnedState with 4 elements", "{}]", 1),
    ("short entry", with_learned(learned_with(success='{"c":[0.5]}')),
     "invalid length 1, expected struct SuccessEntry with 2 elements", "[0.5]", 1),
    ("short pattern", with_pattern('["u","c","p",3]'),
     "invalid length 4, expected struct CorrectionPattern with 6 elements", "3]", 1),
    # Anything after the value, or surplus array values (at their first byte).
    ("stray character", EMPTY_ALICE + "x", "trailing characters", END, 1),
    ("stray brace on the next line", EMPTY_ALICE + " \n }", "trailing characters", END, 1),
    ("two documents", EMPTY_ALICE + EMPTY_ALICE, "trailing characters", "}{", 1),
    ("surplus document value", '["alice",["neutral",0,{},{}],{},5]', "trailing characters", ",5", 1),
    ("surplus learned value", with_learned('["neutral",0,{},{},7]'), "trailing characters", ",7", 1),
    ("surplus pattern value", with_pattern('["u","c","p",3,0.15,[],"extra"]'), "trailing characters", '[],"', 1),
    # Values of the wrong type, known once the value is read.
    ("document is a number", "5", "invalid type: {any}, expected struct RegulatorState", END, 1),
    ("document is null", "null", "invalid type: {any}, expected struct RegulatorState", END, 1),
    ("document is a string", '"alice"', "invalid type: {any}, expected struct RegulatorState", END, 1),
    ("learned is a string", with_learned('"neutral"'), "invalid type: {any}, expected struct LearnedState", '"neutral"', 1),
    ("entry is a number", with_learned(learned_with(success='{"c":5}')),
     "invalid type: {any}, expected struct SuccessEntry", ":5", 1),
    ("pattern is a boolean", with_pattern("false"), "invalid type: {any}, expected struct CorrectionPattern", "false", 1),
    ("user_id is a number", '{"user_id":5,"learned":' + LEARNED_EMPTY + "}", ANY, "5", 1),
    ("tick -1", with_learned(learned_with(tick="-1")), "invalid value: integer `-1`, expected {any}", "-1", 1),
    ("tick 2**32", with_learned(learned_with(tick="4294967296")),
     "invalid value: integer `4294967296`, expected {any}", "4294967296", 1),
    ("tick 1.5", with_learned(learned_with(tick="1.5")), "invalid type: floating point `1.5`, expected {any}", "1.5", 1),
    ("tick 1e2", with_learned(learned_with(tick="1e2")), "invalid type: floating point `{any}`, expected {any}", "1e2", 1),
    ("tick as text", with_learned(learned_with(tick='"1"')), ANY, '"1"', 1),
    ("count -1", with_learned(learned_with(success='{"c":[0.5,-1]}')),
     "invalid value: integer `-1`, expected {any}", "-1", 1),
    ("learned_from_turns -1", with_pattern('["u","c","p",-1,0.1]'),
     "invalid value: integer `-1`, expected {any}", "-1", 1),
    ("learned_from_turns 0.5", with_pattern('["u","c","p",0.5,0.1]'),
     "invalid type: floating point `0.5`, expected {any}", "0.5", 1),
    ("success_rate null", with_learned(learned_with(success='{"c":{"success_rate":null,"count":1}}')),
     "invalid type: {any}", "null", 1),
    ("success_rate as text", with_learned(learned_with(success='{"c":["0.5",1]}')), "invalid type: {any}", '"0.5"', 1),
    ("confidence null", with_pattern('["u","c","p",3,null]'), "invalid type: {any}", "null", 1),
    ("an example that is not text", with_pattern('["u","c","p",1,0.1,["a",1]]'), ANY, '"a",1', 1),
    ("gain mode fast", with_learned(learned_with(gain_mode='"fast"')), UNKNOWN_FAST, '"fast"', 1),
    ("gain mode capitalised", with_learned(learned_with(gain_mode='"Phasic"')),
     "unknown variant `Phasic`, expected one of `phasic`, `tonic`, `neutral`", '"Phasic"', 1),
    ("gain mode object fast", with_learned(learned_with(gain_mode='{"fast":null}')), UNKNOWN_FAST, '"fast"', 1),
    ("gain mode number", with_learned(learned_with(gain_mode="2")), ANY, ":2", 1),
    ("gain mode object with a value", with_learned(learned_with(gain_mode='{"phasic":1}')), ANY, ":1", 1),
    ("patterns null", '{"user_id":"u","learned":' + LEARNED_EMPTY + ',"correction_patterns":null}', ANY, "null", 1),
    # Nesting: the document is level 1; the 129th level is refused at its opening bracket.
    ("nesting 129", '{"user_id":"u","x":' + "[" * 128 + "]" * 128 + "}", "recursion limit exceeded", "[", 128),
    ("nesting 129 in a pattern", with_pattern('{"x":' + "[" * 126 + "]" * 126 + "}"), "recursion limit exceeded", "[", 126),
    # Malformed text.
    ("empty text", "", "EOF while parsing a value", END, 1),
    ("only whitespace", "  \n ", "EOF while parsing a value", END, 1),
    ("unclosed object", '{"user_id":"alice"', "EOF while parsing an object", END, 1),
    ("unclosed list", '["alice"', "EOF while parsing a list", END, 1),
    ("list ends after a comma", '["alice",', "EOF while parsing a value", END, 1),
    ("unclosed string", '{"user_id":"ali', "EOF while parsing a string", END, 1),
    ("no colon", '{"user_id" "a"}', "expected `:`", '" "', 1),
    ("no comma in a list", '["alice" ["neutral",0,{},{}]]', "expected `,` or `]`", '" [', 1),
    ("no comma in an object", '{"user_id":"a" "learned":1}', "expected `,` or `}`", '" "', 1),
    ("misspelt null", '{"user_id":nul}', "expected ident", "nul}", 1),
    ("not json", "not json", "expected ident", "no", 1),
    ("no value", '{"user_id":}', "expected value", ":}", 1),
    ("capitalised literal", '{"user_id":True}', "expected value", ":T", 1),
    ("byte order mark", "\ufeff" + EMPTY_ALICE, "expected value", (1, 1), 1),  # its first byte
    ("trailing comma in an object", '{"user_id":"a",}', "trailing comma", ",}", 1),
    ("trailing comma in a list", '["alice",["neutral",0,{},{}],]', "trailing comma", ",]", 1),
    ("key not a string", '{1:2}', "key must be a string", "{1", 1),
    ("invalid escape", '{"user_id":"a\\x"}', "invalid escape", "\\x", 1),
    ("leading zero", '{"user_id":01}', "invalid number", "01", 1),
    ("number out of range", with_learned('["neutral",0,{"c":[1e400,1]},{}]'), "number out of range", "1e400", 1),
    ("lone trailing surrogate", '{"user_id":"\\uDC00"}', "invalid unicode code point", "DC00", 1),
    ("lone leading surrogate", '{"user_id":"\\uD800\\u0041"}', "lone leading surrogate in hex escape", "0041", 1),
    ("leading surrogate then quote", '{"user_id":"\\uD800"}', "unexpected end of hex escape", 'D800"', 1),
    ("raw tab in a string", '{"user_id":"a\tb"}', CTRL, "a\t", 1),
    ("raw NUL in a string", '{"user_id":"a\x00b"}', CTRL, "a\x00", 1),
    ("raw line feed in a string", '{"user_id":"a\nb"}', CTRL, "a\n", 1),
    # Reading stops at the first fault met: a wrong value before malformed text is what is reported.
    ("wrong value before a missing one", '{"user_id":5,"learned":}',
     "invalid type: integer `5`, expected {any}", (1, 12), 1),
    ("number before a stray character", "5x", "invalid type: integer `5`, expected struct RegulatorState", (1, 1), 1),
    # Lines and columns: bytes on the line, line feeds counted.
    ("value on the third line", '{\n  "user_id": "a",\n  "learned": 5\n}',
     "invalid type: {any}, expected struct LearnedState", "5", 1),
    ("columns count bytes", '{"user_id":"é☃","learned":5}', "invalid type: {any}, expected struct LearnedState", ":5", 1),
]


def message_pattern(description, line, column):
    literal = re.escape("JSON parse failed: " + description + " at line %d column %d" % (line, column))
    return literal.replace(re.escape(ANY), ".+")


@pytest.mark.parametrize("text, description, needle, occurrence", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals(text, description, needle, occurrence):
    with pytest.raises(ValueError) as raised:
        Regulator.from_json(text)
    assert type(raised.value) is ValueError
    line, column = position(text, needle, occurrence)
    assert re.fullmatch(message_pattern(description, line, column), str(raised.value)), str(raised.value)


@pytest.mark.parametrize(
    "text, integer",
    [
        (with_pattern('["u","c","p",18446744073709551616,0.1]'), "18446744073709551616"),
        (with_learned(learned_with(tick="-9223372036854775809")), "-9223372036854775809"),
    ],
)
def test_integers_out_of_every_range_are_invalid_values(text, integer):
    with pytest.raises(ValueError) as raised:
        Regulator.from_json(text)
    line, column = position(text, integer)
    description = "invalid value: integer `" + integer + "`, expected {any}"
    assert re.fullmatch(message_pattern(description, line, column), str(raised.value)), str(raised.value)


def test_a_refused_text_creates_no_regulator():
    texts = [r[1] for r in REFUSALS]
    # The empty and one-character strings are interpreter-wide singletons whose counts move with unrelated code.
    owned = [text for text in texts if len(text) > 1]
    for text in texts:  # warm up whatever the first calls allocate
        pytest.raises(ValueError, Regulator.from_json, text)
    gc.collect()
    before = sys.getrefcount(Regulator), [sys.getrefcount(t) for t in owned]
    for _ in range(50):
        for text in texts:
            pytest.raises(ValueError, Regulator.from_json, text)
    gc.collect()
    # Every live Regulator holds a reference to its class.
    assert (sys.getrefcount(Regulator), [sys.getrefcount(t) for t in owned]) == before


def test_export_and_restore_keep_reference_counts():
    regulator = worked_regulator()
    text = regulator.export_json()
    before = sys.getrefcount(Regulator), sys.getrefcount(text)
    for _ in range(200):
        regulator.export_json()
        Regulator.from_json(text)
    assert (sys.getrefcount(Regulator), sys.getrefcount(text)) == before


# --- arguments and threads -------------------------------------------------------------


@pytest.mark.parametrize("value", [b"{}", bytearray(b"{}"), None, 5, {"user_id": "alice"}, ["alice"]])
def test_from_json_takes_only_text(value):
    with pytest.raises(TypeError, match="^argument 'json_str': ") as raised:
        Regulator.from_json(value)
    assert isinstance(raised.value.__cause__, TypeError)


def test_from_json_arguments():
    class Text(str):
        pass

    assert Regulator.from_json(json_str=EMPTY_ALICE).user_id() == "alice"
    assert Regulator.from_json(Text(EMPTY_ALICE)).export_json() == EMPTY_ALICE
    for call in (lambda: Regulator.from_json(), lambda: Regulator.from_json(EMPTY_ALICE, EMPTY_ALICE),
                 lambda: Regulator.from_json(text=EMPTY_ALICE), lambda: Regulator.for_user("a").export_json(1)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(UnicodeEncodeError):
        Regulator.from_json('{"user_id":"\ud800","learned":' + LEARNED_EMPTY + "}")


def test_export_json_refuses_other_threads():
    regulator = worked_regulator()
    expected = exported(regulator)
    _, error, _ = run_in_thread(regulator.export_json)
    assert error is not None and not isinstance(error, Exception)
    assert SENT in str(error)
    assert canonical(exported(regulator)) == canonical(expected)


def test_export_json_takes_a_shared_borrow():
    regulator = Regulator.for_user("alice")
    seen = []

    class Cap:
        def __index__(self):
            try:
                regulator.export_json()
            except RuntimeError as error:
                seen.append(str(error))
            return 9

    regulator.with_cost_cap(Cap())
    assert seen == ["Already mutably borrowed"]
    assert regulator.export_json() == EMPTY_ALICE


def test_from_json_binds_to_the_calling_thread(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append(str(report.exc_value)))
    made, error, _ = run_in_thread(lambda: (lambda r: (r, r.export_json()))(Regulator.from_json(EMPTY_ALICE)))
    assert error is None
    regulator, text_on_worker = made
    assert text_on_worker == EMPTY_ALICE
    with pytest.raises(BaseException, match=re.escape(SENT)):
        regulator.export_json()
    del made, regulator
    assert any(DROPPED in report for report in reports)
    # And one restored here belongs here.
    assert Regulator.from_json(EMPTY_ALICE).export_json() == EMPTY_ALICE


# --- the round trip as a property ---------------------------------------------------------

texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=12)
keys = st.one_of(st.sampled_from(["", "cache+redis", "deploy+docker", "é+ü", "😀"]), texts)
u32 = st.integers(0, 2**32 - 1)
finite = st.floats(allow_nan=False, allow_infinity=False)
entries = st.fixed_dictionaries({"success_rate": finite, "count": u32})
strategy_names = st.one_of(
    st.sampled_from(["ClarifyFirst", "StepByStep", "StructuredAnalysis", "ExecuteTask", "DirectAnswer"]), keys
)
learned_states = st.fixed_dictionaries(
    {
        "gain_mode": st.sampled_from(["phasic", "tonic", "neutral"]),
        "tick": u32,
        "response_success": st.dictionaries(keys, entries, max_size=4),
        "response_strategies": st.dictionaries(keys, st.dictionaries(strategy_names, entries, max_size=3), max_size=3),
    }
)
stored_patterns = st.fixed_dictionaries(
    {
        "user_id": texts,
        "topic_cluster": texts,
        "pattern_name": texts,
        "learned_from_turns": st.integers(0, 2**64 - 1),
        "confidence": finite,
        "example_corrections": st.lists(texts, max_size=5),
    }
)


def expected_patterns(user, stored):
    """What a restore rebuilds: the examples replayed under their key; a pattern from three on."""
    return {
        key: pattern(user, key, len(p["example_corrections"]), p["example_corrections"][:3])
        for key, p in stored.items()
        if key and len(p["example_corrections"]) >= 3
    }


@settings(max_examples=300, deadline=None)
@given(
    user=texts,
    state=learned_states,
    stored=st.dictionaries(keys, stored_patterns, max_size=4),
    ascii_only=st.booleans(),
)
def test_restore_and_export_round_trip(user, state, stored, ascii_only):
    text = json.dumps({"user_id": user, "learned": state, "correction_patterns": stored}, ensure_ascii=ascii_only)
    first = exported(Regulator.from_json(text))
    assert first["user_id"] == user
    assert canonical(first["learned"]) == canonical(state)
    assert canonical(first["correction_patterns"]) == canonical(expected_patterns(user, stored))

    second = exported(Regulator.from_json(compact(first)))
    assert canonical(second["learned"]) == canonical(state)
    rebuilt = {key: pattern(user, key, 3, p["example_corrections"]) for key, p in first["correction_patterns"].items()}
    assert canonical(second["correction_patterns"]) == canonical(rebuilt)

    third = exported(Regulator.from_json(compact(second)))
    assert canonical(third) == canonical(second)
