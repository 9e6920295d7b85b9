// The ring-buffer window: arrival order, dropping the oldest, and the mean of its newest entries.
#include "regulator/fifo_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velt::regulator {
namespace {

// Index 0 is the oldest entry still held, so the vector lists the contents in arrival order.
template <std::size_t N>
std::vector<double> contents(const FifoWindow<N>& window) {
  std::vector<double> out;
  for (std::size_t i = 0; i < window.size(); ++i) out.push_back(window[i]);
  return out;
}

TEST(FifoWindow, KeepsTheNewestEntriesInArrivalOrderOnceFull) {
  FifoWindow<4> window;
  for (int i = 1; i <= 3; ++i) window.push(i);
  EXPECT_EQ(contents(window), (std::vector<double>{1, 2, 3}));
  // Several wrap-arounds of the ring.
  for (int i = 4; i <= 11; ++i) window.push(i);
  // After eleven pushes into capacity 4 only 8 to 11 remain; the first seven were dropped as the
  // ring wrapped.
  EXPECT_EQ(contents(window), (std::vector<double>{8, 9, 10, 11}));
  EXPECT_EQ(window.from_newest(0), 11);
  // from_newest counts back from the newest entry, so 3 reaches the oldest of the four.
  EXPECT_EQ(window.from_newest(3), 8);
}

TEST(FifoWindow, ClearEmptiesAndRefillsFromTheStart) {
  FifoWindow<3> window;
  for (int i = 0; i < 5; ++i) window.push(i);
  window.clear();
  EXPECT_TRUE(window.empty());
  window.push(42);
  // After clear the window holds only the new entry, with no stale value from before.
  EXPECT_EQ(contents(window), (std::vector<double>{42}));
}

// mean_of_last is absent when fewer than n entries exist or n is 0; otherwise it averages just the
// newest n.
TEST(MeanOfLast, AveragesTheNewestEntriesOrIsAbsent) {
  FifoWindow<20> window;
  EXPECT_FALSE(mean_of_last(window, 3).has_value());
  window.push(0.9);
  window.push(0.4);
  EXPECT_FALSE(mean_of_last(window, 3).has_value());
  EXPECT_FALSE(mean_of_last(window, 0).has_value());
  window.push(0.3);
  window.push(0.2);
  ASSERT_TRUE(mean_of_last(window, 3).has_value());
  EXPECT_DOUBLE_EQ(*mean_of_last(window, 3), 0.3);  // 0.9 is older than the newest three
  EXPECT_DOUBLE_EQ(*mean_of_last(window, 1), 0.2);
}

// Starting from +0.0, adding three -0.0 would give +0.0; a negative-zero mean shows that the sum
// starts from -0.0.
TEST(MeanOfLast, SumStartsFromNegativeZero) {
  FifoWindow<20> window;
  for (int i = 0; i < 3; ++i) window.push(-0.0);
  const auto mean = mean_of_last(window, 3);
  ASSERT_TRUE(mean.has_value());
  EXPECT_EQ(*mean, 0.0);
  EXPECT_TRUE(std::signbit(*mean));
}

}  // namespace
}  // namespace velt::regulator
