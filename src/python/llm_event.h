// The Python class LLMEvent: an immutable event built by static factories.
#pragma once

#include "python/python_api.h"

#include "regulator/event.h"

namespace velt::python {

void add_llm_event(PyObject* module);

// The event held by `object`, or null when it is not an LLMEvent.
const regulator::LLMEvent* llm_event_value(PyObject* object) noexcept;

}  // namespace velt::python
