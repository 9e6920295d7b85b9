// Correction memory: filing, the 20-text cap, patterns, their order and replay.
#include "regulator/correction/correction_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velt::regulator {
namespace {

using Texts = std::vector<std::string>;

// Checks CorrectionMemory on its own. record_correction appends a text to a topic cluster's list,
// pattern_for_cluster turns a list of three or more into a CorrectionPattern for the named user,
// and list_patterns gathers those patterns across clusters. replay_pattern refills a list from a
// stored pattern. Lists keep the newest 20 texts, confidence is the count over 20 capped at 1, and
// the examples are the newest three, newest first. An empty cluster is never stored.
TEST(CorrectionMemory, PatternEmergesAtTheThirdCorrection) {
  CorrectionMemory memory;
  memory.record_correction("cache+redis", "first");
  memory.record_correction("cache+redis", "second");
  EXPECT_FALSE(memory.pattern_for_cluster("u", "cache+redis").has_value());
  memory.record_correction("cache+redis", "third");

  const auto pattern = memory.pattern_for_cluster("dana", "cache+redis");
  ASSERT_TRUE(pattern.has_value());
  // The fields in order are the user from the query, the cluster, a label built as corrections_on_
  // plus the cluster, the count 3, the confidence 3/20 = 0.15, and the examples newest first.
  const CorrectionPattern expected{"dana", "cache+redis", "corrections_on_cache+redis", 3, 0.15,
                                   Texts{"third", "second", "first"}};
  EXPECT_EQ(*pattern, expected);
  // Lookup uses the exact cluster, and "cache" is only part of "cache+redis".
  EXPECT_FALSE(memory.pattern_for_cluster("dana", "cache").has_value());
}

TEST(CorrectionMemory, KeepsTheNewest20) {
  CorrectionMemory memory;
  for (int i = 1; i <= 25; ++i) memory.record_correction("a+b", "c" + std::to_string(i));
  Texts expected_list;
  for (int i = 6; i <= 25; ++i) expected_list.push_back("c" + std::to_string(i));
  // Recording the 21st to 25th texts pushes c1 to c5 out, oldest first.
  EXPECT_EQ(memory.corrections_of("a+b"), expected_list);

  const auto pattern = memory.pattern_for_cluster("u", "a+b");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_EQ(pattern->learned_from_turns, 20u);
  // The count covers only the kept texts, so 20 of them give a confidence of 1.0.
  EXPECT_EQ(pattern->confidence, 1.0);
  EXPECT_EQ(pattern->example_corrections, (Texts{"c25", "c24", "c23"}));
}

TEST(CorrectionMemory, ConfidenceGrowsWithTheCount) {
  struct Case {
    int corrections;
    double confidence;
  };
  for (const auto& c : std::vector<Case>{{3, 0.15}, {4, 0.2}, {10, 0.5}, {19, 0.95}, {20, 1.0}, {21, 1.0}}) {
    CorrectionMemory memory;
    for (int i = 0; i < c.corrections; ++i) memory.record_correction("x+y", "t");
    ASSERT_TRUE(memory.pattern_for_cluster("u", "x+y").has_value());
    // Confidence is the count over 20 up to the cap: 4 gives 0.2 and 19 gives 0.95, while 21 keeps
    // only 20 texts and stays at 1.0.
    EXPECT_DOUBLE_EQ(memory.pattern_for_cluster("u", "x+y")->confidence, c.confidence) << c.corrections;
  }
}

TEST(CorrectionMemory, EmptyClusterIsNeverStored) {
  CorrectionMemory memory;
  for (int i = 0; i < 3; ++i) memory.record_correction("", "dropped");
  EXPECT_TRUE(memory.corrections_of("").empty());
  EXPECT_FALSE(memory.pattern_for_cluster("u", "").has_value());
  EXPECT_TRUE(memory.list_patterns("u").empty());
}

TEST(CorrectionMemory, ListsPatternsInAscendingByteOrder) {
  CorrectionMemory memory;
  for (const char* cluster : {"beta+xray", "gamma+zinc", "alpha+yarn", "Zulu+caps", "\xC3\xA9t\xC3\xA9+x"}) {
    // gamma+zinc gets only two corrections, so it has no pattern and is missing from the list.
    const int count = std::string(cluster) == "gamma+zinc" ? 2 : 3;
    for (int i = 0; i < count; ++i) memory.record_correction(cluster, "t");
  }
  std::vector<std::string> clusters;
  for (const auto& pattern : memory.list_patterns("u")) {
    clusters.push_back(pattern.topic_cluster);
    EXPECT_EQ(pattern.user_id, "u");
  }
  // Upper-case ASCII sorts before lower-case, and multi-byte UTF-8 after ASCII.
  EXPECT_EQ(clusters, (std::vector<std::string>{"Zulu+caps", "alpha+yarn", "beta+xray", "\xC3\xA9t\xC3\xA9+x"}));
}

TEST(CorrectionMemory, ReplayRebuildsTheListOldestFirst) {
  // Only the example texts of the stored pattern are used. The cluster passed to replay_pattern
  // replaces the stored one, and the count of 17 gives way to the three texts actually replayed.
  CorrectionPattern stored{"someone", "ignored", "corrections_on_ignored", 17, 0.85, Texts{"newest", "middle", "oldest"}};
  CorrectionMemory memory;
  memory.replay_pattern("cache+redis", stored);
  EXPECT_EQ(memory.corrections_of("cache+redis"), (Texts{"oldest", "middle", "newest"}));
  EXPECT_TRUE(memory.corrections_of("ignored").empty());

  const auto pattern = memory.pattern_for_cluster("u", "cache+redis");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_EQ(pattern->learned_from_turns, 3u);
  EXPECT_EQ(pattern->example_corrections, stored.example_corrections);

  // A later correction lands after the replayed ones.
  memory.record_correction("cache+redis", "later");
  // The newest three are now "later", "newest" and "middle", so "oldest" drops out of the
  // examples.
  EXPECT_EQ(memory.pattern_for_cluster("u", "cache+redis")->example_corrections, (Texts{"later", "newest", "middle"}));
}

}  // namespace
}  // namespace velt::regulator
