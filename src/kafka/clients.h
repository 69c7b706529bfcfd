// The Kafka connections: the request reader (consumer group or single partition) and the result
// writer (synchronous sends), built with librdkafka. The client's own log lines go into the
// service log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "domain/error.h"
#include "log/logger.h"

namespace veltrane::kafka {

struct Message {
  std::string value;
  std::vector<std::pair<std::string, std::string>> headers;  // in record order
  int32_t partition = 0;
  int64_t offset = 0;
};

// Reads requests. Records may finish in any order; Done marks one as finished (its result
// delivered, or none owed). An offset is committed only once every earlier record of its
// partition is finished, so a restart answers every request at least once. Read and Done may be
// called from different threads.
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  // The next record; waits at most `wait` (an empty optional when nothing arrived).
  virtual Expected<std::optional<Message>> Read(std::chrono::milliseconds wait) = 0;
  virtual void Done(const Message& msg) = 0;
  // Commits what is finished, waiting for the broker, and leaves the group (its partitions go to
  // the other members at once, not after the session timeout). No Read after it; Done does
  // nothing more. Safe to call twice.
  virtual void Close() = 0;
  // Whether a broker answers a metadata request within `within`: the connection works, TLS and
  // SASL included. May be called beside Read.
  virtual bool Reachable(std::chrono::milliseconds /*within*/) { return true; }
};

// Runs once a result was acknowledged as configured (OK) or could not be delivered. An error of
// kind kUndeliverable will not heal: sending the same record again is refused again.
using Delivered = std::function<void(Status)>;

// Writes results asynchronously, batched as configured.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  // `done` runs exactly once, on the writer's own thread (or inside Send when the record is
  // refused at once). `value` is not copied: it must stay as it is until `done` has run.
  virtual void Send(std::string_view value, Delivered done) = 0;
  // Waits up to `wait` for results still on their way, then gives up the rest (their `done`
  // runs with an error); no `done` runs after it returns.
  virtual void Close(std::chrono::milliseconds wait) = 0;
  // As MessageReader::Reachable; may be called beside Send.
  virtual bool Reachable(std::chrono::milliseconds /*within*/) { return true; }
};

// What the reader reports to the service's metrics; each hook may be left empty. They run on the
// thread that reads.
struct ReaderHooks {
  std::function<void(int32_t partition, int64_t records)> lag;  // per assigned partition
  std::function<void(int32_t partition)> revoked;
  std::function<void()> rebalanced;  // an assignment or a revocation
};

// Reports, from the client's statistics (JSON), the lag of each partition of `topic` assigned to
// the reader: records up to the partition's end not yet committed, or, for a reader that commits
// nothing, not yet read; and, to `gone`, each partition of it the reader does not read.
void ReportLag(const std::string& stats, const std::string& topic,
               const std::function<void(int32_t, int64_t)>& lag,
               const std::function<void(int32_t)>& gone);

// How often the client reports its partitions' lag.
inline constexpr std::chrono::milliseconds kStatsInterval{2000};
inline constexpr std::chrono::milliseconds kDefaultSessionTimeout{30000};

// Checks the reader settings (logging failures on the child logger "kafka <topic> reader") and
// builds the reader. The client's error lines go to `logger` at error level.
Expected<std::unique_ptr<MessageReader>> NewReader(const log::Logger& logger,
                                                   const config::KafkaReader& cfg,
                                                   ReaderHooks hooks = {});

// Builds the writer; its log lines go to the child logger "kafka <topic> writer".
Expected<std::unique_ptr<MessageWriter>> NewWriter(const log::Logger& logger,
                                                   const config::KafkaWriter& cfg);

}  // namespace veltrane::kafka
