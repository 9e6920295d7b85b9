// CircuitBreakReason: the kind, and each kind's fields (None for other kinds).
#include "python/circuit_break_reason.h"

#include <string>

#include "python/class_type.h"
#include "python/module_attributes.h"
#include "python/results.h"

namespace velt::python {

namespace {

using regulator::CircuitBreakReason;

// Set by create_class when the module adds the class; dealloc and wrap_circuit_break_reason use it
// afterwards.
ClassType g_class;

// The field of the held reason when it is of kind `Kind`, else None.
template <class Kind, class Convert>
PyObject* field(PyObject* self, Convert convert) noexcept {
  return guard([&] {
    // std::get_if yields a pointer only when the variant holds Kind, so a getter for another
    // variant's field returns None instead of raising.
    const auto* reason = std::get_if<Kind>(&value_of<CircuitBreakReason>(self).value);
    // release hands the new reference to the caller, since a getter must return one.
    return (reason != nullptr ? convert(*reason) : none_result()).release();
  });
}

PyObject* get_kind(PyObject* self, void*) noexcept {
  // The kind is exposed as the text from regulator::kind_name.
  return guard([&] { return text_result(regulator::kind_name(value_of<CircuitBreakReason>(self).kind())).release(); });
}

PyObject* get_tokens_spent(PyObject* self, void*) noexcept {
  return field<regulator::CostCapReached>(self, [](const auto& r) { return u64_result(r.tokens_spent); });
}

PyObject* get_tokens_cap(PyObject* self, void*) noexcept {
  return field<regulator::CostCapReached>(self, [](const auto& r) { return u64_result(r.tokens_cap); });
}

PyObject* get_mean_quality_last_n(PyObject* self, void*) noexcept {
  // This field is converted as a float; the other two CostCapReached fields are unsigned integers.
  return field<regulator::CostCapReached>(self, [](const auto& r) { return f64_result(r.mean_quality_last_n); });
}

PyObject* get_turns(PyObject* self, void*) noexcept {
  return field<regulator::QualityDeclineNoRecovery>(self, [](const auto& r) { return u64_result(r.turns); });
}

PyObject* get_mean_delta(PyObject* self, void*) noexcept {
  return field<regulator::QualityDeclineNoRecovery>(self, [](const auto& r) { return f64_result(r.mean_delta); });
}

PyObject* get_cluster(PyObject* self, void*) noexcept {
  // cluster and tool_name come back as text; the counts of these variants come back as unsigned
  // integers.
  return field<regulator::RepeatedFailurePattern>(self, [](const auto& r) { return text_result(r.cluster); });
}

PyObject* get_failure_count(PyObject* self, void*) noexcept {
  return field<regulator::RepeatedFailurePattern>(self, [](const auto& r) { return u64_result(r.failure_count); });
}

PyObject* get_tool_name(PyObject* self, void*) noexcept {
  return field<regulator::RepeatedToolCallLoop>(self, [](const auto& r) { return text_result(r.tool_name); });
}

PyObject* get_consecutive_count(PyObject* self, void*) noexcept {
  return field<regulator::RepeatedToolCallLoop>(self, [](const auto& r) { return u64_result(r.consecutive_count); });
}

PyObject* repr(PyObject* self) noexcept {
  return guard([&] {
    // The repr is "CircuitBreakReason." followed by the kind name; no field values are included.
    const auto kind = regulator::kind_name(value_of<CircuitBreakReason>(self).kind());
    return text_result("CircuitBreakReason." + std::string(kind)).release();
  });
}

// Passes g_class along with the object to the shared value-object teardown.
void dealloc(PyObject* self) noexcept { destroy_value_object<CircuitBreakReason>(self, g_class); }

constexpr const char* CLASS_DOC =
    "Why a `CircuitBreak` fired. Branch on `.kind`.\n"
    "\n"
    "Variants:\n"
    "- `cost_cap_reached` — use `.tokens_spent`, `.tokens_cap`, `.mean_quality_last_n`.\n"
    "- `quality_decline_no_recovery` — use `.turns`, `.mean_delta`.\n"
    "- `repeated_failure_pattern` — use `.cluster`, `.failure_count`.\n"
    "- `repeated_tool_call_loop` — use `.tool_name`, `.consecutive_count`.";

// Each entry has a getter and no setter, so the attributes are read-only; the all-null entry ends
// the table, as CPython requires.
PyGetSetDef GETTERS[] = {
    {"kind", get_kind, nullptr, nullptr, nullptr},
    {"tokens_spent", get_tokens_spent, nullptr, nullptr, nullptr},
    {"tokens_cap", get_tokens_cap, nullptr, nullptr, nullptr},
    {"mean_quality_last_n", get_mean_quality_last_n, nullptr, nullptr, nullptr},
    {"turns", get_turns, nullptr, nullptr, nullptr},
    {"mean_delta", get_mean_delta, nullptr, nullptr, nullptr},
    {"cluster", get_cluster, nullptr, nullptr, nullptr},
    {"failure_count", get_failure_count, nullptr, nullptr, nullptr},
    {"tool_name", get_tool_name, nullptr, nullptr, nullptr},
    {"consecutive_count", get_consecutive_count, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// tp_new is no_constructor, so calling the class from Python raises TypeError and instances come
// only from wrap_circuit_break_reason; the {0, nullptr} slot ends the list.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, GETTERS},
    {0, nullptr},
};

// The basic size is the C++ wrapper that holds the reason, and the item size is 0; create_class
// may add the immutable-type flag to these flags before the type is built.
PyType_Spec TYPE_SLOTS_AND_FLAGS = {
    "velt.CircuitBreakReason",
    static_cast<int>(sizeof(ValueObject<CircuitBreakReason>)),
    0,
    Py_TPFLAGS_DEFAULT,
    SLOTS,
};

}  // namespace

void add_circuit_break_reason(PyObject* module) {
  add_to_module(module, "CircuitBreakReason", create_class(TYPE_SLOTS_AND_FLAGS, g_class));
}

Ref wrap_circuit_break_reason(const CircuitBreakReason& reason) {
  // The reason is copied, so the Python object does not depend on the caller's instance.
  return make_value_object(g_class, CircuitBreakReason(reason));
}

}  // namespace velt::python
