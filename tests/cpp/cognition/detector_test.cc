// Keywords, topic clusters and response strategies.
#include "cognition/detector/detector.h"
#include "perception_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velt::cognition {
namespace {

using Words = std::vector<std::string>;

struct KeywordCase {
  std::string text;
  Words keywords;
};

TEST(ExtractKeywords, DocumentedExamples) {
  const KeywordCase cases[] = {
      {"The API and the DB are down.", {"api", "db", "down"}},
      {"Deploy deploy DEPLOY", {"deploy"}},
      {"node.js", {"node"}},
      {"#1", {}},
      {"**ML**", {"ml"}},
      {"x86_64", {"x86_64"}},
      {"it's", {"it's"}},
      {"Get the file, set the path, run it", {"file", "path"}},
      {"", {}},
      {"the and for with", {}},
      // Separators split; hyphens, quotes, @, =, +, <, >, |, ` and # stay inside a word.
      {"a/b\\c (x) [y] {z} one;two:three!four?five.six", {"five", "four", "six", "three"}},
      {"well-known foo@bar.com a=b+c <tag> x|y `code` c#sharp", {"a=b+c", "c#sharp", "code", "com", "foo@bar", "tag", "well-known", "x|y"}},
      // Leading and trailing punctuation is trimmed, inner punctuation kept.
      {"\"quoted\" 'single' --dash-- (paren)", {"dash", "paren", "quoted", "single"}},
      // Stop words are tested before length: "the" is dropped, "k8s" is a short term kept by membership.
      {"K8s on EC2 with S3 and an ai ml go io", {"ai", "ec2", "go", "io", "k8s", "ml", "s3"}},
  };
  for (const KeywordCase& c : cases) EXPECT_EQ(extract_keywords(c.text), c.keywords) << c.text;
}

TEST(ExtractKeywords, KeepsTheTenSmallestInByteOrder) {
  const std::string text = "zeta yank xray whisky victor uniform tango sierra romeo quebec beta alpha 10x";
  EXPECT_EQ(extract_keywords(text),
            (Words{"10x", "alpha", "beta", "quebec", "romeo", "sierra", "tango", "uniform", "victor", "whisky"}));
}

TEST(ExtractKeywords, NonAsciiText) {
  const KeywordCase cases[] = {
      // Full lower-casing with final sigma: ΟΔΟΣ becomes οδος with a final ς.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},
      // Fullwidth digits are numeric: kept at the edges of a word.
      {"\xEF\xBC\x91\xEF\xBC\x92x", {"\xEF\xBC\x91\xEF\xBC\x92x"}},
      // A trailing combining mark is neither alphabetic nor numeric, so it is trimmed; inside it stays.
      {"cafe\xCC\x81 ne\xCC\x81" "e", {"cafe", "ne\xCC\x81" "e"}},
      // Emoji are trimmed from the edges.
      {"\xF0\x9F\x9A\x80launch\xF0\x9F\x9A\x80", {"launch"}},
      // No-break space and ideographic space separate words.
      {"alpha\xC2\xA0" "beta\xE3\x80\x80gamma", {"alpha", "beta", "gamma"}},
      // Multi-byte letters count bytes for the minimum length: "éa" is three bytes.
      {"\xC3\xA9" "a", {"\xC3\xA9" "a"}},
      // The Kelvin sign lower-cases to k.
      {"\xE2\x84\xAA" "8S", {"k8s"}},
  };
  for (const KeywordCase& c : cases) EXPECT_EQ(extract_keywords(c.text), c.keywords) << c.text;
}

TEST(CollectKeywords, MinimumLengthAppliesOnlyToNonTerms) {
  const auto set = collect_keywords("db fix deploy the", 4);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.count("db"));
  EXPECT_TRUE(set.count("deploy"));
}

TEST(TopicCluster, JoinsTheTwoSmallestLongKeywords) {
  EXPECT_EQ(topic_cluster_of({"ai", "docker", "kubernetes", "model"}), "docker+kubernetes");
  EXPECT_EQ(topic_cluster_of({"ai", "ml"}), "");
  EXPECT_EQ(topic_cluster_of({"deploy"}), "deploy");
  EXPECT_EQ(topic_cluster_of({}), "");
  EXPECT_EQ(topic_cluster_of({"zeta", "alpha", "beta"}), "alpha+beta");  // sorted here, whatever the input order
  EXPECT_EQ(topic_cluster_of({"same", "same"}), "same+same");            // no de-duplication
  EXPECT_EQ(topic_cluster_of(extract_keywords("Configure the redis cache")), "cache+configure");
}

struct StrategyCase {
  std::string name;
  std::string text;
  std::optional<ResponseStrategy> expected;
};

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DetectResponseStrategy, RulesInOrder) {
  const std::string plain300 = repeat("word ", 58) + "end?? x";  // 300 bytes, two question marks
  ASSERT_EQ(plain300.size(), 297u);
  const std::string filler799 = repeat("a", 797) + "??";
  const std::string filler800 = repeat("a", 798) + "??";
  const std::string text200 = repeat("a", 200);
  const std::string text201 = repeat("a", 201);
  const std::string fence = "```\ncode\n```";  // 12 bytes
  const std::string exactly40 = fence + repeat("b", 18);   // 12 of 30 bytes = 0.4
  const std::string below40 = fence + repeat("b", 19);     // 12 of 31 bytes
  const StrategyCase cases[] = {
      {"two questions in a short text", plain300, ResponseStrategy::ClarifyFirst},
      {"799 bytes with two questions", filler799, ResponseStrategy::ClarifyFirst},
      {"800 bytes with two questions", filler800, std::nullopt},
      {"numbered steps with sequence words", "1. Install it\n2. Then run it\n3. Finally check", ResponseStrategy::StepByStep},
      {"sequence words alone", "First do this, then that, next the other, finally done.", ResponseStrategy::DirectAnswer},
      {"numbered items without sequence words", "1. apples\n2. pears\n", std::nullopt},
      {"step words", "1) step 1 here\n2) step2 there\n", ResponseStrategy::StepByStep},
      {"three headings", "## A\ntext\n## B\ntext\n## C\ntext", ResponseStrategy::StructuredAnalysis},
      {"two headings", "## A\ntext\n## B\ntext", std::nullopt},
      // Short texts whose only layout signal does not count fall through to a plain answer.
      {"heading needs white space after the marks", "##A\n##B\n##C", ResponseStrategy::DirectAnswer},
      {"five marks are no heading", "##### A\n##### B\n##### C", ResponseStrategy::DirectAnswer},
      {"table of four lines", "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n", ResponseStrategy::StructuredAnalysis},
      {"one line with a bar", "a | b", ResponseStrategy::DirectAnswer},
      {"three lines with a bar and a trailing line feed", "a | b\nc\nd\n", ResponseStrategy::DirectAnswer},
      {"four lines counting an empty middle line", "a | b\n\nc\nd", ResponseStrategy::StructuredAnalysis},
      {"mostly one fenced block", "Here:\n```\nx = 1\ny = 2\n```", ResponseStrategy::ExecuteTask},
      {"exactly 40 per cent code", exactly40, ResponseStrategy::ExecuteTask},
      {"just under 40 per cent code", below40, std::nullopt},
      {"three small blocks in a long text", repeat("prose ", 100) + "```a``` ```b``` ```c```", ResponseStrategy::ExecuteTask},
      {"an unclosed fence is no block", "```\nnever closed", ResponseStrategy::DirectAnswer},
      {"empty text", "", std::nullopt},
      {"short plain answer", "Sure, it is 42.", ResponseStrategy::DirectAnswer},
      {"short answer with a question mark", "Sure, it is 42?", std::nullopt},
      {"200 bytes plain", text200, ResponseStrategy::DirectAnswer},
      {"201 bytes plain", text201, std::nullopt},
      {"single numbered item", "1. only one", std::nullopt},
  };
  for (const StrategyCase& c : cases) {
    const auto got = detect_response_strategy(c.text);
    EXPECT_EQ(got, c.expected) << c.name << ": got " << (got ? strategy_name(*got) : "none");
  }
}

TEST(DetectResponseStrategy, NonAsciiHeadingsAndDigits) {
  // Fullwidth digits are decimal digits; ideographic space is white space.
  EXPECT_EQ(detect_response_strategy("\xEF\xBC\x91. first\n\xEF\xBC\x92.\xE3\x80\x80then"), ResponseStrategy::StepByStep);
  // A sequence word followed by a combining mark is not a whole word.
  EXPECT_EQ(detect_response_strategy("1. first\xCC\x81\n2. then\xCC\x81\n"), std::nullopt);
}

TEST(StrategyNames, ExternalForms) {
  EXPECT_EQ(strategy_name(ResponseStrategy::ClarifyFirst), "ClarifyFirst");
  EXPECT_EQ(strategy_name(ResponseStrategy::StepByStep), "StepByStep");
  EXPECT_EQ(strategy_name(ResponseStrategy::StructuredAnalysis), "StructuredAnalysis");
  EXPECT_EQ(strategy_name(ResponseStrategy::ExecuteTask), "ExecuteTask");
  EXPECT_EQ(strategy_name(ResponseStrategy::DirectAnswer), "DirectAnswer");
}

TEST(WordSets, SizesAndMembers) {
  EXPECT_TRUE(is_stop_word("between"));
  EXPECT_TRUE(is_stop_word("once"));
  EXPECT_FALSE(is_stop_word("deploy"));
  EXPECT_TRUE(is_short_tech_term("qa"));
  EXPECT_TRUE(is_short_tech_term("k8s"));
  EXPECT_FALSE(is_short_tech_term("js"));
}

}  // namespace
}  // namespace velt::cognition

namespace velt::cognition {
namespace {

// Past PCRE2's default match limit (ten million steps) a lazy scan or a long
// white-space run used to end the search with an error; long texts must just work.
TEST(LongTexts, ElevenMegabytesAreReadToTheEnd) {
  const std::size_t size = 11u << 20;
  EXPECT_EQ(detect_response_strategy("```" + std::string(size, 'x')), std::nullopt);
  EXPECT_EQ(detect_response_strategy(std::string(size, ' ')), std::nullopt);
  EXPECT_EQ(detect_response_strategy("```" + std::string(size, 'x') + "```"), ResponseStrategy::ExecuteTask);
  std::string lines;
  while (lines.size() < size) lines += "\n\n\n  \t\n";
  EXPECT_EQ(detect_response_strategy(lines + "1. first\n2. then\n"), ResponseStrategy::StepByStep);
  EXPECT_EQ(extract_keywords(std::string(size, ' ') + "deploy"), (Words{"deploy"}));
}

}  // namespace
}  // namespace velt::cognition
