// The one owner of a PyObject reference: made only by steal() or borrow(),
// moved but never copied, released explicitly. No raw Py_DECREF elsewhere.
#pragma once

#include "python/python_api.h"

#include <utility>

namespace velt::python {

class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (may be null, as CPython returns on failure).
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }
  static Ref borrow(PyTypeObject* type) noexcept { return borrow(reinterpret_cast<PyObject*>(type)); }

  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller (CPython APIs that steal, or a return value).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept { Py_XDECREF(std::exchange(object_, nullptr)); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace velt::python
