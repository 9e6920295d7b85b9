// The outcome of reading outside input: a value, or an error with the reader's
// description and the position (1-based line, column) where reading stopped.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

namespace velt::json {

struct ParseError {
  std::string description;
  std::size_t line = 1;
  std::size_t column = 0;

  // "<description> at line L column C".
  std::string message() const {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
};

template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(ParseError error) : state_(std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  const ParseError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, ParseError> state_;
};

}  // namespace velt::json
