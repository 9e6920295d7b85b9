// CorrectionPattern: the fields of a learned pattern as read-only attributes.
#include "python/correction_pattern.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "python/class_type.h"
#include "python/module_attributes.h"
#include "python/results.h"

namespace velt::python {

namespace {

using regulator::CorrectionPattern;

// Filled by create_class in add_correction_pattern; make_value_object and destroy_value_object
// call its cached alloc and free slots, so wrap_correction_pattern relies on
// add_correction_pattern having run first.
ClassType g_class;

// The cast assumes `self` is an instance of this class; the getters and repr below are reached
// only through this type's slots, which guarantees it.
const CorrectionPattern& pattern(PyObject* self) noexcept { return value_of<CorrectionPattern>(self); }

// Two decimals in fixed notation; non-finite values by name.
std::string two_decimals(double value) {
  // Handled before snprintf so the repr shows NaN, inf or -inf whatever the C library would print
  // for them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest finite double, about 1.8e308, prints as 309 integer digits plus a point and two
  // decimals, well within 400 bytes.
  char buffer[400];  // fits any finite double in fixed notation
  // snprintf returns the length without the terminating NUL, so the string holds exactly the
  // printed text; for example 0.8 gives "0.80".
  const int length = std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Each getter converts one field of the held pattern to a new Python object on every access; guard
// turns a failed conversion into NULL with the exception set.
PyObject* get_user_id(PyObject* self, void*) noexcept {
  return guard([&] { return text_result(pattern(self).user_id).release(); });
}

PyObject* get_topic_cluster(PyObject* self, void*) noexcept {
  return guard([&] { return text_result(pattern(self).topic_cluster).release(); });
}

PyObject* get_pattern_name(PyObject* self, void*) noexcept {
  return guard([&] { return text_result(pattern(self).pattern_name).release(); });
}

PyObject* get_learned_from_turns(PyObject* self, void*) noexcept {
  return guard([&] { return u64_result(pattern(self).learned_from_turns).release(); });
}

PyObject* get_confidence(PyObject* self, void*) noexcept {
  return guard([&] { return f64_result(pattern(self).confidence).release(); });
}

PyObject* get_example_corrections(PyObject* self, void*) noexcept {
  return guard([&] { return text_list_result(pattern(self).example_corrections).release(); });
}

// Fields are joined without quoting; for example user "u1", cluster "db", 3 turns and confidence
// 0.8 give CorrectionPattern(user=u1, cluster=db, turns=3, conf=0.80).
PyObject* repr(PyObject* self) noexcept {
  return guard([&] {
    const CorrectionPattern& value = pattern(self);
    return text_result("CorrectionPattern(user=" + value.user_id + ", cluster=" + value.topic_cluster +
                       ", turns=" + std::to_string(value.learned_from_turns) +
                       ", conf=" + two_decimals(value.confidence) + ")")
        .release();
  });
}

// Runs the CorrectionPattern destructor, frees through the slot cached in g_class and drops the
// reference the instance held on its heap type.
void dealloc(PyObject* self) noexcept { destroy_value_object<CorrectionPattern>(self, g_class); }

constexpr const char* CLASS_DOC =
    "A learned procedural rule extracted from repeated `user_correction`\n"
    "events on the same topic cluster.\n"
    "\n"
    "Frozen / read-only from Python; the fields are set by the regulator\n"
    "when a pattern emerges.";

constexpr const char* PATTERN_NAME_DOC =
    "Opaque pattern identifier (currently `corrections_on_{cluster}`).\n"
    "Apps read `example_corrections` for the raw correction texts to\n"
    "inject into the next LLM prompt.";

// Every entry has a null setter, so assigning any attribute from Python raises; the all-null entry
// ends the table.
PyGetSetDef GETTERS[] = {
    {"user_id", get_user_id, nullptr, nullptr, nullptr},
    {"topic_cluster", get_topic_cluster, nullptr, nullptr, nullptr},
    {"pattern_name", get_pattern_name, nullptr, PATTERN_NAME_DOC, nullptr},
    {"learned_from_turns", get_learned_from_turns, nullptr, nullptr, nullptr},
    {"confidence", get_confidence, nullptr, nullptr, nullptr},
    {"example_corrections", get_example_corrections, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With no_constructor as tp_new, calling CorrectionPattern() raises TypeError; instances come only
// from wrap_correction_pattern.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, GETTERS},
    {0, nullptr},
};

// The basic size covers the PyObject header plus the pattern; item size is 0 and the flags lack
// Py_TPFLAGS_BASETYPE, so the class cannot be subclassed.
PyType_Spec TYPE_SLOTS_AND_FLAGS = {
    "velt.CorrectionPattern",
    static_cast<int>(sizeof(ValueObject<CorrectionPattern>)),
    0,
    Py_TPFLAGS_DEFAULT,
    SLOTS,
};

}  // namespace

// create_class builds the type on the first call and caches it in g_class; the module attribute is
// named CorrectionPattern.
void add_correction_pattern(PyObject* module) {
  add_to_module(module, "CorrectionPattern", create_class(TYPE_SLOTS_AND_FLAGS, g_class));
}

// The pattern is copied here, then that copy is moved into the new object's storage.
Ref wrap_correction_pattern(const CorrectionPattern& value) { return make_value_object(g_class, CorrectionPattern(value)); }

}  // namespace velt::python
