#include "kafka/clients.h"

#include <fmt/format.h>
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kafka/auth.h"
#include "kafka/reader_config.h"

namespace veltrane::kafka {
namespace {

constexpr int kDefaultBatchSize = 100;
constexpr auto kDefaultBatchTimeout = std::chrono::seconds(1);
// librdkafka refuses a connection set-up limit below one second.
constexpr int64_t kMinConnectTimeoutMs = 1000;
// How long one synchronous send may take at most, retries included.
constexpr int64_t kMessageTimeoutMs = 60000;

int64_t Millis(config::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// The client's log lines: errors always, routine lines only where asked for.
class LogBridge final : public RdKafka::EventCb {
 public:
  LogBridge(log::Logger errors, std::optional<log::Logger> routine)
      : errors_(std::move(errors)), routine_(std::move(routine)) {}
  void event_cb(RdKafka::Event& e) override {
    switch (e.type()) {
      case RdKafka::Event::EVENT_ERROR:
        errors_.Errorf("{}: {}", RdKafka::err2str(e.err()), e.str());
        break;
      case RdKafka::Event::EVENT_LOG:
        if (e.severity() <= RdKafka::Event::EVENT_SEVERITY_ERROR) {
          errors_.Errorf("{}: {}", e.fac(), e.str());
        } else if (routine_) {
          routine_->Infof("{}: {}", e.fac(), e.str());
        }
        break;
      default:
        break;
    }
  }

 private:
  log::Logger errors_;
  std::optional<log::Logger> routine_;
};

Status Apply(RdKafka::Conf& conf, const Settings& settings) {
  std::string err;
  for (const auto& [k, v] : settings) {
    if (conf.set(k, v, err) != RdKafka::Conf::CONF_OK) {
      return Fail(fmt::format("kafka setting {}: {}", k, err));
    }
  }
  return {};
}

class Reader final : public MessageReader {
 public:
  enum class Commits { kNone, kSync, kBackground };

  Reader(std::unique_ptr<LogBridge> bridge, std::unique_ptr<RdKafka::KafkaConsumer> consumer,
         std::string topic, Commits commits)
      : bridge_(std::move(bridge)),
        consumer_(std::move(consumer)),
        topic_(std::move(topic)),
        commits_(commits) {}

  Expected<std::optional<Message>> Read(std::chrono::milliseconds wait) override {
    std::unique_ptr<RdKafka::Message> m(consumer_->consume(static_cast<int>(wait.count())));
    switch (m->err()) {
      case RdKafka::ERR_NO_ERROR:
        break;
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        return std::optional<Message>();
      default:
        return Fail(fmt::format("read message: {}", m->errstr()));
    }
    Message out;
    out.value.assign(static_cast<const char*>(m->payload()), m->len());
    out.partition = m->partition();
    out.offset = m->offset();
    if (RdKafka::Headers* h = m->headers()) {
      for (const auto& header : h->get_all()) {
        out.headers.emplace_back(header.key(), std::string(static_cast<const char*>(header.value()),
                                                           header.value_size()));
      }
    }
    return std::optional<Message>(std::move(out));
  }

  Status Done(const Message& msg) override {
    if (commits_ == Commits::kNone) return {};
    std::vector<RdKafka::TopicPartition*> offsets = {
        RdKafka::TopicPartition::create(topic_, msg.partition, msg.offset + 1)};
    const RdKafka::ErrorCode err = commits_ == Commits::kSync ? consumer_->commitSync(offsets)
                                                              : consumer_->offsets_store(offsets);
    RdKafka::TopicPartition::destroy(offsets);
    if (err != RdKafka::ERR_NO_ERROR) {
      return Fail(fmt::format("commit offset {}: {}", msg.offset, RdKafka::err2str(err)));
    }
    return {};
  }

 private:
  std::unique_ptr<LogBridge> bridge_;  // outlives the consumer that calls it
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  std::string topic_;
  Commits commits_;
};

// Completion of one send, signalled by the delivery report.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
};

class DeliveryReports final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override {
    auto* d = static_cast<Delivery*>(m.msg_opaque());
    if (d == nullptr) return;
    std::lock_guard lock(d->mu);
    d->err = m.err();
    d->done = true;
    d->cv.notify_all();
  }
};

class Writer final : public MessageWriter {
 public:
  Writer(std::unique_ptr<LogBridge> bridge, std::unique_ptr<DeliveryReports> reports,
         std::unique_ptr<RdKafka::Producer> producer, std::string topic, bool has_hosts)
      : bridge_(std::move(bridge)),
        reports_(std::move(reports)),
        producer_(std::move(producer)),
        topic_(std::move(topic)),
        has_hosts_(has_hosts) {}

  Status Write(const std::string& value) override {
    if (topic_.empty()) return Fail("write message: no result topic configured");
    if (!has_hosts_) return Fail("write message: no broker hosts configured");
    Delivery d;
    const RdKafka::ErrorCode err = producer_->produce(
        topic_, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
        const_cast<char*>(value.data()), value.size(), nullptr, 0, 0, nullptr, &d);
    if (err != RdKafka::ERR_NO_ERROR) {
      return Fail(fmt::format("write message: {}", RdKafka::err2str(err)));
    }
    // Synchronous: wait for this record's delivery report (bounded by the message timeout).
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kMessageTimeoutMs + 5000);
    while (true) {
      producer_->poll(50);
      std::unique_lock lock(d.mu);
      if (d.done) break;
      if (std::chrono::steady_clock::now() > give_up) {
        // The report may still come: keep polling until it does, so `d` is not left dangling.
        lock.unlock();
        while (true) {
          producer_->poll(100);
          std::lock_guard again(d.mu);
          if (d.done) break;
        }
        return Fail("write message: delivery timed out");
      }
    }
    if (d.err != RdKafka::ERR_NO_ERROR) {
      return Fail(fmt::format("write message: {}", RdKafka::err2str(d.err)));
    }
    return {};
  }

 private:
  std::unique_ptr<LogBridge> bridge_;
  std::unique_ptr<DeliveryReports> reports_;
  std::unique_ptr<RdKafka::Producer> producer_;
  std::string topic_;
  bool has_hosts_;
};

}  // namespace

Expected<std::unique_ptr<MessageReader>> NewReader(const log::Logger& logger,
                                                   const config::KafkaReader& cfg) {
  const auto& rc = cfg.reader_config;
  const log::Logger child = logger.Named("kafka " + rc.topic + " reader");
  Expected<config::ReaderConfig> checked = Fail(std::string(kErrIncorrectReadType));
  if (rc.reader_type == kReaderTypeGroup) {
    checked = CheckGroupReaderConfig(rc);
  } else if (rc.reader_type == kReaderTypeSingle) {
    checked = CheckSingleReaderConfig(rc);
    // A single reader that joins a group commits like a group member: its period must be usable.
    if (checked && !checked->group.empty() && checked->commit_interval.count() < 0) {
      checked = Fail(std::string(kErrCommitInterval));
    }
  }
  if (!checked) {
    child.Error(checked.error().Text());
    return std::unexpected(checked.error());
  }
  const bool member = !checked->group.empty();
  Reader::Commits commits = Reader::Commits::kNone;
  if (member) {
    commits = checked->commit_interval.count() == 0 ? Reader::Commits::kSync
                                                    : Reader::Commits::kBackground;
  }

  Settings s = {
      {"bootstrap.servers", Join(checked->hosts)},
      {"client.id", "veltrane"},
      {"broker.address.family", "any"},
      {"socket.connection.setup.timeout.ms",
       std::to_string(std::max(kMinConnectTimeoutMs, Millis(checked->dial_timeout)))},
      {"fetch.wait.max.ms", std::to_string(std::max<int64_t>(0, Millis(checked->max_wait)))},
      {"fetch.min.bytes", "1"},
      {"max.partition.fetch.bytes", "1000000"},
      {"partition.assignment.strategy", "roundrobin"},
      {"topic.metadata.refresh.interval.ms", "5000"},
      {"session.timeout.ms", "30000"},
      {"heartbeat.interval.ms", "3000"},
      {"isolation.level", "read_committed"},
      {"auto.offset.reset", member ? "latest" : "earliest"},
      // Offsets are stored only once a record is finished, never when it is read.
      {"enable.auto.offset.store", "false"},
      {"enable.auto.commit", commits == Reader::Commits::kBackground ? "true" : "false"},
  };
  if (commits == Reader::Commits::kBackground) {
    s["auto.commit.interval.ms"] =
        std::to_string(std::max<int64_t>(1, Millis(checked->commit_interval)));
  }
  // Without a group the client still needs an id; nothing is ever committed under it.
  s["group.id"] = member ? checked->group : "veltrane-single-reader";
  if (cfg.auth_config.enabled) {
    auto auth = AuthSettings(cfg.auth_config);
    if (!auth) {
      child.Error(auth.error().Text());
      return std::unexpected(auth.error());
    }
    for (auto& [k, v] : *auth) s[k] = v;
  }

  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  if (auto st = Apply(*conf, s); !st) return std::unexpected(st.error());
  auto bridge = std::make_unique<LogBridge>(logger, std::nullopt);
  std::string err;
  conf->set("event_cb", static_cast<RdKafka::EventCb*>(bridge.get()), err);
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!consumer) return Fail(fmt::format("create kafka reader: {}", err));
  RdKafka::ErrorCode rc_err;
  if (member) {
    rc_err = consumer->subscribe({checked->topic});
  } else {
    std::vector<RdKafka::TopicPartition*> parts = {
        RdKafka::TopicPartition::create(checked->topic, 0, RdKafka::Topic::OFFSET_BEGINNING)};
    rc_err = consumer->assign(parts);
    RdKafka::TopicPartition::destroy(parts);
  }
  if (rc_err != RdKafka::ERR_NO_ERROR) {
    return Fail(fmt::format("start kafka reader: {}", RdKafka::err2str(rc_err)));
  }
  return std::unique_ptr<MessageReader>(
      new Reader(std::move(bridge), std::move(consumer), checked->topic, commits));
}

Expected<std::unique_ptr<MessageWriter>> NewWriter(const log::Logger& logger,
                                                   const config::KafkaWriter& cfg) {
  const auto& wc = cfg.writer_config;
  Settings s = {
      {"bootstrap.servers", Join(wc.hosts)},
      {"client.id", "veltrane"},
      {"partitioner", "murmur2_random"},
      {"batch.num.messages", std::to_string(wc.batch_size > 0 ? wc.batch_size : kDefaultBatchSize)},
      {"batch.size", "1048576"},
      {"linger.ms", std::to_string(wc.batch_timeout.count() > 0 ? Millis(wc.batch_timeout)
                                                                : Millis(kDefaultBatchTimeout))},
      {"acks", std::to_string(wc.required_acks)},
      {"compression.codec", "none"},
      {"message.send.max.retries", "9"},
      {"retry.backoff.ms", "100"},
      {"request.timeout.ms", "10000"},
      {"message.timeout.ms", std::to_string(kMessageTimeoutMs)},
  };
  if (cfg.auth_config.enabled) {
    auto auth = AuthSettings(cfg.auth_config);
    if (!auth) return std::unexpected(auth.error());
    for (auto& [k, v] : *auth) s[k] = v;
  }
  const log::Logger child = logger.Named("kafka " + wc.topic + " writer");
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  if (auto st = Apply(*conf, s); !st) return std::unexpected(st.error());
  auto bridge =
      std::make_unique<LogBridge>(child, cfg.logging_enabled ? std::optional(child) : std::nullopt);
  auto reports = std::make_unique<DeliveryReports>();
  std::string err;
  conf->set("event_cb", static_cast<RdKafka::EventCb*>(bridge.get()), err);
  conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(reports.get()), err);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), err));
  if (!producer) return Fail(fmt::format("create kafka writer: {}", err));
  return std::unique_ptr<MessageWriter>(new Writer(
      std::move(bridge), std::move(reports), std::move(producer), wc.topic, !wc.hosts.empty()));
}

}  // namespace veltrane::kafka
