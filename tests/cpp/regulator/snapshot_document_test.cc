// The snapshot document: its exact text, the forms it may be read from, and
// the message and position of every kind of refusal.
#include "regulator/snapshot/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "heap_in_use.h"

namespace velt::regulator::snapshot {
namespace {

using session::GainMode;
using session::SuccessEntry;

// Checks write_document and read_document, which turn a SnapshotDocument into one exact JSON text
// and back. A SnapshotDocument holds a user id, the learned session state and correction patterns
// keyed by cluster. Writing uses a fixed field order with map keys ascending. Reading also accepts
// records as arrays, an absent correction_patterns, unknown keys, repeated map keys and
// whitespace. A refused read gives a message naming the first fault met plus " at line L column
// C", the position just after the text read; after() computes that position from a needle in the
// text.
const char* const EMPTY_ALICE =
    R"({"user_id":"alice","learned":{"gain_mode":"neutral","tick":0,"response_success":{},"response_strategies":{}},"correction_patterns":{}})";

// Covers every field: a count at the u32 maximum, a rate small enough to be written as 1e-7,
// strategies inserted out of key order, and examples with a quote and a newline that must be
// escaped.
SnapshotDocument sample_document() {
  SnapshotDocument d;
  d.user_id = "alice";
  d.learned.gain_mode = GainMode::Phasic;
  d.learned.tick = 7;
  d.learned.response_success["deploy+docker"] = SuccessEntry{0.575, 1};
  d.learned.response_success["cache+redis"] = SuccessEntry{0.5, 4294967295u};
  d.learned.response_strategies["deploy+docker"]["StepByStep"] = SuccessEntry{0.3125, 2};
  d.learned.response_strategies["deploy+docker"]["ClarifyFirst"] = SuccessEntry{1e-7, 3};
  CorrectionPattern p;
  p.user_id = "alice";
  p.topic_cluster = "deploy+docker";
  p.pattern_name = "corrections_on_deploy+docker";
  p.learned_from_turns = 3;
  p.confidence = 0.15;
  p.example_corrections = {"use \"compose\"", "no sudo\n", "c1"};
  d.patterns.emplace_back("deploy+docker", p);
  return d;
}

// Keys come out ascending even though they were inserted the other way: cache+redis before
// deploy+docker, and ClarifyFirst before StepByStep.
const char* const SAMPLE_TEXT =
    R"({"user_id":"alice","learned":{"gain_mode":"phasic","tick":7,)"
    R"("response_success":{"cache+redis":{"success_rate":0.5,"count":4294967295},)"
    R"("deploy+docker":{"success_rate":0.575,"count":1}},)"
    R"("response_strategies":{"deploy+docker":{"ClarifyFirst":{"success_rate":1e-7,"count":3},)"
    R"("StepByStep":{"success_rate":0.3125,"count":2}}}},)"
    R"("correction_patterns":{"deploy+docker":{"user_id":"alice","topic_cluster":"deploy+docker",)"
    R"("pattern_name":"corrections_on_deploy+docker","learned_from_turns":3,"confidence":0.15,)"
    R"("example_corrections":["use \"compose\"","no sudo\n","c1"]}}})";

// An empty document still writes every member: neutral gain mode, tick 0 and empty maps. It reads
// back to an equal value that writes the same text again.
TEST(SnapshotDocument, EmptyStateHasItsExactText) {
  SnapshotDocument d;
  d.user_id = "alice";
  EXPECT_EQ(write_document(d), EMPTY_ALICE);
  const auto back = read_document(EMPTY_ALICE);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), d);
  EXPECT_EQ(write_document(back.value()), EMPTY_ALICE);
}

TEST(SnapshotDocument, WritesEveryFieldInOrderAndReadsItBack) {
  const SnapshotDocument d = sample_document();
  EXPECT_EQ(write_document(d), SAMPLE_TEXT);
  const auto back = read_document(SAMPLE_TEXT);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), d);
}

// NaN has no JSON number, so it is written as null. Reading refuses null where a float is expected
// and reports column 101, just after that null.
TEST(SnapshotDocument, NonFiniteFloatsAreWrittenAsNullAndRefusedOnReading) {
  SnapshotDocument d;
  d.user_id = "u";
  d.learned.response_success["c"] = SuccessEntry{std::numeric_limits<double>::quiet_NaN(), 1};
  const std::string text = write_document(d);
  EXPECT_EQ(text,
            R"({"user_id":"u","learned":{"gain_mode":"neutral","tick":0,"response_success":{"c":{"success_rate":null,"count":1}},"response_strategies":{}},"correction_patterns":{}})");
  const auto back = read_document(text);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message(), "invalid type: null, expected f64 at line 1 column 101");
}

// Just the learned-state object with these members, inside a complete document.
std::string with_learned(const std::string& learned) { return R"({"user_id":"u","learned":)" + learned + "}"; }

// Puts a pattern under the key c in a complete document whose learned state is in array form.
std::string with_pattern(const std::string& pattern) {
  return R"({"user_id":"u","learned":["neutral",0,{},{}],"correction_patterns":{"c":)" + pattern + "}}";
}

// A learned object with every member at its empty value, reused wherever only the other members
// matter.
const std::string LEARNED_EMPTY = R"({"gain_mode":"neutral","tick":0,"response_success":{},"response_strategies":{}})";

TEST(SnapshotDocument, AcceptedForms) {
  SnapshotDocument expected;
  expected.user_id = "alice";

  // Without "correction_patterns"; whitespace around and between.
  auto r = read_document(" \n{ \"learned\" : " + LEARNED_EMPTY + " , \"user_id\" : \"alice\" }\r\n\t ");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), expected);

  // The array form, with the optional last field left out.
  r = read_document(R"(["alice", ["neutral", 0, {}, {}]])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), expected);

  // Unknown keys are ignored whatever their value.
  r = read_document(R"({"version":2,"user_id":"alice","x":{"y":[null,{"z":true}]},"learned":)" + LEARNED_EMPTY +
                    R"(,"correction_patterns":{},"learned ":"not a field"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), expected);

  // Every record as an array; integers where floats are expected; the gain mode as a one-member object.
  r = read_document(
      R"(["bob", [{"tonic": null}, 4294967295, {"c": [1, 0]}, {"c": {"S": [-2, 1]}, "": {}}],
          {"c": ["bob", "c", "corrections_on_c", 18446744073709551615, 0]}])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  SnapshotDocument all_arrays;
  all_arrays.user_id = "bob";
  all_arrays.learned.gain_mode = GainMode::Tonic;
  all_arrays.learned.tick = 4294967295u;
  all_arrays.learned.response_success["c"] = SuccessEntry{1.0, 0};
  all_arrays.learned.response_strategies["c"]["S"] = SuccessEntry{-2.0, 1};
  // Indexing creates an empty strategies map under the empty key, matching the {} in the text.
  all_arrays.learned.response_strategies[""];
  // The u64 maximum is read exactly for learned_from_turns, and the integer 0 becomes a confidence
  // of 0.0.
  CorrectionPattern p{"bob", "c", "corrections_on_c", 18446744073709551615u, 0.0, {}};
  all_arrays.patterns.emplace_back("c", p);
  EXPECT_EQ(r.value(), all_arrays);

  // "-0" is the integer 0; integers beyond 64 bits are fine where a float is expected.
  r = read_document(R"(["u",["neutral",-0,{"c":[18446744073709551616,-0]},{}]])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().learned.tick, 0u);
  EXPECT_EQ(r.value().learned.response_success.at("c"), (SuccessEntry{18446744073709551616.0, 0}));

  // A pattern without examples, with an extra key; the key it is stored under need not be its cluster.
  r = read_document(
      R"({"user_id":"u","learned":["phasic",1,{},{}],"correction_patterns":{"under+key":{"extra":[1,2],
          "user_id":"someone else","topic_cluster":"other","pattern_name":"p","learned_from_turns":12,"confidence":0.6}}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().patterns.size(), 1u);
  EXPECT_EQ(r.value().patterns[0].first, "under+key");
  EXPECT_EQ(r.value().patterns[0].second,
            (CorrectionPattern{"someone else", "other", "p", 12, 0.6, {}}));
  EXPECT_EQ(r.value().learned.gain_mode, GainMode::Phasic);
}

// In every map a repeated key replaces the earlier entry whole. So a becomes {0.3, 3}, the
// strategies under a lose S instead of merging with it, and T keeps its later [0.6, 6].
TEST(SnapshotDocument, LaterDuplicateMapKeysReplaceEarlierOnes) {
  const auto r = read_document(
      R"({"user_id":"u","learned":{"gain_mode":"tonic","tick":1,
           "response_success":{"a":{"success_rate":0.1,"count":1},"b":[0.2,2],"a":{"count":3,"success_rate":0.3}},
           "response_strategies":{"a":{"S":[0.4,4]},"a":{"T":[0.5,5],"T":[0.6,6]}}},
          "correction_patterns":{"k":["u","k","corrections_on_k",3,0.15,["x"]],"k":["u","k","corrections_on_k",4,0.2,["y"]]}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& learned = r.value().learned;
  EXPECT_EQ(learned.response_success, (session::SuccessByCluster{{"a", {0.3, 3}}, {"b", {0.2, 2}}}));
  EXPECT_EQ(learned.response_strategies, (session::StrategiesByCluster{{"a", {{"T", {0.6, 6}}}}}));
  ASSERT_EQ(r.value().patterns.size(), 1u);
  EXPECT_EQ(r.value().patterns[0].second.example_corrections, std::vector<std::string>{"y"});
}

// Patterns whose clusters come out of order and repeated: ascending by
// cluster, the last of each kept. A later read starts from nothing, also after
// a refused one.
TEST(SnapshotDocument, PatternsOutOfOrderAreSortedKeepingTheLastOfEachCluster) {
  // Builds one pattern entry in array form, keyed and clustered by cluster, with the given turn
  // count and a single example.
  auto pattern = [](const std::string& cluster, int turns, const std::string& example) {
    return "\"" + cluster + R"(":["u",")" + cluster + R"(","corrections_on_)" + cluster + "\"," +
           std::to_string(turns) + R"(,0.5,[")" + example + "\"]]";
  };
  // Clusters arrive as b, a, c, a, b, a, so the last entries kept are a with 6, b with 5 and c
  // with 3.
  const std::string text = R"({"user_id":"u","learned":["neutral",0,{},{}],"correction_patterns":{)" +
                           pattern("b", 1, "b1") + "," + pattern("a", 2, "a1") + "," + pattern("c", 3, "c1") + "," +
                           pattern("a", 4, "a2") + "," + pattern("b", 5, "b2") + "," + pattern("a", 6, "a3") + "}}";
  const auto r = read_document(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& patterns = r.value().patterns;
  ASSERT_EQ(patterns.size(), 3u);
  EXPECT_EQ(patterns[0].first, "a");
  EXPECT_EQ(patterns[0].second.learned_from_turns, 6u);
  EXPECT_EQ(patterns[0].second.example_corrections, std::vector<std::string>{"a3"});
  EXPECT_EQ(patterns[1].first, "b");
  EXPECT_EQ(patterns[1].second.example_corrections, std::vector<std::string>{"b2"});
  EXPECT_EQ(patterns[2].first, "c");
  EXPECT_EQ(patterns[2].second.pattern_name, "corrections_on_c");

  // The entry for y fails on its non-string example 7, after z has already been read, so the read
  // is refused with some state already gathered.
  const std::string refused = R"({"user_id":"u","learned":["neutral",0,{},{}],"correction_patterns":{)" +
                              pattern("z", 1, "z1") + R"(,"y":["u","y","p",1,0.5,[7]]}})";
  EXPECT_FALSE(read_document(refused).ok());
  // Only d comes back, so nothing from the refused read carries over, and the escaped quotes are
  // decoded to plain quotes.
  const auto again = read_document(R"({"user_id":"u","learned":["neutral",0,{},{}],"correction_patterns":{)" +
                                   pattern("d", 1, "with \\\"escape\\\"") + "}}");
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_EQ(again.value().patterns.size(), 1u);
  EXPECT_EQ(again.value().patterns[0].first, "d");
  EXPECT_EQ(again.value().patterns[0].second.example_corrections, std::vector<std::string>{"with \"escape\""});
}

// "line L column C" for the position just after the `occurrence`-th `needle` in `text`.
std::string after(const std::string& text, const std::string& needle, int occurrence = 1) {
  // Each search starts one past the previous match, so overlapping matches count too; npos means
  // nothing has been found yet. Precondition: the needle occurs at least occurrence times.
  std::size_t at = std::string::npos;
  for (int i = 0; i < occurrence; ++i) at = text.find(needle, at == std::string::npos ? 0 : at + 1);
  const std::size_t consumed = at + needle.size();
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// One text that must be refused, with the expected message split into the fault and the position
// suffix.
struct Refusal {
  std::string text;
  std::string description;
  std::string position;  // from after()
};

std::vector<Refusal> refusals() {
  std::vector<Refusal> r;
  // The position is computed before the text is moved into the list, because the moved-from string
  // could no longer be searched.
  auto add = [&](std::string text, std::string description, const std::string& needle, int occurrence = 1) {
    const std::string position = after(text, needle, occurrence);
    r.push_back({std::move(text), std::move(description), position});
  };
  // The rest of a learned object after gain_mode, so the gain_mode cases differ only in that one
  // value.
  const std::string learned_tail = R"(,"tick":0,"response_success":{},"response_strategies":{}})";

  // Missing fields are reported after the record's closing brace, in field order.
  add("{}", "missing field `user_id`", "{}");
  add(R"({"user_id":"alice"})", "missing field `learned`", "}");
  // The array is read in full first, so the missing user_id is noticed only at the closing brace
  // after it.
  add(R"({"learned":["neutral",0,{},{}]})", "missing field `user_id`", "]}");
  add(with_learned(R"({"gain_mode":"neutral","tick":0,"response_success":{}})"), "missing field `response_strategies`",
      "{}}");
  add(with_learned(R"({"gain_mode":"neutral","tick":0,"response_success":{},"response_strategies":{"c":{"S":{"success_rate":0.5}}}})"),
      "missing field `count`", "0.5}");
  add(with_pattern(R"({"user_id":"u","topic_cluster":"c","pattern_name":"p","learned_from_turns":3})"),
      "missing field `confidence`", "3}");

  // Wrong values are reported just after them; the first problem in the text wins.
  add(R"({"learned":5})", "invalid type: integer `5`, expected struct LearnedState", "5");
  // A valid user_id later in the text does not help: the integer 5 is refused as soon as it is
  // read.
  add(R"({"user_id":5,"user_id":"a"})", "invalid type: integer `5`, expected a string", "5");
  add(with_learned(R"({"gain_mode":"fast")" + learned_tail),
      "unknown variant `fast`, expected one of `phasic`, `tonic`, `neutral`", "\"fast\"");
  add(with_learned(R"({"gain_mode":"Phasic")" + learned_tail),
      "unknown variant `Phasic`, expected one of `phasic`, `tonic`, `neutral`", "\"Phasic\"");
  // In a one-member object the key names the variant, so an unknown key is refused just as an
  // unknown string is.
  add(with_learned(R"({"gain_mode":{"fast":null})" + learned_tail),
      "unknown variant `fast`, expected one of `phasic`, `tonic`, `neutral`", "\"fast\"");
  // In object form the variant's value must be null.
  add(with_learned(R"({"gain_mode":{"phasic":1})" + learned_tail), "invalid type: integer `1`, expected unit", ":1");
  add(with_learned(R"({"gain_mode":{})" + learned_tail), "invalid value: map, expected map with a single key", "{}");
  // Two keys are found out only at the closing brace, after the second null.
  add(with_learned(R"({"gain_mode":{"phasic":null,"tonic":null})" + learned_tail),
      "invalid value: map, expected map with a single key", "null}");
  add(with_learned(R"({"gain_mode":2)" + learned_tail), "invalid type: integer `2`, expected enum GainMode", ":2");
  add(with_learned(R"({"gain_mode":null)" + learned_tail), "invalid type: null, expected enum GainMode", "null");
  add(with_learned(R"({"gain_mode":"neutral","tick":-1,"response_success":{},"response_strategies":{}})"),
      "invalid value: integer `-1`, expected u32", "-1");
  add(with_learned(R"({"gain_mode":"neutral","tick":4294967296,"response_success":{},"response_strategies":{}})"),
      "invalid value: integer `4294967296`, expected u32", "4294967296");
  // Any number with a fraction or an exponent is floating point and is refused for u32. That
  // includes 1e2, which the message shows as 100.0, and -0.0.
  add(with_learned(R"({"gain_mode":"neutral","tick":1.5,"response_success":{},"response_strategies":{}})"),
      "invalid type: floating point `1.5`, expected u32", "1.5");
  add(with_learned(R"({"gain_mode":"neutral","tick":1e2,"response_success":{},"response_strategies":{}})"),
      "invalid type: floating point `100.0`, expected u32", "1e2");
  add(with_learned(R"({"gain_mode":"neutral","tick":-0.0,"response_success":{},"response_strategies":{}})"),
      "invalid type: floating point `-0.0`, expected u32", "-0.0");
  // Integers beyond 64 bits are still integers, quoted as written.
  add(with_learned(R"({"gain_mode":"neutral","tick":18446744073709551616,"response_success":{},"response_strategies":{}})"),
      "invalid value: integer `18446744073709551616`, expected u32", "18446744073709551616");
  add(with_learned(R"({"gain_mode":"neutral","tick":-9223372036854775809,"response_success":{},"response_strategies":{}})"),
      "invalid value: integer `-9223372036854775809`, expected u32", "-9223372036854775809");
  // A negative integer beyond 64 bits is quoted in full, and the position falls after its last
  // digits.
  add(R"({"user_id":-18446744073709551616})", "invalid type: integer `-18446744073709551616`, expected a string",
      "616");
  add(with_learned(R"({"gain_mode":"neutral","tick":"1","response_success":{},"response_strategies":{}})"),
      "invalid type: string \"1\", expected u32", "\"1\"");
  // In the message the string is escaped again (quote, newline and control character), while é is
  // left as it is.
  add(with_learned(R"({"gain_mode":"neutral","tick":"a\"b\n\u0001é","response_success":{},"response_strategies":{}})"),
      "invalid type: string \"a\\\"b\\n\\u0001é\", expected u32", "é\"");
  add(with_learned(R"({"gain_mode":"neutral","tick":true,"response_success":{},"response_strategies":{}})"),
      "invalid type: boolean `true`, expected u32", "true");
  // A container of the wrong type is known by its opening bracket.
  add(with_learned(R"({"gain_mode":"neutral","tick":0,"response_success":[],"response_strategies":{}})"),
      "invalid type: sequence, expected a map", "[");
  add(with_learned(R"({"gain_mode":"neutral","tick":0,"response_success":{"c":{"success_rate":null,"count":1}},"response_strategies":{}})"),
      "invalid type: null, expected f64", "null");
  add(with_learned(R"({"gain_mode":"neutral","tick":0,"response_success":{"c":{"success_rate":"0.5","count":1}},"response_strategies":{}})"),
      "invalid type: string \"0.5\", expected f64", "\"0.5\"");
  add(with_learned(R"({"gain_mode":"neutral","tick":0,"response_success":{"c":{"success_rate":0.5,"count":false}},"response_strategies":{}})"),
      "invalid type: boolean `false`, expected u32", "false");
  add(with_learned(R"({"gain_mode":"neutral","tick":0,"response_success":{},"response_strategies":{"c":[]}})"),
      "invalid type: sequence, expected a map", "[");
  add(with_learned(R"({"gain_mode":"neutral","tick":0,"response_success":{},"response_strategies":{"c":{"S":5}}})"),
      "invalid type: integer `5`, expected struct SuccessEntry", "5");
  add(with_learned(R"("x")"), "invalid type: string \"x\", expected struct LearnedState", "\"x\"");
  // correction_patterns may be left out but may not be given as null.
  add(R"({"user_id":"u","learned":["neutral",0,{},{}],"correction_patterns":null})",
      "invalid type: null, expected a map", "null");
  add(with_pattern(R"(["u","c","p",-1,0.1])"), "invalid value: integer `-1`, expected u64", "-1");
  add(with_pattern(R"(["u","c","p",18446744073709551616,0.1])"),
      "invalid value: integer `18446744073709551616`, expected u64", "18446744073709551616");
  // A float as large as the integer above is still refused for u64, and the message shows it in
  // exponent form with a plus sign.
  add(with_pattern(R"(["u","c","p",1.8446744073709552e19,0.1])"),
      "invalid type: floating point `1.8446744073709552e+19`, expected u64", "e19");
  add(with_pattern(R"(["u","c","p",1,0.1,"x"])"), "invalid type: string \"x\", expected a sequence", "\"x\"");
  // A non-string among the examples is refused at that element, just after the 1.
  add(with_pattern(R"(["u","c","p",1,0.1,["a",1]])"), "invalid type: integer `1`, expected a string", "\"a\",1");
  add(with_pattern(R"(["u",["c"],"p",1,0.1])"), "invalid type: sequence, expected a string", "\"u\",[");
  add(with_pattern(R"(true)"), "invalid type: boolean `true`, expected struct CorrectionPattern", "true");
  add("5", "invalid type: integer `5`, expected struct RegulatorState", "5");
  add("null", "invalid type: null, expected struct RegulatorState", "null");
  add("\"alice\"", "invalid type: string \"alice\", expected struct RegulatorState", "\"alice\"");
  add("{\n  \"user_id\": \"a\",\n  \"learned\": {\"x\": 1}\n}", "missing field `gain_mode`", "1}");
  add("{\n  \"user_id\": \"a\",\n  \"learned\":\n\t5\n}", "invalid type: integer `5`, expected struct LearnedState", "5");

  // A field given twice, reported after its second key.
  add(R"({"user_id":"a","user_id":"b"})", "duplicate field `user_id`", "\"user_id\"", 2);
  add(with_learned(R"({"gain_mode":"neutral","tick":0,"tick":1,"response_success":{},"response_strategies":{}})"),
      "duplicate field `tick`", "\"tick\"", 2);
  add(with_pattern(R"({"confidence":0.1,"confidence":0.1})"), "duplicate field `confidence`", "\"confidence\"", 2);

  // Arrays: too few values after the closing bracket, too many at the first surplus value.
  add("[]", "invalid length 0, expected struct RegulatorState with 3 elements", "]");
  add(R"(["alice"])", "invalid length 1, expected struct RegulatorState with 3 elements", "]");
  add(with_learned("[]"), "invalid length 0, expected struct LearnedState with 4 elements", "[]");
  add(with_learned(R"(["neutral",0,{}])"), "invalid length 3, expected struct LearnedState with 4 elements", "{}]");
  add(with_learned(R"({"gain_mode":"neutral","tick":0,"response_success":{"c":[0.5]},"response_strategies":{}})"),
      "invalid length 1, expected struct SuccessEntry with 2 elements", "[0.5]");
  add(with_pattern(R"(["u","c","p",3])"), "invalid length 4, expected struct CorrectionPattern with 6 elements", "3]");
  // A fourth value in the document array is reported as trailing characters just after it, with
  // the whitespace before it counted.
  add(R"(["alice", ["neutral", 0, {}, {}], {},  5])", "trailing characters", "  5");
  add(with_learned(R"(["neutral",0,{},{},7])"), "trailing characters", "7");
  // A seventh pattern value is refused just after its opening quote, before the string itself is
  // read.
  add(with_pattern(R"(["u","c","p",3,0.15,[],"extra"])"), "trailing characters", "[],\"");

  // Malformed text.
  add(R"({"user_id":"a")", "EOF while parsing an object", "\"a\"");
  add(std::string(EMPTY_ALICE) + "x", "trailing characters", "}}x");
  add(std::string(EMPTY_ALICE) + " \n }", "trailing characters", "\n }");
  add("", "EOF while parsing a value", "");
  // An n starts a literal, so the o after it is refused.
  add("not json", "expected ident", "no");
  // The document object is one level, so 128 nested arrays inside it go past the limit, reported
  // just after the 128th bracket.
  add(R"({"user_id":"u","x":)" + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded",
      "[", 128);
  return r;
}

// Each message must match exactly, the fault and the position together.
TEST(SnapshotDocument, RefusalsCarryTheirMessageAndPosition) {
  for (const auto& c : refusals()) {
    const auto result = read_document(c.text);
    ASSERT_FALSE(result.ok()) << "accepted: " << c.text;
    EXPECT_EQ(result.error().message(), c.description + c.position) << "text: " << c.text;
  }
}

// Texts with two faults: reading stops at the first one met, and the text
// after it is never read, so the later fault is not what is reported.
std::vector<Refusal> first_of_two_faults() {
  std::vector<Refusal> r;
  auto add = [&](std::string text, std::string description, const std::string& needle, int occurrence = 1) {
    const std::string position = after(text, needle, occurrence);
    r.push_back({std::move(text), std::move(description), position});
  };
  const std::string learned_head = R"({"user_id":"u","learned":{"gain_mode":"neutral","tick":0,)";

  // A wrong type, then malformed text.
  r.push_back({R"({"user_id":5,"learned":})", "invalid type: integer `5`, expected a string", " at line 1 column 12"});
  r.push_back({"5x", "invalid type: integer `5`, expected struct RegulatorState", " at line 1 column 1"});
  add(R"({"learned":5, "user_id":)", "invalid type: integer `5`, expected struct LearnedState", "5");
  add(learned_head + R"("response_success":[1,2,3]}})", "invalid type: sequence, expected a map", "[");
  // The text is cut off inside the array, but the type is already refused at its opening bracket.
  add(learned_head + R"("response_success":[1,2,)", "invalid type: sequence, expected a map", "[");
  // A map where a string belongs is refused at its opening brace, before the malformed "1,}"
  // inside it.
  add(R"({"user_id":{"a":[1,}})", "invalid type: map, expected a string", "{", 2);
  // The third learned element must be a map, so the sequence is refused at its bracket and the
  // "tru" inside is never read.
  add(R"({"user_id":"u","learned":["neutral",0,[{"x":tru}]]})", "invalid type: sequence, expected a map", "0,[");
  // The unknown variant is refused before the missing comma after it is reached.
  add(R"({"user_id":"u","learned":{"gain_mode":"fast" "tick":0}})",
      "unknown variant `fast`, expected one of `phasic`, `tonic`, `neutral`", "\"fast\"");
  // A sequence is refused as a unit value as soon as it starts, before its unclosed bracket.
  add(R"({"user_id":"u","learned":{"gain_mode":{"phasic":[null} }})", "invalid type: sequence, expected unit",
      ":[");
  // The duplicate is detected at the second key, before the missing colon.
  add(R"({"user_id":"a","user_id" "b"})", "duplicate field `user_id`", "\"user_id\"", 2);
  add(R"(["alice",["neutral",0,{},{}],{},5)", "trailing characters", ",5");
  // The third value in a success pair ends the read there, before the missing closing brackets.
  add(R"({"user_id":"u","learned":["neutral",0,{"c":[0.5,1,2)", "trailing characters", ",2");
  add(R"(["alice"] x)", "invalid length 1, expected struct RegulatorState with 3 elements", "]");
  add(R"({"user_id":"u"} ])", "missing field `learned`", "}");
  // count 01 would be an invalid number, but the null before it is met first.
  add(learned_head + R"("response_success":{"c":{"success_rate":null,"count":01}}}})",
      "invalid type: null, expected f64", "null");
  add(R"({"user_id":"u","learned":["neutral",0,{},{}],"correction_patterns":{"c":["u","c","p",-1,0.1,[1]]})",
      "invalid value: integer `-1`, expected u64", "-1");

  // Malformed text, then a wrong type: inside ignored values, inside the
  // wrong value itself, or between values.
  add(R"({"user_id":"a\q","learned":5})", "invalid escape", "\\q");
  // Malformed text inside an ignored value is still reported, ahead of the later wrong user_id.
  add(R"({"x":[1 2],"user_id":5})", "expected `,` or `]`", "1 2");
  add(R"({"user_id":"u","learned":["neutral",0,{"c":{"x":[}}]})", "expected value", "[}");
  add(R"({"x":tru,"user_id":5})", "expected ident", "tru,");
  add(R"({"x":{"y":"\uD800"},"learned":5})", "unexpected end of hex escape", "D800\"");
  add(R"({"x":)" + std::string(128, '[') + R"(],"user_id":5})", "recursion limit exceeded", "[", 128);
  add(R"({"user_id":"u" "learned":5})", "expected `,` or `}`", "\"u\" \"");
  // 1e400 is beyond the range of a double, and this tick is read as a number.
  add(R"({"user_id":"u","learned":["neutral",1e400,{},{}]})", "number out of range", "1e400");
  // A leading zero makes the number invalid.
  add(R"({"user_id":"u","learned":["neutral",01,{},{}]})", "invalid number", "01");
  add(R"({"user_id":"u","learned":{"gain_mode":nul,"tick":0}})", "expected ident", "nul,");
  add(R"({"user_id":"u","learned":{"gain_mode":"fa)", "EOF while parsing a string", "\"fa");
  // A comma directly before a closing brace or bracket is refused as a trailing comma.
  add(R"({"user_id":"u",})", "trailing comma", ",}");
  add(R"({"user_id":"u","learned":["neutral",0,{},{},]})", "trailing comma", ",]");
  add(R"(["alice" 5])", "expected `,` or `]`", "\" 5");
  add(R"({"user_id":"u","learned":{"gain_mode":{"phasic":null,"tonic":[}}})", "expected value", "[}");
  return r;
}

TEST(SnapshotDocument, TheFirstFaultInReadingOrderIsReported) {
  for (const auto& c : first_of_two_faults()) {
    const auto result = read_document(c.text);
    ASSERT_FALSE(result.ok()) << "accepted: " << c.text;
    EXPECT_EQ(result.error().message(), c.description + c.position) << "text: " << c.text;
  }
}

TEST(SnapshotDocument, NestingJustUnderTheLimitIsIgnoredLikeAnyUnknownValue) {
  // The document object is one level, so 127 more fit.
  const auto r = read_document(R"({"user_id":"u","x":)" + std::string(127, '[') + std::string(127, ']') +
                               R"(,"learned":["neutral",0,{},{}]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().user_id, "u");
}

TEST(SnapshotDocument, NumbersOfUnknownKeysAreCheckedForSyntaxOnly) {
  // A 400-digit number, a 1 followed by 399 sevens, far beyond any double.
  const std::string digits_400 = "1" + std::string(399, '7');
  // No double holds these, but nothing reads them: they are accepted wherever a value is ignored.
  for (const std::string& number : {std::string("1e999"), std::string("-1e400"), digits_400, "-" + digits_400,
                                    std::string("1E+99999999999999999999"), digits_400 + "." + digits_400 + "e-9"}) {
    // Each number appears as an ignored value at top level, inside nested ignored containers, and
    // as an unknown key in the learned object, a success entry and a pattern.
    for (const std::string& text :
         {R"({"user_id":"u","x":)" + number + R"(,"learned":["neutral",0,{},{}]})",
          R"({"user_id":"u","x":[0,{"y":[)" + number + R"(]}],"learned":["neutral",0,{},{}]})",
          R"({"user_id":"u","learned":{"gain_mode":"tonic","v":)" + number +
              R"(,"tick":1,"response_success":{"c":{"success_rate":0.5,"count":2,"w":)" + number +
              R"(}},"response_strategies":{}},"correction_patterns":{"c":{"n":)" + number +
              R"(,"user_id":"u","topic_cluster":"c","pattern_name":"p","learned_from_turns":1,"confidence":0.5}}})"}) {
      const auto r = read_document(text);
      ASSERT_TRUE(r.ok()) << r.error().message() << "\ntext: " << text;
      EXPECT_EQ(r.value().user_id, "u");
    }
  }

  // Their syntax is still checked, with the message and position a read value gets.
  struct Malformed {
    std::string number;  // the ignored value and what follows it
    std::string description;
    std::string needle;  // reading stops just after it
  };
  // Each entry ends with what follows the number; a closing brace or the end of the text brings
  // out the fault.
  const Malformed malformed[] = {
      {"01}", "invalid number", "01"},       {"-01}", "invalid number", "-01"},
      {"-}", "invalid number", "-}"},        {"-a}", "invalid number", "-a"},
      {"1.}", "invalid number", "1.}"},      {"1.e5}", "invalid number", "1.e"},
      {"1e}", "invalid number", "1e}"},      {"1e+}", "invalid number", "1e+}"},
      {"1.5.2}", "expected `,` or `}`", "1.5."}, {"1e999x}", "expected `,` or `}`", "1e999x"},
      {"-", "EOF while parsing a value", "-"}, {"1.", "EOF while parsing a value", "1."},
      {"1e-", "EOF while parsing a value", "1e-"},
  };
  for (const auto& m : malformed) {
    for (const std::string& head : {std::string(R"({"user_id":"u","x":)"), std::string(R"({"user_id":"u","x":[)")}) {
      const std::string skipped = head + m.number;
      const auto r = read_document(skipped);
      ASSERT_FALSE(r.ok()) << "accepted: " << skipped;
      // Under an array head the same stray character is refused as "expected `,` or `]`", because
      // reading is inside an array.
      const std::string in_array = head.back() == '[' && m.description == "expected `,` or `}`"
                                       ? "expected `,` or `]`"
                                       : m.description;
      EXPECT_EQ(r.error().message(), in_array + after(skipped, m.needle)) << "text: " << skipped;
    }
  }

  // Values that are read keep their refusal.
  for (const std::string& text : {std::string(R"({"user_id":"u","learned":["neutral",0,{"c":[1e999,1]},{}]})"),
                                  R"({"user_id":"u","learned":["neutral",0,{"c":[-)" + digits_400 + ",1]},{}]}"}) {
    const auto r = read_document(text);
    ASSERT_FALSE(r.ok()) << "accepted: " << text;
    // Only the start of the message is checked, because the column depends on the number's length.
    EXPECT_EQ(r.error().message().rfind("number out of range at line 1 column ", 0), 0u) << r.error().message();
  }
}

// Reading a snapshot of many patterns uses scratch lists kept by the thread;
// once the read is over they must not keep the size that snapshot needed.
TEST(SnapshotDocument, ALargeReadLeavesNoScratchWithTheThread) {
  // Skipping here, before the thread starts, makes the dereferences inside the reader safe to rely
  // on.
  if (!testing::heap_bytes_in_use()) GTEST_SKIP() << "no heap statistics on this platform";
  std::string text = R"({"user_id":"u","learned":["neutral",0,{},{}],"correction_patterns":{)";
  constexpr int PATTERNS = 20'000;
  for (int i = 0; i < PATTERNS; ++i) {
    const std::string cluster = "c" + std::to_string(PATTERNS - i);  // descending: the sorting path as well
    if (i > 0) text += ',';
    text += "\"" + cluster + R"(":["u",")" + cluster + R"(","corrections_on_)" + cluster + R"(",1,0.5,["e"]])";
  }
  text += "}}";

  std::size_t held = 0;
  // The read runs on a thread of its own, so anything that thread keeps is counted between the two
  // figures taken there.
  std::thread reader([&] {
    const std::size_t before = *testing::heap_bytes_in_use();
    {
      // The inner scope frees the document and its 20,000 patterns before the second figure, so
      // only what the thread kept is left.
      const auto r = read_document(text);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r.value().patterns.size(), static_cast<std::size_t>(PATTERNS));
    }
    const std::size_t after = *testing::heap_bytes_in_use();
    held = after > before ? after - before : 0;
  });
  // held is written by the thread, so join must come before reading it.
  reader.join();
  EXPECT_LT(held, std::size_t{1} << 20) << "bytes kept by the thread after the read";
}

}  // namespace
}  // namespace velt::regulator::snapshot
