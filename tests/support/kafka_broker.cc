/*
 * Starts Kafka brokers as child processes and gives tests a small producer and consumer to talk to
 * them. KafkaBroker picks ports, has kafka.sh configure a directory, launches one process per
 * node, waits until the metadata lists them all and then creates the topics; its destructor kills
 * the nodes and deletes the directory. MockKafkaBroker needs a single process and no directory.
 * Clients take their settings from KafkaPeer::ClientSettings, so the same helpers work against
 * either broker. Admin work goes through librdkafka's C API, producing and consuming through its
 * C++ one.
 */
#include "support/kafka_broker.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace veltrane::testing {

using namespace std::chrono_literals;

namespace {

// The pid keeps test binaries running side by side apart, and the counter keeps calls within one
// binary apart. The counter is shared by all names: after a first call for "kafka-pki", "kafka"
// gets number 2.
std::string TempDir(const std::string& name) {
  static int n = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("veltrane-{}-{}-{}", name, ::getpid(), ++n);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace

const std::string& KafkaPKI() {
  // If the lambda throws, the static stays uninitialised, so the next call tries again in a new
  // directory.
  static const std::string dir = [] {
    const std::string d = TempDir("kafka-pki");
    Process mk(Process::Options{{"/bin/sh", SourceDir() + "/tests/kafka/mkpki.sh", d}, {}, {}, ""});
    // A script still running after 120 s fails here too, since an empty optional compares unequal
    // to 0.
    if (mk.Wait(120s) != 0) throw std::runtime_error("mkpki failed: " + mk.Stderr());
    return d;
  }();
  return dir;
}

namespace {

// The node's ports by listener: plain, controller, then TLS and SASL over TLS.
std::vector<int> NodePorts(bool secure, std::vector<int>& taken) {
  std::vector<int> ports;
  // The position in the list is the Listener value that Bootstrap later uses as an index, so the
  // order must match the enum; index 1 is the controller's.
  for (int i = 0; i < (secure ? 4 : 2); ++i) {
    // Nothing listens on these ports until the nodes start, so a number already handed out could
    // come up again; `taken` spans all nodes and forces a new draw.
    int p = FreePort();
    while (std::find(taken.begin(), taken.end(), p) != taken.end()) p = FreePort();
    taken.push_back(p);
    ports.push_back(p);
  }
  return ports;
}

std::string Script() { return SourceDir() + "/scripts/kafka.sh"; }

// The caller must destroy the returned handle, which owns conf once rd_kafka_new succeeds. A
// producer handle is enough for admin and metadata requests and needs no group.
rd_kafka_t* AdminClient(const KafkaPeer& b) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512];
  for (const auto& [k, v] : b.ClientSettings()) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      throw std::runtime_error(k + ": " + err);
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) throw std::runtime_error(std::string("admin client: ") + err);
  return rk;
}

// Partition leaders of a topic by partition (-1: none), or nothing known.
std::vector<int32_t> Leaders(rd_kafka_t* rk, const std::string& topic) {
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_topic_t* t = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  // The 0 limits the request to the topic passed in, rather than all topics of the cluster.
  const auto rc = rd_kafka_metadata(rk, 0, t, &md, 5000);
  rd_kafka_topic_destroy(t);
  std::vector<int32_t> out;
  if (rc != RD_KAFKA_RESP_ERR_NO_ERROR) return out;
  // A topic-level error, such as a topic not known yet, leaves the list empty, which callers read
  // as "ask again" or "no leader".
  if (md->topic_cnt == 1 && md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    for (int i = 0; i < md->topics[0].partition_cnt; ++i) {
      out.push_back(md->topics[0].partitions[i].leader);
    }
  }
  rd_kafka_metadata_destroy(md);
  return out;
}

int Brokers(rd_kafka_t* rk) {
  const rd_kafka_metadata_t* md = nullptr;
  // A failed request counts as 0 brokers, so the constructor's wait simply polls again while the
  // nodes are still starting.
  if (rd_kafka_metadata(rk, 0, nullptr, &md, 2000) != RD_KAFKA_RESP_ERR_NO_ERROR) return 0;
  const int n = md->broker_cnt;
  rd_kafka_metadata_destroy(md);
  return n;
}

}  // namespace

std::map<std::string, std::string> KafkaPeer::ClientSettings() const {
  // Tuned for quick tests: a fetch with no data waits at most 10 ms at the broker, and records are
  // sent without lingering to fill a batch.
  return {{"bootstrap.servers", bootstrap()},
          {"fetch.wait.max.ms", "10"},
          {"linger.ms", "0"},
          {"log_level", "2"}};
}

KafkaBroker::KafkaBroker(const Options& o) : opts_(o), dir_(TempDir("kafka")) {
  std::vector<int> taken;
  std::string ports;
  for (int n = 0; n < o.nodes; ++n) {
    Node node;
    node.ports = NodePorts(o.secure, taken);
    for (size_t i = 0; i < node.ports.size(); ++i) {
      // Colons join the ports of a node and commas separate nodes: two plain nodes give
      // "p1:p2,p3:p4".
      ports += fmt::format("{}{}", i == 0 ? (n == 0 ? "" : ",") : ":", node.ports[i]);
    }
    nodes_.push_back(std::move(node));
  }
  std::vector<std::string> args = {"/bin/bash", Script(), "configure", dir_, ports};
  if (o.secure) args.push_back(KafkaPKI());
  Process configure(Process::Options{
      args, {{"KAFKA_SASL_USERS", fmt::format("{}:{}", kKafkaUser, kKafkaPassword)}}, {}, ""});
  if (configure.Wait(120s) != 0) {
    throw std::runtime_error("kafka.sh configure: " + configure.Stderr());
  }
  for (size_t n = 0; n < nodes_.size(); ++n) {
    // Each exec replaces the shell before it, so the death signal is set on the process started
    // here. Output goes to a file in the node's directory, so no pipe has to be drained while the
    // broker runs.
    nodes_[n].process = std::make_unique<Process>(
        Process::Options{{"/bin/sh", "-c",
                          // A broker dies with the test, even one killed at its timeout.
                          fmt::format("exec setpriv --pdeathsig KILL /bin/bash '{}' node '{}' {} "
                                      ">'{}/node-{}/stdout.log' 2>&1",
                                      Script(), dir_, n + 1, dir_, n + 1)},
                         {},
                         {},
                         ""});
  }
  // Must come before AdminClient, which reads the address through ClientSettings.
  bootstrap_ = Bootstrap(Listener::kPlain);
  // Ready when every node is in the cluster's metadata.
  rd_kafka_t* rk = AdminClient(*this);
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (Brokers(rk) < o.nodes) {
    for (size_t n = 0; n < nodes_.size(); ++n) {
      // Any exit counts, even with status 0: the optional is filled as soon as the process has
      // ended. The destructor does not run when the constructor throws, so the directory named in
      // the message stays for inspection.
      if (nodes_[n].process->Wait(0ms)) {
        rd_kafka_destroy(rk);
        throw std::runtime_error(
            fmt::format("kafka node {} exited; see {}/node-{}/", n + 1, dir_, n + 1));
      }
    }
    if (std::chrono::steady_clock::now() > end) {
      rd_kafka_destroy(rk);
      throw std::runtime_error("kafka cluster did not form; see " + dir_);
    }
    std::this_thread::sleep_for(100ms);
  }
  rd_kafka_destroy(rk);
  for (const auto& t : o.topics) {
    // "requests:3" makes three partitions; a name without a colon makes one.
    const auto colon = t.find(':');
    CreateTopic(t.substr(0, colon),
                colon == std::string::npos ? 1 : std::stoi(t.substr(colon + 1)));
  }
}

KafkaBroker::~KafkaBroker() {
  // All nodes are signalled before any is waited for, so they go down together. The directory is
  // removed last, once they no longer write to it.
  for (auto& n : nodes_) {
    if (n.process) n.process->SignalGroup(SIGKILL);
  }
  for (auto& n : nodes_) {
    if (n.process) n.process->Wait(10s);
  }
  std::filesystem::remove_all(dir_);
}

std::string KafkaBroker::Bootstrap(Listener l) const {
  std::string out;
  for (const auto& n : nodes_) {
    // Asking for a TLS listener on a broker that is not secure throws std::out_of_range, as its
    // nodes have only two ports.
    out +=
        fmt::format("{}127.0.0.1:{}", out.empty() ? "" : ",", n.ports.at(static_cast<size_t>(l)));
  }
  return out;
}

void KafkaBroker::CreateTopic(const std::string& name, int partitions) {
  rd_kafka_t* rk = AdminClient(*this);
  char err[512];
  rd_kafka_NewTopic_t* t =
      rd_kafka_NewTopic_new(name.c_str(), partitions, std::min(opts_.nodes, 3), err, sizeof err);
  if (t == nullptr) {
    rd_kafka_destroy(rk);
    throw std::runtime_error(std::string("new topic: ") + err);
  }
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  // The call only queues the request; the outcome arrives as an event on q, and no event within 30
  // s is reported as "no answer".
  rd_kafka_CreateTopics(rk, &t, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  std::string failure;
  if (ev == nullptr) {
    failure = "no answer";
  } else {
    size_t cnt = 0;
    const auto* res =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &cnt);
    // Errors come at two levels, the whole request and the single topic. The text is copied into
    // `failure` before the event that owns it is destroyed.
    if (rd_kafka_event_error(ev) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      failure = rd_kafka_event_error_string(ev);
    } else if (cnt == 1 && rd_kafka_topic_result_error(res[0]) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      failure = rd_kafka_topic_result_error_string(res[0]);
    }
    rd_kafka_event_destroy(ev);
  }
  rd_kafka_queue_destroy(q);
  rd_kafka_NewTopic_destroy(t);
  // Usable when every partition has a leader.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (failure.empty()) {
    const auto leaders = Leaders(rk, name);
    // The size check matters: Leaders returns an empty list while the topic is unknown, and
    // none_of is true for an empty list.
    if (static_cast<int>(leaders.size()) == partitions &&
        std::none_of(leaders.begin(), leaders.end(), [](int32_t l) { return l < 0; })) {
      break;
    }
    if (std::chrono::steady_clock::now() > end) failure = "partitions without a leader";
    std::this_thread::sleep_for(50ms);
  }
  rd_kafka_destroy(rk);
  if (!failure.empty()) throw std::runtime_error("create topic " + name + ": " + failure);
}

int KafkaBroker::Leader(const std::string& topic, int32_t partition) const {
  rd_kafka_t* rk = AdminClient(*this);
  const auto leaders = Leaders(rk, topic);
  rd_kafka_destroy(rk);
  if (partition >= static_cast<int32_t>(leaders.size())) return 0;
  // Node ids start at 1, so a leader of -1 becomes 0, the same answer as for an unknown partition.
  return std::max(leaders[partition], 0);
}

void KafkaBroker::Kill(int node) {
  // Nodes count from 1, and at() throws for a number out of range. The entry keeps its ports, so
  // Bootstrap still lists the node.
  auto& n = nodes_.at(node - 1);
  n.process->SignalGroup(SIGKILL);
  n.process->Wait(10s);
}

MockKafkaBroker::MockKafkaBroker(const std::vector<std::string>& topics) {
  const int port = FreePort();
  std::vector<std::string> args = {BinaryDir() + "/tests/mockbroker", "-p", std::to_string(port),
                                   "-T", "1800"};
  for (const auto& t : topics) args.insert(args.end(), {"-t", t});
  broker_ = std::make_unique<Process>(Process::Options{args, {}, {}, ""});
  // The line only signals that the mock is up; its address is already known from the port chosen
  // above.
  if (!broker_->WaitForOutput("BOOTSTRAP=", 10s)) {
    throw std::runtime_error("mock broker: " + broker_->Stderr());
  }
  bootstrap_ = fmt::format("127.0.0.1:{}", port);
}

MockKafkaBroker::~MockKafkaBroker() {
  broker_->Signal(SIGTERM);
  broker_->Wait(3s);
}

namespace {

// The create calls do not take the configuration over, so the unique_ptr frees it once the client
// exists.
std::unique_ptr<RdKafka::Conf> Conf(const KafkaPeer& b) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  for (const auto& [k, v] : b.ClientSettings()) {
    if (conf->set(k, v, err) != RdKafka::Conf::CONF_OK) throw std::runtime_error(k + ": " + err);
  }
  return conf;
}

}  // namespace

void Produce(const KafkaPeer& b, const std::string& topic, const std::string& value,
             const std::vector<std::pair<std::string, std::string>>& headers, int32_t partition,
             bool wait) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RdKafka::Producer>> producers;  // test-only cache
  // Held to the end, flush included, so concurrent calls run one after another.
  std::lock_guard lock(mu);
  // One producer per address list, kept for later calls. If creating it fails, the entry stays
  // null and the next call tries again.
  auto& p = producers[b.bootstrap()];
  if (!p) {
    std::string err;
    auto conf = Conf(b);
    p.reset(RdKafka::Producer::create(conf.get(), err));
    if (!p) throw std::runtime_error("producer: " + err);
  }
  RdKafka::Headers* h = RdKafka::Headers::create();
  for (const auto& [k, v] : headers) h->add(k, v);
  const auto rc =
      p->produce(topic, partition, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(value.data()),
                 value.size(), nullptr, 0, 0, h, nullptr);
  // A successful produce takes ownership of the headers; only after a failure are they still ours
  // to delete.
  if (rc != RdKafka::ERR_NO_ERROR) {
    delete h;
    throw std::runtime_error("produce: " + RdKafka::err2str(rc));
  }
  p->poll(0);
  // Flush waits for everything queued in this shared producer, including records of earlier calls
  // made with `wait` false.
  if (wait && p->flush(30000) != RdKafka::ERR_NO_ERROR) {
    throw std::runtime_error("flush timed out");
  }
}

int64_t Committed(const KafkaPeer& b, const std::string& group, const std::string& topic,
                  int32_t partition) {
  auto conf = Conf(b);
  std::string err;
  conf->set("group.id", group, err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) throw std::runtime_error("consumer: " + err);
  std::vector<RdKafka::TopicPartition*> parts = {RdKafka::TopicPartition::create(topic, partition)};
  int64_t offset = -2;
  // The consumer neither subscribes nor assigns, so it reads the offset without joining the group
  // or causing a rebalance.
  if (c->committed(parts, 10000) == RdKafka::ERR_NO_ERROR) offset = parts[0]->offset();
  RdKafka::TopicPartition::destroy(parts);
  c->close();
  return offset;
}

std::vector<std::string> Consume(const KafkaPeer& b, const std::string& topic, size_t count,
                                 std::chrono::milliseconds timeout, const std::string& until) {
  // Looking at the last record alone is enough, because ConsumeUntil asks again after each one it
  // adds.
  return ConsumeUntil(b, topic, timeout, [&](const std::vector<std::string>& out) {
    return out.size() >= count ||
           (!until.empty() && !out.empty() && out.back().find(until) != std::string::npos);
  });
}

std::vector<std::string> ConsumeUntil(
    const KafkaPeer& b, const std::string& topic, std::chrono::milliseconds timeout,
    const std::function<bool(const std::vector<std::string>&)>& enough) {
  auto conf = Conf(b);
  std::string err;
  // KafkaConsumer requires a group id, but partitions are assigned by hand below, so no group is
  // joined and parallel readers do not share the records out.
  conf->set("group.id", "test-reader", err);
  conf->set("enable.auto.commit", "false", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) throw std::runtime_error("consumer: " + err);
  // Every partition of the topic, from its start.
  std::vector<RdKafka::TopicPartition*> parts;
  {
    RdKafka::Metadata* md = nullptr;
    std::unique_ptr<RdKafka::Topic> t(RdKafka::Topic::create(c.get(), topic, nullptr, err));
    if (c->metadata(false, t.get(), &md, 10000) != RdKafka::ERR_NO_ERROR) {
      throw std::runtime_error("metadata of " + topic);
    }
    std::unique_ptr<RdKafka::Metadata> owned(md);
    for (const auto* tm : *md->topics()) {
      for (const auto* pm : *tm->partitions()) {
        parts.push_back(
            RdKafka::TopicPartition::create(topic, pm->id(), RdKafka::Topic::OFFSET_BEGINNING));
      }
    }
  }
  // With no partitions in the metadata, partition 0 is tried, so that assign has something to
  // read.
  if (parts.empty()) parts.push_back(RdKafka::TopicPartition::create(topic, 0, -2));
  c->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  std::vector<std::string> out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!enough(out) && std::chrono::steady_clock::now() < end) {
    // Returns a message object even when nothing came within 100 ms, with the timeout as its
    // error. Errors are passed over, and the loop goes on until `enough` holds or the time is up.
    std::unique_ptr<RdKafka::Message> m(c->consume(100));
    if (m->err() == RdKafka::ERR_NO_ERROR) {
      out.emplace_back(static_cast<const char*>(m->payload()), m->len());
    }
  }
  c->close();
  return out;
}

}  // namespace veltrane::testing
