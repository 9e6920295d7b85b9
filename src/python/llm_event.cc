// LLMEvent: one factory per event kind plus the OpenTelemetry span reader;
// the only thing readable from Python is the kind.
#include "python/llm_event.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/arguments.h"
#include "python/class_type.h"
#include "python/conversions.h"
#include "python/module_attributes.h"
#include "python/results.h"
#include "regulator/otel/span_reader.h"

namespace velt::python {

namespace {

using regulator::LLMEvent;

// Set by create_class in add_llm_event; llm_event_value compares against its type, and wrap and
// from_otel_span_json allocate through it.
ClassType g_class;

// The event is moved once, straight into its place in the new object.
template <class Kind>
Ref wrap(Kind&& event) {
  // The lambda must be noexcept for emplace_value_object's static_assert, since it runs after
  // allocation, where a failure could not be undone.
  return emplace_value_object<LLMEvent>(g_class, [&]() noexcept {
    return LLMEvent{LLMEvent::Payload{std::in_place_type<std::decay_t<Kind>>, std::move(event)}};
  });
}

constexpr const char* TURN_START_PARAMS[] = {"user_message"};
// The count equals the number of names here; in COST, QUALITY_FEEDBACK, TOOL_CALL and TOOL_RESULT
// it is smaller by exactly the parameters their docstrings show with "=None".
constexpr Signature TURN_START{"LLMEvent.turn_start()", TURN_START_PARAMS, 1};

PyObject* turn_start(PyObject*, const CallArguments& call) noexcept {
  return guard([&] {
    const auto [message] = call.parse<1>(TURN_START);
    // A non-str user_message raises TypeError reworded as "argument 'user_message': ...".
    return wrap(regulator::TurnStart{argument("user_message", message, to_text)}).release();
  });
}

constexpr const char* TOKEN_PARAMS[] = {"token", "logprob", "index"};
constexpr Signature TOKEN{"LLMEvent.token()", TOKEN_PARAMS, 3};

PyObject* token(PyObject*, const CallArguments& call) noexcept {
  return guard([&] {
    const auto [text, logprob, index] = call.parse<3>(TOKEN);
    // The text is converted first, then logprob, then index, so with several bad arguments the
    // error names the first in parameter order.
    regulator::Token event{argument("token", text, to_text), 0.0, 0};
    // to_f64 uses the float protocol, so an int is accepted as well as a float.
    event.logprob = argument("logprob", logprob, to_f64);
    // A negative or too large index raises CPython's OverflowError; reword_argument_error only
    // rewords TypeErrors, so that message does not name the argument.
    event.index = argument("index", index, to_u64);
    return wrap(std::move(event)).release();
  });
}

constexpr const char* TURN_COMPLETE_PARAMS[] = {"full_response"};
constexpr Signature TURN_COMPLETE{"LLMEvent.turn_complete()", TURN_COMPLETE_PARAMS, 1};

PyObject* turn_complete(PyObject*, const CallArguments& call) noexcept {
  return guard([&] {
    const auto [response] = call.parse<1>(TURN_COMPLETE);
    return wrap(regulator::TurnComplete{argument("full_response", response, to_text)}).release();
  });
}

constexpr const char* COST_PARAMS[] = {"tokens_in", "tokens_out", "wallclock_ms", "provider"};
constexpr Signature COST{"LLMEvent.cost()", COST_PARAMS, 3};

// cost takes three required counts and an optional provider, as COST_DOC shows.
PyObject* cost(PyObject*, const CallArguments& call) noexcept {
  return guard([&] {
    const auto [tokens_in, tokens_out, wallclock_ms, provider] = call.parse<4>(COST);
    regulator::Cost event;
    // Each count must lie in 0..4294967295; for example tokens_in=-1 raises OverflowError "out of
    // range integral type conversion attempted", without the parameter name.
    event.tokens_in = argument("tokens_in", tokens_in, to_u32);
    event.tokens_out = argument("tokens_out", tokens_out, to_u32);
    event.wallclock_ms = argument("wallclock_ms", wallclock_ms, to_u32);
    // An omitted or None provider leaves event.provider empty; anything else must be a str.
    event.provider = optional_argument("provider", provider, to_text);
    return wrap(std::move(event)).release();
  });
}

constexpr const char* QUALITY_FEEDBACK_PARAMS[] = {"quality", "fragment_spans"};
constexpr Signature QUALITY_FEEDBACK{"LLMEvent.quality_feedback()", QUALITY_FEEDBACK_PARAMS, 1};

PyObject* quality_feedback(PyObject*, const CallArguments& call) noexcept {
  return guard([&] {
    const auto [quality, spans] = call.parse<2>(QUALITY_FEEDBACK);
    regulator::QualityFeedback event;
    // quality is stored as given; this code does not check it against the [0, 1] range the
    // docstring names.
    event.quality = argument("quality", quality, to_f64);
    // With fragment_spans omitted or None the event's field is left as default-built; otherwise
    // each (start, end) 2-tuple becomes one FragmentSpan, for example [(0, 5), (9, 12)] gives two.
    if (auto pairs = optional_argument("fragment_spans", spans, to_spans)) {
      std::vector<regulator::FragmentSpan> fragments;
      // Reserving the exact count means the push_back loop never reallocates.
      fragments.reserve(pairs->size());
      for (const auto& [start, end] : *pairs) fragments.push_back({start, end});
      event.fragment_spans = std::move(fragments);
    }
    return wrap(std::move(event)).release();
  });
}

constexpr const char* USER_CORRECTION_PARAMS[] = {"correction_message", "corrects_last"};
constexpr Signature USER_CORRECTION{"LLMEvent.user_correction()", USER_CORRECTION_PARAMS, 2};

PyObject* user_correction(PyObject*, const CallArguments& call) noexcept {
  return guard([&] {
    const auto [message, corrects_last] = call.parse<2>(USER_CORRECTION);
    regulator::UserCorrection event;
    event.correction_message = argument("correction_message", message, to_text);
    // to_bool accepts only True, False or a NumPy bool scalar; 1 or 0 raise TypeError "argument
    // 'corrects_last': 'int' object cannot be converted to 'bool'".
    event.corrects_last = argument("corrects_last", corrects_last, to_bool);
    return wrap(std::move(event)).release();
  });
}

constexpr const char* TOOL_CALL_PARAMS[] = {"tool_name", "args_json"};
constexpr Signature TOOL_CALL{"LLMEvent.tool_call()", TOOL_CALL_PARAMS, 1};

PyObject* tool_call(PyObject*, const CallArguments& call) noexcept {
  return guard([&] {
    const auto [name, args_json] = call.parse<2>(TOOL_CALL);
    regulator::ToolCall event;
    event.tool_name = argument("tool_name", name, to_text);
    // args_json is kept as text; nothing here parses it as JSON.
    event.args_json = optional_argument("args_json", args_json, to_text);
    return wrap(std::move(event)).release();
  });
}

constexpr const char* TOOL_RESULT_PARAMS[] = {"tool_name", "success", "duration_ms", "error_summary"};
constexpr Signature TOOL_RESULT{"LLMEvent.tool_result()", TOOL_RESULT_PARAMS, 3};

PyObject* tool_result(PyObject*, const CallArguments& call) noexcept {
  return guard([&] {
    const auto [name, success, duration_ms, error_summary] = call.parse<4>(TOOL_RESULT);
    regulator::ToolResult event;
    event.tool_name = argument("tool_name", name, to_text);
    // Same rule as corrects_last: only True, False or a NumPy bool.
    event.success = argument("success", success, to_bool);
    // Unlike the u32 counts in cost, duration_ms takes the full u64 range.
    event.duration_ms = argument("duration_ms", duration_ms, to_u64);
    event.error_summary = optional_argument("error_summary", error_summary, to_text);
    return wrap(std::move(event)).release();
  });
}

constexpr const char* FROM_OTEL_SPAN_JSON_PARAMS[] = {"span_json"};
constexpr Signature FROM_OTEL_SPAN_JSON{"LLMEvent.from_otel_span_json()", FROM_OTEL_SPAN_JSON_PARAMS, 1};

PyObject* from_otel_span_json(PyObject*, const CallArguments& call) noexcept {
  return guard([&] {
    const auto [span_json] = call.parse<1>(FROM_OTEL_SPAN_JSON);
    const std::string text = argument("span_json", span_json, to_text);
    // The reader works on the UTF-8 copy in `text`, so a lone surrogate in span_json has already
    // raised UnicodeEncodeError before this point.
    auto events = regulator::otel::read_span_events(text);
    // A parse failure becomes ValueError with the reader's message appended after "OTel span JSON
    // parse failed: ".
    if (!events.ok()) raise(PyExc_ValueError, "OTel span JSON parse failed: " + events.error().message());
    // Each event the reader returned is copied into its own new LLMEvent object, rather than
    // moved, because the lambda receives a const reference.
    return list_result(events.value(), [](const LLMEvent& event) { return make_value_object(g_class, LLMEvent(event)); })
        .release();
  });
}

PyObject* get_kind(PyObject* self, void*) noexcept {
  // kind_name is given the whole event here, whereas decision.cc passes it a DecisionKind.
  return guard([&] { return text_result(regulator::kind_name(value_of<LLMEvent>(self))).release(); });
}

PyObject* repr(PyObject* self) noexcept {
  return guard([&] {
    // For example a token event gives LLMEvent.token.
    return text_result("LLMEvent." + std::string(regulator::kind_name(value_of<LLMEvent>(self)))).release();
  });
}

// Destroys the held event, frees the memory and drops the instance's reference to its heap type.
void dealloc(PyObject* self) noexcept { destroy_value_object<LLMEvent>(self, g_class); }

constexpr const char* CLASS_DOC =
    "An event to feed into [`Regulator.on_event`].\n"
    "\n"
    "Construct via factory staticmethods. The object is opaque; the only\n"
    "inspection method is `.kind` (returns the variant name as a string).";

constexpr const char* TURN_START_DOC =
    "turn_start(user_message)\n--\n\n"
    "A new turn begins. `user_message` is the user's input text.";

constexpr const char* TOKEN_DOC =
    "token(token, logprob, index)\n--\n\n"
    "One token emitted by the LLM. Pass `logprob=0.0` if the provider\n"
    "does not expose per-token logprobs (the regulator treats any\n"
    "non-finite or non-negative value as unavailable and falls back\n"
    "to the structural confidence heuristic).";

constexpr const char* TURN_COMPLETE_DOC =
    "turn_complete(full_response)\n--\n\n"
    "Turn response complete. Full text regardless of whether you\n"
    "streamed tokens.";

constexpr const char* COST_DOC =
    "cost(tokens_in, tokens_out, wallclock_ms, provider=None)\n--\n\n"
    "Cost accounting for the turn. Emit after `turn_complete`.";

constexpr const char* QUALITY_FEEDBACK_DOC =
    "quality_feedback(quality, fragment_spans=None)\n--\n\n"
    "Ground-truth signal about response quality. `quality` is in\n"
    "`[0, 1]`. `fragment_spans` is reserved for a future\n"
    "`low_confidence_spans` predicate — pass `None` for now.";

constexpr const char* USER_CORRECTION_DOC =
    "user_correction(correction_message, corrects_last)\n--\n\n"
    "User corrected the previous response. `corrects_last=True`\n"
    "attributes the correction to the prior turn's topic cluster.";

constexpr const char* TOOL_CALL_DOC =
    "tool_call(tool_name, args_json=None)\n--\n\n"
    "The agent invoked a tool. Drives per-turn loop detection.";

constexpr const char* TOOL_RESULT_DOC =
    "tool_result(tool_name, success, duration_ms, error_summary=None)\n--\n\n"
    "The tool call just returned. `success` and `duration_ms` feed\n"
    "`tool_failure_count` and `tool_total_duration_ms`.";

constexpr const char* FROM_OTEL_SPAN_JSON_DOC =
    "from_otel_span_json(span_json)\n--\n\n"
    "Parse an OpenTelemetry GenAI span, given as JSON text, into a list of\n"
    "`LLMEvent`s ready to feed `Regulator.on_event`.\n"
    "\n"
    "The input is the SDK-idiomatic dictionary form: `attributes` as a map,\n"
    "`events` as a list of objects with a `name` and `attributes`.\n"
    "\n"
    "Example::\n"
    "\n"
    "    import json\n"
    "    span = {\n"
    "        \"attributes\": {\n"
    "            \"gen_ai.usage.input_tokens\": 25,\n"
    "            \"gen_ai.usage.output_tokens\": 800,\n"
    "        },\n"
    "        \"events\": [\n"
    "            {\"name\": \"gen_ai.user.message\",\n"
    "             \"attributes\": {\"content\": \"Refactor fetch_user\"}},\n"
    "            {\"name\": \"gen_ai.assistant.message\",\n"
    "             \"attributes\": {\"content\": \"Here is the refactor...\"}},\n"
    "        ],\n"
    "        \"start_time_unix_nano\": 1700000000000000000,\n"
    "        \"end_time_unix_nano\": 1700000000500000000,\n"
    "    }\n"
    "    for event in LLMEvent.from_otel_span_json(json.dumps(span)):\n"
    "        regulator.on_event(event)\n"
    "    # turn_start, turn_complete, then cost(25, 800, 500)\n"
    "\n"
    "Raises `ValueError` on malformed JSON. Returns an empty list when the\n"
    "span carries no recognised `gen_ai.*` signals.";

constexpr const char* KIND_DOC =
    "Variant name: `turn_start`, `token`, `turn_complete`, `cost`,\n"
    "`quality_feedback`, `user_correction`, `tool_call`,\n"
    "`tool_result`, or `unknown` (future variants).";

// All factories are METH_STATIC, so they are called on the class, as LLMEvent.token(...);
// method_with_arguments builds each entry from a function taking CallArguments.
PyMethodDef METHODS[] = {
    method_with_arguments<turn_start>("turn_start", METH_STATIC, TURN_START_DOC),
    method_with_arguments<token>("token", METH_STATIC, TOKEN_DOC),
    method_with_arguments<turn_complete>("turn_complete", METH_STATIC, TURN_COMPLETE_DOC),
    method_with_arguments<cost>("cost", METH_STATIC, COST_DOC),
    method_with_arguments<quality_feedback>("quality_feedback", METH_STATIC, QUALITY_FEEDBACK_DOC),
    method_with_arguments<user_correction>("user_correction", METH_STATIC, USER_CORRECTION_DOC),
    method_with_arguments<tool_call>("tool_call", METH_STATIC, TOOL_CALL_DOC),
    method_with_arguments<tool_result>("tool_result", METH_STATIC, TOOL_RESULT_DOC),
    method_with_arguments<from_otel_span_json>("from_otel_span_json", METH_STATIC, FROM_OTEL_SPAN_JSON_DOC),
    {nullptr, nullptr, 0, nullptr},
};

// kind is the only attribute, and it has no setter.
PyGetSetDef GETTERS[] = {
    {"kind", get_kind, nullptr, KIND_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// no_constructor as tp_new makes LLMEvent() raise TypeError; events come only from the factories
// and from_otel_span_json.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETTERS},
    {0, nullptr},
};

// Sized for the header plus one LLMEvent; without Py_TPFLAGS_BASETYPE no subclass can exist, which
// the exact type check in llm_event_value depends on.
PyType_Spec TYPE_SLOTS_AND_FLAGS = {
    "velt.LLMEvent",
    static_cast<int>(sizeof(ValueObject<LLMEvent>)),
    0,
    Py_TPFLAGS_DEFAULT,
    SLOTS,
};

}  // namespace

// Builds the type once, caching it in g_class, and adds it to the module as LLMEvent.
void add_llm_event(PyObject* module) { add_to_module(module, "LLMEvent", create_class(TYPE_SLOTS_AND_FLAGS, g_class)); }

const regulator::LLMEvent* llm_event_value(PyObject* object) noexcept {
  // Returns null without setting a Python exception when the class has not been created yet or the
  // object is anything but an LLMEvent instance.
  if (g_class.type == nullptr || Py_TYPE(object) != g_class.type) return nullptr;
  // The pointer points into the object's own storage, so it stays valid only while the caller
  // keeps `object` alive.
  return &value_of<LLMEvent>(object);
}

}  // namespace velt::python
