/*
 * Keeps each partition's unfinished offsets sorted, so the lowest bounds what may be committed;
 * nothing here locks, so callers must serialize calls.
 */
#include "kafka/commit_order.h"

#include <algorithm>

namespace veltrane::kafka {

void CommitOrder::Started(int32_t partition, int64_t offset) {
  Partition& p = partitions_[partition];
  p.in_flight.insert(offset);
  p.next = std::max(p.next, offset + 1);
}

std::optional<int64_t> CommitOrder::Position(Partition& p) const {
  // With 5, 6 and 7 started, finishing 6 gives 5, then finishing 5 gives 7, then finishing 7 gives
  // 8.
  const int64_t position = p.in_flight.empty() ? p.next : *p.in_flight.begin();
  if (position <= p.committed) return std::nullopt;
  p.committed = position;
  return position;
}

std::optional<int64_t> CommitOrder::Finished(int32_t partition, int64_t offset) {
  auto it = partitions_.find(partition);
  // A repeated finish erases nothing, so it yields no position.
  if (it == partitions_.end() || it->second.in_flight.erase(offset) == 0) return std::nullopt;
  return Position(it->second);
}

std::optional<int64_t> CommitOrder::Forget(int32_t partition) {
  auto it = partitions_.find(partition);
  if (it == partitions_.end()) return std::nullopt;
  auto position = Position(it->second);
  // Drops the committed mark too, so a partition assigned again may resume at a lower offset.
  partitions_.erase(it);
  return position;
}

size_t CommitOrder::InFlight() const {
  size_t n = 0;
  for (const auto& [_, p] : partitions_) n += p.in_flight.size();
  return n;
}

}  // namespace veltrane::kafka
