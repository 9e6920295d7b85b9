// Learning rate and the per-cluster, per-strategy averages.
#include "session/outcome_learning.h"

#include <string>

namespace velt::session {
namespace {

// Heterogeneous lookup through std::less<> searches with the string_view itself; a std::string key
// is built only for a missing key, whose entry starts at the default (rate 0.5, count 0 for
// SuccessEntry).
template <class Map>
auto& entry_for(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), typename Map::mapped_type{}).first;
  return it->second;
}

void fold_in(SuccessEntry& entry, double quality, double alpha) noexcept {
  // Example: rate 0.5, alpha 0.25, quality 1.0 gives 0.75 * 0.5 + 0.25 * 1.0 = 0.625.
  entry.success_rate = (1.0 - alpha) * entry.success_rate + alpha * quality;
  entry.count += 1;  // unsigned: wraps at 2^32
}

}  // namespace

double learning_rate(double volatility) noexcept {
  if (volatility > 0.5) return 0.375;
  if (volatility < 0.2) return 0.15;
  return 0.25;  // also for NaN
}

void record_outcome(SuccessByCluster& response_success, StrategiesByCluster& response_strategies,
                    std::string_view cluster, std::optional<cognition::ResponseStrategy> strategy, double quality,
                    double volatility) {
  const double alpha = learning_rate(volatility);
  fold_in(entry_for(response_success, cluster), quality, alpha);
  if (!strategy) return;
  // The inner entry_for creates the cluster's strategy map when missing, the outer one the
  // strategy's entry.
  fold_in(entry_for(entry_for(response_strategies, cluster), cognition::strategy_name(*strategy)), quality, alpha);
}

}  // namespace velt::session
