// A learned procedural rule: built on demand from one topic cluster's corrections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velt::regulator {

struct CorrectionPattern {
  std::string user_id;
  std::string topic_cluster;
  std::string pattern_name;  // "corrections_on_{cluster}"
  std::uint64_t learned_from_turns = 0;
  double confidence = 0.0;
  std::vector<std::string> example_corrections;  // newest first, at most three
  friend bool operator==(const CorrectionPattern&, const CorrectionPattern&) = default;
};

}  // namespace velt::regulator
