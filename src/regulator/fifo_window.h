// A fixed-capacity first-in-first-out window of doubles: a ring buffer that
// keeps the newest entries in arrival order and never allocates.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace velt::regulator {

template <std::size_t Capacity>
class FifoWindow {
  static_assert(Capacity > 0, "a window holds at least one entry");

 public:
  static constexpr std::size_t capacity() noexcept { return Capacity; }

  // Appends a value; once full, the oldest entry makes room for it.
  void push(double value) noexcept {
    if (size_ < Capacity) {
      values_[slot(size_)] = value;
      ++size_;
      return;
    }
    values_[oldest_] = value;
    oldest_ = oldest_ + 1 == Capacity ? 0 : oldest_ + 1;
  }

  void clear() noexcept {
    oldest_ = 0;
    size_ = 0;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The i-th entry counting from the oldest (0) to the newest (size() - 1).
  double operator[](std::size_t i) const noexcept { return values_[slot(i)]; }
  // The k-th entry counting back from the newest (0).
  double from_newest(std::size_t k) const noexcept { return (*this)[size_ - 1 - k]; }

 private:
  std::size_t slot(std::size_t i) const noexcept {
    const std::size_t at = oldest_ + i;
    return at >= Capacity ? at - Capacity : at;
  }

  std::array<double, Capacity> values_{};
  std::size_t oldest_ = 0;
  std::size_t size_ = 0;
};

// The mean of the newest n entries, summed oldest first from negative zero so
// that a window of negative zeros keeps its sign; absent for n == 0 or too few entries.
template <std::size_t Capacity>
std::optional<double> mean_of_last(const FifoWindow<Capacity>& window, std::size_t n) noexcept {
  if (n == 0 || window.size() < n) return std::nullopt;
  double sum = -0.0;
  for (std::size_t i = window.size() - n; i < window.size(); ++i) sum += window[i];
  return sum / static_cast<double>(n);
}

}  // namespace velt::regulator
