// Snapshot text both ways for a well-used regulator: 50 topic clusters with
// five strategies each and 20 correction patterns. The document layer alone,
// the bare JSON reader on the same text (to show what the typed layer adds),
// and export_json / from_json on a real regulator.
#include <benchmark/benchmark.h>

#include <string>

#include "json/reader.h"
#include "regulator/snapshot/document.h"
#include "regulator/snapshot/snapshot.h"

namespace {

using velt::regulator::CorrectionPattern;
using velt::regulator::snapshot::SnapshotDocument;

constexpr int CLUSTERS = 50;
constexpr int PATTERNS = 20;
const char* const STRATEGIES[] = {"ClarifyFirst", "StepByStep", "StructuredAnalysis", "ExecuteTask", "DirectAnswer"};

// Moving averages as the session produces them: long shortest-digit forms.
double moving_average(int updates, int seed) {
  double rate = 0.5;
  for (int i = 0; i < updates; ++i) rate = 0.85 * rate + 0.15 * ((seed * 7 + i * 3) % 10) / 10.0;
  return rate;
}

SnapshotDocument well_used_document() {
  SnapshotDocument d;
  d.user_id = "user-4f2a9c";
  d.learned.gain_mode = velt::session::GainMode::Phasic;
  d.learned.tick = 1234;
  for (int c = 0; c < CLUSTERS; ++c) {
    const std::string cluster = "topic" + std::to_string(c) + "+subject" + std::to_string(c);
    d.learned.response_success[cluster] = {moving_average(c + 3, c), static_cast<std::uint32_t>(c + 3)};
    for (int s = 0; s < 5; ++s) {
      d.learned.response_strategies[cluster][STRATEGIES[s]] = {moving_average(s + 1, c + s),
                                                               static_cast<std::uint32_t>(s + 1)};
    }
  }
  for (int p = 0; p < PATTERNS; ++p) {
    const std::string cluster = "topic" + std::to_string(p) + "+subject" + std::to_string(p);
    CorrectionPattern pattern{d.user_id, cluster, "corrections_on_" + cluster, 3 + static_cast<std::uint64_t>(p % 18),
                              (3 + p % 18) / 20.0, {}};
    for (int e = 0; e < 3; ++e) {
      pattern.example_corrections.push_back("No, use the \"staging\" config for " + cluster + " and keep retries at " +
                                            std::to_string(e + 2) + ".");
    }
    d.patterns.emplace_back(cluster, std::move(pattern));
  }
  return d;
}

void BM_WriteSnapshotDocument(benchmark::State& state) {
  const SnapshotDocument document = well_used_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = velt::regulator::snapshot::write_document(document);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteSnapshotDocument)->Unit(benchmark::kMicrosecond);

void BM_ReadSnapshotDocument(benchmark::State& state) {
  const std::string text = velt::regulator::snapshot::write_document(well_used_document());
  for (auto _ : state) {
    auto document = velt::regulator::snapshot::read_document(text);
    if (!document.ok()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(document);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadSnapshotDocument)->Unit(benchmark::kMicrosecond);

// The floor under any reader of this document: building (and dropping) its
// maps and strings, here by copying a document already read.
void BM_CopySnapshotDocument(benchmark::State& state) {
  const SnapshotDocument document = well_used_document();
  for (auto _ : state) {
    SnapshotDocument copy = document;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopySnapshotDocument)->Unit(benchmark::kMicrosecond);

void BM_ReadJsonTree(benchmark::State& state) {
  const std::string text = velt::regulator::snapshot::write_document(well_used_document());
  for (auto _ : state) {
    auto tree = velt::json::read(text);
    if (!tree.ok()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadJsonTree)->Unit(benchmark::kMicrosecond);

// The same through a real regulator: export_json reads the regulator's state
// (its patterns rebuilt from the replayed examples), from_json also restores.
void BM_ExportJson(benchmark::State& state) {
  const auto regulator =
      velt::regulator::snapshot::from_json(velt::regulator::snapshot::write_document(well_used_document()));
  if (!regulator.ok()) {
    state.SkipWithError("refused");
    return;
  }
  for (auto _ : state) {
    std::string text = velt::regulator::snapshot::export_json(regulator.value());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ExportJson)->Unit(benchmark::kMicrosecond);

void BM_FromJson(benchmark::State& state) {
  const std::string text = velt::regulator::snapshot::write_document(well_used_document());
  for (auto _ : state) {
    auto regulator = velt::regulator::snapshot::from_json(text);
    if (!regulator.ok()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(regulator);
  }
}
BENCHMARK(BM_FromJson)->Unit(benchmark::kMicrosecond);

}  // namespace
