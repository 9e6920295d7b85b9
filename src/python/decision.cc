// Decision: the kind, the kind-specific fields (None for other kinds) and
// one is_* predicate per kind.
#include "python/decision.h"

#include <string>
#include <utility>

#include "python/circuit_break_reason.h"
#include "python/class_type.h"
#include "python/correction_pattern.h"
#include "python/module_attributes.h"
#include "python/results.h"

namespace velt::python {

namespace {

using regulator::Decision;
using regulator::DecisionKind;

// Filled by create_class in add_decision; wrap_decision and dealloc use its cached alloc and free
// slots.
ClassType g_class;

// Valid only for instances of this class; every caller below is reached through this type's slots.
const Decision& decision(PyObject* self) noexcept { return value_of<Decision>(self); }

// The field of the held decision when it is of kind `Kind`, else None.
template <class Kind, class Convert>
PyObject* field(PyObject* self, Convert convert) noexcept {
  return guard([&] {
    // The decision's value is a variant, and get_if yields a pointer only when it holds the
    // alternative Kind; for example drift_score on a circuit_break decision returns None instead
    // of raising.
    const auto* value = std::get_if<Kind>(&decision(self).value);
    return (value != nullptr ? convert(*value) : none_result()).release();
  });
}

// The same name repr shows after "Decision.", as given by regulator::kind_name for the held kind.
PyObject* get_kind(PyObject* self, void*) noexcept {
  return guard([&] { return text_result(regulator::kind_name(decision(self).kind())).release(); });
}

// The three scope-drift getters read the same ScopeDriftWarn alternative; the token lists are
// converted to Python lists of str on each access.
PyObject* get_drift_score(PyObject* self, void*) noexcept {
  return field<regulator::ScopeDriftWarn>(self, [](const auto& d) { return f64_result(d.drift_score); });
}

PyObject* get_drift_tokens(PyObject* self, void*) noexcept {
  return field<regulator::ScopeDriftWarn>(self, [](const auto& d) { return text_list_result(d.drift_tokens); });
}

PyObject* get_task_tokens(PyObject* self, void*) noexcept {
  return field<regulator::ScopeDriftWarn>(self, [](const auto& d) { return text_list_result(d.task_tokens); });
}

// Returned as a CircuitBreakReason object built by wrap_circuit_break_reason, not as text.
PyObject* get_reason(PyObject* self, void*) noexcept {
  return field<regulator::CircuitBreak>(self, [](const auto& d) { return wrap_circuit_break_reason(d.reason); });
}

PyObject* get_suggestion(PyObject* self, void*) noexcept {
  return field<regulator::CircuitBreak>(self, [](const auto& d) { return text_result(d.suggestion); });
}

// list_result applies wrap_correction_pattern to each held pattern, which copies it into a new
// CorrectionPattern, so the returned objects do not share storage with this decision.
PyObject* get_patterns(PyObject* self, void*) noexcept {
  return field<regulator::ProceduralWarning>(
      self, [](const auto& d) { return list_result(d.patterns, wrap_correction_pattern); });
}

// One instantiation per DecisionKind backs each is_* method; under METH_NOARGS the second argument
// is always NULL and is ignored.
template <DecisionKind Kind>
PyObject* is_kind(PyObject* self, PyObject*) noexcept {
  return guard([&] { return bool_result(decision(self).kind() == Kind).release(); });
}

// For example a continue decision gives Decision.continue.
PyObject* repr(PyObject* self) noexcept {
  return guard([&] {
    return text_result("Decision." + std::string(regulator::kind_name(decision(self).kind()))).release();
  });
}

// Destroys the held Decision, frees the memory and releases the instance's reference to its heap
// type.
void dealloc(PyObject* self) noexcept { destroy_value_object<Decision>(self, g_class); }

constexpr const char* CLASS_DOC =
    "The output of [`Regulator.decide`]. Branch on `.kind`; variant-specific\n"
    "attributes return `None` when not applicable.\n"
    "\n"
    "Variants:\n"
    "- `continue` — no intervention required.\n"
    "- `scope_drift_warn` — use `.drift_score`, `.drift_tokens`, `.task_tokens`.\n"
    "- `circuit_break` — use `.reason` (a `CircuitBreakReason`) and `.suggestion`.\n"
    "- `procedural_warning` — use `.patterns` (list of `CorrectionPattern`).\n"
    "- `low_confidence_spans` — reserved; `.spans` currently unused.";

// Each docstring begins with "name($self)" and a "--" line, the form CPython reads as
// __text_signature__, so inspect shows these as taking no arguments.
PyMethodDef METHODS[] = {
    {"is_continue", as_cfunction(is_kind<DecisionKind::Continue>), METH_NOARGS, "is_continue($self)\n--\n\n"},
    {"is_scope_drift", as_cfunction(is_kind<DecisionKind::ScopeDriftWarn>), METH_NOARGS,
     "is_scope_drift($self)\n--\n\n"},
    {"is_circuit_break", as_cfunction(is_kind<DecisionKind::CircuitBreak>), METH_NOARGS,
     "is_circuit_break($self)\n--\n\n"},
    {"is_procedural_warning", as_cfunction(is_kind<DecisionKind::ProceduralWarning>), METH_NOARGS,
     "is_procedural_warning($self)\n--\n\n"},
    {"is_low_confidence", as_cfunction(is_kind<DecisionKind::LowConfidenceSpans>), METH_NOARGS,
     "is_low_confidence($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No setters, so every attribute is read-only; the variant-specific ones return None for other
// kinds rather than raising.
PyGetSetDef GETTERS[] = {
    {"kind", get_kind, nullptr, nullptr, nullptr},
    {"drift_score", get_drift_score, nullptr, nullptr, nullptr},
    {"drift_tokens", get_drift_tokens, nullptr, nullptr, nullptr},
    {"task_tokens", get_task_tokens, nullptr, nullptr, nullptr},
    {"reason", get_reason, nullptr, nullptr, nullptr},
    {"suggestion", get_suggestion, nullptr, nullptr, nullptr},
    {"patterns", get_patterns, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// no_constructor as tp_new makes Decision() raise TypeError; instances come only from
// wrap_decision.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETTERS},
    {0, nullptr},
};

// Sized for the header plus the Decision; without Py_TPFLAGS_BASETYPE the class cannot be
// subclassed.
PyType_Spec TYPE_SLOTS_AND_FLAGS = {
    "velt.Decision",
    static_cast<int>(sizeof(ValueObject<Decision>)),
    0,
    Py_TPFLAGS_DEFAULT,
    SLOTS,
};

}  // namespace

// Builds the type once, caching it in g_class, and adds it to the module as Decision.
void add_decision(PyObject* module) { add_to_module(module, "Decision", create_class(TYPE_SLOTS_AND_FLAGS, g_class)); }

// Taken by value so a caller can move a decision in; it is then moved into the object's storage
// without a copy.
Ref wrap_decision(Decision value) { return make_value_object(g_class, std::move(value)); }

}  // namespace velt::python
