// Which offsets may be committed when records finish out of order: per partition, the position
// after the longest run of finished records from the last commit on. A record still in flight
// (its result not yet delivered) holds back every later offset of its partition, so a restart
// never skips an unanswered request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace veltrane::kafka {

class CommitOrder {
 public:
  // A record was handed out.
  void Started(int32_t partition, int64_t offset);
  // The record is finished. Returns the partition's new commit position (the next offset to
  // read) when it moved; nothing for a record this order does not know (its partition was
  // revoked since, or it was never started).
  std::optional<int64_t> Finished(int32_t partition, int64_t offset);
  // The position up to which the partition's records are all finished, if any moved since the
  // partition was first seen; then forgets the partition (revoked: later results of its records
  // commit nothing).
  std::optional<int64_t> Forget(int32_t partition);
  // Records started and not finished.
  size_t InFlight() const;

 private:
  struct Partition {
    std::set<int64_t> in_flight;
    int64_t next = -1;       // one past the highest offset started
    int64_t committed = -1;  // the last position handed out for commit
  };
  std::optional<int64_t> Position(Partition& p) const;
  std::map<int32_t, Partition> partitions_;
};

}  // namespace veltrane::kafka
