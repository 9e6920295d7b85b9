// The module's public names and its __all__ list, kept in step.
#include "python/module_attributes.h"

#include "python/errors.h"
#include "python/names.h"

namespace velt::python {

namespace {

// Returns whatever __all__ the module already has, of any type, or attaches a new empty list. The
// list check happens in add_to_module, so a non-list __all__ reaches it unchanged.
Ref all_list(PyObject* module) {
  if (PyObject_HasAttr(module, names().all)) return Ref::steal(check(PyObject_GetAttr(module, names().all)));
  Ref list = Ref::steal(check(PyList_New(0)));
  if (PyObject_SetAttr(module, names().all, list.get()) < 0) throw_error_set();
  return list;
}

}  // namespace

void add_to_module(PyObject* module, const char* name, Ref value) {
  Ref all = all_list(module);
  Ref key = Ref::steal(check(PyUnicode_InternFromString(name)));
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), key.get()) < 0) {
    PyErr_Clear();
    set_internal_fault("could not append to the module's __all__");
    throw_error_set();
  }
  if (PyObject_SetAttr(module, key.get(), value.get()) < 0) throw_error_set();
}

}  // namespace velt::python
