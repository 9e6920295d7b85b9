// Filing, rolling over and reading back the corrections of each topic cluster.
#include "regulator/correction/correction_memory.h"

#include <algorithm>

namespace velt::regulator {
namespace {

// Confidence rises by 1/20 per stored correction, so 3 give 0.15 and 20 give 1.0.
// learned_from_turns is the stored count, so it also stops at 20.
CorrectionPattern build_pattern(std::string_view user_id, std::string_view cluster,
                                const std::vector<std::string>& corrections) {
  CorrectionPattern pattern;
  pattern.user_id = std::string(user_id);
  pattern.topic_cluster = std::string(cluster);
  pattern.pattern_name = "corrections_on_" + pattern.topic_cluster;
  pattern.learned_from_turns = corrections.size();
  pattern.confidence = std::min(1.0, static_cast<double>(corrections.size()) / static_cast<double>(CLUSTER_CORRECTION_CAP));
  const std::size_t examples = std::min(EXAMPLE_CORRECTIONS_MAX, corrections.size());
  // Reverse iterators take the last texts first: with c1..c5 stored, the examples are c5, c4, c3.
  pattern.example_corrections.assign(corrections.rbegin(), corrections.rbegin() + static_cast<std::ptrdiff_t>(examples));
  return pattern;
}

}  // namespace

void CorrectionMemory::record_correction(std::string_view cluster, std::string_view text) {
  if (cluster.empty()) return;
  // The lookup takes a string_view through std::less<>, so a std::string key is built only for a
  // new cluster.
  auto it = corrections_by_cluster_.find(cluster);
  if (it == corrections_by_cluster_.end()) it = corrections_by_cluster_.emplace(std::string(cluster), std::vector<std::string>{}).first;
  auto& corrections = it->second;
  if (corrections.size() < CLUSTER_CORRECTION_CAP) {
    corrections.emplace_back(text);
    return;
  }
  // Full: the oldest text makes room, reusing its slot instead of growing the list.
  std::rotate(corrections.begin(), corrections.begin() + 1, corrections.end());
  // The rotate above moved the oldest text to the back, so a full list c1..c20 becomes c2..c20
  // followed by the new text.
  corrections.back().assign(text);
}

std::optional<CorrectionPattern> CorrectionMemory::pattern_for_cluster(std::string_view user_id,
                                                                       std::string_view cluster) const {
  const auto it = corrections_by_cluster_.find(cluster);
  // A missing cluster and a cluster with only one or two texts both give no pattern.
  if (it == corrections_by_cluster_.end() || it->second.size() < PATTERN_MIN_CORRECTIONS) return std::nullopt;
  return build_pattern(user_id, it->first, it->second);
}

std::vector<CorrectionPattern> CorrectionMemory::list_patterns(std::string_view user_id) const {
  std::vector<CorrectionPattern> patterns;
  for (const auto& [cluster, corrections] : corrections_by_cluster_) {
    if (corrections.size() >= PATTERN_MIN_CORRECTIONS) patterns.push_back(build_pattern(user_id, cluster, corrections));
  }
  return patterns;
}

void CorrectionMemory::replay_pattern(std::string_view cluster, const CorrectionPattern& pattern) {
  const auto& examples = pattern.example_corrections;
  // Examples are stored newest first, so walking them in reverse files the oldest first. Each goes
  // through record_correction, so the cap of 20 and the empty-cluster rule still apply, and texts
  // already filed stay ahead of the replayed ones.
  for (auto it = examples.rbegin(); it != examples.rend(); ++it) record_correction(cluster, *it);
}

const std::vector<std::string>& CorrectionMemory::corrections_of(std::string_view cluster) const {
  // A static empty list lets an unknown cluster return a reference that stays valid after the
  // call.
  static const std::vector<std::string> none;
  const auto it = corrections_by_cluster_.find(cluster);
  return it == corrections_by_cluster_.end() ? none : it->second;
}

}  // namespace velt::regulator
