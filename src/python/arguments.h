// Table-driven parsing of positional and keyword arguments: every parameter
// may be given by position or by name; omitted optional ones come back null.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace velt::python {

struct Signature {
  const char* callable;  // as named in messages: "LLMEvent.cost()"
  std::span<const char* const> names;
  std::size_t required;  // the first `required` names must be given
};

// Fills `out` (borrowed references, null when omitted); throws ErrorAlreadySet
// with a TypeError for missing, surplus, duplicated or unknown arguments.
void parse_arguments_slow(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

template <std::size_t N>
std::array<PyObject*, N> parse_arguments(const Signature& signature, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> out{};
  // The common call: every parameter by position, no keywords.
  if (kwargs == nullptr && args != nullptr && PyTuple_Size(args) == static_cast<Py_ssize_t>(N)) {
    for (std::size_t i = 0; i < N; ++i) out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    return out;
  }
  parse_arguments_slow(signature, args, kwargs, out.data());
  return out;
}

}  // namespace velt::python
