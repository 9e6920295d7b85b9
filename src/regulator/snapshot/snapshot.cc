// A regulator's learned state and correction patterns to a snapshot document
// and back; the document itself is written and read in document.cc.
#include "regulator/snapshot/snapshot.h"

#include <map>

#include "regulator/snapshot/document.h"

namespace velt::regulator::snapshot {

std::string export_json(const Regulator& regulator) {
  // Keyed by topic cluster; a later pattern of the same cluster replaces an earlier one.
  std::map<std::string, CorrectionPattern, std::less<>> by_cluster;
  for (CorrectionPattern& pattern : regulator.list_patterns()) {
    std::string cluster = pattern.topic_cluster;
    by_cluster.insert_or_assign(std::move(cluster), std::move(pattern));
  }
  std::vector<std::pair<std::string, CorrectionPattern>> patterns;
  patterns.reserve(by_cluster.size());
  for (auto& [cluster, pattern] : by_cluster) patterns.emplace_back(cluster, std::move(pattern));
  // The learned maps are written where they live: a busy regulator's statistics are not copied first.
  const session::CognitiveSession& session = regulator.session();
  return write_document(DocumentView{regulator.user_id(), session.gain_mode(), session.tick(),
                                     session.state().response_success, session.state().response_strategies,
                                     patterns});
}

json::Result<Regulator> from_json(std::string_view json_text) {
  auto document = read_document(json_text);
  if (!document.ok()) return document.error();
  SnapshotDocument& d = document.value();
  return Regulator::restore(std::move(d.user_id), std::move(d.learned), d.patterns);
}

}  // namespace velt::regulator::snapshot
