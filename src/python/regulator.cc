// Regulator: creation, the two chaining options, event intake, decisions and
// the read-only signals. Every method checks the owning thread, then takes
// its borrow, then converts its arguments.
#include "python/regulator.h"

#include <memory>
#include <string>
#include <utility>

#include "python/arguments.h"
#include "python/borrow.h"
#include "python/class_type.h"
#include "python/conversions.h"
#include "python/decision.h"
#include "python/llm_event.h"
#include "python/module_attributes.h"
#include "python/results.h"
#include "python/thread_owner.h"
#include "regulator/regulator.h"
#include "regulator/snapshot/snapshot.h"

namespace velt::python {

namespace {

using Core = regulator::Regulator;

// The name used for this object in thread-affinity messages.
constexpr const char* TYPE_NAME = "velt_python::PyRegulator";

// ob_base comes first so that a PyObject* of this class can be cast to PyRegulator*. The allocator
// returns raw storage, so wrap builds owner and borrow in place with placement new and sets core
// last.
struct PyRegulator {
  PyObject ob_base;
  Core* core;  // owned; deliberately leaked if the object dies on a foreign thread
  // Checked first by every instance method. dealloc asks it whether the current thread may delete
  // core.
  ThreadOwner owner;
  // Read methods take this as a SharedBorrow and mutating methods as an ExclusiveBorrow. Each
  // borrow lasts for the whole body, including argument conversion.
  BorrowFlag borrow;
};

// Filled by create_class in add_regulator. wrap uses its type and alloc, and dealloc uses its
// free, so no Regulator can be made before add_regulator has run.
ClassType g_class;

// Valid only for objects of this class. Nothing else reaches these slots and methods, because the
// class cannot be subclassed.
PyRegulator* as_regulator(PyObject* self) noexcept { return reinterpret_cast<PyRegulator*>(self); }

// The core is moved into a unique_ptr before allocation. If alloc fails and check throws, the
// unique_ptr still deletes the core. Ownership passes to the object only after both members are
// constructed.
Ref wrap(Core core) {
  auto owned = std::make_unique<Core>(std::move(core));
  PyObject* object = check(g_class.alloc(g_class.type, 0));
  PyRegulator* regulator = as_regulator(object);
  new (&regulator->owner) ThreadOwner();
  new (&regulator->borrow) BorrowFlag();
  regulator->core = owned.release();
  return Ref::steal(object);
}

// A read-only method: owning thread, shared borrow, then the body.
template <class Body>
PyObject* read(PyObject* self, Body body) noexcept {
  // The thread check comes before the borrow, so a call from a foreign thread never touches the
  // borrow flag.
  return guard([&] {
    PyRegulator* regulator = as_regulator(self);
    regulator->owner.check(TYPE_NAME);
    SharedBorrow borrow(regulator->borrow);
    // The core is handed over as const, so read bodies can call only const members of Core. The
    // body's Ref is released while the borrow is still held.
    return body(static_cast<const Core&>(*regulator->core)).release();
  });
}

// A mutating method: owning thread, exclusive borrow (before any argument is
// converted, so a conversion calling back into this object is refused), body.
template <class Body>
PyObject* mutate(PyObject* self, Body body) noexcept {
  return guard([&] {
    PyRegulator* regulator = as_regulator(self);
    regulator->owner.check(TYPE_NAME);
    // Taken before the body parses or converts any argument. If to_u32, to_f64 or to_event calls
    // back into a method of this same object, that call meets the held borrow.
    ExclusiveBorrow borrow(regulator->borrow);
    return body(*regulator->core).release();
  });
}

// Signature pairs the name shown in errors with the parameter names and their count. parse<1>
// yields one parsed object, which is destructured below.
constexpr const char* FOR_USER_PARAMS[] = {"user_id"};
constexpr Signature FOR_USER{"Regulator.for_user()", FOR_USER_PARAMS, 1};

// A static method, so there is no self and no thread or borrow check. The returned object is new,
// and wrap gives it fresh owner and borrow members.
PyObject* for_user(PyObject*, const CallArguments& call) noexcept {
  return guard([&] {
    const auto [user_id] = call.parse<1>(FOR_USER);
    return wrap(Core::for_user(argument("user_id", user_id, to_text))).release();
  });
}

constexpr const char* WITH_COST_CAP_PARAMS[] = {"cap_tokens"};
constexpr Signature WITH_COST_CAP{"Regulator.with_cost_cap()", WITH_COST_CAP_PARAMS, 1};

// Returns self with an added reference, which allows chaining such as
// Regulator.for_user("alice").with_cost_cap(5000).
PyObject* with_cost_cap(PyObject* self, const CallArguments& call) noexcept {
  return mutate(self, [&](Core& core) {
    const auto [cap_tokens] = call.parse<1>(WITH_COST_CAP);
    core.with_cost_cap(argument("cap_tokens", cap_tokens, to_u32));
    return Ref::borrow(self);
  });
}

constexpr const char* WITH_WINDOW_PARAMS[] = {"window_secs"};
constexpr Signature WITH_WINDOW{"Regulator.with_implicit_correction_window_secs()", WITH_WINDOW_PARAMS, 1};

PyObject* with_implicit_correction_window_secs(PyObject* self, const CallArguments& call) noexcept {
  return mutate(self, [&](Core& core) {
    const auto [window_secs] = call.parse<1>(WITH_WINDOW);
    if (auto error = core.with_implicit_correction_window_secs(argument("window_secs", window_secs, to_f64))) {
      raise(PyExc_ValueError, error->message);
    }
    return Ref::borrow(self);
  });
}

// The returned reference points into the LLMEvent object that was passed in. It is used only
// during the on_event call that received that object.
const regulator::LLMEvent& to_event(PyObject* object) {
  const regulator::LLMEvent* event = llm_event_value(object);
  if (event == nullptr) {
    raise(PyExc_TypeError, "'" + type_name_of(object) + "' object cannot be converted to 'LLMEvent'");
  }
  return *event;
}

constexpr const char* ON_EVENT_PARAMS[] = {"event"};
constexpr Signature ON_EVENT{"Regulator.on_event()", ON_EVENT_PARAMS, 1};

// Returns None rather than self, so on_event cannot be chained the way the two with_ methods can.
PyObject* on_event(PyObject* self, const CallArguments& call) noexcept {
  return mutate(self, [&](Core& core) {
    const auto [event] = call.parse<1>(ON_EVENT);
    core.on_event(argument("event", event, to_event));
    return none_result();
  });
}

// A read method, so calling decide repeatedly leaves the state unchanged. The result changes only
// after mutating calls such as on_event.
PyObject* decide(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return wrap_decision(core.decide()); });
}

PyObject* confidence(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return f64_result(core.confidence()); });
}

PyObject* logprob_coverage(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return f64_result(core.logprob_coverage()); });
}

PyObject* total_tokens_out(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return u64_result(core.total_tokens_out()); });
}

PyObject* cost_cap_tokens(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return u64_result(core.cost_cap_tokens()); });
}

PyObject* tool_total_calls(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return u64_result(core.tool_total_calls()); });
}

// count_map_result turns the core's per-name counts into a Python mapping. The other signals here
// are single numbers converted by f64_result or u64_result.
PyObject* tool_counts_by_name(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return count_map_result(core.tool_counts_by_name()); });
}

PyObject* tool_total_duration_ms(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return u64_result(core.tool_total_duration_ms()); });
}

PyObject* tool_failure_count(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return u64_result(core.tool_failure_count()); });
}

PyObject* implicit_corrections_count(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return u64_result(core.implicit_corrections_count()); });
}

// metric_map_result builds the dict that METRICS_SNAPSHOT_DOC describes from the core's snapshot.
PyObject* metrics_snapshot(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return metric_map_result(core.metrics_snapshot()); });
}

PyObject* user_id(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return text_result(core.user_id()); });
}

// optional_text_result maps an empty result to None and a present one to str.
PyObject* corrections_prelude(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return optional_text_result(core.corrections_prelude()); });
}

constexpr const char* INJECT_CORRECTIONS_PARAMS[] = {"user_prompt"};
constexpr Signature INJECT_CORRECTIONS{"Regulator.inject_corrections()", INJECT_CORRECTIONS_PARAMS, 1};

// Unlike the other methods with arguments, this one is a read. Its argument is converted under a
// shared borrow, and the core is left unchanged.
PyObject* inject_corrections(PyObject* self, const CallArguments& call) noexcept {
  return read(self, [&](const Core& core) {
    const auto [user_prompt] = call.parse<1>(INJECT_CORRECTIONS);
    return text_result(core.inject_corrections(argument("user_prompt", user_prompt, to_text)));
  });
}

// The text produced here is what from_json accepts.
PyObject* export_json(PyObject* self, PyObject*) noexcept {
  return read(self, [](const Core& core) { return text_result(regulator::snapshot::export_json(core)); });
}

constexpr const char* FROM_JSON_PARAMS[] = {"json_str"};
constexpr Signature FROM_JSON{"Regulator.from_json()", FROM_JSON_PARAMS, 1};

// Static like for_user. The snapshot's error message is prefixed, so a failed parse with message M
// surfaces as ValueError("JSON parse failed: M"). A successful restore is moved straight into a
// new object.
PyObject* from_json(PyObject*, const CallArguments& call) noexcept {
  return guard([&] {
    const auto [json_str] = call.parse<1>(FROM_JSON);
    auto restored = regulator::snapshot::from_json(argument("json_str", json_str, to_text));
    if (!restored.ok()) raise(PyExc_ValueError, "JSON parse failed: " + restored.error().message());
    return wrap(std::move(restored).value()).release();
  });
}

// Built under a shared borrow like any read. A user of alice with 120 tokens out gives
// "Regulator(user=alice, total_tokens_out=120)".
PyObject* repr(PyObject* self) noexcept {
  return read(self, [](const Core& core) {
    return text_result("Regulator(user=" + core.user_id() +
                       ", total_tokens_out=" + std::to_string(core.total_tokens_out()) + ")");
  });
}

// The type pointer is read before g_class.free releases the object's memory. It is needed
// afterwards both for the report and for dropping the instance's reference to its heap type.
void dealloc(PyObject* self) noexcept {
  PyRegulator* regulator = as_regulator(self);
  PyTypeObject* type = Py_TYPE(self);
  if (regulator->owner.is_current()) {
    delete regulator->core;
  } else {
    // The core may hold state tied to its thread's use; leaking it is the safe choice.
    regulator->owner.report_foreign_drop(TYPE_NAME, reinterpret_cast<PyObject*>(type));
  }
  // Cleared whichever branch ran, so after the free no pointer to the core remains in the object.
  regulator->core = nullptr;
  g_class.free(self);
  // The temporary Ref is destroyed at the end of the statement. That gives up the reference each
  // heap-type instance holds on its type, and it must come after free, which still uses the type.
  Ref::steal(reinterpret_cast<PyObject*>(type));
}

// Becomes the class docstring through the Py_tp_doc slot.
constexpr const char* CLASS_DOC =
    "External regulatory layer for an LLM agent loop.\n"
    "\n"
    "Construct with `Regulator.for_user(user_id)`, optionally chain\n"
    "`.with_cost_cap(n)` to override the default cumulative-token cap, then\n"
    "feed `LLMEvent` objects via `on_event(...)` and branch on `decide()`.\n"
    "\n"
    "Not thread-safe: do not share instances across Python threads. Each\n"
    "agent loop owns its own regulator.";

// The "name(args)\n--\n\n" header is CPython's text-signature convention, which inspect reads.
// $self marks the bound parameter on instance methods, and the static methods omit it.
constexpr const char* FOR_USER_DOC =
    "for_user(user_id)\n--\n\n"
    "Create a fresh regulator bound to a user identity. Use\n"
    "`from_json(...)` to restore a saved snapshot instead.";

constexpr const char* WITH_COST_CAP_DOC =
    "with_cost_cap($self, cap_tokens)\n--\n\n"
    "Mutable: override the default cumulative output-token cap used by\n"
    "the `cost_cap_reached` circuit-break check. Returns the same object\n"
    "for method chaining.";

constexpr const char* WITH_WINDOW_DOC =
    "with_implicit_correction_window_secs($self, window_secs)\n--\n\n"
    "Mutable: enable implicit correction detection with a window in seconds.\n"
    "\n"
    "A `turn_start` arriving within this window of the previous\n"
    "`turn_complete` and mapping to the same topic cluster is treated as a\n"
    "retry: a synthetic correction is recorded against the cluster, with\n"
    "the new user message as its text. Typical values are 30 to 60 seconds\n"
    "for chat interfaces. A non-finite or non-positive value raises\n"
    "`ValueError`. Returns self for chaining::\n"
    "\n"
    "    r = Regulator.for_user(\"alice\").with_implicit_correction_window_secs(30.0)";

constexpr const char* ON_EVENT_DOC =
    "on_event($self, event)\n--\n\n"
    "Mutable: feed one event into the regulator.\n"
    "\n"
    "The wrapped `CognitiveSession` accumulates state per turn, and the\n"
    "regulator buffers the response between `turn_complete` and\n"
    "`quality_feedback`. Typical per-turn order: `turn_start`, optional\n"
    "`token` stream, `turn_complete`, `cost`, optional `quality_feedback`,\n"
    "optional `user_correction`.";

constexpr const char* DECIDE_DOC =
    "decide($self)\n--\n\n"
    "Return a regulatory decision for the current state. Call after\n"
    "feeding the turn's events; call repeatedly to re-probe, results\n"
    "update as new events come in.";

constexpr const char* CONFIDENCE_DOC =
    "confidence($self)\n--\n\n"
    "Hybrid confidence in [0, 1]: mean negative log-likelihood over the\n"
    "rolling log-probability window when available, otherwise a structural\n"
    "heuristic (length and question-mark ratio).";

constexpr const char* LOGPROB_COVERAGE_DOC =
    "logprob_coverage($self)\n--\n\n"
    "Fraction of the last turn's tokens that carried usable\n"
    "log-probabilities, in [0, 1]. Low values mean the provider exposed\n"
    "none and the structural fallback is in use.";

constexpr const char* TOTAL_TOKENS_OUT_DOC =
    "total_tokens_out($self)\n--\n\n"
    "Cumulative `tokens_out` across all `cost` events since creation or the\n"
    "last restore.";

constexpr const char* COST_CAP_TOKENS_DOC =
    "cost_cap_tokens($self)\n--\n\n"
    "The current cost cap (default, or set via `with_cost_cap`).";

constexpr const char* TOOL_TOTAL_CALLS_DOC =
    "tool_total_calls($self)\n--\n\n"
    "Total tool calls observed in the current turn. Resets on `turn_start`.";

constexpr const char* TOOL_COUNTS_BY_NAME_DOC =
    "tool_counts_by_name($self)\n--\n\n"
    "Counts per tool name in the current turn.";

constexpr const char* TOOL_TOTAL_DURATION_MS_DOC =
    "tool_total_duration_ms($self)\n--\n\n"
    "Sum of `duration_ms` from `tool_result` events in the current turn.";

constexpr const char* TOOL_FAILURE_COUNT_DOC =
    "tool_failure_count($self)\n--\n\n"
    "Number of `tool_result` events with `success == False` in the current\n"
    "turn.";

constexpr const char* IMPLICIT_CORRECTIONS_COUNT_DOC =
    "implicit_corrections_count($self)\n--\n\n"
    "Count of implicit corrections synthesised since creation or the last\n"
    "`from_json`. Always 0 when `with_implicit_correction_window_secs` has\n"
    "not been called. A per-process counter that resets on `from_json`\n"
    "(not persisted).";

constexpr const char* METRICS_SNAPSHOT_DOC =
    "metrics_snapshot($self)\n--\n\n"
    "One-call snapshot of every numeric observability signal as a\n"
    "`dict[str, float]`, ready to be forwarded key by key to a metrics\n"
    "client. Keys are stable and prefixed with \"velt.\" so that they do not\n"
    "collide with the application's own names.";

// Only the signature header, so help() shows the signature with an empty description.
constexpr const char* USER_ID_DOC = "user_id($self)\n--\n\n";

constexpr const char* CORRECTIONS_PRELUDE_DOC =
    "corrections_prelude($self)\n--\n\n"
    "Returns the bulleted correction-history block when the current\n"
    "decision is `procedural_warning`, else `None`. The primitive behind\n"
    "`inject_corrections`.";

constexpr const char* INJECT_CORRECTIONS_DOC =
    "inject_corrections($self, user_prompt)\n--\n\n"
    "One-call helper: prepends the correction-history block to\n"
    "`user_prompt` when patterns apply, returns `user_prompt` unchanged\n"
    "otherwise.";

constexpr const char* EXPORT_JSON_DOC =
    "export_json($self)\n--\n\n"
    "Export state as a JSON string containing the learned state and the\n"
    "correction patterns, so that patterns survive process restarts.\n"
    "Persist it anywhere and restore it with `from_json`.";

constexpr const char* FROM_JSON_DOC =
    "from_json(json_str)\n--\n\n"
    "Restore a regulator from a snapshot produced by `export_json`.\n"
    "Raises `ValueError` on malformed JSON.";

// Methods that take arguments go through method_with_arguments. The METH_NOARGS ones receive a
// null second argument and ignore it. The two METH_STATIC entries get no instance. The all-null
// entry ends the table.
PyMethodDef METHODS[] = {
    method_with_arguments<for_user>("for_user", METH_STATIC, FOR_USER_DOC),
    method_with_arguments<with_cost_cap>("with_cost_cap", 0, WITH_COST_CAP_DOC),
    method_with_arguments<with_implicit_correction_window_secs>("with_implicit_correction_window_secs", 0,
                                                                WITH_WINDOW_DOC),
    method_with_arguments<on_event>("on_event", 0, ON_EVENT_DOC),
    {"decide", as_cfunction(decide), METH_NOARGS, DECIDE_DOC},
    {"confidence", as_cfunction(confidence), METH_NOARGS, CONFIDENCE_DOC},
    {"logprob_coverage", as_cfunction(logprob_coverage), METH_NOARGS, LOGPROB_COVERAGE_DOC},
    {"total_tokens_out", as_cfunction(total_tokens_out), METH_NOARGS, TOTAL_TOKENS_OUT_DOC},
    {"cost_cap_tokens", as_cfunction(cost_cap_tokens), METH_NOARGS, COST_CAP_TOKENS_DOC},
    {"tool_total_calls", as_cfunction(tool_total_calls), METH_NOARGS, TOOL_TOTAL_CALLS_DOC},
    {"tool_counts_by_name", as_cfunction(tool_counts_by_name), METH_NOARGS, TOOL_COUNTS_BY_NAME_DOC},
    {"tool_total_duration_ms", as_cfunction(tool_total_duration_ms), METH_NOARGS, TOOL_TOTAL_DURATION_MS_DOC},
    {"tool_failure_count", as_cfunction(tool_failure_count), METH_NOARGS, TOOL_FAILURE_COUNT_DOC},
    {"implicit_corrections_count", as_cfunction(implicit_corrections_count), METH_NOARGS,
     IMPLICIT_CORRECTIONS_COUNT_DOC},
    {"metrics_snapshot", as_cfunction(metrics_snapshot), METH_NOARGS, METRICS_SNAPSHOT_DOC},
    {"user_id", as_cfunction(user_id), METH_NOARGS, USER_ID_DOC},
    {"corrections_prelude", as_cfunction(corrections_prelude), METH_NOARGS, CORRECTIONS_PRELUDE_DOC},
    method_with_arguments<inject_corrections>("inject_corrections", 0, INJECT_CORRECTIONS_DOC),
    {"export_json", as_cfunction(export_json), METH_NOARGS, EXPORT_JSON_DOC},
    method_with_arguments<from_json>("from_json", METH_STATIC, FROM_JSON_DOC),
    {nullptr, nullptr, 0, nullptr},
};

// tp_new is no_constructor. The instances built in this file come only from wrap, through for_user
// and from_json.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

// Basic size sizeof(PyRegulator), item size 0. With Py_TPFLAGS_DEFAULT alone, there is no
// Py_TPFLAGS_BASETYPE, so Python code cannot subclass Regulator. There is no Py_TPFLAGS_HAVE_GC
// either, so the cycle collector does not track instances.
PyType_Spec TYPE_SLOTS_AND_FLAGS = {
    "velt.Regulator",
    static_cast<int>(sizeof(PyRegulator)),
    0,
    Py_TPFLAGS_DEFAULT,
    SLOTS,
};

}  // namespace

// Must run before any Regulator exists, since it fills g_class. module.cc calls it after the other
// four classes.
void add_regulator(PyObject* module) { add_to_module(module, "Regulator", create_class(TYPE_SLOTS_AND_FLAGS, g_class)); }

}  // namespace velt::python
