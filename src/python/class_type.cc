// Type creation shared by the five classes.
#include "python/class_type.h"

#include "python/names.h"
#include "python/python_api.h"

namespace velt::python {

Ref create_class(PyType_Spec& type_description, ClassType& cls) {
  // The type is built only while cls.type is null; later calls return the cached type, so the
  // spec's flags are changed at most once.
  if (cls.type == nullptr) {
    if (runtime_is_3_10_or_later()) type_description.flags |= IMMUTABLE_TYPE_FLAG;
    PyObject* type = check(PyType_FromSpec(&type_description));
    cls.type = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
    // tp_alloc and tp_free are looked up once here and cached on cls.
    cls.alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls.type, Py_tp_alloc));
    cls.free = reinterpret_cast<freefunc>(PyType_GetSlot(cls.type, Py_tp_free));
  }
  return Ref::borrow(cls.type);
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  return guard([&]() -> PyObject* {
    Ref name = Ref::steal(check(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), names().name)));
    // Returns null with a TypeError naming the type, which is how tp_new reports failure.
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
  });
}

}  // namespace velt::python
