// Two real DLP servers behind one name (127.0.0.1 and 127.0.0.2 in /etc/hosts, same port): the
// calls are shared between them, one that dies or stops answering costs a few calls and is then
// left alone until its OPTIONS answer again, with both down calls fail at once and never pass, and
// a server's Max-Connections is kept to.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "support/dlp_server.h"
#include "support/icap_server.h"
#include "support/metrics_page.h"
#include "support/process.h"
#include "support/service.h"
#include "support/templates.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;
using Clock = std::chrono::steady_clock;

constexpr const char* kPairName = "veltrane-dlp-pair.test";
constexpr int kFailureLimit = 5;

// Whether the test name resolves to both loopback addresses (scripts/setup.sh adds them).
bool PairResolves() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(kPairName, "1344", &hints, &res) != 0) return false;
  std::set<std::string> seen;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char host[64];
    ::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    seen.insert(host);
  }
  ::freeaddrinfo(res);
  return seen.count("127.0.0.1") == 1 && seen.count("127.0.0.2") == 1;
}

// The service binary in the local mode against `host`:`port`, with the health settings.
class Service : public ServiceProcess {
 public:
  Service(const std::string& host, int dlp_port, const std::string& queue_timeout = "1s",
          int max_requests = 100, bool tls = false, bool reuse = true)
      : ServiceProcess(fmt::format(
            "dlp:\n  config_template_enabled: true\n  host: {}\n  port: {}\n"
            "  full_path: /dlp_full\n  fast_path: /dlp_fast\n  default_timeout: 1s\n"
            "  tls_enabled: {}\n  tls_verify: false\n"
            "  template: |\n    {}\n"
            "dlp_connections: {{reuse: {}, max_per_endpoint: 64, queue_timeout: {}, "
            "idle_timeout: 30s, max_requests: {}, failure_limit: {}, failure_window: 10s, "
            "revival_delay: 3s, options_ttl: 60s}}\n"
            "logger: {{log_level: 1}}\n",
            host, dlp_port, tls, kAllow204Template, reuse, queue_timeout, max_requests,
            kFailureLimit)) {}
};

struct Call {
  Clock::time_point start, end;
  bool card;
  StatusCode code;
  Clock::duration took() const { return end - start; }
  bool Answered() const { return code == StatusCode::OK || code == StatusCode::PERMISSION_DENIED; }
  bool Wrong() const {
    return (card && code == StatusCode::OK) || (!card && code == StatusCode::PERMISSION_DENIED);
  }
};

// Callers at about `rate` calls a second, half of them carrying a card number (a block).
class Load {
 public:
  Load(int port, int rate, int threads = 16) {
    const auto spacing = std::chrono::microseconds(1'000'000 * threads / rate);
    for (int t = 0; t < threads; ++t) {
      callers_.emplace_back([this, port, t, spacing, threads] {
        auto stub = Veltrane::NewStub(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", port),
                                                            ::grpc::InsecureChannelCredentials()));
        auto next = Clock::now() + spacing * t / threads;
        for (int i = 0; !stop_; ++i) {
          std::this_thread::sleep_until(next);
          next = std::max(next + spacing, Clock::now() - spacing);
          const bool card = (i + t) % 2 == 0;
          InspectTextRequest r;
          r.set_organization_id("org");
          r.set_mode(INSPECTION_MODE_FAST);
          r.set_http_method("POST");
          r.set_http_url("http://chat.example/m");
          r.set_content(card ? "card 4111 1111 1111 1111" : fmt::format("hello {} {}", t, i));
          ::grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + 10s);
          google::protobuf::Empty out;
          const auto start = Clock::now();
          const auto st = stub->InspectText(&ctx, r, &out);
          std::lock_guard lock(mu_);
          calls_.push_back({start, Clock::now(), card, st.error_code()});
        }
      });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& c : callers_) {
      if (c.joinable()) c.join();
    }
  }
  // The calls that started within [from, to).
  std::vector<Call> Between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (c.start >= from && c.start < to) out.push_back(c);
    }
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::thread> callers_;
};

Clock::duration P99(std::vector<Call> calls) {
  if (calls.empty()) return {};
  std::sort(calls.begin(), calls.end(),
            [](const Call& a, const Call& b) { return a.took() < b.took(); });
  return calls[calls.size() * 99 / 100].took();
}

int Count(const std::vector<Call>& calls, const std::function<bool(const Call&)>& pred) {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), pred));
}

// Waits until the metric reaches `value`; the time that took, or nothing.
std::optional<Clock::duration> WaitForMetric(const Service& svc, const std::string& series,
                                             double value, Clock::duration within) {
  const auto start = Clock::now();
  while (Clock::now() - start < within) {
    if (svc.Metric(series) == value) return Clock::now() - start;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

class DLPHealth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    if (!PairResolves()) {
      GTEST_SKIP() << kPairName << " does not resolve to 127.0.0.1 and 127.0.0.2 (/etc/hosts)";
    }
  }
};

constexpr const char* kSuspended = "veltrane_dlp_addresses{state=\"suspended\"}";
constexpr const char* kActive = "veltrane_dlp_addresses{state=\"active\"}";

// Both servers get a fair share; one killed under load costs at most the failure limit and the
// calls in flight, never a wrong verdict; it is then left alone, and once started again it gets
// its OPTIONS and exchanges within the revival delay and a little.
TEST_F(DLPHealth, ASharedNameSurvivesAKilledServer) {
  DLPServer one(-1, "127.0.0.1");
  DLPServer two(-1, "127.0.0.2", one.port());
  Service svc(kPairName, one.port());
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  const int one_before = one.Exchanges(), two_before = two.Exchanges();

  Load load(svc.port(), 200);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(3s);
  const int one_share = one.Exchanges() - one_before, two_share = two.Exchanges() - two_before;
  const auto killed = Clock::now();
  two.Kill();
  std::this_thread::sleep_for(4s);
  const auto restarted = Clock::now();
  two.Start();
  const int two_at_start = two.Exchanges();
  std::optional<Clock::duration> back;
  while (Clock::now() - restarted < 10s && !back) {
    if (two.Exchanges() > two_at_start) back = Clock::now() - restarted;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  load.Stop();

  const auto all = load.Between(t0, Clock::now());
  const auto after_kill = load.Between(killed, restarted);
  const auto settled = load.Between(killed + 1s, restarted);
  const int failed_after_kill = Count(after_kill, [](const Call& c) { return !c.Answered(); });
  std::cout << fmt::format(
      "shares {} / {}; {} calls, {} failed after the kill, {} suspensions; back after {} ms\n",
      one_share, two_share, all.size(), failed_after_kill,
      svc.Metric("veltrane_dlp_suspensions_total"),
      back ? std::chrono::duration_cast<std::chrono::milliseconds>(*back).count() : -1);
  EXPECT_EQ(Count(all, [](const Call& c) { return c.Wrong(); }), 0);
  EXPECT_GT(one_share + two_share, 300);
  EXPECT_GE(std::min(one_share, two_share), (one_share + two_share) * 2 / 5);
  // In flight at the kill: at most one call per caller thread.
  EXPECT_LE(failed_after_kill, kFailureLimit + 16);
  EXPECT_EQ(Count(settled, [](const Call& c) { return !c.Answered(); }), 0);
  EXPECT_GE(svc.Metric("veltrane_dlp_suspensions_total"), 1);
  ASSERT_TRUE(back.has_value()) << "the restarted server got no exchange";
  EXPECT_LE(*back, 3s + 3s);
  EXPECT_TRUE(WaitForMetric(svc, kSuspended, 0, 2s).has_value());
  EXPECT_EQ(svc.Metric(kActive), 2);
}

// A server that accepts and never answers costs at most the failure limit in slow calls (plus
// those in flight when it froze); then calls do not wait and get their verdicts from the other.
// With the other killed as well, every call fails at once and none passes.
TEST_F(DLPHealth, AFrozenServerAndThenAllDown) {
  DLPServer one(-1, "127.0.0.1");
  DLPServer two(-1, "127.0.0.2", one.port());
  Service svc(kPairName, one.port());
  ASSERT_TRUE(svc.Ready()) << svc.Output();

  Load load(svc.port(), 200);
  std::this_thread::sleep_for(1500ms);
  const auto frozen = Clock::now();
  two.Freeze(true);
  const auto suspended = WaitForMetric(svc, kSuspended, 1, 30s);
  ASSERT_TRUE(suspended.has_value()) << "the frozen server was not suspended";
  const auto settled = Clock::now();
  std::this_thread::sleep_for(2s);
  const auto one_killed = Clock::now();
  one.Kill();
  ASSERT_TRUE(WaitForMetric(svc, kSuspended, 2, 10s).has_value());
  const auto all_down = Clock::now();
  std::this_thread::sleep_for(2s);
  load.Stop();
  const auto end = Clock::now();

  const auto while_frozen = load.Between(frozen, one_killed);
  const int slow = Count(while_frozen, [](const Call& c) { return c.took() > 500ms; });
  const auto after = load.Between(settled + 100ms, one_killed);
  const auto down = load.Between(all_down, end);
  std::cout << fmt::format(
      "suspended {} ms after the freeze; {} slow calls; p99 then {} us over {} calls; all down: "
      "p99 {} us over {} calls\n",
      std::chrono::duration_cast<std::chrono::milliseconds>(*suspended).count(), slow,
      std::chrono::duration_cast<std::chrono::microseconds>(P99(after)).count(), after.size(),
      std::chrono::duration_cast<std::chrono::microseconds>(P99(down)).count(), down.size());
  EXPECT_EQ(Count(load.Between(frozen - 2s, end), [](const Call& c) { return c.Wrong(); }), 0);
  EXPECT_LE(slow, kFailureLimit + 16);
  EXPECT_GT(after.size(), 200u);
  EXPECT_EQ(Count(after, [](const Call& c) { return !c.Answered(); }), 0);
  EXPECT_LE(P99(after), 100ms);
  EXPECT_GT(down.size(), 200u);
  EXPECT_EQ(Count(down, [](const Call& c) { return c.code == StatusCode::OK; }), 0);
  EXPECT_EQ(Count(down, [](const Call& c) { return c.Answered(); }), 0);
  EXPECT_LE(P99(down), 100ms);
  const std::string& out = svc.Output();
  EXPECT_NE(out.find("DLP server address suspended"), std::string::npos) << out.substr(0, 2000);
  // The records name the server's ISTag from its OPTIONS.
  EXPECT_NE(out.find("CI0001"), std::string::npos);
}

// A server whose OPTIONS say Max-Connections: 4 never has more than 4 connections from the
// service, OPTIONS refreshes (Options-TTL: 1) included.
TEST_F(DLPHealth, MaxConnectionsFromOptionsIsKept) {
  std::atomic<int> options{0};
  ScriptedICAPServer server([&](const std::string& request) {
    ScriptedICAPServer::Script s{{"ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n"}};
    s.keep_serving = true;
    if (request.starts_with("OPTIONS ") && request.find("\r\n\r\n") != std::string::npos) {
      ++options;
      s.parts = {
          "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nISTag: \"veltrane-test-7\"\r\n"
          "Max-Connections: 4\r\nOptions-TTL: 1\r\nEncapsulated: null-body=0\r\n\r\n"};
    } else if (!request.empty()) {
      s.delay_before = 20ms;
    }
    return s;
  });
  // Connections are not closed by the service after a number of exchanges here: the test server
  // notices a close a moment after the connection that replaces it is open.
  Service svc("127.0.0.1", server.port(), "3s", 0);
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  Load load(svc.port(), 1000, 16);
  std::this_thread::sleep_for(3500ms);
  load.Stop();
  const auto all = load.Between(Clock::time_point{}, Clock::now());
  const int ok = Count(all, [](const Call& c) { return c.code == StatusCode::OK; });
  const int refused =
      Count(all, [](const Call& c) { return c.code == StatusCode::RESOURCE_EXHAUSTED; });
  std::cout << fmt::format("{} calls: {} OK, {} refused; at most {} connections; {} OPTIONS\n",
                           all.size(), ok, refused, server.MaxOpen(), options.load());
  EXPECT_LE(server.MaxOpen(), 4);
  EXPECT_GT(ok, 100);
  EXPECT_EQ(ok + refused, static_cast<int>(all.size()));
  EXPECT_GE(options.load(), 3);
}

// Over TLS each address resumes its own sessions: a session is good only with the server that
// issued it, and calls alternate between the two.
TEST_F(DLPHealth, TLSSessionsAreResumedPerAddress) {
  DLPServer one(-1, "127.0.0.1");
  DLPServer two(-1, "127.0.0.2", one.port(), one.tls_port());
  Service svc(kPairName, one.tls_port(), "1s", 100, /*tls=*/true, /*reuse=*/false);
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  const int one_before = one.Exchanges(), two_before = two.Exchanges();
  Load load(svc.port(), 100, 4);
  std::this_thread::sleep_for(3s);
  load.Stop();
  const auto all = load.Between(Clock::time_point{}, Clock::now());
  const double full = svc.Metric("veltrane_dlp_tls_handshakes_total{kind=\"full\"}");
  const double resumed = svc.Metric("veltrane_dlp_tls_handshakes_total{kind=\"resumed\"}");
  std::cout << fmt::format("{} calls; shares {} / {}; handshakes {} full, {} resumed\n", all.size(),
                           one.Exchanges() - one_before, two.Exchanges() - two_before, full,
                           resumed);
  EXPECT_EQ(Count(all, [](const Call& c) { return !c.Answered() || c.Wrong(); }), 0);
  EXPECT_GT(std::min(one.Exchanges() - one_before, two.Exchanges() - two_before), 50);
  EXPECT_GE(resumed, 0.9 * (full + resumed));
}

}  // namespace
}  // namespace veltrane::testing
