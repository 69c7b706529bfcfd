// A Kafka-protocol broker for tests: librdkafka's mock cluster in its own process, with stunnel
// in front for TLS (client certificates required) and a SASL PLAIN front when asked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace veltrane::testing {

// The test PKI (made once per test binary): ca.crt, server.crt/key, client.crt/key,
// client-aes.p12, client-sha1-3des.p12, client-legacy-rc2.p12 (password "secret"), other-ca.crt.
const std::string& KafkaPKI();

class KafkaBroker {
 public:
  struct Options {
    bool tls = false;
    std::optional<std::string> sasl;  // "user:password"
    std::vector<std::string> topics = {"requests:1", "results:1"};
  };
  explicit KafkaBroker(const Options& o);
  ~KafkaBroker();

  const std::string& bootstrap() const { return bootstrap_; }
  // Client settings a test producer or consumer needs to reach it.
  std::map<std::string, std::string> ClientSettings() const;

 private:
  Options opts_;
  std::string bootstrap_;
  std::string dir_;
  std::unique_ptr<Process> broker_, sasl_, tunnel_;
};

// A test producer and consumer (librdkafka) for the request and result topics. Produce waits
// for the record to be acknowledged unless `wait` is false.
void Produce(const KafkaBroker& b, const std::string& topic, const std::string& value,
             const std::vector<std::pair<std::string, std::string>>& headers, int32_t partition = 0,
             bool wait = true);
// The group's committed offset of a partition (-1001 when none; -2 when the broker did not say).
int64_t Committed(const KafkaBroker& b, const std::string& group, const std::string& topic,
                  int32_t partition);
// Reads the topic from its start until `count` records arrived or the time is up.
// Stops early once a record holds `until` (when given).
std::vector<std::string> Consume(const KafkaBroker& b, const std::string& topic, size_t count,
                                 std::chrono::milliseconds timeout, const std::string& until = "");
// Reads the topic from its start until `enough` holds for the records so far or the time is up.
std::vector<std::string> ConsumeUntil(
    const KafkaBroker& b, const std::string& topic, std::chrono::milliseconds timeout,
    const std::function<bool(const std::vector<std::string>&)>& enough);

}  // namespace veltrane::testing
