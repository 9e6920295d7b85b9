// The Python class CorrectionPattern: a read-only learned correction rule.
#pragma once

#include "python/python_api.h"

#include "python/ref.h"
#include "regulator/correction/correction_pattern.h"

namespace velt::python {

void add_correction_pattern(PyObject* module);

// A new CorrectionPattern object holding a copy of `pattern`.
Ref wrap_correction_pattern(const regulator::CorrectionPattern& pattern);

}  // namespace velt::python
