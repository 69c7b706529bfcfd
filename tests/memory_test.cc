// What the service process holds while its peers misbehave: the memory of the running binary,
// read from /proc, stays within its configured caps plus a small constant.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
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
// stop, and what the service holds for them (gRPC's buffers included, in messages of any size up
// to the largest it takes) stays inside `max_in_flight_bytes` plus a fixed allowance. Every
// upload then ends within its timeouts, with a status that says why.
class Memory : public ::testing::TestWithParam<int64_t> {};

TEST_P(Memory, HeldUploadsStayWithinTheByteCap) {
  constexpr int kUploads = 24;
  constexpr int64_t kCap = 4 * kMiB;
  // Allocator arenas, gRPC's per-stream state and the threads that serve them; far below what
  // one upload's worth of unbounded buffering costs.
  constexpr int64_t kSlack = 32 * kMiB;
  const int64_t chunk_bytes = GetParam();

  ScriptedICAPServer dlp(ScriptedICAPServer::Script::Deaf());
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("veltrane-mem-{}-{}", ::getpid(), chunk_bytes);
  std::filesystem::create_directories(dir);
  const int port = FreePort();
  std::ofstream(dir / "config.yaml") << fmt::format(
      "dlp:\n  config_template_enabled: true\n  template: |\n    {}\n  host: 127.0.0.1\n  port: "
      "{}\n  full_path: /full\n  fast_path: /fast\n"
      "  default_timeout: 8s\n"
      "grpc_server:\n  address: \"{}\"\n  max_in_flight_bytes: {}\n"
      "  upload_idle_timeout: 8s\n  upload_min_rate: 1\n",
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
  std::map<::grpc::StatusCode, int> statuses;
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> peak{0};
  std::vector<std::thread> uploads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kUploads; ++i) {
    uploads.emplace_back([&] {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 60s);
      google::protobuf::Empty out;
      auto w = stub->InspectFile(&ctx, &out);
      // A message holds its chunk and a few bytes of framing.
      const std::string chunk(static_cast<size_t>(chunk_bytes) - 16, 'x');
      InspectFileRequest info;
      info.mutable_fileinfo()->set_organization_id("org");
      info.mutable_fileinfo()->set_mode(INSPECTION_MODE_FULL);
      info.mutable_fileinfo()->set_http_method("PUT");
      info.mutable_fileinfo()->set_http_url("/u");
      info.mutable_fileinfo()->set_filesize(64 * kMiB);
      info.mutable_fileinfo()->set_mime_type("text/plain");
      if (w->Write(info)) {
        InspectFileRequest m;
        m.set_chunk(chunk);
        for (int64_t n = 0; n < 64 * kMiB && w->Write(m); n += chunk_bytes) sent += chunk_bytes;
      }
      const auto st = w->Finish();
      std::lock_guard lock(mu);
      ++statuses[st.error_code()];
    });
  }
  // Resident memory while the uploads push and are held, until they have all ended.
  std::thread sampler([&] {
    while (std::chrono::steady_clock::now() - start < 60s) {
      peak = std::max(peak.load(), ResidentBytes(svc.pid()));
      {
        std::lock_guard lock(mu);
        int ended = 0;
        for (const auto& [code, n] : statuses) ended += n;
        if (ended == kUploads) return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  for (auto& t : uploads) t.join();
  sampler.join();
  const auto took = std::chrono::steady_clock::now() - start;
  std::filesystem::remove_all(dir);

  std::string codes;
  for (const auto& [code, n] : statuses) codes += fmt::format(" {}x{}", n, static_cast<int>(code));
  std::cout << fmt::format(
      "chunks of {} KiB: resident {:.1f} MiB, at most +{:.1f} MiB; {:.1f} MiB sent by {} "
      "uploads, ended in {:.1f} s with codes{}\n",
      chunk_bytes >> 10, double(before) / kMiB, double(peak.load() - before) / kMiB,
      double(sent.load()) / kMiB, kUploads, std::chrono::duration<double>(took).count(), codes);
  EXPECT_GT(sent.load(), 4 * kMiB);  // the uploads did push
  EXPECT_LE(peak.load() - before, kCap + kSlack);
  // Each upload ended on a timeout of the DLP server or its own, or was refused for room.
  for (const auto& [code, n] : statuses) {
    EXPECT_TRUE(code == ::grpc::StatusCode::DEADLINE_EXCEEDED ||
                code == ::grpc::StatusCode::RESOURCE_EXHAUSTED ||
                code == ::grpc::StatusCode::INTERNAL)
        << n << " uploads ended with code " << static_cast<int>(code);
  }
  EXPECT_LT(took, 40s);
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, Memory,
                         ::testing::Values(int64_t{64} << 10, int64_t{1} << 20, int64_t{4} << 20),
                         [](const auto& p) { return fmt::format("Chunk{}KiB", p.param >> 10); });

}  // namespace
}  // namespace veltrane::testing
