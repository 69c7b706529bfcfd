// Kafka brokers for tests: Apache Kafka itself (scripts/kafka.sh; one node or a cluster, every
// node broker and controller on 127.0.0.1), and librdkafka's mock cluster for what a broker
// cannot be made to do.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace veltrane::testing {

// The test PKI (made once per test binary): ca.crt, server.crt/key, client.crt/key,
// client-aes.p12, client-sha1-3des.p12, client-legacy-rc2.p12 (password "secret"), other-ca.crt,
// other-client.p12 (a client certificate of other-ca, password "secret").
const std::string& KafkaPKI();

// The SASL PLAIN user a secure broker knows.
inline constexpr char kKafkaUser[] = "alice";
inline constexpr char kKafkaPassword[] = "alice-secret";

// Where a test client reaches a broker: its addresses and the client settings for them.
class KafkaPeer {
 public:
  virtual ~KafkaPeer() = default;
  virtual const std::string& bootstrap() const = 0;
  virtual std::map<std::string, std::string> ClientSettings() const;
};

// Apache Kafka. Topics "name:partitions" are created before the constructor returns, with as many
// replicas as there are nodes (3 at most). A secure broker also listens with TLS (a client
// certificate from the test CA required) and with SASL PLAIN over TLS (no client certificate
// asked); the test clients keep to plain TCP.
class KafkaBroker : public KafkaPeer {
 public:
  enum class Listener { kPlain = 0, kTLS = 2, kSASLTLS = 3 };
  struct Options {
    int nodes = 1;
    bool secure = false;
    std::vector<std::string> topics = {"requests:1", "results:1"};
  };
  explicit KafkaBroker(const Options& o);
  ~KafkaBroker() override;

  const std::string& bootstrap() const override { return bootstrap_; }
  // Every live node's address on a listener.
  std::string Bootstrap(Listener l) const;

  void CreateTopic(const std::string& name, int partitions);
  // The node (1-based) leading a partition, or 0 when none does.
  int Leader(const std::string& topic, int32_t partition) const;
  // SIGKILL to a node; the bootstrap list keeps it (clients skip what does not answer).
  void Kill(int node);

 private:
  struct Node {
    std::vector<int> ports;  // by Listener; [1] is the controller's
    std::unique_ptr<Process> process;
  };
  Options opts_;
  std::string dir_;
  std::string bootstrap_;
  std::vector<Node> nodes_;
};

// librdkafka's mock cluster in its own process: no TLS, no SASL, and groups that are not a
// coordinator's. For errors a broker cannot be made to give, and as the benchmark's second floor.
class MockKafkaBroker : public KafkaPeer {
 public:
  explicit MockKafkaBroker(const std::vector<std::string>& topics = {"requests:1", "results:1"});
  ~MockKafkaBroker() override;
  const std::string& bootstrap() const override { return bootstrap_; }

 private:
  std::string bootstrap_;
  std::unique_ptr<Process> broker_;
};

// A test producer and consumer (librdkafka) for the request and result topics. Produce waits
// for the record to be acknowledged unless `wait` is false.
void Produce(const KafkaPeer& b, const std::string& topic, const std::string& value,
             const std::vector<std::pair<std::string, std::string>>& headers, int32_t partition = 0,
             bool wait = true);
// The group's committed offset of a partition (-1001 when none; -2 when the broker did not say).
int64_t Committed(const KafkaPeer& b, const std::string& group, const std::string& topic,
                  int32_t partition);
// Reads the topic (every partition) from its start until `count` records arrived or the time is
// up. Stops early once a record holds `until` (when given).
std::vector<std::string> Consume(const KafkaPeer& b, const std::string& topic, size_t count,
                                 std::chrono::milliseconds timeout, const std::string& until = "");
// Reads the topic from its start until `enough` holds for the records so far or the time is up.
std::vector<std::string> ConsumeUntil(
    const KafkaPeer& b, const std::string& topic, std::chrono::milliseconds timeout,
    const std::function<bool(const std::vector<std::string>&)>& enough);

}  // namespace veltrane::testing
