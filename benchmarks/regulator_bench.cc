// Costs of the regulator core: one token event, one decision on a full turn,
// and the regulator's footprint (object size and heap bytes, counted by a
// replacement of the global allocation functions in this benchmark binary).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "regulator/regulator.h"

namespace {

// Benchmarks run on one thread; plain counters keep the hook cheap.
std::size_t allocation_count = 0;
// Both hooks use malloc_usable_size, so this counts the block sizes the allocator handed out,
// which can be larger than the sizes requested.
std::size_t live_heap_bytes = 0;

// A zero-size request is turned into one byte, so each call returns a distinct non-null pointer.
// Failure throws std::bad_alloc, as operator new must.
void* counted_allocation(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  ++allocation_count;
  live_heap_bytes += malloc_usable_size(p);
  return p;
}

// A null pointer is ignored, as delete requires. The usable size is read before free, while the
// block is still owned, so the subtraction matches what counted_allocation added.
void counted_release(void* p) noexcept {
  if (p == nullptr) return;
  live_heap_bytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

// Replacing the global functions sends every plain new and delete in this binary through the
// counters, including those made by library containers.
void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
// The sized forms ignore the size argument and subtract the usable size, so they stay consistent
// with the allocation side.
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }

namespace {

using velt::regulator::Cost;
using velt::regulator::LLMEvent;
using velt::regulator::QualityFeedback;
using velt::regulator::Regulator;
using velt::regulator::Token;
using velt::regulator::ToolCall;
using velt::regulator::ToolResult;
using velt::regulator::TurnComplete;
using velt::regulator::TurnStart;
using velt::regulator::UserCorrection;

// Ten keywords each; the response shares four of the task's.
const char* const TASK_MESSAGE =
    "Configure the redis cache eviction policy for the billing api gateway with metrics dashboards and alerts";
// Shares task words but is otherwise on the task's subject.
const char* const ON_TOPIC_RESPONSE =
    "Set the redis cache eviction policy on the billing gateway, then check metrics alerts dashboards api";
// Opens with words unrelated to the task before naming the shared ones.
const char* const DRIFTED_RESPONSE =
    "Kafka streams, flink jobs, spark clusters and hadoop nodes replace redis cache billing api gateway";

// Alternates the two token events so that both branches of on_event run. allocs_per_event is the
// number of allocations made during the loop divided by iterations. For example, 0 new allocations
// over 1,000,000 iterations gives 0.0.
void BM_TokenEvent(benchmark::State& state) {
  auto regulator = Regulator::for_user("bench");
  regulator.on_event(LLMEvent{TurnStart{TASK_MESSAGE}});
  const LLMEvent usable{Token{"tok", -0.25, 0}};
  const LLMEvent unusable{Token{"tok", 0.0, 1}};
  const std::size_t allocations_before = allocation_count;
  bool flip = false;
  for (auto _ : state) {
    regulator.on_event(flip ? unusable : usable);
    flip = !flip;
  }
  // Reading the token count after the loop keeps the event work observable.
  benchmark::DoNotOptimize(regulator.turn_token_count());
  state.counters["allocs_per_event"] =
      static_cast<double>(allocation_count - allocations_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TokenEvent);

// Builds one finished turn (three tool calls, the response, cost and rating), then times only
// decide() on that unchanged state. The label calls decide once more after the loop and adds the
// task and response keyword counts.
void BM_DecideTenKeywordTurn(benchmark::State& state, const char* response) {
  auto regulator = Regulator::for_user("bench");
  regulator.on_event(LLMEvent{TurnStart{TASK_MESSAGE}});
  for (int i = 0; i < 3; ++i) regulator.on_event(LLMEvent{ToolCall{"search", std::nullopt}});
  regulator.on_event(LLMEvent{TurnComplete{response}});
  regulator.on_event(LLMEvent{Cost{500, 700, 900, std::nullopt}});
  regulator.on_event(LLMEvent{QualityFeedback{0.8, std::nullopt}});
  for (auto _ : state) benchmark::DoNotOptimize(regulator.decide());
  state.SetLabel(std::string(velt::regulator::kind_name(regulator.decide().kind())) + ", " +
                 std::to_string(regulator.task_keywords().size()) + "/" +
                 std::to_string(regulator.response_keywords().size()) + " keywords");
}
// BENCHMARK_CAPTURE passes the response text as an extra argument, registering one variant named
// on_topic and one named drifted.
BENCHMARK_CAPTURE(BM_DecideTenKeywordTurn, on_topic, ON_TOPIC_RESPONSE);
BENCHMARK_CAPTURE(BM_DecideTenKeywordTurn, drifted, DRIFTED_RESPONSE);

void BM_DecideProceduralWarning(benchmark::State& state) {
  auto regulator = Regulator::for_user("bench");
  regulator.on_event(LLMEvent{TurnStart{TASK_MESSAGE}});
  // Five corrections, all with the flag set, are recorded before the turn completes. The label
  // shows the decision kind that results.
  for (int i = 0; i < 5; ++i) regulator.on_event(LLMEvent{UserCorrection{"use the v2 endpoint please", true}});
  regulator.on_event(LLMEvent{TurnComplete{ON_TOPIC_RESPONSE}});
  for (auto _ : state) benchmark::DoNotOptimize(regulator.decide());
  state.SetLabel(std::string(velt::regulator::kind_name(regulator.decide().kind())));
}
BENCHMARK(BM_DecideProceduralWarning);

// One turn as an agent loop produces it: message, tokens, tools, response, cost, rating, correction.
void feed_turn(Regulator& regulator, int turn) {
  // Fifty topics, each its own cluster ("area<n>+bucket<n>").
  const std::string n = std::to_string(turn % 50);
  // Example: turn 123 gives n = "23" and topic "area23 bucket23". Turns 23, 73, 123 and so on
  // share that topic.
  const std::string topic = "area" + n + " bucket" + n;
  regulator.on_event(LLMEvent{TurnStart{"Please update " + topic + " settings"}});
  // Twenty tokens with indices 0 through 19, all carrying the same -0.5.
  for (int t = 0; t < 20; ++t) regulator.on_event(LLMEvent{Token{"tok", -0.5, static_cast<std::uint64_t>(t)}});
  for (int c = 0; c < 3; ++c) {
    regulator.on_event(LLMEvent{ToolCall{"search", std::string("{\"query\":\"") + topic + "\"}"}});
    // The tool results report true for c = 0 and 1 and false for c = 2, so each turn has one
    // result with the flag off.
    regulator.on_event(LLMEvent{ToolResult{"search", c != 2, 120, std::nullopt}});
  }
  regulator.on_event(LLMEvent{TurnComplete{"Updated the " + topic + " service configuration and restarted it."}});
  regulator.on_event(LLMEvent{Cost{300, 120, 800, std::string("provider")}});
  regulator.on_event(LLMEvent{QualityFeedback{0.7, std::nullopt}});
  regulator.on_event(LLMEvent{UserCorrection{"Please keep the old " + topic + " defaults next time", true}});
}

// A single regulator lives across all iterations, so learned state grows and clusters repeat after
// 50 turns. decide is called once, after timing.
void BM_TurnCycle(benchmark::State& state) {
  auto regulator = Regulator::for_user("bench");
  int turn = 0;
  for (auto _ : state) feed_turn(regulator, turn++);
  benchmark::DoNotOptimize(regulator.decide());
}
BENCHMARK(BM_TurnCycle);

// before is taken ahead of construction, so fresh_bytes includes what for_user allocates.
// after_turns_bytes is read while the regulator is still alive, because it is destroyed only at
// the end of the loop body.
void BM_RegulatorFootprint(benchmark::State& state) {
  std::size_t fresh_bytes = 0;
  std::size_t after_turns_bytes = 0;
  for (auto _ : state) {
    const std::size_t before = live_heap_bytes;
    auto regulator = Regulator::for_user("user-0123456789abcdef");
    fresh_bytes = live_heap_bytes - before;
    for (int turn = 0; turn < 1000; ++turn) feed_turn(regulator, turn);
    after_turns_bytes = live_heap_bytes - before;
  }
  // sizeof is the object's inline size, counted separately from the heap bytes it owns.
  state.counters["sizeof_Regulator"] = static_cast<double>(sizeof(Regulator));
  state.counters["heap_fresh"] = static_cast<double>(fresh_bytes);
  state.counters["heap_after_1000_turns"] = static_cast<double>(after_turns_bytes);
  std::printf("sizeof(Regulator) = %zu bytes; heap of a fresh regulator = %zu bytes; after 1000 turns "
              "(50 clusters, 3 tool calls and 1 correction per turn) = %zu bytes\n",
              sizeof(Regulator), fresh_bytes, after_turns_bytes);
}
// Iterations(1) runs the loop body exactly once, so the counters and the printed line describe
// that single run.
BENCHMARK(BM_RegulatorFootprint)->Iterations(1);

}  // namespace
