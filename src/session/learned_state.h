// What a cognitive session learns and a snapshot carries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace velt::session {

enum class GainMode : std::uint8_t { Phasic = 0, Tonic = 1, Neutral = 2 };

// "phasic", "tonic", "neutral".
std::string_view gain_mode_name(GainMode mode) noexcept;

struct SuccessEntry {
  double success_rate = 0.5;
  std::uint32_t count = 0;
  friend bool operator==(const SuccessEntry&, const SuccessEntry&) = default;
};

// Sorted maps: lookups are few per rated response, and exports come out in a stable order.
using SuccessByCluster = std::map<std::string, SuccessEntry, std::less<>>;
using SuccessByStrategy = std::map<std::string, SuccessEntry, std::less<>>;
using StrategiesByCluster = std::map<std::string, SuccessByStrategy, std::less<>>;

struct LearnedState {
  GainMode gain_mode = GainMode::Neutral;
  std::uint32_t tick = 0;
  SuccessByCluster response_success;
  StrategiesByCluster response_strategies;
  friend bool operator==(const LearnedState&, const LearnedState&) = default;
};

}  // namespace velt::session
