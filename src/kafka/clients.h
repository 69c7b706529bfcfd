// The Kafka connections: the request reader (consumer group or single partition) and the result
// writer (synchronous sends), built with librdkafka. The client's own log lines go into the
// service log.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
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

// Reads requests. Done marks a record as finished (its result written or given up): only then
// is its offset committed, so a restart answers every request at least once.
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  // The next record; waits at most `wait` (an empty optional when nothing arrived).
  virtual Expected<std::optional<Message>> Read(std::chrono::milliseconds wait) = 0;
  virtual Status Done(const Message& msg) = 0;
};

// Writes results; returns once the record's batch was acknowledged as configured.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual Status Write(const std::string& value) = 0;
};

// Checks the reader settings (logging failures on the child logger "kafka <topic> reader") and
// builds the reader. The client's error lines go to `logger` at error level.
Expected<std::unique_ptr<MessageReader>> NewReader(const log::Logger& logger,
                                                   const config::KafkaReader& cfg);

// Builds the writer; its log lines go to the child logger "kafka <topic> writer".
Expected<std::unique_ptr<MessageWriter>> NewWriter(const log::Logger& logger,
                                                   const config::KafkaWriter& cfg);

}  // namespace veltrane::kafka
