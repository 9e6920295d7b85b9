// The extension module `velt`: claimed by one interpreter per process,
// created once, and populated with its five classes and its version.
#include "python/python_api.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "python/circuit_break_reason.h"
#include "python/correction_pattern.h"
#include "python/decision.h"
#include "python/errors.h"
#include "python/llm_event.h"
#include "python/module_attributes.h"
#include "python/names.h"
#include "python/ref.h"
#include "python/regulator.h"
#include "python/results.h"

namespace velt::python {

namespace {

constexpr std::int64_t NO_INTERPRETER = -1;

// The first interpreter to initialise the module owns it for the process.
std::atomic<std::int64_t> g_owner_interpreter{NO_INTERPRETER};
PyObject* g_module = nullptr;  // created once, never torn down

// Module objects are shared by reference across re-initialisation, so there
// is no per-module state (m_size 0 lets CPython call us again on re-import).
PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, "velt", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

void claim_interpreter() {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "could not read the interpreter id");
    throw_error_set();
  }
  std::int64_t owner = NO_INTERPRETER;
  if (!g_owner_interpreter.compare_exchange_strong(owner, current) && owner != current) {
    raise(PyExc_ImportError, "velt does not support subinterpreters: it is already initialised in interpreter " +
                                 std::to_string(owner) + ", and this is interpreter " + std::to_string(current));
  }
}

Ref create_module() {
  if (!create_internal_fault_type() || !intern_names()) throw_error_set();
  Ref module = Ref::steal(check(PyModule_Create(&g_definition)));
  add_llm_event(module.get());
  add_decision(module.get());
  add_circuit_break_reason(module.get());
  add_correction_pattern(module.get());
  add_regulator(module.get());
  add_to_module(module.get(), "__version__", text_result("0.1.0"));
  return module;
}

PyObject* initialise() noexcept {
  return guard([]() -> PyObject* {
    claim_interpreter();
    if (g_module == nullptr) g_module = create_module().release();
    return Ref::borrow(g_module).release();
  });
}

}  // namespace

}  // namespace velt::python

PyMODINIT_FUNC PyInit_velt(void) { return velt::python::initialise(); }
