// Python arguments to C++ values. Each conversion throws ErrorAlreadySet with
// the Python exception set; `argument` adds the parameter name to TypeErrors.
#pragma once

#include "python/python_api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/errors.h"

namespace velt::python {

// A str (or subclass) as UTF-8; lone surrogates raise CPython's UnicodeEncodeError.
std::string to_text(PyObject* object);
// An int or __index__ object in 0..4294967295; otherwise OverflowError
// "out of range integral type conversion attempted".
std::uint32_t to_u32(PyObject* object);
// An int or __index__ object in 0..2**64-1; CPython's own OverflowError otherwise.
std::uint64_t to_u64(PyObject* object);
// Anything CPython's float protocol accepts.
double to_f64(PyObject* object);
// Exactly True or False, or a NumPy boolean scalar.
bool to_bool(PyObject* object);
// A non-str sequence of 2-tuples of u64.
std::vector<std::pair<std::uint64_t, std::uint64_t>> to_spans(PyObject* object);

inline bool is_absent(PyObject* object) noexcept { return object == nullptr || object == Py_None; }

// Converts one named argument; a TypeError is reworded to name it.
template <class Convert>
auto argument(const char* name, PyObject* object, Convert convert) -> decltype(convert(object)) {
  try {
    return convert(object);
  } catch (const ErrorAlreadySet&) {
    reword_argument_error(name);
    throw;
  }
}

// As `argument`, with omitted or None giving an empty optional.
template <class Convert>
auto optional_argument(const char* name, PyObject* object, Convert convert)
    -> std::optional<decltype(convert(object))> {
  if (is_absent(object)) return std::nullopt;
  return argument(name, object, convert);
}

}  // namespace velt::python
