// A regulator's learned state and correction patterns to a snapshot document
// and back; the document itself is written and read in document.cc.
#include "regulator/snapshot/snapshot.h"

#include <map>

#include "regulator/snapshot/document.h"

namespace velt::regulator::snapshot {

std::string export_json(const Regulator& regulator) {
  SnapshotDocument document;
  document.user_id = regulator.user_id();
  document.learned = regulator.export_learned();
  // Keyed by topic cluster; a later pattern of the same cluster replaces an earlier one.
  std::map<std::string, CorrectionPattern, std::less<>> by_cluster;
  for (CorrectionPattern& pattern : regulator.list_patterns()) {
    std::string cluster = pattern.topic_cluster;
    by_cluster.insert_or_assign(std::move(cluster), std::move(pattern));
  }
  document.patterns.reserve(by_cluster.size());
  for (auto& [cluster, pattern] : by_cluster) document.patterns.emplace_back(cluster, std::move(pattern));
  return write_document(document);
}

json::Result<Regulator> from_json(std::string_view json_text) {
  auto document = read_document(json_text);
  if (!document.ok()) return document.error();
  SnapshotDocument& d = document.value();
  return Regulator::restore(std::move(d.user_id), std::move(d.learned), d.patterns);
}

}  // namespace velt::regulator::snapshot
