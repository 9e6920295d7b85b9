// Correction texts filed per topic cluster; from the third one on, a cluster
// yields a correction pattern.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "regulator/correction/correction_pattern.h"

namespace velt::regulator {

constexpr std::size_t CLUSTER_CORRECTION_CAP = 20;
constexpr std::size_t PATTERN_MIN_CORRECTIONS = 3;
constexpr std::size_t EXAMPLE_CORRECTIONS_MAX = 3;

class CorrectionMemory {
 public:
  // Appends under the cluster, keeping the newest 20; an empty cluster drops the text.
  void record_correction(std::string_view cluster, std::string_view text);

  // The cluster's pattern once it holds at least three corrections.
  std::optional<CorrectionPattern> pattern_for_cluster(std::string_view user_id, std::string_view cluster) const;

  // Every present pattern, clusters in ascending byte order.
  std::vector<CorrectionPattern> list_patterns(std::string_view user_id) const;

  // Re-files a pattern's examples oldest first, so the list is chronological again.
  void replay_pattern(std::string_view cluster, const CorrectionPattern& pattern);

  // The cluster's corrections, oldest first (empty when none were filed).
  const std::vector<std::string>& corrections_of(std::string_view cluster) const;

 private:
  // Ordered by cluster name, which is the order `list_patterns` reports.
  std::map<std::string, std::vector<std::string>, std::less<>> corrections_by_cluster_;
};

}  // namespace velt::regulator
