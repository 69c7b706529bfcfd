// Kafka end to end: request produced -> result consumed, through the service binary, against a
// local ICAP server that answers at once. Reports records/s for batch_size 1 and 100.
// Usage: kafka_bench [BUILD_DIR]   (holding src/veltrane and tests/mockbroker)
#include <fmt/format.h>
#include <librdkafka/rdkafkacpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "sink_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int Spawn(const std::vector<std::string>& args, const std::string& out_file = "/dev/null") {
  std::fflush(nullptr);
  const int pid = ::fork();
  if (pid == 0) {
    std::freopen(out_file.c_str(), "w", stdout);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(int pid) {
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

std::unique_ptr<RdKafka::Conf> Conf(const std::string& bootstrap) {
  std::unique_ptr<RdKafka::Conf> c(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  c->set("bootstrap.servers", bootstrap, err);
  c->set("fetch.wait.max.ms", "5", err);
  c->set("linger.ms", "0", err);
  c->set("log_level", "2", err);
  return c;
}

double Run(const std::string& build, const std::string& bootstrap, int icap_port, int batch,
           int count, const std::filesystem::path& dir, int round) {
  const std::string topic_in = fmt::format("requests{}", round);
  const std::string topic_out = fmt::format("results{}", round);
  std::ofstream(dir / "config.yaml")
      << fmt::format(R"(dlp:
  config_template_enabled: true
  host: 127.0.0.1
  port: {}
  full_path: /full
  fast_path: /fast
  default_timeout: 10s
  template: |
    REQMOD $icap_url$ ICAP/1.0
    Encapsulated: $icap_encapsulated$

    POST $http_url$ HTTP/1.1
    Content-Length: $body_length$

    $body$
grpc_server: {{address: "", start_timeout: 0s}}
kafka:
  enabled: true
  writer:
    writer_config: {{hosts: ["{}"], topic: {}, required_acks: one, batch_size: {}}}
  reader:
    reader_config: {{hosts: ["{}"], topic: {}, dial_timeout: 5s, max_wait: 5ms, reader_type: single}}
logger: {{log_level: 2}}
)",
                     icap_port, bootstrap, topic_out, batch, bootstrap, topic_in);
  // Requests first: the single reader starts at the oldest record.
  std::string err;
  auto pconf = Conf(bootstrap);
  std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(pconf.get(), err));
  for (int i = 0; i < count; ++i) {
    const std::string v = fmt::format(
        R"({{"id":"6f1d0c2e-4b7a-4e52-9c3d-{:012x}","is_fast_mode":true,"request_method":"POST","request_url":"/m","data":"hello"}})",
        i);
    RdKafka::Headers* h = RdKafka::Headers::create();
    h->add("dataType", "text");
    p->produce(topic_in, 0, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(v.data()), v.size(),
               nullptr, 0, 0, h, nullptr);
  }
  p->flush(10000);

  auto cconf = Conf(bootstrap);
  cconf->set("group.id", "bench", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(cconf.get(), err));
  std::vector<RdKafka::TopicPartition*> parts = {
      RdKafka::TopicPartition::create(topic_out, 0, RdKafka::Topic::OFFSET_BEGINNING)};
  c->assign(parts);
  RdKafka::TopicPartition::destroy(parts);

  const auto t0 = Clock::now();
  const int svc = Spawn({build + "/src/veltrane", "-env", (dir / "config.yaml").string()});
  int got = 0;
  auto first = Clock::time_point{};
  while (got < count && Clock::now() - t0 < 300s) {
    std::unique_ptr<RdKafka::Message> m(c->consume(100));
    if (m->err() == RdKafka::ERR_NO_ERROR) {
      if (got == 0) first = Clock::now();
      ++got;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - first).count();
  Stop(svc);
  c->close();
  if (got < count) {
    fmt::print("batch_size {}: only {} of {} results\n", batch, got, count);
    return 0;
  }
  // From the first result to the last: start-up is not counted.
  return static_cast<double>(count - 1) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string build = argc > 1 ? argv[1] : "build";
  const auto dir = std::filesystem::temp_directory_path() / "veltrane-kafka-bench";
  std::filesystem::create_directories(dir);
  const int broker =
      Spawn({build + "/tests/mockbroker", "-t", "requests1:1", "-t", "results1:1", "-t",
             "requests2:1", "-t", "results2:1", "-o", (dir / "bs.txt").string()},
            (dir / "broker.out").string());
  std::string bootstrap;
  for (int i = 0; i < 100 && bootstrap.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(dir / "bs.txt");
    std::getline(in, bootstrap);
  }
  if (bootstrap.rfind("BOOTSTRAP=", 0) == 0) bootstrap = bootstrap.substr(10);
  veltrane::bench::SinkServer icap;
  const double one = Run(build, bootstrap, icap.port(), 1, 2000, dir, 1);
  fmt::print("Kafka end to end, batch_size 1: {:.0f} records/s\n", one);
  const double hundred = Run(build, bootstrap, icap.port(), 100, 10, dir, 2);
  fmt::print("Kafka end to end, batch_size 100 (batch_timeout 1 s): {:.2f} records/s\n", hundred);
  Stop(broker);
  std::filesystem::remove_all(dir);
  return 0;
}
