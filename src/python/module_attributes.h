// Adding a public name to the module: appended to __all__, then set.
#pragma once

#include "python/python_api.h"

#include "python/ref.h"

namespace velt::python {

// Creates __all__ (empty) on the first addition. A failed append is an
// internal fault; throws ErrorAlreadySet with the exception set.
void add_to_module(PyObject* module, const char* name, Ref value);

}  // namespace velt::python
