// The service binary with its Kafka front end on, from a configuration the test writes.
#pragma once

#include <fmt/format.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/kafka_broker.h"
#include "support/metrics_page.h"
#include "support/process.h"
#include "support/templates.h"

namespace veltrane::testing {

struct KafkaServiceOptions {
  int icap_port = 0;
  std::string full_path = "/dlp_full", fast_path = "/dlp_fast";
  std::string reader_type = "single";
  std::string group;
  std::string auth;   // YAML of auth_config, used for both
  std::string hosts;  // the brokers of both, when not the test clients' (plain TCP) ones
  int metrics_port = 0;
  std::string commit_interval = "0s";
  std::string drain_timeout = "10s";
  std::string reader_extra;  // more lines of kafka.reader ("    key: value\n")
  std::string writer_hosts;  // the result broker, when not the request broker
  std::string sections;      // more top-level sections ("audit: {...}\n")
  int grpc_port = 0;         // 0: a free one
  bool health = false;       // the gRPC health service
};

// A scripted DLP server (its paths), read by the consumer group `group` when one is given.
inline KafkaServiceOptions Scripted(int icap_port, const std::string& group = "") {
  KafkaServiceOptions o;
  o.icap_port = icap_port;
  o.full_path = "/full";
  o.fast_path = "/fast";
  if (!group.empty()) {
    o.reader_type = "group";
    o.group = group;
  }
  return o;
}

// Writes the configuration file `path` for brokers `bootstrap`.
inline void WriteKafkaConfig(const std::filesystem::path& path, const std::string& bootstrap,
                             const KafkaServiceOptions& o) {
  const std::string auth = o.auth.empty() ? "{enabled: false}" : o.auth;
  const std::string hosts = o.hosts.empty() ? bootstrap : o.hosts;
  auto quoted = [](const std::string& list) {
    std::string out;
    for (size_t at = 0; at <= list.size();) {
      const size_t comma = std::min(list.find(',', at), list.size());
      out += fmt::format("{}\"{}\"", out.empty() ? "" : ", ", list.substr(at, comma - at));
      at = comma + 1;
    }
    return out;
  };
  std::ofstream(path) << fmt::format(
      "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n  full_path: {}\n"
      "  fast_path: {}\n  default_timeout: 5s\n  template: |\n    {}\n"
      "grpc_server: {{address: \"{}\", start_timeout: 0s, drain_timeout: {}, health: {}}}\n"
      "kafka:\n  enabled: true\n"
      "  writer:\n    writer_config: {{hosts: [{}], topic: results, required_acks: all, "
      "batch_size: 1, batch_timeout: 10ms}}\n    auth_config: {}\n"
      "  reader:\n    reader_config: {{hosts: [{}], topic: requests, group: \"{}\", "
      "dial_timeout: 5s, max_wait: 10ms, commit_interval: {}, commit_timeout: 5s, "
      "reader_type: {}}}\n"
      "    auth_config: {}\n{}"
      "metrics: {{address: \"{}\"}}\n{}",
      o.icap_port, o.full_path, o.fast_path, kAllow204Template,
      o.grpc_port > 0 ? o.grpc_port : FreePort(), o.drain_timeout, o.health,
      quoted(o.writer_hosts.empty() ? hosts : o.writer_hosts), auth, quoted(hosts), o.group,
      o.commit_interval, o.reader_type, auth, o.reader_extra,
      o.metrics_port > 0 ? std::to_string(o.metrics_port) : "", o.sections);
}

// A member of the service commits where it starts on the partitions it is given, at once: a
// committed offset on every partition says the group has formed and taken them all.
inline bool WaitJoined(const KafkaPeer& b, const std::string& group, int partitions,
                       std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int pinned = 0;
    for (int p = 0; p < partitions; ++p) pinned += Committed(b, group, "requests", p) >= 0;
    if (pinned == partitions) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// One instance of a group in a long run: its output is read as it comes (a full pipe would hold
// its log writes), its metrics page is on, and it is stopped with SIGTERM.
class KafkaMember {
 public:
  KafkaMember(const std::filesystem::path& config, const std::string& bootstrap,
              KafkaServiceOptions o)
      : config_(config) {
    o.metrics_port = metrics_port_;
    WriteKafkaConfig(config_, bootstrap, o);
    Start();
  }
  ~KafkaMember() { Stop(SIGKILL); }

  // Starts the process again from the same configuration (after Stop).
  void Start() {
    listening_ = false;
    stop_reading_ = false;
    proc_ = std::make_unique<Process>(
        Process::Options{{BinaryDir() + "/src/veltrane", "-env", config_.string()}, {}, {}, ""});
    reader_ = std::thread([this] {
      listening_ = proc_->WaitForOutput("\"msg\":\"start listening\"", std::chrono::seconds(60));
      while (!stop_reading_) proc_->WaitForOutput("\x01", std::chrono::milliseconds(100));
    });
  }
  bool WaitListening(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!listening_ && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return listening_;
  }
  // Sends `sig` and waits for the exit; its status, or -1 when it did not end in time.
  int Stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    if (!proc_) return -1;
    proc_->Signal(sig);
    const auto status = proc_->Wait(timeout);
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    output_ = proc_->Stdout();
    proc_.reset();
    return status.value_or(-1);
  }
  std::string Metrics() const { return HTTPGet(metrics_port_, "/metrics"); }
  // The output of the last run that ended.
  const std::string& Output() const { return output_; }

 private:
  std::filesystem::path config_;
  int metrics_port_ = FreePort();
  std::unique_ptr<Process> proc_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> stop_reading_{false};
  std::thread reader_;
  std::string output_;
};

}  // namespace veltrane::testing
