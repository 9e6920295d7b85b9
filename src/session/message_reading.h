// Everything the session reads from a user message's text alone. Settling
// perceives one message up to six times; the text-only facts are the same in
// every pass, so they are read once per message and shared by all passes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cognition/emotional/appraisal.h"
#include "cognition/reading_path.h"
#include "cognition/thalamic_gate/thalamic_gate.h"

namespace velt::session {

struct MessageReading {
  cognition::Appraisal appraisal;
  std::vector<std::string> keywords;
  cognition::GateResult gate_text_result;  // the gate's verdict before arousal is consulted
  bool recalls_earlier_context = false;
};

// `recalls_earlier_context`: the lower-cased text contains "before", "earlier"
// or "previous" anywhere, inside words too ("beforehand" counts).
MessageReading read_message(std::string_view text, cognition::ReadingPath path = cognition::ReadingPath::Fast);

}  // namespace velt::session
