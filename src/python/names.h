// Attribute names the binding looks up, interned once per process.
#pragma once

#include "python/python_api.h"

namespace velt::python {

struct InternedNames {
  PyObject* all = nullptr;     // "__all__"
  PyObject* name = nullptr;    // "__name__"
  PyObject* module = nullptr;  // "__module__"
};

bool intern_names();
const InternedNames& names() noexcept;

}  // namespace velt::python
