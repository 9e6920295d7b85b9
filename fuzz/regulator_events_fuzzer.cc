// A random event stream through one regulator, with decide, the prelude,
// every accessor and a snapshot round trip after each event.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "regulator/regulator.h"
#include "regulator/snapshot/snapshot.h"

namespace {

using namespace velt::regulator;

// Reads the fuzzer's bytes as a stream of small values.
class Bytes {
 public:
  // Bytes does not own the data, so the fuzzer's buffer must outlive it.
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  // Past the end, byte() returns 0 without advancing, so a short input reads as if padded with
  // zeros.
  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  template <class T>
  T number() {
    T value{};
    unsigned char raw[sizeof(T)] = {};
    for (auto& b : raw) b = byte();
    std::memcpy(&value, raw, sizeof(T));
    return value;
  }
  // A short text drawn from a few words, so that topics and corrections repeat.
  std::string text() {
    // Seventeen entries that mix words, punctuation, markdown markers and raw byte escapes.
    static const char* const WORDS[] = {"redis", "cache", "deploy", "docker", "not", "frustrated", "AMAZING",
                                         "ok", "?", "!!!", "1.", "```", "## h", "|", "\n", "\xC3\xA9", "\xFF"};
    std::string out;
    // n is 0 to 7 words, each followed by a space. n = 0, which includes input that has run out,
    // gives an empty text.
    const std::size_t n = byte() % 8;
    for (std::size_t i = 0; i < n; ++i) {
      out += WORDS[byte() % (sizeof(WORDS) / sizeof(WORDS[0]))];
      out += ' ';
    }
    return out;
  }
  std::optional<std::string> maybe_text() {
    // An odd byte gives no text. At the end of input the byte is 0, so an empty text comes back
    // instead.
    if (byte() & 1) return std::nullopt;
    return text();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The byte mod 8 picks one of eight event kinds, with 7 falling to ToolResult. Braced initialisers
// evaluate their arguments left to right, so the bytes are consumed in field order.
LLMEvent next_event(Bytes& in) {
  switch (in.byte() % 8) {
    case 0: return LLMEvent{TurnStart{in.text()}};
    case 1: return LLMEvent{Token{in.text(), in.number<double>(), in.number<std::uint64_t>()}};
    case 2: return LLMEvent{TurnComplete{in.text()}};
    case 3: return LLMEvent{Cost{in.number<std::uint32_t>(), in.number<std::uint32_t>(), in.number<std::uint32_t>(), in.maybe_text()}};
    case 4: return LLMEvent{UserCorrection{in.text(), (in.byte() & 1) != 0}};
    case 5: return LLMEvent{QualityFeedback{in.number<double>(), std::nullopt}};
    case 6: return LLMEvent{ToolCall{in.text(), in.maybe_text()}};
    default: return LLMEvent{ToolResult{in.text(), (in.byte() & 1) != 0, in.number<std::uint64_t>(), in.maybe_text()}};
  }
}

// Returns true if any success rate in either map is NaN or infinite.
bool has_non_finite_rate(const velt::session::LearnedState& learned) {
  for (const auto& [cluster, entry] : learned.response_success)
    if (!std::isfinite(entry.success_rate)) return true;
  for (const auto& [cluster, strategies] : learned.response_strategies)
    for (const auto& [name, entry] : strategies)
      if (!std::isfinite(entry.success_rate)) return true;
  return false;
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  // The first two bytes set the cost cap. The next byte's low bit decides whether an arbitrary
  // double is set as the implicit correction window.
  Regulator regulator = Regulator::for_user("fuzz").with_cost_cap(in.number<std::uint16_t>());
  if (in.byte() & 1) (void)regulator.with_implicit_correction_window_secs(in.number<double>());
  // Each pass takes at least the kind byte, so the loop ends once the input is consumed.
  while (!in.empty()) {
    regulator.on_event(next_event(in));
    const Decision decision = regulator.decide();
    // Calling decide twice on unchanged state must give equal decisions.
    require(decision == regulator.decide());
    require(decision.kind() != DecisionKind::LowConfidenceSpans);
    const double confidence = regulator.confidence();
    require(confidence >= 0.0 && confidence <= 1.0);
    const double coverage = regulator.logprob_coverage();
    require(coverage >= 0.0 && coverage <= 1.0);
    // The metrics snapshot must always hold eight entries.
    require(regulator.metrics_snapshot().size() == 8);
    (void)regulator.tool_counts_by_name();
    (void)regulator.inject_corrections("prompt");
    // A snapshot reads back to the same learned state, unless a rate overflowed
    // to infinity: that is written as null, which reading refuses.
    const auto learned = regulator.export_learned();
    // Each event is followed by a full export and restore, so every reachable state is checked for
    // a round trip.
    const auto restored = snapshot::from_json(snapshot::export_json(regulator));
    if (restored.ok()) {
      require(restored.value().export_learned() == learned);
    } else {
      require(has_non_finite_rate(learned));
    }
  }
  return 0;
}
