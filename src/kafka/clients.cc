#include "kafka/clients.h"

#include <fmt/format.h>
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "kafka/auth.h"
#include "kafka/commit_order.h"
#include "kafka/reader_config.h"

namespace veltrane::kafka {
namespace {

constexpr int kDefaultBatchSize = 100;
constexpr auto kDefaultBatchTimeout = std::chrono::seconds(1);
// librdkafka refuses a connection set-up limit below one second.
constexpr int64_t kMinConnectTimeoutMs = 1000;
// How long an assignment may wait for the group's offsets and the partitions' ends.
constexpr int kPinTimeoutMs = 5000;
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
  LogBridge(log::Logger errors, std::optional<log::Logger> routine,
            std::function<void(const std::string&)> stats = {})
      : errors_(std::move(errors)), routine_(std::move(routine)), stats_(std::move(stats)) {}
  void event_cb(RdKafka::Event& e) override {
    switch (e.type()) {
      case RdKafka::Event::EVENT_STATS:
        if (stats_) stats_(e.str());
        break;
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
  std::function<void(const std::string&)> stats_;
};

// A metadata request answered: some broker is connected, authenticated and talking.
bool BrokerAnswers(RdKafka::Handle& handle, std::chrono::milliseconds within) {
  RdKafka::Metadata* md = nullptr;
  const auto err = handle.metadata(false, nullptr, &md, static_cast<int>(within.count()));
  delete md;
  return err == RdKafka::ERR_NO_ERROR;
}

Status Apply(RdKafka::Conf& conf, const Settings& settings) {
  std::string err;
  for (const auto& [k, v] : settings) {
    if (conf.set(k, v, err) != RdKafka::Conf::CONF_OK) {
      return Fail(fmt::format("kafka setting {}: {}", k, err));
    }
  }
  return {};
}

// What the reader, its rebalance handler and its committer share.
struct CommitState {
  std::mutex mu;
  std::condition_variable wake;
  CommitOrder order;
  std::map<int32_t, int64_t> due;     // positions to commit, newest per partition
  std::map<int32_t, int64_t> stored;  // positions handed to background commits
  bool stop = false;
};

std::string CommitError(int32_t partition, int64_t position, RdKafka::ErrorCode err) {
  return fmt::format("commit offset {} of partition {}: {}", position - 1, partition,
                     RdKafka::err2str(err));
}

// Commits positions (partition -> the next offset to read) and waits for the broker; a failure
// is logged.
void CommitPositions(RdKafka::KafkaConsumer& consumer, const std::string& topic,
                     const std::map<int32_t, int64_t>& positions, const log::Logger& errors) {
  if (positions.empty()) return;
  std::vector<RdKafka::TopicPartition*> offsets;
  for (const auto& [partition, position] : positions) {
    offsets.push_back(RdKafka::TopicPartition::create(topic, partition, position));
  }
  if (auto e = consumer.commitSync(offsets); e != RdKafka::ERR_NO_ERROR) {
    errors.Errorf("{}", CommitError(offsets[0]->partition(), offsets[0]->offset(), e));
  }
  RdKafka::TopicPartition::destroy(offsets);
}

// Eager rebalances: on a revocation, what is finished is committed and the partitions are
// forgotten, so results that come later for their records commit nothing.
class Rebalance final : public RdKafka::RebalanceCb {
 public:
  Rebalance(std::shared_ptr<CommitState> state, std::string topic, log::Logger errors,
            ReaderHooks hooks)
      : state_(std::move(state)),
        topic_(std::move(topic)),
        errors_(std::move(errors)),
        hooks_(std::move(hooks)) {}
  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override {
    if (hooks_.rebalanced) hooks_.rebalanced();
    if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
      PinStarts(consumer, partitions);
      consumer->assign(partitions);
      return;
    }
    if (hooks_.revoked) {
      for (auto* tp : partitions) hooks_.revoked(tp->partition());
    }
    std::map<int32_t, int64_t> finished;
    {
      std::lock_guard lock(state_->mu);
      for (auto* tp : partitions) {
        state_->due.erase(tp->partition());
        state_->stored.erase(tp->partition());
        if (auto position = state_->order.Forget(tp->partition())) {
          finished[tp->partition()] = *position;
        }
      }
    }
    CommitPositions(*consumer, topic_, finished, errors_);
    consumer->unassign();
  }

 private:
  // A partition the group has never committed starts at its end (records older than the group
  // are not its own). That start is committed at once: a member that takes the partition over
  // later, after this one died before its first commit, goes on from there instead of from the
  // end of that moment, which would skip every record this one had not finished.
  void PinStarts(RdKafka::KafkaConsumer* consumer,
                 std::vector<RdKafka::TopicPartition*>& partitions) {
    if (consumer->committed(partitions, kPinTimeoutMs) != RdKafka::ERR_NO_ERROR) return;
    std::map<int32_t, int64_t> pins;
    for (auto* tp : partitions) {
      if (tp->err() != RdKafka::ERR_NO_ERROR) {
        // What the group committed here is unknown: the consumer looks it up again itself
        // rather than start from an end that may skip records.
        tp->set_offset(RdKafka::Topic::OFFSET_INVALID);
        continue;
      }
      if (tp->offset() >= 0) continue;
      int64_t low = 0, high = 0;
      if (consumer->query_watermark_offsets(topic_, tp->partition(), &low, &high, kPinTimeoutMs) !=
          RdKafka::ERR_NO_ERROR) {
        tp->set_offset(RdKafka::Topic::OFFSET_INVALID);  // the reset policy decides
        continue;
      }
      tp->set_offset(high);
      pins[tp->partition()] = high;
    }
    CommitPositions(*consumer, topic_, pins, errors_);
  }

  std::shared_ptr<CommitState> state_;
  std::string topic_;
  log::Logger errors_;
  ReaderHooks hooks_;
};

class Reader final : public MessageReader {
 public:
  enum class Commits { kNone, kSync, kBackground };

  Reader(std::unique_ptr<LogBridge> bridge, std::unique_ptr<Rebalance> rebalance,
         std::shared_ptr<CommitState> state, std::unique_ptr<RdKafka::KafkaConsumer> consumer,
         std::string topic, Commits commits, log::Logger errors)
      : bridge_(std::move(bridge)),
        rebalance_(std::move(rebalance)),
        state_(std::move(state)),
        consumer_(std::move(consumer)),
        topic_(std::move(topic)),
        commits_(commits),
        errors_(std::move(errors)) {
    if (commits_ == Commits::kSync) committer_ = std::thread([this] { CommitLoop(); });
  }

  ~Reader() override { Close(); }

  bool Reachable(std::chrono::milliseconds within) override {
    return BrokerAnswers(*consumer_, within);
  }

  void Close() override {
    std::map<int32_t, int64_t> stored;
    {
      std::lock_guard lock(state_->mu);
      if (closed_) return;
      closed_ = true;
      state_->stop = true;
      state_->wake.notify_all();
      stored.swap(state_->stored);
    }
    if (committer_.joinable()) committer_.join();  // commits what is due first
    // Background commits run on a timer: what was stored since the last one is committed now,
    // and confirmed, before the process may end.
    CommitPositions(*consumer_, topic_, stored, errors_);
    consumer_->close();  // leaves the group
  }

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
    if (commits_ != Commits::kNone) {
      std::lock_guard lock(state_->mu);
      state_->order.Started(out.partition, out.offset);
    }
    return std::optional<Message>(std::move(out));
  }

  void Done(const Message& msg) override {
    if (commits_ == Commits::kNone) return;
    std::optional<int64_t> position;
    {
      std::lock_guard lock(state_->mu);
      if (closed_) return;
      position = state_->order.Finished(msg.partition, msg.offset);
      if (position && commits_ == Commits::kSync) {
        state_->due[msg.partition] = *position;
        state_->wake.notify_all();
        return;
      }
      if (position) state_->stored[msg.partition] = *position;
    }
    if (!position) return;
    // Stored offsets are committed by the client in the background.
    std::vector<RdKafka::TopicPartition*> offsets = {
        RdKafka::TopicPartition::create(topic_, msg.partition, *position)};
    if (auto e = consumer_->offsets_store(offsets); e != RdKafka::ERR_NO_ERROR) {
      errors_.Errorf("{}", CommitError(msg.partition, *position, e));
    }
    RdKafka::TopicPartition::destroy(offsets);
  }

 private:
  // Synchronous commits, off the record path: whatever became due while one commit ran goes
  // into the next.
  void CommitLoop() {
    std::unique_lock lock(state_->mu);
    while (true) {
      state_->wake.wait(lock, [&] { return state_->stop || !state_->due.empty(); });
      if (state_->due.empty()) return;  // stopping, nothing left
      std::map<int32_t, int64_t> due;
      due.swap(state_->due);
      lock.unlock();
      CommitPositions(*consumer_, topic_, due, errors_);
      lock.lock();
    }
  }

  std::unique_ptr<LogBridge> bridge_;     // outlives the consumer that calls it
  std::unique_ptr<Rebalance> rebalance_;  // likewise
  std::shared_ptr<CommitState> state_;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;

  std::string topic_;
  Commits commits_;
  log::Logger errors_;
  std::thread committer_;
  bool closed_ = false;  // under state_->mu
};

// Refusals that sending the same record again cannot change: its size or form, a topic that is
// not there, access the writer does not have. Everything else (timeouts, a broker down, queues
// full) may heal.
bool Final(RdKafka::ErrorCode err) {
  switch (err) {
    case RdKafka::ERR_MSG_SIZE_TOO_LARGE:
    case RdKafka::ERR_INVALID_MSG:
    case RdKafka::ERR_INVALID_MSG_SIZE:
    case RdKafka::ERR_RECORD_LIST_TOO_LARGE:
    case RdKafka::ERR_INVALID_RECORD:
    case RdKafka::ERR_TOPIC_EXCEPTION:
    case RdKafka::ERR_UNKNOWN_TOPIC_OR_PART:
    case RdKafka::ERR__UNKNOWN_TOPIC:
    case RdKafka::ERR__UNKNOWN_PARTITION:
    case RdKafka::ERR_TOPIC_AUTHORIZATION_FAILED:
    case RdKafka::ERR_CLUSTER_AUTHORIZATION_FAILED:
    case RdKafka::ERR__INVALID_ARG:
    case RdKafka::ERR__FATAL:
      return true;
    default:
      return false;
  }
}

Status WriteError(RdKafka::ErrorCode err) {
  return Fail(fmt::format("write message: {}", RdKafka::err2str(err)),
              Final(err) ? ErrorKind::kUndeliverable : ErrorKind::kOther);
}

class DeliveryReports final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override {
    std::unique_ptr<Delivered> done(static_cast<Delivered*>(m.msg_opaque()));
    if (!done) return;
    (*done)(m.err() != RdKafka::ERR_NO_ERROR ? WriteError(m.err()) : Status{});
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
        has_hosts_(has_hosts) {
    // Delivery reports run here, so a result's completion never waits for a caller to poll.
    poller_ = std::thread([this] {
      while (!stop_) producer_->poll(50);
    });
  }

  ~Writer() override { Close(std::chrono::milliseconds(0)); }

  void Send(std::string_view value, Delivered done) override {
    if (topic_.empty()) return done(Fail("write message: no result topic configured"));
    if (!has_hosts_) return done(Fail("write message: no broker hosts configured"));
    auto owned = std::make_unique<Delivered>(std::move(done));
    // No copy: the caller keeps the value until its report, so a result is held once, not twice.
    const RdKafka::ErrorCode err =
        producer_->produce(topic_, RdKafka::Topic::PARTITION_UA, 0, const_cast<char*>(value.data()),
                           value.size(), nullptr, 0, 0, nullptr, owned.get());
    if (err != RdKafka::ERR_NO_ERROR) return (*owned)(WriteError(err));
    owned.release();  // the delivery report owns it now
  }

  bool Reachable(std::chrono::milliseconds within) override {
    return BrokerAnswers(*producer_, within);
  }

  void Close(std::chrono::milliseconds wait) override {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
    stop_ = true;
    if (poller_.joinable()) poller_.join();
    producer_->flush(static_cast<int>(wait.count()));
    // What did not make it in time fails now; its reports run in this last poll.
    producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    producer_->poll(0);
    while (producer_->outq_len() > 0) producer_->poll(50);
  }

 private:
  std::unique_ptr<LogBridge> bridge_;
  std::unique_ptr<DeliveryReports> reports_;
  std::unique_ptr<RdKafka::Producer> producer_;

  std::string topic_;
  bool has_hosts_;
  std::atomic<bool> stop_{false};
  std::thread poller_;
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace

void ReportLag(const std::string& stats, const std::string& topic,
               const std::function<void(int32_t, int64_t)>& lag,
               const std::function<void(int32_t)>& gone) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(stats, ec);
  if (ec || !v.is_object()) return;
  const auto* topics = v.as_object().if_contains("topics");
  const auto* t =
      topics != nullptr && topics->is_object() ? topics->as_object().if_contains(topic) : nullptr;
  const auto* parts =
      t != nullptr && t->is_object() ? t->as_object().if_contains("partitions") : nullptr;
  if (parts == nullptr || !parts->is_object()) return;
  auto number = [](const boost::json::object& o, std::string_view key) -> int64_t {
    const auto* x = o.if_contains(key);
    return x != nullptr && x->is_int64() ? x->as_int64() : -1;
  };
  for (const auto& [key, p] : parts->as_object()) {
    if (!p.is_object()) continue;
    const auto& o = p.as_object();
    const int64_t partition = number(o, "partition");
    const auto* state = o.if_contains("fetch_state");
    if (partition < 0) continue;
    if (state == nullptr || !state->is_string() || state->as_string() == "none" ||
        state->as_string() == "stopping" || state->as_string() == "stopped") {
      // Not assigned to this member (any more): a lag reported from statistics taken before a
      // revocation must not outlive it.
      if (gone) gone(static_cast<int32_t>(partition));
      continue;
    }
    int64_t records = number(o, "consumer_lag");
    if (records < 0) {
      // The client says nothing until a record is read: a partition just taken over counts
      // from where it is read next.
      const int64_t end = number(o, "hi_offset");
      int64_t done = number(o, "committed_offset");
      if (done < 0) done = number(o, "app_offset");
      if (done < 0) done = number(o, "next_offset");
      records = end >= 0 && done >= 0 ? std::max<int64_t>(0, end - done) : -1;
    }
    if (records >= 0) lag(static_cast<int32_t>(partition), records);
  }
}

Expected<std::unique_ptr<MessageReader>> NewReader(const log::Logger& logger,
                                                   const config::KafkaReader& cfg,
                                                   ReaderHooks hooks) {
  const auto& rc = cfg.reader_config;
  const log::Logger child = logger.Named("kafka " + rc.topic + " reader");
  auto checked = CheckReaderConfig(rc);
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

  const int64_t session_ms = cfg.session_timeout.count() > 0 ? Millis(cfg.session_timeout)
                                                             : kDefaultSessionTimeout.count();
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
      {"session.timeout.ms", std::to_string(session_ms)},
      {"heartbeat.interval.ms", std::to_string(std::min<int64_t>(3000, session_ms / 3))},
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
  if (member && !cfg.group_instance_id.empty()) s["group.instance.id"] = cfg.group_instance_id;
  if (cfg.auth_config.enabled) {
    auto auth = AuthSettings(cfg.auth_config);
    if (!auth) {
      child.Error(auth.error().Text());
      return std::unexpected(auth.error());
    }
    for (auto& [k, v] : *auth) s[k] = v;
  }

  std::function<void(const std::string&)> stats;
  if (hooks.lag) {
    s["statistics.interval.ms"] = std::to_string(kStatsInterval.count());
    stats = [topic = checked->topic, lag = hooks.lag,
             gone = hooks.revoked](const std::string& json) { ReportLag(json, topic, lag, gone); };
  }
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  if (auto st = Apply(*conf, s); !st) return std::unexpected(st.error());
  auto bridge = std::make_unique<LogBridge>(child, std::nullopt, std::move(stats));
  auto state = std::make_shared<CommitState>();
  auto rebalance = std::make_unique<Rebalance>(state, checked->topic, logger, std::move(hooks));
  std::string err;
  conf->set("event_cb", static_cast<RdKafka::EventCb*>(bridge.get()), err);
  if (member) conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(rebalance.get()), err);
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
  return std::unique_ptr<MessageReader>(new Reader(std::move(bridge), std::move(rebalance),
                                                   std::move(state), std::move(consumer),
                                                   checked->topic, commits, logger));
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
