// The Python class Decision: what the regulator advises after a turn.
#pragma once

#include "python/python_api.h"

#include "python/ref.h"
#include "regulator/decision.h"

namespace velt::python {

void add_decision(PyObject* module);

// A new Decision object holding `decision`.
Ref wrap_decision(regulator::Decision decision);

}  // namespace velt::python
