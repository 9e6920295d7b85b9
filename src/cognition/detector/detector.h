// Deterministic text features: keywords, topic clusters and the response
// strategy a response's layout shows. Pure functions over constant tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velt::cognition {

enum class ResponseStrategy { ClarifyFirst = 0, StepByStep = 1, StructuredAnalysis = 2, ExecuteTask = 3, DirectAnswer = 4 };

// "ClarifyFirst", "StepByStep", "StructuredAnalysis", "ExecuteTask", "DirectAnswer".
std::string_view strategy_name(ResponseStrategy strategy) noexcept;

constexpr std::size_t MAX_KEYWORDS = 10;
constexpr std::size_t MIN_KEYWORD_LENGTH = 3;

// At most ten distinct lower-cased keywords, ascending by bytes.
std::vector<std::string> extract_keywords(std::string_view text);

// The distinct keywords of a text with at least `min_length` bytes (short technical terms excepted).
std::unordered_set<std::string> collect_keywords(std::string_view text, std::size_t min_length);

// The two smallest keywords of at least three bytes joined by "+"; one alone; or "".
std::string topic_cluster_of(const std::vector<std::string>& keywords);

// The strategy a response's layout shows, or none.
std::optional<ResponseStrategy> detect_response_strategy(std::string_view text);

bool is_stop_word(std::string_view word);
bool is_short_tech_term(std::string_view word);

}  // namespace velt::cognition
