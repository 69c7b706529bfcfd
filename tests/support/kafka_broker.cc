#include "support/kafka_broker.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <librdkafka/rdkafkacpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace veltrane::testing {

using namespace std::chrono_literals;

namespace {

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void WaitAccepting(int port, Process& p) {
  for (int i = 0; i < 200; ++i) {
    if (Accepts(port)) return;
    if (p.Wait(25ms)) throw std::runtime_error("helper exited: " + p.Stderr());
  }
  throw std::runtime_error(fmt::format("nothing listens on {}", port));
}

std::string TempDir(const std::string& name) {
  static int n = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("veltrane-{}-{}-{}", name, ::getpid(), ++n);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace

const std::string& KafkaPKI() {
  static const std::string dir = [] {
    const std::string d = TempDir("kafka-pki");
    Process mk(Process::Options{{"/bin/sh", SourceDir() + "/tests/kafka/mkpki.sh", d}, {}, {}, ""});
    if (mk.Wait(120s) != 0) throw std::runtime_error("mkpki failed: " + mk.Stderr());
    return d;
  }();
  return dir;
}

KafkaBroker::KafkaBroker(const Options& o) : opts_(o), dir_(TempDir("kafka")) {
  const int port = FreePort();
  std::vector<std::string> args = {BinaryDir() + "/tests/mockbroker", "-p", std::to_string(port),
                                   "-T", "1800"};
  int front = 0;
  if (o.tls || o.sasl) {
    front = FreePort();
    while (front == port) front = FreePort();
    args.insert(args.end(), {"-A", std::to_string(front)});
  }
  for (const auto& t : o.topics) args.insert(args.end(), {"-t", t});
  broker_ = std::make_unique<Process>(Process::Options{args, {}, {}, ""});
  if (!broker_->WaitForOutput("BOOTSTRAP=", 10s))
    throw std::runtime_error("mock broker: " + broker_->Stderr());

  int upstream = port;
  if (o.sasl) {
    const int sasl_port = FreePort();
    sasl_ = std::make_unique<Process>(Process::Options{
        {BinaryDir() + "/tests/saslproxy", "-l", std::to_string(o.tls ? sasl_port : front), "-u",
         std::to_string(port), "-U", *o.sasl, "-T", "1800"},
        {},
        {},
        ""});
    upstream = sasl_port;
    WaitAccepting(o.tls ? sasl_port : front, *sasl_);
  }
  if (o.tls) {
    const std::string& pki = KafkaPKI();
    const std::string conf = dir_ + "/stunnel.conf";
    std::ofstream(conf) << fmt::format(
        "foreground = yes\npid =\ndebug = 3\n[kafka]\nclient = no\naccept = 127.0.0.1:{}\n"
        "connect = 127.0.0.1:{}\ncert = {}/server.crt\nkey = {}/server.key\nCAfile = {}/ca.crt\n"
        "requireCert = yes\nverifyChain = yes\n",
        front, upstream, pki, pki, pki);
    tunnel_ = std::make_unique<Process>(Process::Options{{"/usr/bin/stunnel4", conf}, {}, {}, ""});
    WaitAccepting(front, *tunnel_);
  }
  bootstrap_ = fmt::format("127.0.0.1:{}", front != 0 ? front : port);
}

KafkaBroker::~KafkaBroker() {
  for (auto* p : {tunnel_.get(), sasl_.get(), broker_.get()}) {
    if (p != nullptr) {
      p->Signal(SIGTERM);
      p->Wait(3s);
    }
  }
  std::filesystem::remove_all(dir_);
}

std::map<std::string, std::string> KafkaBroker::ClientSettings() const {
  std::map<std::string, std::string> s = {{"bootstrap.servers", bootstrap_},
                                          {"fetch.wait.max.ms", "10"},
                                          {"linger.ms", "0"},
                                          {"log_level", "2"}};
  if (opts_.tls) {
    const std::string& pki = KafkaPKI();
    s["security.protocol"] = opts_.sasl ? "sasl_ssl" : "ssl";
    s["ssl.ca.location"] = pki + "/ca.crt";
    s["ssl.certificate.location"] = pki + "/client.crt";
    s["ssl.key.location"] = pki + "/client.key";
  } else if (opts_.sasl) {
    s["security.protocol"] = "sasl_plaintext";
  }
  if (opts_.sasl) {
    const auto colon = opts_.sasl->find(':');
    s["sasl.mechanisms"] = "PLAIN";
    s["sasl.username"] = opts_.sasl->substr(0, colon);
    s["sasl.password"] = opts_.sasl->substr(colon + 1);
  }
  return s;
}

namespace {

std::unique_ptr<RdKafka::Conf> Conf(const KafkaBroker& b) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  for (const auto& [k, v] : b.ClientSettings()) {
    if (conf->set(k, v, err) != RdKafka::Conf::CONF_OK) throw std::runtime_error(k + ": " + err);
  }
  return conf;
}

}  // namespace

void Produce(const KafkaBroker& b, const std::string& topic, const std::string& value,
             const std::vector<std::pair<std::string, std::string>>& headers, int32_t partition,
             bool wait) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RdKafka::Producer>> producers;  // test-only cache
  std::lock_guard lock(mu);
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
  if (rc != RdKafka::ERR_NO_ERROR) {
    delete h;
    throw std::runtime_error("produce: " + RdKafka::err2str(rc));
  }
  p->poll(0);
  if (wait && p->flush(10000) != RdKafka::ERR_NO_ERROR) {
    throw std::runtime_error("flush timed out");
  }
}

int64_t Committed(const KafkaBroker& b, const std::string& group, const std::string& topic,
                  int32_t partition) {
  auto conf = Conf(b);
  std::string err;
  conf->set("group.id", group, err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) throw std::runtime_error("consumer: " + err);
  std::vector<RdKafka::TopicPartition*> parts = {RdKafka::TopicPartition::create(topic, partition)};
  int64_t offset = -2;
  if (c->committed(parts, 10000) == RdKafka::ERR_NO_ERROR) offset = parts[0]->offset();
  RdKafka::TopicPartition::destroy(parts);
  c->close();
  return offset;
}

std::vector<std::string> Consume(const KafkaBroker& b, const std::string& topic, size_t count,
                                 std::chrono::milliseconds timeout, const std::string& until) {
  return ConsumeUntil(b, topic, timeout, [&](const std::vector<std::string>& out) {
    return out.size() >= count ||
           (!until.empty() && !out.empty() && out.back().find(until) != std::string::npos);
  });
}

std::vector<std::string> ConsumeUntil(
    const KafkaBroker& b, const std::string& topic, std::chrono::milliseconds timeout,
    const std::function<bool(const std::vector<std::string>&)>& enough) {
  auto conf = Conf(b);
  std::string err;
  conf->set("group.id", "test-reader", err);
  conf->set("enable.auto.commit", "false", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!c) throw std::runtime_error("consumer: " + err);
  std::vector<RdKafka::TopicPartition*> parts = {
      RdKafka::TopicPartition::create(topic, 0, RdKafka::Topic::OFFSET_BEGINNING)};
  c->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  std::vector<std::string> out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!enough(out) && std::chrono::steady_clock::now() < end) {
    std::unique_ptr<RdKafka::Message> m(c->consume(100));
    if (m->err() == RdKafka::ERR_NO_ERROR) {
      out.emplace_back(static_cast<const char*>(m->payload()), m->len());
    }
  }
  c->close();
  return out;
}

}  // namespace veltrane::testing
