// A regulator's durable knowledge as one JSON text, and back.
#pragma once

#include <string>
#include <string_view>

#include "json/result.h"
#include "regulator/regulator.h"

namespace velt::regulator::snapshot {

// The compact document {"user_id", "learned", "correction_patterns"}.
std::string export_json(const Regulator& regulator);

// A fresh regulator restored from a document written by export_json.
json::Result<Regulator> from_json(std::string_view json_text);

}  // namespace velt::regulator::snapshot
