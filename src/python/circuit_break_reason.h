// The Python class CircuitBreakReason: why a circuit break fired.
#pragma once

#include "python/python_api.h"

#include "python/ref.h"
#include "regulator/decision.h"

namespace velt::python {

void add_circuit_break_reason(PyObject* module);

// A new CircuitBreakReason object holding a copy of `reason`.
Ref wrap_circuit_break_reason(const regulator::CircuitBreakReason& reason);

}  // namespace velt::python
