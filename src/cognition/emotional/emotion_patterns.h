// The appraisal's word patterns, as documented. Compiled once, on first use, in appraisal.cc.
#pragma once

#include <array>
#include <string_view>

namespace velt::cognition {

inline constexpr std::array<std::string_view, 1> FRUSTRATION = {
    R"((?i)\b(frustrat|angry|furious|hate|terrible|awful|worst|disaster|catastroph|panic|terrif)\w*\b)",
};

// Confusion and struggle, long fruitless effort, failure, pressure. The second
// and third need both their parts on one line.
inline constexpr std::array<std::string_view, 4> DISTRESS = {
    R"((?i)\b(confus|stuck|struggl|annoying|difficult|weird|broken|fail|stress|anxious|worried|concern|nervous|overwhelm|upset|lost|wrong)\w*\b)",
    R"((?i)\b(hours?|days?|forever|all day|all night|so long|too long|ages)\b.*\b(nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not work)\w*\b)",
    R"((?i)\b(nothing|no luck|can'?t|won'?t|doesn'?t|don'?t|not)\b.*\b(work|help|fix|solve|progress)\w*\b)",
    R"((?i)\b(deadline|pressure|rush|hurry|urgent|emergency|crisis)\w*\b)",
};

// Enthusiasm, breakthrough.
inline constexpr std::array<std::string_view, 2> STRONG_POSITIVE = {
    R"((?i)\b(amazing|awesome|perfect|excellent|brilliant|fantastic|incredible)\b)",
    R"((?i)\b(finally|eureka|figured it out|nailed it|breakthrough)\b)",
};

// Approval, gratitude.
inline constexpr std::array<std::string_view, 2> POSITIVE = {
    R"((?i)\b(good|great|nice|helpful|works|working|better|improved|solved)\b)",
    R"((?i)\b(thanks|thank you|appreciate)\b)",
};

// A negator, white space, at most two further words, then a negative stem.
inline constexpr std::string_view NEGATION =
    R"((?i)\b(not|isn'?t|wasn'?t|aren'?t|weren'?t|haven'?t|hasn'?t|couldn'?t|shouldn'?t|wouldn'?t|never)\s+(?:\w+\s+){0,2}(frustrat|angry|furious|hate|terrible|awful|worst|disaster|catastroph|confus|stuck|struggl|annoying|difficult|weird|broken|fail)\w*)";

}  // namespace velt::cognition
