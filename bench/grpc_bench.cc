// The service end to end over gRPC, against a local ICAP server that answers at once:
//  - InspectText calls/s and the service's CPU time per call at 16 concurrent callers;
//  - an InspectFile upload of 1 GiB: throughput and the service's peak memory.
// Usage: grpc_bench [BUILD_DIR]   (the directory holding src/veltrane)
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "sink_server.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ProcCPUSeconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), {});
  std::istringstream f(s.substr(s.rfind(')') + 2));
  std::string tok;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && f >> tok; ++i) {
    if (i == 14) utime = std::stol(tok);
    if (i == 15) stime = std::stol(tok);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long ProcKiB(int pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string build = argc > 1 ? argv[1] : "build";
  veltrane::bench::SinkServer icap;
  const int api = FreePort();
  const auto dir = std::filesystem::temp_directory_path() / "veltrane-grpc-bench";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.yaml") << fmt::format(R"(dlp:
  config_template_enabled: true
  host: 127.0.0.1
  port: {}
  full_path: /full
  fast_path: /fast
  default_timeout: 60s
  template: |
    REQMOD $icap_url$ ICAP/1.0
    Host: $icap_host$
    Allow: 204
    Encapsulated: $icap_encapsulated$

    $http_method$ $http_url$ HTTP/1.1
    Host: $http_host$
    Content-Type: $content_type$
    Content-Length: $body_length$

    $body$
grpc_server: {{address: "{}", start_timeout: 0s}}
logger: {{log_level: 2}}
)",
                                                    icap.port(), api);
  const int pid = ::fork();
  if (pid == 0) {
    ::execl((build + "/src/veltrane").c_str(), "veltrane", "-env", (dir / "config.yaml").c_str(),
            nullptr);
    ::_exit(127);
  }
  auto channel =
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", api), grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 20s)) {
    std::cerr << "service did not start\n";
    ::kill(pid, SIGKILL);
    return 1;
  }
  auto stub = veltrane::Veltrane::NewStub(channel);

  // 1. InspectText at 16 concurrent callers for a fixed time.
  veltrane::InspectTextRequest req;
  req.set_organization_id("org");
  req.set_mode(veltrane::INSPECTION_MODE_FAST);
  req.set_http_method("POST");
  req.set_http_url("http://chat.example/messages");
  req.set_content("hello, a short chat message");
  std::atomic<long> calls{0}, failures{0};
  std::atomic<bool> stop{false};
  const double cpu0 = ProcCPUSeconds(pid);
  const auto t0 = Clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      while (!stop) {
        grpc::ClientContext ctx;
        google::protobuf::Empty out;
        if (stub->InspectText(&ctx, req, &out).ok())
          ++calls;
        else
          ++failures;
      }
    });
  }
  std::this_thread::sleep_for(10s);
  stop = true;
  for (auto& t : callers) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = ProcCPUSeconds(pid) - cpu0;
  fmt::print("InspectText, 16 callers: {:.0f} calls/s, service CPU {:.1f} us/call, {} failures\n",
             static_cast<double>(calls) / secs, cpu / static_cast<double>(calls) * 1e6,
             failures.load());

  // 2. One 1 GiB upload in 1 MiB chunks.
  const long rss_before = ProcKiB(pid, "VmRSS");
  constexpr int64_t kSize = int64_t{1} << 30;
  const std::string chunk(1 << 20, 'x');
  grpc::ClientContext ctx;
  google::protobuf::Empty out;
  const auto u0 = Clock::now();
  auto writer = stub->InspectFile(&ctx, &out);
  veltrane::InspectFileRequest first;
  auto* info = first.mutable_fileinfo();
  info->set_organization_id("org");
  info->set_mode(veltrane::INSPECTION_MODE_FULL);
  info->set_http_method("PUT");
  info->set_http_url("http://chat.example/upload");
  info->set_filesize(kSize);
  info->set_mime_type("application/octet-stream");
  info->set_name("big.bin");
  writer->Write(first);
  veltrane::InspectFileRequest msg;
  msg.set_chunk(chunk);
  for (int64_t sent = 0; sent < kSize; sent += static_cast<int64_t>(chunk.size()))
    writer->Write(msg);
  writer->WritesDone();
  const auto st = writer->Finish();
  const double usecs = std::chrono::duration<double>(Clock::now() - u0).count();
  fmt::print(
      "InspectFile 1 GiB: {} in {:.2f} s = {:.0f} MiB/s; service RSS before {} MiB, peak {} MiB\n",
      st.ok() ? "OK" : st.error_message(), usecs, 1024.0 / usecs, rss_before / 1024,
      ProcKiB(pid, "VmHWM") / 1024);

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
