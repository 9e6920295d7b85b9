/*
 * Counts case-insensitive whole-word matches: "First" and "then" give 2.
 */
#include <gtest/gtest.h>
#include "text/regex.h"
using namespace velt::text;
TEST(Probe, Compiles) {
  Regex r("(?i)\\b(first|then)\\b");
  Utf8Text t("First then x");
  EXPECT_EQ(r.count(t), 2u);
}
