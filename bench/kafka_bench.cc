// Kafka end to end: requests produced -> results consumed, through the service binary (group
// reader), against a local ICAP server that answers at once. For batch_size 1 and 100 (batch
// timeout 1 s) and request topics of 1 and 4 partitions it reports:
//   - capacity: a burst of records, records/s from the first request produced to the last result
//     (and split: the wait for the first result, then the rate from the first to the last);
//     the service's CPU per record and peak RSS;
//   - latency: requests paced at a fixed rate for 7 s, p50/p99 from produce to result over the
//     last 5 s.
// Then the same with a DLP server that answers after 50 ms (batch 100, 4 partitions), with the
// most threads the service ran.
// The floors, in the same run: the broker's own round trip (produce -> consume, no service), and
// an echo member (a group consumer that makes one raw ICAP exchange per record on a kept
// connection, as the service does with the shipped `dlp_connections.reuse: true`, and produces a
// result with the service's writer settings), whose CPU per record at batch 100 over 4 partitions
// is the service's floor. (New connections per exchange would make both figures mostly the
// kernel's, and a cost that grows with the sockets left in TIME_WAIT by the rounds before.)
// Each on librdkafka's mock cluster and on Apache Kafka (scripts/kafka.sh, one node).
// Usage: kafka_bench [BUILD_DIR] [BURST] [PACED_RATE] [mock|kafka|both] [quick]   (BUILD_DIR
// holds src/veltrane; quick: the echo floor and batch 100 over 4 partitions only)
#include <arpa/inet.h>
#include <fmt/format.h>
#include <librdkafka/rdkafkacpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "processes.h"
#include "support/kafka_broker.h"
#include "support/sink_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using veltrane::bench::CPUSeconds;
using veltrane::bench::Spawn;
using veltrane::bench::Stop;

long PeakRSSKiB(int pid) { return veltrane::bench::StatusValue(pid, "VmHWM"); }

// Context switches of all a process's threads so far (each a thread put to sleep or taken off
// its core): hand-offs between threads show here.
long ContextSwitches(int pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        n += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return n;
}

std::unique_ptr<RdKafka::Conf> Conf(const std::string& bootstrap) {
  std::unique_ptr<RdKafka::Conf> c(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  c->set("bootstrap.servers", bootstrap, err);
  c->set("fetch.wait.max.ms", "5", err);
  c->set("linger.ms", "2", err);
  c->set("log_level", "2", err);
  return c;
}

std::string Request(int round, int i) {
  return fmt::format(
      R"({{"id":"6f1d0c2e-4b7a-4e52-{:04x}-{:012x}","is_fast_mode":true,"request_method":"POST","request_url":"/m","data":"hello"}})",
      round, i);
}

// The id a result (or request) carries.
std::string IdOf(const std::string& v) {
  const auto at = v.find("\"id\":\"");
  return at == std::string::npos ? "" : v.substr(at + 6, 36);
}

struct Phase {
  double records_per_s = 0;
  // The burst split in two: the wait for its first result (the test broker holds the first
  // records of a new stream back for one or two seconds, with or without the service, so this
  // part decides the figure above), then the rate from the first result to the last.
  double first_result_ms = 0;
  double after_first_per_s = 0;
  double p50_ms = 0, p99_ms = 0;
  double cpu_us_per_record = 0;
  double switches_per_record = 0;
  int got = 0;
};

// Produces `count` requests (at `rate` per second, 0: at once) and consumes their results.
Phase Drive(const std::string& bootstrap, const std::string& in, const std::string& out,
            int partitions, int round, int count, int rate, int svc) {
  std::string err;
  auto pconf = Conf(bootstrap);
  std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(pconf.get(), err));
  auto cconf = Conf(bootstrap);
  cconf->set("group.id", fmt::format("bench-{}", round), err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(cconf.get(), err));
  std::vector<RdKafka::TopicPartition*> parts = {
      RdKafka::TopicPartition::create(out, 0, RdKafka::Topic::OFFSET_END)};
  c->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  for (int i = 0; i < 20; ++i) delete c->consume(50);  // settle the assignment at the end
  // A connected producer: its start-up is not the service's latency.
  const std::string warm = "warm-up";
  p->produce("floor", 0, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(warm.data()),
             warm.size(), nullptr, 0, 0, nullptr, nullptr);
  p->flush(10000);

  std::map<std::string, Clock::time_point> sent;
  std::vector<double> latencies;
  const double cpu0 = CPUSeconds(svc);
  const long switches0 = ContextSwitches(svc);
  const auto t0 = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < count; ++i) {
      if (rate > 0)
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(1'000'000LL * i / rate));
      const std::string v = Request(round, i);
      RdKafka::Headers* h = RdKafka::Headers::create();
      h->add("dataType", "text");
      p->produce(in, i % partitions, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(v.data()),
                 v.size(), nullptr, 0, 0, h, nullptr);
      p->poll(0);
    }
    p->flush(10000);
  });
  // Produce times, recorded by id before they can come back: the ids are known in advance.
  for (int i = 0; i < count; ++i) sent[IdOf(Request(round, i))] = Clock::time_point{};
  Phase ph;
  Clock::time_point first{};
  const auto deadline = t0 + 120s;
  while (ph.got < count && Clock::now() < deadline) {
    std::unique_ptr<RdKafka::Message> m(c->consume(50));
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    const std::string id = IdOf(std::string(static_cast<const char*>(m->payload()), m->len()));
    auto it = sent.find(id);
    if (it == sent.end() || it->second != Clock::time_point{}) continue;  // not ours, or a repeat
    it->second = Clock::now();
    if (ph.got++ == 0) first = it->second;
  }
  const auto t1 = Clock::now();
  if (ph.got > 1) {
    ph.first_result_ms = std::chrono::duration<double, std::milli>(first - t0).count();
    ph.after_first_per_s = (ph.got - 1) / std::chrono::duration<double>(t1 - first).count();
  }
  producer.join();
  const double cpu1 = CPUSeconds(svc);
  const long switches1 = ContextSwitches(svc);
  c->close();
  // Latency: the i-th request was due at t0 + i/rate (paced) or produced at about t0 (burst).
  // Paced: the first two seconds are a lead-in (the test broker delays the first records of a
  // new stream by about a second, with or without the service); they do not count.
  for (int i = rate > 0 ? 2 * rate : 0; i < count; ++i) {
    const auto done = sent[IdOf(Request(round, i))];
    if (done == Clock::time_point{}) continue;
    const auto due = rate > 0 ? t0 + std::chrono::microseconds(1'000'000LL * i / rate) : t0;
    latencies.push_back(std::chrono::duration<double, std::milli>(done - due).count());
  }
  if (std::getenv("KAFKA_BENCH_SLOWEST") != nullptr) {
    std::vector<std::pair<double, int>> idx;
    for (size_t i = 0; i < latencies.size(); ++i)
      idx.push_back({latencies[i], static_cast<int>(i)});
    std::sort(idx.rbegin(), idx.rend());
    for (size_t i = 0; i < std::min<size_t>(idx.size(), 8); ++i)
      fmt::print("  slow: #{} {:.1f} ms\n", idx[i].second, idx[i].first);
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    ph.p50_ms = latencies[latencies.size() / 2];
    ph.p99_ms = latencies[latencies.size() * 99 / 100];
  }
  ph.records_per_s = ph.got / std::chrono::duration<double>(t1 - t0).count();
  ph.cpu_us_per_record = ph.got > 0 ? (cpu1 - cpu0) * 1e6 / ph.got : 0;
  ph.switches_per_record = ph.got > 0 ? static_cast<double>(switches1 - switches0) / ph.got : 0;
  return ph;
}

// One round of the service; the CPU per record of its burst.
double Run(const std::string& build, const std::string& bootstrap, int icap_port, int batch,
           int partitions, int round, int burst, int rate, const std::filesystem::path& dir,
           const std::string& label = "") {
  const std::string in = fmt::format("requests{}", round);
  const std::string out = fmt::format("results{}", round);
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
dlp_connections: {{reuse: true}}
kafka:
  enabled: true
  writer:
    writer_config: {{hosts: ["{}"], topic: {}, required_acks: all, batch_size: {}, batch_timeout: 1s}}
  reader:
    reader_config: {{hosts: ["{}"], topic: {}, group: bench{}, dial_timeout: 5s, max_wait: 5ms,
                    commit_interval: 1s, commit_timeout: 5s, reader_type: group}}
logger: {{log_level: 2}}
)",
                     icap_port, bootstrap, out, batch, bootstrap, in, round);
  const int svc = Spawn({build + "/src/veltrane", "-env", (dir / "config.yaml").string()},
                        (dir / fmt::format("service{}.out", round)).string());
  std::this_thread::sleep_for(5s);  // the group join (about 3 s on the test broker)
  // The most threads the service ran, sampled while it works.
  std::atomic<bool> sampling{true};
  long threads = 0;
  std::thread sampler([&] {
    while (sampling) {
      threads = std::max(threads, veltrane::bench::StatusValue(svc, "Threads"));
      std::this_thread::sleep_for(50ms);
    }
  });
  // KAFKA_BENCH_PERF=FILE: a CPU profile of the service over its burst (perf record -g).
  const char* perf_out = std::getenv("KAFKA_BENCH_PERF");
  const int perf = perf_out == nullptr ? -1
                                       : Spawn({"/usr/bin/perf", "record", "-e", "cpu-clock", "-g",
                                                "-p", std::to_string(svc), "-o", perf_out});
  const Phase cap = Drive(bootstrap, in, out, partitions, round * 10 + 1, burst, 0, svc);
  if (perf > 0) {
    ::kill(perf, SIGINT);
    ::waitpid(perf, nullptr, 0);
  }
  const Phase lat = Drive(bootstrap, in, out, partitions, round * 10 + 2, rate * 7, rate, svc);
  sampling = false;
  sampler.join();
  const long rss = PeakRSSKiB(svc);
  Stop(svc);
  fmt::print(
      "{}batch_size {:3d}, {} partition(s): burst {:6.0f} records/s ({}/{}; first result after "
      "{:4.0f} ms, then {:6.0f} records/s), {:5.0f} us CPU/record, {:.2f} context switches/record, "
      "peak RSS {} MiB, {} threads | "
      "paced {}/s: p50 {:6.1f} ms, p99 {:6.1f} ms ({}/{})\n",
      label, batch, partitions, cap.records_per_s, cap.got, burst, cap.first_result_ms,
      cap.after_first_per_s, cap.cpu_us_per_record, cap.switches_per_record, rss / 1024, threads,
      rate, lat.p50_ms, lat.p99_ms, lat.got, rate * 7);
  std::fflush(stdout);
  return cap.cpu_us_per_record;
}

// The floor: the broker's own produce -> consume round trip, no service in between, measured
// like the service (a burst for records/s, then paced for latency).
void Floor(const std::string& bootstrap, int burst, int rate) {
  auto run = [&](const std::string& topic, int count, int pace) {
    std::string err;
    auto pconf = Conf(bootstrap);
    std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(pconf.get(), err));
    auto cconf = Conf(bootstrap);
    cconf->set("group.id", "floor", err);
    std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(cconf.get(), err));
    std::vector<RdKafka::TopicPartition*> parts = {
        RdKafka::TopicPartition::create(topic, 0, RdKafka::Topic::OFFSET_END)};
    c->assign(parts);
    RdKafka::TopicPartition::destroy(parts);
    for (int i = 0; i < 20; ++i) delete c->consume(50);
    const std::string warm = "warm-up";
    p->produce("floor-warm", 0, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(warm.data()),
               warm.size(), nullptr, 0, 0, nullptr, nullptr);
    p->flush(10000);
    const auto t0 = Clock::now();
    std::thread producer([&] {
      for (int i = 0; i < count; ++i) {
        if (pace > 0) {
          std::this_thread::sleep_until(t0 + std::chrono::microseconds(1'000'000LL * i / pace));
        }
        const std::string v = Request(0, i);
        p->produce(topic, 0, RdKafka::Producer::RK_MSG_COPY, const_cast<char*>(v.data()), v.size(),
                   nullptr, 0, 0, nullptr, nullptr);
        p->poll(0);
      }
      p->flush(10000);
    });
    std::vector<double> lat;
    int got = 0;
    while (got < count && Clock::now() - t0 < 60s) {
      std::unique_ptr<RdKafka::Message> m(c->consume(50));
      if (m->err() != RdKafka::ERR_NO_ERROR) continue;
      const int i = got++;
      if (pace > 0 && i < 2 * pace) continue;  // the lead-in, as for the service
      const auto due = pace > 0 ? t0 + std::chrono::microseconds(1'000'000LL * i / pace) : t0;
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    producer.join();
    c->close();
    std::sort(lat.begin(), lat.end());
    Phase ph;
    ph.got = got;
    ph.records_per_s = ph.got / secs;
    if (!lat.empty()) {
      ph.p50_ms = lat[lat.size() / 2];
      ph.p99_ms = lat[lat.size() * 99 / 100];
    }
    return ph;
  };
  const Phase cap = run("floor", burst, 0);
  const Phase lat = run("floor-paced", rate * 7, rate);
  fmt::print(
      "floor (broker round trip, no service): burst {:6.0f} records/s ({}/{}) | paced {}/s: p50 "
      "{:6.1f} ms, p99 {:6.1f} ms\n",
      cap.records_per_s, cap.got, burst, rate, lat.p50_ms, lat.p99_ms);
  std::fflush(stdout);
}

// One ICAP exchange on the kept connection `fd` (made when -1, dropped on a failure): the
// request, then the answer's head (a 204 has no body).
bool RawExchange(int port, const std::string& request, int& fd) {
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
      return false;
    }
  }
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  std::string answer;
  char buf[512];
  while (ok && answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) ok = false;
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
  }
  if (!ok) {
    ::close(fd);
    fd = -1;
  }
  return ok;
}

std::atomic<bool> g_echo_stop{false};  // the echo process's own, set by its SIGTERM handler

// The echo member: what any Kafka-to-ICAP bridge has to do per record, and nothing else.
int EchoMain(const std::string& bootstrap, const std::string& in, const std::string& out,
             int icap_port, int batch, const std::string& group) {
  ::signal(SIGTERM, [](int) { g_echo_stop = true; });
  std::string err;
  auto cconf = Conf(bootstrap);
  cconf->set("group.id", group, err);
  cconf->set("auto.offset.reset", "latest", err);
  cconf->set("auto.commit.interval.ms", "1000", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(cconf.get(), err));
  auto pconf = Conf(bootstrap);
  pconf->set("linger.ms", "1000", err);
  pconf->set("batch.num.messages", std::to_string(batch), err);
  pconf->set("acks", "all", err);
  std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(pconf.get(), err));
  if (!c || !p || c->subscribe({in}) != RdKafka::ERR_NO_ERROR) return 1;
  const std::string request = fmt::format(
      "REQMOD icap://127.0.0.1:{}/fast ICAP/1.0\r\nHost: 127.0.0.1:{}\r\n"
      "Encapsulated: req-hdr=0, req-body=41\r\n\r\nPOST /m HTTP/1.1\r\nContent-Length: 5\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n",
      icap_port, icap_port);
  int icap = -1;
  while (!g_echo_stop) {
    std::unique_ptr<RdKafka::Message> m(c->consume(100));
    p->poll(0);
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    const std::string id = IdOf(std::string(static_cast<const char*>(m->payload()), m->len()));
    const int status = RawExchange(icap_port, request, icap) ? 200 : 0;
    const std::string v =
        fmt::format(R"({{"id":"{}","status_code":{},"inspection_message":""}})", id, status);
    p->produce(out, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
               const_cast<char*>(v.data()), v.size(), nullptr, 0, 0, nullptr, nullptr);
  }
  p->flush(10000);
  c->close();
  return 0;
}

// The echo member's CPU per record over a burst (batch 100, 4 partitions).
double EchoFloor(const std::string& bootstrap, int icap_port, int burst,
                 const std::filesystem::path& dir, int run) {
  const int echo = Spawn({"/proc/self/exe", "--echo", bootstrap, "requests-echo", "results-echo",
                          std::to_string(icap_port), "100", fmt::format("echo-{}", run)},
                         (dir / "echo.out").string());
  std::this_thread::sleep_for(5s);  // the group join
  // Ids of its own per run: a result left over from the run before is not taken for this one's.
  const Phase cap = Drive(bootstrap, "requests-echo", "results-echo", 4, 90 + run, burst, 0, echo);
  Stop(echo);
  fmt::print(
      "floor (echo member: consume, one raw ICAP exchange on a kept connection, produce), "
      "batch_size 100, 4 "
      "partitions: burst {:6.0f} records/s ({}/{}), {:5.0f} us CPU/record, {:.2f} context "
      "switches/record\n",
      cap.records_per_s, cap.got, burst, cap.cpu_us_per_record, cap.switches_per_record);
  std::fflush(stdout);
  return cap.cpu_us_per_record;
}

// Every topic a round uses: the floors' and seven rounds' (rounds 3 to 7 over 4 partitions).
std::vector<std::string> Topics() {
  std::vector<std::string> t = {"floor:1", "floor-paced:1", "floor-warm:1", "requests-echo:4",
                                "results-echo:1"};
  for (int r = 1; r <= 7; ++r) {
    t.push_back(fmt::format("requests{}:{}", r, r <= 2 ? 1 : 4));
    t.push_back(fmt::format("results{}:1", r));
  }
  return t;
}

// `quick`: the echo floor and the service at batch 100 over 4 partitions only.
void Bench(const std::string& name, const std::string& build, const std::string& bootstrap,
           int burst, int rate, const std::filesystem::path& dir, bool quick) {
  fmt::print("== {}\n", name);
  veltrane::bench::SinkServer icap;
  if (!quick) {
    Floor(bootstrap, burst, rate);
    Run(build, bootstrap, icap.port(), 1, 1, 1, burst, rate, dir);
    Run(build, bootstrap, icap.port(), 100, 1, 2, burst, rate, dir);
    Run(build, bootstrap, icap.port(), 1, 4, 3, burst, rate, dir);
  }
  // The floor and the service at batch 100 over 4 partitions, three times each, interleaved:
  // their medians make the ratio (a shared machine moves single runs by a third).
  std::vector<double> echo_runs, service_runs;
  for (int i = 0; i < 3; ++i) {
    echo_runs.push_back(EchoFloor(bootstrap, icap.port(), burst, dir, i));
    // Each run on topics and a group of its own: a group that the last run's member has just
    // left makes the next one wait for its hand-over, idle time that is no record's cost.
    service_runs.push_back(
        Run(build, bootstrap, icap.port(), 100, 4, i == 0 ? 4 : 5 + i, burst, rate, dir));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double echo = median(echo_runs), service = median(service_runs);
  fmt::print(
      "{}: CPU per record at batch_size 100, 4 partitions (medians of 3): {:.0f} us = {:.2f}x the "
      "echo floor ({:.0f} us)\n",
      name, service, echo > 0 ? service / echo : 0.0, echo);
  std::fflush(stdout);
  if (quick) return;
  // Records in flight, not threads: a DLP server that takes 50 ms per exchange.
  veltrane::bench::SinkServer slow("ICAP/1.0 204 No Content\r\n\r\n", 50ms);
  Run(build, bootstrap, slow.port(), 100, 4, 5, burst / 2, rate, dir, "DLP server at 50 ms: ");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 8 && std::string(argv[1]) == "--echo") {
    return EchoMain(argv[2], argv[3], argv[4], std::stoi(argv[5]), std::stoi(argv[6]), argv[7]);
  }
  const std::string build = argc > 1 ? argv[1] : "build";
  const int burst = argc > 2 ? std::stoi(argv[2]) : 20000;
  const int rate = argc > 3 ? std::stoi(argv[3]) : 1000;
  const std::string which = argc > 4 ? argv[4] : "both";
  const bool quick = argc > 5 && std::string(argv[5]) == "quick";
  const auto dir = std::filesystem::temp_directory_path() / "veltrane-kafka-bench";
  std::filesystem::create_directories(dir);
  if (which == "mock" || which == "both") {
    veltrane::testing::MockKafkaBroker broker(Topics());
    Bench("librdkafka's mock cluster", build, broker.bootstrap(), burst, rate, dir, quick);
  }
  if (which == "kafka" || which == "both") {
    veltrane::testing::KafkaBroker::Options o;
    o.topics = Topics();
    veltrane::testing::KafkaBroker broker(o);
    Bench("Apache Kafka, one node", build, broker.bootstrap(), burst, rate, dir, quick);
  }
  return 0;
}
