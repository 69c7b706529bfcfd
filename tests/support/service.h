// The service binary run from a configuration the test writes: its own gRPC and metrics ports,
// its output read as it comes (a full pipe would hold its log writes), stopped with SIGTERM.
#pragma once

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/metrics_page.h"
#include "support/process.h"

namespace veltrane::testing {

class ServiceProcess {
 public:
  // `sections`: the configuration without `grpc_server` and `metrics`, which this adds; extra
  // `grpc_server` keys go in `grpc_extra` ("key: value, ...").
  explicit ServiceProcess(const std::string& sections, const std::string& grpc_extra = "") {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("veltrane-svc-{}-{}", ::getpid(), port_);
    std::filesystem::create_directories(dir_);
    Rewrite(sections, grpc_extra);
    proc_ = std::make_unique<Process>(Process::Options{
        {BinaryDir() + "/src/veltrane", "-env", (dir_ / "config.yaml").string()}, {}, {}, ""});
    reader_ = std::thread([this] {
      while (!stop_reading_) proc_->WaitForOutput("\x01", std::chrono::milliseconds(100));
    });
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  // The configuration file written again (same ports), whole and then renamed over the old one,
  // for a reload to read.
  void Rewrite(const std::string& sections, const std::string& grpc_extra = "") {
    std::ofstream(dir_ / "next.yaml")
        << sections
        << fmt::format("grpc_server: {{address: \"{}\", start_timeout: 0s{}{}}}\n", port_,
                       grpc_extra.empty() ? "" : ", ", grpc_extra)
        << fmt::format("metrics: {{address: \"{}\"}}\n", metrics_port_);
    std::filesystem::rename(dir_ / "next.yaml", dir_ / "config.yaml");
  }
  void Signal(int sig) const { proc_->Signal(sig); }
  // SIGTERM, then the exit status once the process has ended (nothing if it still runs after
  // 20 s). Output() has all it wrote.
  std::optional<int> Stop() {
    Output();
    if (!status_) {
      proc_->Signal(SIGTERM);
      status_ = proc_->Wait(std::chrono::seconds(20));
    }
    return status_;
  }

  int port() const { return port_; }
  int pid() const { return proc_->pid(); }
  bool Ready() {
    return ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", port_),
                                 ::grpc::InsecureChannelCredentials())
        ->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20));
  }
  double Metric(const std::string& series) const {
    return Sample(HTTPGet(metrics_port_, "/metrics"), series);
  }
  // All the output so far; the reader stops.
  const std::string& Output() {
    stop_reading_ = true;
    if (reader_.joinable()) reader_.join();
    return proc_->Stdout();
  }

 private:
  int port_ = FreePort();
  int metrics_port_ = FreePort();
  std::filesystem::path dir_;
  std::unique_ptr<Process> proc_;
  std::atomic<bool> stop_reading_{false};
  std::optional<int> status_;
  std::thread reader_;
};

}  // namespace veltrane::testing
