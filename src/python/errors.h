// Python exceptions raised by the binding layer, and the guard that keeps
// every C++ exception from crossing into CPython.
#pragma once

#include "python/python_api.h"

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace velt::python {

// Thrown inside a call once a Python exception is set; the guard returns
// NULL with that exception left in place.
struct ErrorAlreadySet {};

[[noreturn]] void throw_error_set();
// Sets `type` with `message` (UTF-8) and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Throws ErrorAlreadySet if CPython reported a failure through a null result.
inline PyObject* check(PyObject* result) {
  if (result == nullptr) throw_error_set();
  return result;
}

// The BaseException-derived type for internal faults and for a Regulator used
// from a thread other than its own; created once per process.
bool create_internal_fault_type();
PyObject* internal_fault_type() noexcept;
void set_internal_fault(const char* message) noexcept;

// Turns a pending TypeError into "argument '<name>': <message>" with the
// original as __cause__; other exceptions stay as they are.
void reword_argument_error(const char* name) noexcept;

// The type name of an object, for messages ("int", "LLMEvent").
std::string type_name_of(PyObject* object);

// Runs one entry point: Python exceptions pass through, std::bad_alloc
// becomes MemoryError, anything else the internal-fault type.
template <class Body>
auto guard(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const ErrorAlreadySet&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    set_internal_fault(fault.what());
  } catch (...) {
    set_internal_fault("unknown internal fault");
  }
  if constexpr (std::is_pointer_v<decltype(body())>) {
    return nullptr;
  } else if constexpr (!std::is_void_v<decltype(body())>) {
    return -1;
  }
}

}  // namespace velt::python
