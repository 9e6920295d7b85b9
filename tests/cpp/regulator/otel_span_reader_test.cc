// Span translation: which members are read, in which order the events come,
// and what counts as absent.
#include "regulator/otel/span_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "json/reader.h"

namespace velt::regulator::otel {
namespace {

// Writes absence as the bare word absent, so it cannot be confused with an empty string, which
// prints as "".
std::string quoted(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "absent"; }

// A readable form of an event list, for failure messages.
std::string describe(const std::vector<LLMEvent>& events) {
  // Prints each event as its kind name followed by the payload fields of five kinds; other kinds
  // print only their name and empty parentheses.
  std::ostringstream out;
  for (const LLMEvent& e : events) {
    out << kind_name(e) << "(";
    // The if constexpr chain picks at compile time which fields to print for the alternative the
    // variant holds.
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, TurnStart>) out << p.user_message;
          if constexpr (std::is_same_v<P, TurnComplete>) out << p.full_response;
          if constexpr (std::is_same_v<P, Cost>)
            out << p.tokens_in << "," << p.tokens_out << "," << p.wallclock_ms << "," << quoted(p.provider);
          if constexpr (std::is_same_v<P, ToolCall>) out << p.tool_name << "," << quoted(p.args_json);
          if constexpr (std::is_same_v<P, ToolResult>)
            out << p.tool_name << "," << p.success << "," << p.duration_ms << "," << quoted(p.error_summary);
        },
        e.payload);
    out << ") ";
  }
  return out.str();
}

// tool_call's arguments have no default, so each expected call states them, while provider and
// error default to absent.
LLMEvent turn_start(std::string m) { return LLMEvent{TurnStart{std::move(m)}}; }
LLMEvent turn_complete(std::string r) { return LLMEvent{TurnComplete{std::move(r)}}; }
LLMEvent cost(std::uint32_t in, std::uint32_t out, std::uint32_t ms, std::optional<std::string> provider = {}) {
  return LLMEvent{Cost{in, out, ms, std::move(provider)}};
}
LLMEvent tool_call(std::string name, std::optional<std::string> args) {
  return LLMEvent{ToolCall{std::move(name), std::move(args)}};
}
LLMEvent tool_result(std::string name, bool success, std::uint64_t ms, std::optional<std::string> error = {}) {
  return LLMEvent{ToolResult{std::move(name), success, ms, std::move(error)}};
}

// A span whose only content is the given attributes.
std::string with_attributes(const std::string& attributes) { return R"({"attributes":)" + attributes + "}"; }

// A span with one tool-message event carrying the given attributes.
std::string with_tool_event(const std::string& attributes) {
  // Only the event's attributes vary; its name is always gen_ai.tool.message.
  return R"({"events":[{"name":"gen_ai.tool.message","attributes":)" + attributes + "}]}";
}

// One row: a label, the span text, and the exact event list it must produce.
struct SpanCase {
  const char* what;
  std::string span;
  std::vector<LLMEvent> events;
};

// TurnStart, TurnComplete and Cost come first wherever their events sit, then each tool event's
// ToolCall and ToolResult in span order. Text that is not an object yields nothing. Token counts
// must be JSON integers: floats, exponents, negatives and strings are absent, -0 is 0, counts
// above 32 bits saturate at 4294967295 and those above 64 bits are absent; a Cost needs one usable
// count. Wall clock is end minus start in whole milliseconds, rounded down and saturating, and 0
// when the times are reversed or unusable. Later duplicate members win.
const SpanCase CASES[] = {
    {"the documented example",
     R"({"name":"chat","start_time_unix_nano":1700000000000000000,"end_time_unix_nano":1700000000500000000,
         "attributes":{"gen_ai.usage.input_tokens":25,"gen_ai.usage.output_tokens":800},
         "events":[{"name":"gen_ai.user.message","attributes":{"content":"Refactor fetch_user"}},
                   {"name":"gen_ai.assistant.message","attributes":{"content":"Here is the refactor."}}]})",
     {turn_start("Refactor fetch_user"), turn_complete("Here is the refactor."), cost(25, 800, 500)}},
    {"empty object", "{}", {}},
    {"array", "[]", {}},
    {"number", "42", {}},
    {"null", "null", {}},
    {"string", R"("gen_ai.user.message")", {}},

    // Cost.
    {"only output tokens", with_attributes(R"({"gen_ai.usage.output_tokens":800})"), {cost(0, 800, 0)}},
    {"only input tokens", with_attributes(R"({"gen_ai.usage.input_tokens":7})"), {cost(7, 0, 0)}},
    {"no usage, no cost",
     R"({"start_time_unix_nano":1,"end_time_unix_nano":2000000,"attributes":{"gen_ai.system":"openai"}})",
     {}},
    {"input tokens as float", with_attributes(R"({"gen_ai.usage.input_tokens":25.0,"gen_ai.usage.output_tokens":1})"),
     {cost(0, 1, 0)}},
    {"input tokens with exponent",
     with_attributes(R"({"gen_ai.usage.input_tokens":2.5e1,"gen_ai.usage.output_tokens":1})"), {cost(0, 1, 0)}},
    {"input tokens negative", with_attributes(R"({"gen_ai.usage.input_tokens":-5,"gen_ai.usage.output_tokens":1})"),
     {cost(0, 1, 0)}},
    {"input tokens as string", with_attributes(R"({"gen_ai.usage.input_tokens":"25","gen_ai.usage.output_tokens":1})"),
     {cost(0, 1, 0)}},
    {"all usage unusable", with_attributes(R"({"gen_ai.usage.input_tokens":-5,"gen_ai.usage.output_tokens":1.5})"), {}},
    // Counts beyond 32 bits saturate: 2^32 + 1 output tokens must not pass for 1.
    {"token counts saturate",
     with_attributes(R"({"gen_ai.usage.input_tokens":4294967297,"gen_ai.usage.output_tokens":4294967297})"),
     {cost(4294967295u, 4294967295u, 0)}},
    {"largest integer saturates",
     with_attributes(R"({"gen_ai.usage.input_tokens":4294967295,"gen_ai.usage.output_tokens":18446744073709551615})"),
     {cost(4294967295u, 4294967295u, 0)}},
    {"beyond 64 bits is absent", with_attributes(R"({"gen_ai.usage.output_tokens":18446744073709551616})"), {}},
    {"minus zero is the integer 0", with_attributes(R"({"gen_ai.usage.output_tokens":-0})"), {cost(0, 0, 0)}},
    {"later duplicate usage wins",
     with_attributes(R"({"gen_ai.usage.output_tokens":1,"gen_ai.usage.output_tokens":2})"), {cost(0, 2, 0)}},
    {"later duplicate attributes win",
     R"({"attributes":{"gen_ai.usage.output_tokens":1},"attributes":{"gen_ai.usage.input_tokens":3}})",
     {cost(3, 0, 0)}},
    {"attributes not an object", R"({"attributes":[["gen_ai.usage.output_tokens",5]]})", {}},
    {"provider", with_attributes(R"({"gen_ai.usage.output_tokens":1,"gen_ai.system":"openai"})"),
     {cost(0, 1, 0, "openai")}},
    {"provider empty", with_attributes(R"({"gen_ai.usage.output_tokens":1,"gen_ai.system":""})"),
     {cost(0, 1, 0, "")}},
    {"provider as number", with_attributes(R"({"gen_ai.usage.output_tokens":1,"gen_ai.system":5})"),
     {cost(0, 1, 0)}},

    // Wall clock.
    {"end before start",
     R"({"start_time_unix_nano":2000000,"end_time_unix_nano":1000000,"attributes":{"gen_ai.usage.output_tokens":1}})",
     {cost(0, 1, 0)}},
    {"end missing", R"({"start_time_unix_nano":2000000,"attributes":{"gen_ai.usage.output_tokens":1}})",
     {cost(0, 1, 0)}},
    {"start as float",
     R"({"start_time_unix_nano":0.0,"end_time_unix_nano":5000000,"attributes":{"gen_ai.usage.output_tokens":1}})",
     {cost(0, 1, 0)}},
    {"under a millisecond",
     R"({"start_time_unix_nano":1000000,"end_time_unix_nano":1999999,"attributes":{"gen_ai.usage.output_tokens":1}})",
     {cost(0, 1, 0)}},
    {"exactly a millisecond",
     R"({"start_time_unix_nano":5,"end_time_unix_nano":1000005,"attributes":{"gen_ai.usage.output_tokens":1}})",
     {cost(0, 1, 1)}},
    {"equal times",
     R"({"start_time_unix_nano":5,"end_time_unix_nano":5,"attributes":{"gen_ai.usage.output_tokens":1}})",
     {cost(0, 1, 0)}},
    {"wall clock saturates",
     R"({"start_time_unix_nano":0,"end_time_unix_nano":10000000000000000,"attributes":{"gen_ai.usage.output_tokens":1}})",
     {cost(0, 1, 4294967295u)}},

    // Messages.
    {"first usable user message wins",
     R"({"events":[{"name":"gen_ai.user.message"},
                   {"name":"gen_ai.user.message","attributes":{"content":5}},
                   {"name":"gen_ai.user.message","attributes":{"content":"hello"}},
                   {"name":"gen_ai.user.message","attributes":{"content":"ignored"}}]})",
     {turn_start("hello")}},
    {"messages come first whatever their place",
     R"({"events":[{"name":"gen_ai.tool.message","attributes":{"gen_ai.tool.name":"t","gen_ai.tool.duration_ms":1}},
                   {"name":"gen_ai.assistant.message","attributes":{"content":""}},
                   {"name":"gen_ai.user.message","attributes":{"content":"q"}}],
         "attributes":{"gen_ai.usage.output_tokens":9}})",
     {turn_start("q"), turn_complete(""), cost(0, 9, 0), tool_result("t", true, 1)}},
    {"names are case-sensitive",
     R"({"events":[{"name":"Gen_AI.user.message","attributes":{"content":"x"}},
                   {"name":"gen_ai.user.message ","attributes":{"content":"y"}}]})",
     {}},
    {"events not a list", R"({"events":{"name":"gen_ai.user.message","attributes":{"content":"x"}}})", {}},
    {"entries that are not objects are skipped",
     R"({"events":[1,"gen_ai.user.message",null,[],{"name":"gen_ai.user.message","attributes":{"content":"x"}}]})",
     {turn_start("x")}},
    {"name given as a later duplicate",
     R"({"events":[{"name":"other","name":"gen_ai.user.message","attributes":{"content":"x"}}]})",
     {turn_start("x")}},

    // Tools.
    {"tool call and result", with_tool_event(R"({"gen_ai.tool.name":"search","gen_ai.tool.arguments":{"q": "x", "a": 1},
                                                 "gen_ai.tool.duration_ms":120})"),
     {tool_call("search", R"({"a":1,"q":"x"})"), tool_result("search", true, 120)}},
    {"error.type", with_tool_event(R"({"gen_ai.tool.name":"search","gen_ai.tool.duration_ms":120,
                                       "error.type":"timeout"})"),
     {tool_result("search", false, 120, "timeout")}},
    {"error.type not a string hides the second choice",
     with_tool_event(R"({"gen_ai.tool.name":"search","gen_ai.tool.duration_ms":120,"error.type":true,
                         "gen_ai.tool.error":"boom"})"),
     {tool_result("search", true, 120)}},
    {"error.type null hides the second choice",
     with_tool_event(R"({"gen_ai.tool.name":"s","gen_ai.tool.duration_ms":1,"error.type":null,
                         "gen_ai.tool.error":"boom"})"),
     {tool_result("s", true, 1)}},
    {"second choice when error.type is missing",
     with_tool_event(R"({"gen_ai.tool.name":"s","gen_ai.tool.duration_ms":1,"gen_ai.tool.error":"boom"})"),
     {tool_result("s", false, 1, "boom")}},
    {"both error members: error.type first",
     with_tool_event(R"({"gen_ai.tool.error":"boom","gen_ai.tool.name":"s","gen_ai.tool.duration_ms":1,
                         "error.type":"timeout"})"),
     {tool_result("s", false, 1, "timeout")}},
    {"no arguments: result only", with_tool_event(R"({"gen_ai.tool.name":"s","gen_ai.tool.duration_ms":3})"),
     {tool_result("s", true, 3)}},
    {"null arguments", with_tool_event(R"({"gen_ai.tool.name":"s","gen_ai.tool.arguments":null})"),
     {tool_call("s", std::nullopt)}},
    {"string arguments are copied as they are",
     with_tool_event(R"({"gen_ai.tool.name":"s","gen_ai.tool.arguments":"{\"b\": 1, \"a\": 2}"})"),
     {tool_call("s", R"({"b": 1, "a": 2})")}},
    {"empty string arguments", with_tool_event(R"({"gen_ai.tool.name":"s","gen_ai.tool.arguments":""})"),
     {tool_call("s", "")}},
    {"other arguments written compactly",
     with_tool_event(R"({"gen_ai.tool.name":"s","gen_ai.tool.arguments":[ 1, -2, 2.5, 1e16, 1E2, "\u00e9\n", true,
                         {"z":{"y":null,"b":[]},"a":0.00001,"z":false} ]})"),
     {tool_call("s", "[1,-2,2.5,1e+16,100.0,\"\xC3\xA9\\n\",true,{\"a\":0.00001,\"z\":false}]")}},
    {"scalar arguments", with_tool_event(R"({"gen_ai.tool.name":"s","gen_ai.tool.arguments":false})"),
     {tool_call("s", "false")}},
    {"float duration: no result",
     with_tool_event(R"({"gen_ai.tool.name":"s","gen_ai.tool.arguments":{},"gen_ai.tool.duration_ms":12.5,
                         "error.type":"x"})"),
     {tool_call("s", "{}")}},
    {"negative duration: no result", with_tool_event(R"({"gen_ai.tool.name":"s","gen_ai.tool.duration_ms":-1})"), {}},
    {"large duration kept", with_tool_event(R"({"gen_ai.tool.name":"s","gen_ai.tool.duration_ms":18446744073709551615})"),
     {tool_result("s", true, 18446744073709551615u)}},
    {"no tool name: skipped",
     with_tool_event(R"({"gen_ai.tool.arguments":{"q":1},"gen_ai.tool.duration_ms":1,"error.type":"x"})"), {}},
    {"tool name not a string: skipped",
     with_tool_event(R"({"gen_ai.tool.name":["s"],"gen_ai.tool.arguments":{},"gen_ai.tool.duration_ms":1})"), {}},
    {"attributes as key-value pairs: skipped",
     R"({"events":[{"name":"gen_ai.tool.message","attributes":[["gen_ai.tool.name","s"],["gen_ai.tool.duration_ms",1]]}]})",
     {}},
    {"each tool event in span order",
     R"({"events":[{"name":"gen_ai.tool.message","attributes":{"gen_ai.tool.name":"a","gen_ai.tool.arguments":1,
                                                              "gen_ai.tool.duration_ms":1}},
                   {"name":"gen_ai.user.message","attributes":{"content":"u"}},
                   {"name":"gen_ai.tool.message","attributes":{"gen_ai.tool.name":"b","gen_ai.tool.arguments":2,
                                                              "gen_ai.tool.duration_ms":2,"error.type":"e"}}]})",
     {turn_start("u"), tool_call("a", "1"), tool_result("a", true, 1), tool_call("b", "2"),
      tool_result("b", false, 2, "e")}},
};

TEST(SpanReader, TranslatesSpans) {
  for (const auto& c : CASES) {
    const auto result = read_span_events(c.span);
    // ASSERT on ok() first, so a parse failure prints its message before value() is used.
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error().message();
    // On a mismatch both lists are printed through describe.
    EXPECT_EQ(result.value(), c.events) << c.what << "\n got:      " << describe(result.value())
                                        << "\n expected: " << describe(c.events);
  }
}

TEST(SpanReader, MalformedTextIsTheOnlyFailure) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"attributes":{)", "EOF while parsing an object at line 1 column 15"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\n\"events\": [1,]}", "trailing comma at line 2 column 14"},
  };
  for (const auto& c : cases) {
    const auto result = read_span_events(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// first_event_content looks for the first entry with the given name whose attributes are an object
// holding string content; null content, attributes that are not an object and other names are
// passed over, and no match or an empty list gives nullopt.
TEST(SpanReader, FirstEventContentSkipsUnusableEntries) {
  const auto doc = json::read(R"([{"name":"m","attributes":{"content":null}}, {"name":"m","attributes":"x"},
                                  {"name":"n","attributes":{"content":"other"}}, {"name":"m","attributes":{"content":"yes"}}])");
  ASSERT_TRUE(doc.ok());
  // The fourth entry is the first with name m, object attributes and string content.
  EXPECT_EQ(first_event_content(doc.value().root().items(), "m"), std::optional<std::string>("yes"));
  EXPECT_EQ(first_event_content(doc.value().root().items(), "missing"), std::nullopt);
  EXPECT_EQ(first_event_content({}, "m"), std::nullopt);
}

}  // namespace
}  // namespace velt::regulator::otel
