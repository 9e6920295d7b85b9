// Heap types for the module's classes: made once per process from a type description,
// with no constructor callable from Python, and value instances that hold
// one core value each.
#pragma once

#include "python/python_api.h"

#include <new>
#include <type_traits>
#include <utility>

#include "python/errors.h"
#include "python/ref.h"

namespace velt::python {

// A class's type object with its allocation slots, cached after creation.
struct ClassType {
  PyTypeObject* type = nullptr;
  allocfunc alloc = nullptr;
  freefunc free = nullptr;
};

// Creates the type from `type_description` on first use (later calls reuse it) and
// returns a new reference to it.
Ref create_class(PyType_Spec& type_description, ClassType& cls);

// The tp_new of every class: TypeError "No constructor defined for <Class>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

// Method-table entry for a function of any of CPython's calling conventions.
template <class Function>
PyCFunction as_cfunction(Function* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

template <class Value>
struct ValueObject {
  PyObject ob_base;
  Value value;
};

template <class Value>
const Value& value_of(PyObject* self) noexcept {
  return reinterpret_cast<ValueObject<Value>*>(self)->value;
}

// Wraps `value` (already copied by the caller) in a new instance.
template <class Value>
  requires(!std::is_reference_v<Value>)
Ref make_value_object(const ClassType& cls, Value&& value) {
  PyObject* object = check(cls.alloc(cls.type, 0));
  new (&reinterpret_cast<ValueObject<Value>*>(object)->value) Value(std::move(value));
  return Ref::steal(object);
}

// Builds the value in place inside a new instance: `make` returns it by
// value and cannot fail, so nothing is moved or copied on the way.
template <class Value, class Make>
Ref emplace_value_object(const ClassType& cls, Make&& make) {
  static_assert(noexcept(make()), "the value is built after allocation, where nothing may fail");
  PyObject* object = check(cls.alloc(cls.type, 0));
  new (&reinterpret_cast<ValueObject<Value>*>(object)->value) Value(make());
  return Ref::steal(object);
}

// tp_dealloc of a value class: destroy the value, free through tp_free, then
// drop the instance's reference to its heap type.
template <class Value>
void destroy_value_object(PyObject* self, const ClassType& cls) noexcept {
  reinterpret_cast<ValueObject<Value>*>(self)->value.~Value();
  PyTypeObject* type = Py_TYPE(self);
  cls.free(self);
  Ref::steal(reinterpret_cast<PyObject*>(type));
}

}  // namespace velt::python
