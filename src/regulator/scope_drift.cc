// Scope drift as a plain set comparison of two keyword lists.
#include "regulator/scope_drift.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace velt::regulator {
namespace {

// Task lists hold at most ten keywords, so a linear scan beats building a set;
// longer lists (possible for direct callers) get a sorted index.
constexpr std::size_t LINEAR_LOOKUP_LIMIT = 16;

class TaskKeywordSet {
 public:
  explicit TaskKeywordSet(const std::vector<std::string>& task) : task_(task) {
    if (task.size() > LINEAR_LOOKUP_LIMIT) {
      sorted_.assign(task.begin(), task.end());
      std::sort(sorted_.begin(), sorted_.end());
    }
  }

  bool contains(std::string_view word) const {
    if (sorted_.empty()) return std::find(task_.begin(), task_.end(), word) != task_.end();
    return std::binary_search(sorted_.begin(), sorted_.end(), word);
  }

 private:
  const std::vector<std::string>& task_;
  std::vector<std::string_view> sorted_;
};

}  // namespace

std::optional<double> measure_scope_drift(const std::vector<std::string>& task_keywords,
                                          const std::vector<std::string>& response_keywords) {
  if (task_keywords.empty() || response_keywords.empty()) return std::nullopt;
  const TaskKeywordSet task(task_keywords);
  const auto overlap = static_cast<std::size_t>(std::count_if(
      response_keywords.begin(), response_keywords.end(), [&](const std::string& word) { return task.contains(word); }));
  const auto total = response_keywords.size();
  return static_cast<double>(total - overlap) / static_cast<double>(total);
}

std::vector<std::string> list_drift_tokens(const std::vector<std::string>& task_keywords,
                                           const std::vector<std::string>& response_keywords) {
  const TaskKeywordSet task(task_keywords);
  std::vector<std::string> drift;
  for (const auto& word : response_keywords) {
    if (!task.contains(word)) drift.push_back(word);
  }
  return drift;
}

}  // namespace velt::regulator
