// What the service process holds while its peers misbehave: the memory of the running binary,
// read from /proc, stays within its configured caps plus a small constant.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/icap_server.h"
#include "support/process.h"
#include "support/templates.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

// Resident memory of a process in bytes (0 if it is gone).
int64_t ResidentBytes(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

constexpr int64_t kMiB = int64_t{1} << 20;

// Uploads to a DLP server that stopped reading: each upload's DLP connection fills, its reads
// stop, and what gRPC buffers for it must stay inside `max_in_flight_bytes`.
TEST(Memory, HeldUploadsStayWithinTheByteCap) {
  constexpr int kUploads = 24;
  constexpr int64_t kCap = 4 * kMiB;
  // Allocator arenas, gRPC's per-stream state and the threads that serve them; far below what
  // one upload's worth of unbounded buffering costs.
  constexpr int64_t kSlack = 24 * kMiB;

  ScriptedICAPServer dlp(ScriptedICAPServer::Script::Deaf());
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("veltrane-mem-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const int port = FreePort();
  std::ofstream(dir / "config.yaml") << fmt::format(
      "dlp:\n  config_template_enabled: true\n  template: |\n    {}\n  host: 127.0.0.1\n  port: "
      "{}\n  full_path: /full\n  fast_path: /fast\n"
      "  default_timeout: 60s\n"
      "grpc_server:\n  address: \"{}\"\n  max_in_flight_bytes: {}\n"
      "  upload_idle_timeout: 60s\n  upload_min_rate: 1\n",
      kPlainTemplate, dlp.port(), port, kCap);
  Process svc(
      {{BinaryDir() + "/src/veltrane", "-env", (dir / "config.yaml").string()}, {}, {}, ""});
  ASSERT_TRUE(svc.WaitForOutput("\"msg\":\"start listening\"", 20s)) << svc.Stdout();
  std::this_thread::sleep_for(500ms);
  const int64_t before = ResidentBytes(svc.pid());

  auto channel = ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", port),
                                       ::grpc::InsecureChannelCredentials());
  auto stub = Veltrane::NewStub(channel);
  std::mutex mu;
  std::vector<std::unique_ptr<::grpc::ClientContext>> contexts;
  std::atomic<int64_t> sent{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.emplace_back([&] {
      auto ctx = std::make_unique<::grpc::ClientContext>();
      ctx->set_deadline(std::chrono::system_clock::now() + 60s);
      auto* c = ctx.get();
      {
        std::lock_guard lock(mu);
        contexts.push_back(std::move(ctx));
      }
      google::protobuf::Empty out;
      auto w = stub->InspectFile(c, &out);
      const std::string chunk(64 << 10, 'x');
      InspectFileRequest info;
      info.mutable_fileinfo()->set_organization_id("org");
      info.mutable_fileinfo()->set_mode(INSPECTION_MODE_FULL);
      info.mutable_fileinfo()->set_http_method("PUT");
      info.mutable_fileinfo()->set_http_url("/u");
      info.mutable_fileinfo()->set_filesize(64 * kMiB);
      info.mutable_fileinfo()->set_mime_type("text/plain");
      if (!w->Write(info)) return;
      InspectFileRequest m;
      m.set_chunk(chunk);
      for (int j = 0; j < 1024 && w->Write(m); ++j) sent += static_cast<int64_t>(chunk.size());
      const auto st = w->Finish();
      if (st.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) ++refused;
    });
  }
  // Let every upload fill what it can: the DLP connections, the windows, the held messages.
  int64_t last = -1;
  for (int i = 0; i < 100 && sent.load() != last; ++i) {
    last = sent.load();
    std::this_thread::sleep_for(300ms);
  }
  const int64_t during = ResidentBytes(svc.pid());
  {
    std::lock_guard lock(mu);
    for (auto& c : contexts) c->TryCancel();
  }
  for (auto& t : uploads) t.join();
  std::filesystem::remove_all(dir);

  std::cout << fmt::format(
      "resident {:.1f} -> {:.1f} MiB; {:.1f} MiB sent by {} uploads, {} refused\n",
      double(before) / kMiB, double(during) / kMiB, double(sent.load()) / kMiB, kUploads,
      refused.load());
  EXPECT_GT(sent.load(), 8 * kMiB);  // the uploads did push
  EXPECT_LE(during - before, kCap + kSlack);
}

}  // namespace
}  // namespace veltrane::testing
