// The Python class Regulator: one core regulator per object, used only on
// the thread that created it.
#pragma once

#include "python/python_api.h"

namespace velt::python {

void add_regulator(PyObject* module);

}  // namespace velt::python
