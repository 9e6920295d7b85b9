// Deterministic text features: keywords, topic clusters and the response
// strategy a response's layout shows. Pure functions over constant tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cognition/reading_path.h"

namespace velt::cognition {

enum class ResponseStrategy { ClarifyFirst = 0, StepByStep = 1, StructuredAnalysis = 2, ExecuteTask = 3, DirectAnswer = 4 };

// "ClarifyFirst", "StepByStep", "StructuredAnalysis", "ExecuteTask", "DirectAnswer".
std::string_view strategy_name(ResponseStrategy strategy) noexcept;

constexpr std::size_t MAX_KEYWORDS = 10;
constexpr std::size_t MIN_KEYWORD_LENGTH = 3;

// At most ten distinct lower-cased keywords, ascending by bytes.
std::vector<std::string> extract_keywords(std::string_view text, ReadingPath path = ReadingPath::Fast);
// The same for a text already lower-cased (valid UTF-8), for callers that need the lower-cased text too.
std::vector<std::string> keywords_of_lower_case(std::string_view lowered, ReadingPath path = ReadingPath::Fast);

// The two smallest keywords of at least three bytes joined by "+"; one alone; or "".
std::string topic_cluster_of(const std::vector<std::string>& keywords);

// The strategy a response's layout shows, or none.
std::optional<ResponseStrategy> detect_response_strategy(std::string_view text,
                                                        ReadingPath path = ReadingPath::Fast);

bool is_stop_word(std::string_view word);
bool is_short_tech_term(std::string_view word);

}  // namespace velt::cognition
