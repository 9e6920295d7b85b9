// Table-driven argument parsing for methods that take parameters: every
// parameter may be given by position or by name, and omitted optional ones
// come back null. Calls arrive as a tuple and dict (CPython 3.9) or as a
// vector with keyword names (3.10 and later, no tuple to build).
#pragma once

#include "python/python_api.h"

#include <array>
#include <cstddef>
#include <span>

#include "python/class_type.h"

namespace velt::python {

struct Signature {
  const char* callable;  // as named in messages: "LLMEvent.cost()"
  std::span<const char* const> names;
  std::size_t required;  // the first `required` names must be given
};

class CallArguments {
 public:
  static CallArguments from_tuple(PyObject* args, PyObject* kwargs) noexcept {
    CallArguments call;
    call.tuple_ = args;
    call.kwargs_ = kwargs;
    return call;
  }
  static CallArguments from_vector(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    CallArguments call;
    call.vector_ = args;
    call.nargs_ = nargs;
    call.kwnames_ = kwnames;
    return call;
  }

  // Borrowed references in parameter order, null when omitted; throws
  // ErrorAlreadySet with a TypeError for missing, surplus, duplicated or
  // unknown arguments.
  template <std::size_t N>
  std::array<PyObject*, N> parse(const Signature& signature) const {
    std::array<PyObject*, N> out{};
    // The common call: every parameter by position, no keywords.
    if (tuple_ == nullptr && kwnames_ == nullptr && nargs_ == static_cast<Py_ssize_t>(N)) {
      for (std::size_t i = 0; i < N; ++i) out[i] = vector_[i];
      return out;
    }
    if (tuple_ != nullptr && kwargs_ == nullptr && PyTuple_Size(tuple_) == static_cast<Py_ssize_t>(N)) {
      for (std::size_t i = 0; i < N; ++i) out[i] = PyTuple_GetItem(tuple_, static_cast<Py_ssize_t>(i));
      return out;
    }
    parse_general(signature, out.data());
    return out;
  }

 private:
  void parse_general(const Signature& signature, PyObject** out) const;

  PyObject* tuple_ = nullptr;
  PyObject* kwargs_ = nullptr;
  PyObject* const* vector_ = nullptr;
  Py_ssize_t nargs_ = 0;
  PyObject* kwnames_ = nullptr;
};

using MethodBody = PyObject* (*)(PyObject* self, const CallArguments& call) noexcept;

template <MethodBody Body>
PyObject* tuple_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return Body(self, CallArguments::from_tuple(args, kwargs));
}

template <MethodBody Body>
PyObject* vector_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return Body(self, CallArguments::from_vector(args, nargs, kwnames));
}

// The method-table entry for a method with parameters: the vector convention
// where the runtime has it in its stable ABI, the tuple convention otherwise.
// `extra_flags` is 0 or METH_STATIC.
template <MethodBody Body>
PyMethodDef method_with_arguments(const char* name, int extra_flags, const char* doc) noexcept {
  if (runtime_is_3_10_or_later()) {
    return {name, as_cfunction(vector_entry<Body>), FASTCALL_FLAG | METH_KEYWORDS | extra_flags, doc};
  }
  return {name, as_cfunction(tuple_entry<Body>), METH_VARARGS | METH_KEYWORDS | extra_flags, doc};
}

}  // namespace velt::python
