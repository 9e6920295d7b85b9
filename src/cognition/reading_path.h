// The two ways perception reads a text; both give the same readings.
#pragma once

namespace velt::cognition {

// Fast: patterns whose required literals are absent are skipped, and words are
// split by a table. Reference: every documented pattern, the word separator
// included, goes through the regex engine; it defines what the fast reading
// must give and is what the differential tests and fuzzer compare against.
enum class ReadingPath { Fast, Reference };

}  // namespace velt::cognition
