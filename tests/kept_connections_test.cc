// Kept DLP connections against scripted DLP servers, through the service binary: an answer never
// reaches another caller's call (interim answers, bytes behind an answer, over TCP and TLS, kept
// connections on and off), a retry after a dropped kept connection does not wait for its own
// place, a file's content reaches the server once, and idle connections are closed on time.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "support/icap_server.h"
#include "support/process.h"
#include "support/service.h"
#include "support/templates.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;
using Clock = std::chrono::steady_clock;
using Script = ScriptedICAPServer::Script;

constexpr const char* kSensitive = "card 4111 1111 1111 1111";
constexpr const char* kPass = "ICAP/1.0 204 No Content\r\nISTag: \"t1\"\r\n\r\n";
constexpr const char* kContinue = "ICAP/1.0 100 Continue\r\nISTag: \"t1\"\r\n\r\n";

std::string OptionsAnswer() {
  return "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nISTag: \"t1\"\r\nEncapsulated: null-body=0\r\n\r\n";
}

// A block answer of exactly `size` bytes: its end falls on the client's read size.
std::string BlockOfSize(size_t size) {
  std::string body = "blocked";
  while (true) {
    const std::string a = BlockAnswer("HTTP/1.1 403 Forbidden", body);
    if (a.size() == size) return a;
    body.resize(body.size() + (size - a.size()), 'b');
  }
}

bool IsOptions(const std::string& request) { return request.starts_with("OPTIONS "); }
bool IsSensitive(const std::string& request) {
  return request.find("4111 1111") != std::string::npos;
}

struct Variant {
  bool reuse;
  bool tls;
};

void PrintTo(const Variant& v, std::ostream* os) {
  *os << (v.tls ? "TLS" : "TCP") << (v.reuse ? ", kept" : ", not kept");
}

std::string Name(const ::testing::TestParamInfo<Variant>& p) {
  return fmt::format("{}_{}", p.param.tls ? "TLS" : "TCP", p.param.reuse ? "Kept" : "NotKept");
}

class KeptBase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    certs_ = std::filesystem::temp_directory_path() / fmt::format("veltrane-kept-{}", ::getpid());
    Process mk(
        {{"/bin/sh", SourceDir() + "/deployments/dlp-server/tls/mkcerts.sh", certs_.string()},
         {},
         {},
         ""});
    ASSERT_EQ(mk.Wait(60s), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(certs_); }

  static std::optional<ScriptedICAPServer::TLSFiles> TLSFor(bool tls) {
    if (!tls) return std::nullopt;
    return ScriptedICAPServer::TLSFiles{(certs_ / "server.pem").string(),
                                        (certs_ / "server.key").string()};
  }

  // The service in the local mode against `dlp_port`.
  static std::unique_ptr<ServiceProcess> Start(int dlp_port, Variant v,
                                               const std::string& connections = "") {
    auto svc = std::make_unique<ServiceProcess>(
        fmt::format("dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
                    "  full_path: /dlp_full\n  fast_path: /dlp_fast\n  default_timeout: 5s\n"
                    "  tls_enabled: {}\n  tls_verify: false\n"
                    "  template: |\n    {}\n"
                    "dlp_connections: {{reuse: {}{}}}\n"
                    "logger: {{log_level: 1}}\n",
                    dlp_port, v.tls, kAllow204Template, v.reuse, connections));
    EXPECT_TRUE(svc->Ready()) << svc->Output();
    return svc;
  }

  static ::grpc::Status Text(Veltrane::Stub& stub, const std::string& content,
                             std::chrono::milliseconds deadline = 10s) {
    InspectTextRequest r;
    r.set_organization_id("org");
    r.set_mode(INSPECTION_MODE_FAST);
    r.set_http_method("POST");
    r.set_http_url("http://chat.example/m");
    r.set_content(content);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    google::protobuf::Empty out;
    return stub.InspectText(&ctx, r, &out);
  }

  static std::unique_ptr<Veltrane::Stub> StubFor(int port) {
    return Veltrane::NewStub(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", port),
                                                   ::grpc::InsecureChannelCredentials()));
  }

  static std::filesystem::path certs_;
};

std::filesystem::path KeptBase::certs_;

class KeptConnections : public KeptBase, public ::testing::WithParamInterface<Variant> {};

// The server answers each request with 100 Continue and only half a second later with its final
// answer. A harmless text and a sensitive one sent just after it: the sensitive one is never let
// through, and the harmless one gets its own answer.
TEST_P(KeptConnections, AnInterimAnswerNeverCarriesAVerdictOver) {
  const Variant v = GetParam();
  ScriptedICAPServer dlp(
      [](const std::string& request) {
        Script s;
        s.keep_serving = true;
        if (request.empty()) return s;
        if (IsOptions(request)) {
          s.parts = {OptionsAnswer()};
          return s;
        }
        s.parts = {kContinue, IsSensitive(request) ? BlockAnswer("HTTP/1.1 403 Forbidden", "no")
                                                   : std::string(kPass)};
        s.delay_between = 500ms;
        return s;
      },
      TLSFor(v.tls));
  auto svc = Start(dlp.port(), v);
  auto stub = StubFor(svc->port());
  for (int round = 0; round < 5; ++round) {
    auto harmless = std::async(std::launch::async, [&] { return Text(*stub, "hello"); });
    std::this_thread::sleep_for(150ms);
    const auto sensitive = Text(*stub, kSensitive);
    const auto first = harmless.get();
    EXPECT_EQ(sensitive.error_code(), StatusCode::PERMISSION_DENIED)
        << "round " << round << ": " << sensitive.error_message();
    EXPECT_EQ(first.error_code(), StatusCode::OK)
        << "round " << round << ": " << first.error_message();
  }
}

// A block answer of 4,096 bytes with a stray 204 behind it in the same write: over TCP the stray
// waits in the socket, over TLS in OpenSSL's buffer. The connection is not kept, and no later
// sensitive text reads the stray as its verdict.
TEST_P(KeptConnections, BytesBehindAnAnswerAreNeverTheNextVerdict) {
  const Variant v = GetParam();
  const std::string block = BlockOfSize(4096);
  ScriptedICAPServer dlp(
      [&](const std::string& request) {
        Script s;
        s.keep_serving = true;
        if (request.empty()) return s;
        if (IsOptions(request)) {
          s.parts = {OptionsAnswer()};
        } else if (IsSensitive(request)) {
          s.parts = {block + kPass};
        } else {
          s.parts = {kPass};
        }
        return s;
      },
      TLSFor(v.tls));
  auto svc = Start(dlp.port(), v);
  auto stub = StubFor(svc->port());
  for (int i = 0; i < 8; ++i) {
    const bool sensitive = i % 4 != 3;
    const auto st = Text(*stub, sensitive ? kSensitive : "hello");
    EXPECT_EQ(st.error_code(), sensitive ? StatusCode::PERMISSION_DENIED : StatusCode::OK)
        << "call " << i << ": " << st.error_message();
  }
}

INSTANTIATE_TEST_SUITE_P(Both, KeptConnections,
                         ::testing::Values(Variant{true, false}, Variant{false, false},
                                           Variant{true, true}, Variant{false, true}),
                         Name);

// Kept connections only: what a server does with one it keeps.
class KeptConnectionDrops : public KeptBase {};

// Each connection answers one request and drops the next mid-request. Two callers whose kept
// connections both drop, with room for two connections: each retry gives its dead connection's
// place back before it asks for a new one, so both are answered and none is refused.
TEST_F(KeptConnectionDrops, RetriesDoNotWaitForTheirOwnPlace) {
  ScriptedICAPServer dlp([](const std::string& request) {
    Script s;
    if (request.empty()) return s;
    if (IsOptions(request)) {
      s.parts = {OptionsAnswer()};
      s.keep_serving = true;
      return s;
    }
    s.parts = {kPass};
    s.delay_before = 100ms;
    s.drop_next = true;
    return s;
  });
  auto svc = Start(dlp.port(), {true, false}, ", max_per_endpoint: 2, queue_timeout: 1s");
  auto stub = StubFor(svc->port());
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<::grpc::Status>> calls;
    for (int c = 0; c < 2; ++c) {
      calls.push_back(std::async(std::launch::async,
                                 [&, c] { return Text(*stub, fmt::format("hello {}", c)); }));
    }
    for (auto& f : calls) {
      const auto st = f.get();
      EXPECT_EQ(st.error_code(), StatusCode::OK) << "round " << round << ": " << st.error_message();
    }
  }
  EXPECT_EQ(svc->Metric("veltrane_dlp_connection_refusals_total"), 0);
  EXPECT_GE(svc->Metric("veltrane_dlp_stale_retries_total"), 2);
}

// A file sent on a kept connection that the server drops after the content went out reaches the
// server once: the call fails rather than send it again. A text is sent again (it may so reach
// the server twice) and is answered.
TEST_F(KeptConnectionDrops, AFileReachesTheServerOnce) {
  ScriptedICAPServer dlp([](const std::string& request) {
    Script s;
    if (request.empty()) return s;
    s.parts = {IsOptions(request) ? OptionsAnswer() : std::string(kPass)};
    // The probe's connection serves on; every other answers one request and drops the next.
    s.keep_serving = IsOptions(request);
    s.drop_next = !IsOptions(request);
    return s;
  });
  auto svc = Start(dlp.port(), {true, false});
  auto stub = StubFor(svc->port());
  auto count = [&](const std::string& marker) {
    const auto requests = dlp.Requests();
    return std::count_if(requests.begin(), requests.end(),
                         [&](const std::string& r) { return r.find(marker) != std::string::npos; });
  };

  // The older file call.
  ASSERT_EQ(Text(*stub, "warm 1").error_code(), StatusCode::OK);
  {
    SendFileToInspectionRequest r;
    r.set_request_method("POST");
    r.set_request_url("http://chat.example/upload");
    r.set_filename("a.txt");
    r.set_data(std::string(10 << 10, 'f') + "FILE-ONE");
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    InspectionResponse out;
    const auto st = stub->SendFileToInspection(&ctx, r, &out);
    EXPECT_FALSE(st.ok() && out.status_code() == 200) << st.error_message();
  }
  EXPECT_EQ(count("FILE-ONE"), 1);

  // An upload.
  ASSERT_EQ(Text(*stub, "warm 2").error_code(), StatusCode::OK);
  {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    google::protobuf::Empty out;
    auto writer = stub->InspectFile(&ctx, &out);
    InspectFileRequest info;
    auto* fi = info.mutable_fileinfo();
    fi->set_organization_id("org");
    fi->set_mode(INSPECTION_MODE_FAST);
    fi->set_http_method("POST");
    fi->set_http_url("http://chat.example/upload");
    fi->set_name("b.txt");
    fi->set_mime_type("text/plain");
    const std::string content = "FILE-TWO " + std::string(2000, 'g');
    fi->set_filesize(static_cast<int64_t>(content.size()));
    ASSERT_TRUE(writer->Write(info));
    InspectFileRequest chunk;
    chunk.set_chunk(content);
    writer->Write(chunk);
    writer->WritesDone();
    EXPECT_NE(writer->Finish().error_code(), StatusCode::OK);
  }
  EXPECT_EQ(count("FILE-TWO"), 1);

  // A text on a dropped kept connection: sent again, answered.
  ASSERT_EQ(Text(*stub, "warm 3").error_code(), StatusCode::OK);
  EXPECT_EQ(Text(*stub, "TEXT-THREE").error_code(), StatusCode::OK);
  EXPECT_EQ(count("TEXT-THREE"), 2);
}

// Kept connections left idle are closed within idle_timeout, with no call coming by to notice.
TEST_F(KeptConnectionDrops, IdleConnectionsAreClosedOnTime) {
  Script answer{{kPass}};
  answer.keep_serving = true;
  // No answer goes out before the four requests are in: the calls overlap, on four connections,
  // however late a loaded machine starts them.
  std::mutex mu;
  std::condition_variable all_in;
  int arrived = 0;
  ScriptedICAPServer dlp([&](const std::string& request) {
    if (IsOptions(request)) {
      Script s{{OptionsAnswer()}};
      s.keep_serving = true;
      return s;
    }
    if (request.empty()) return Script{};
    std::unique_lock lock(mu);
    ++arrived;
    all_in.notify_all();
    all_in.wait_for(lock, 5s, [&] { return arrived >= 4; });
    return answer;
  });
  auto svc = Start(dlp.port(), {true, false}, ", idle_timeout: 2s");
  auto stub = StubFor(svc->port());
  std::vector<std::future<::grpc::Status>> calls;
  for (int c = 0; c < 4; ++c) {
    calls.push_back(std::async(std::launch::async, [&] { return Text(*stub, "hello"); }));
  }
  for (auto& f : calls) ASSERT_EQ(f.get().error_code(), StatusCode::OK);
  const auto last = Clock::now();
  EXPECT_GE(dlp.Live(), 4) << "connections open after the calls";
  while (dlp.Live() > 0 && Clock::now() - last < 6s) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dlp.Live(), 0);
  EXPECT_LE(Clock::now() - last, 3s)
      << "closed after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count()
      << " ms";
  EXPECT_EQ(svc->Metric("veltrane_dlp_connections{state=\"open\"}"), 0);
}

}  // namespace
}  // namespace veltrane::testing
