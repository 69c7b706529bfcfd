// The road to the DLP server: kept connections through restarts of the real DLP server, the cap
// on connections per endpoint, and one organization's dead endpoint kept away from the others.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/cloud_mode.h"
#include "app/local_mode.h"
#include "grpc/server.h"
#include "support/capi_server.h"
#include "support/dlp_server.h"
#include "support/icap_server.h"
#include "support/metrics_page.h"
#include "support/process.h"
#include "support/templates.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;
using Clock = std::chrono::steady_clock;

InspectTextRequest Text(const std::string& org, const std::string& content) {
  InspectTextRequest r;
  r.set_organization_id(org);
  r.set_mode(INSPECTION_MODE_FAST);
  r.set_http_method("POST");
  r.set_http_url("http://chat.example/m");
  r.set_content(content);
  return r;
}

std::unique_ptr<Veltrane::Stub> StubFor(int port) {
  return Veltrane::NewStub(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", port),
                                                 ::grpc::InsecureChannelCredentials()));
}

// Kept connections against the real DLP server, which closes each after 100 requests and is
// restarted twice under load: no verdict is wrong, and no call fails but while it is down.
TEST(DLPConnections, KeptConnectionsOutliveRestartsOfTheDLPServer) {
  ::signal(SIGPIPE, SIG_IGN);
  DLPServer dlp(100);
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("veltrane-conn-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const int port = FreePort();
  const int metrics_port = FreePort();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the service reads it. Doubled braces come out of fmt as single ones.
  std::ofstream(dir / "config.yaml") << fmt::format(
      "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
      "  full_path: /dlp_full\n  fast_path: /dlp_fast\n  default_timeout: 5s\n"
      "  template: |\n    {}\n"
      "grpc_server: {{address: \"{}\", start_timeout: 0s}}\n"
      "dlp_connections: {{reuse: true, max_per_endpoint: 64, queue_timeout: 1s, "
      "idle_timeout: 30s, max_requests: 100}}\n"
      "metrics: {{address: \"{}\"}}\n"
      // Errors only: nobody reads the service's output while the load runs, and a full pipe
      // would hold its log writes.
      "logger: {{log_level: 2}}\n",
      dlp.port(), kAllow204Template, port, metrics_port);
  Process svc(
      {{BinaryDir() + "/src/veltrane", "-env", (dir / "config.yaml").string()}, {}, {}, ""});
  // The load starts only once the port accepts connections; otherwise calls made during start-up
  // would count as failures while the server was up.
  ASSERT_TRUE(
      ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), ::grpc::InsecureChannelCredentials())
          ->WaitForConnected(std::chrono::system_clock::now() + 20s))
      << svc.Stdout();

  // One finished call: its time span is later compared with the restart windows, and card says
  // which verdict is right.
  struct Call {
    Clock::time_point start, end;
    bool card;
    StatusCode code;
  };
  // Guards calls and down while the callers run; the checks read both without it, after the joins.
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> down;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      auto stub = StubFor(port);
      for (int i = 0; !stop; ++i) {
        // Neighbouring threads begin with opposite kinds: at i = 0, thread 0 sends a card and
        // thread 1 a plain text, so the two kinds stay mixed.
        const bool card = (i + t) % 2 == 0;
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        google::protobuf::Empty out;
        const auto start = Clock::now();
        const auto st = stub->InspectText(
            &ctx, Text("org", card ? "card 4111 1111 1111 1111" : fmt::format("hello {}", i)),
            &out);
        // Taken after the call has returned, so callers do not hold each other up during a call.
        // The end time is read under the lock and includes any wait for it.
        std::lock_guard lock(mu);
        calls.push_back({start, Clock::now(), card, st.error_code()});
      }
    });
  }
  for (int restart = 0; restart < 2; ++restart) {
    std::this_thread::sleep_for(2500ms);
    const auto from = Clock::now();
    dlp.Restart();
    std::lock_guard lock(mu);
    // The window runs 200 ms past the return of Restart(), so calls that meet the server just as
    // it comes back are excused too.
    down.emplace_back(from, Clock::now() + 200ms);
  }
  std::this_thread::sleep_for(2500ms);
  stop = true;
  for (auto& c : callers) c.join();

  int wrong = 0, failed_while_up = 0, ok = 0;
  for (const auto& c : calls) {
    const bool pass = c.code == StatusCode::OK;
    const bool blocked = c.code == StatusCode::PERMISSION_DENIED;
    // A wrong verdict is a card that passed or a harmless text that was blocked; an error code is
    // neither and goes on to the window check.
    if ((pass && c.card) || (blocked && !c.card)) ++wrong;
    if (pass || blocked) {
      ++ok;
      continue;
    }
    // Two spans overlap when each begins before the other ends. With a window from 2.5 s to 3.2 s,
    // a failed call from 2.4 s to 2.6 s is excused, one from 3.3 s to 3.4 s is not.
    const bool excused = std::any_of(down.begin(), down.end(), [&](const auto& w) {
      return c.end >= w.first && c.start <= w.second;
    });
    if (!excused) ++failed_while_up;
  }
  const std::string page = HTTPGet(metrics_port, "/metrics");
  std::cout << fmt::format(
      "{} calls, {} answered, {} failed while the server was up; {} reuses, "
      "{} stale retries\n",
      calls.size(), ok, failed_while_up, Sample(page, "veltrane_dlp_connection_reuses_total"),
      Sample(page, "veltrane_dlp_stale_retries_total"));
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed_while_up, 0) << svc.Stdout().substr(0, 4000);
  EXPECT_GT(ok, 500);
  // The verdicts could be right with a new connection per call; this is the check that fails when
  // connections are no longer kept.
  EXPECT_GT(Sample(page, "veltrane_dlp_connection_reuses_total"), ok / 2);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(10s), 0);
  std::filesystem::remove_all(dir);
}

// A cap of 8 connections: the endpoint never sees more, and each call either gets its verdict or
// is refused as overload, never anything else.
TEST(DLPConnections, NeverMoreThanTheCapPerEndpoint) {
  ::signal(SIGPIPE, SIG_IGN);
  ScriptedICAPServer::Script slow{{"ICAP/1.0 204 No Content\r\n\r\n"}};
  slow.delay_before = 150ms;
  ScriptedICAPServer icap(slow);
  config::ICAPConfig dlp;
  dlp.config_template_enabled = true;
  dlp.icap.host = "127.0.0.1";
  dlp.icap.port = icap.port();
  dlp.icap.full_path = "/full";
  dlp.icap.fast_path = "/fast";
  dlp.icap.default_timeout = 5s;
  dlp.icap.template_text = std::string(kAllow204Template);
  config::Config cfg;
  cfg.dlp_connections.max_per_endpoint = 8;
  // With 48 callers at once, 8 get a slot, 8 more follow when those are freed after 150 ms, and
  // the next release at 300 ms comes too late for a 200 ms wait. That gives the 16 OK expected
  // below.
  cfg.dlp_connections.queue_timeout = 200ms;
  auto client = app::BuildClientFromConfig(dlp, *app::ConnectionOptionsFor(cfg, nullptr));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  dlp::Interactor interactor(dlp);
  interactor.EnableLocal(*client);
  auto service = std::move(*grpcapi::Service::New({}, interactor, {}));
  ASSERT_TRUE(service->Start({}).has_value());

  std::atomic<int> ok{0}, exhausted{0}, other{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 48; ++t) {
    callers.emplace_back([&] {
      auto stub = StubFor(service->Port());
      for (int i = 0; i < 3; ++i) {
        ::grpc::ClientContext ctx;
        google::protobuf::Empty out;
        const auto st = stub->InspectText(&ctx, Text("org", "hello"), &out);
        if (st.ok()) {
          ++ok;
        } else if (st.error_code() == StatusCode::RESOURCE_EXHAUSTED) {
          EXPECT_EQ(st.error_message(),
                    "inspection failed: failed to send to inspection: icap request failed: too "
                    "many connections to the DLP server");
          ++exhausted;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  std::cout << fmt::format("{} OK, {} refused, {} other; at most {} connections open\n", ok.load(),
                           exhausted.load(), other.load(), icap.MaxOpen());
  EXPECT_LE(icap.MaxOpen(), 8);
  EXPECT_EQ(other, 0);
  EXPECT_GE(ok, 16);
  // Shows that the cap was reached; without a refusal the limit of 8 might have held only because
  // the load was light.
  EXPECT_GT(exhausted, 0);
  service->Drain(Clock::now() + 1s);
}

// One organization's endpoint accepts and never answers while 1,100 of its calls hang on it;
// another organization's calls go on as before.
TEST(DLPConnections, ADeadEndpointHoldsOnlyItsOwnSlots) {
  ::signal(SIGPIPE, SIG_IGN);
  ScriptedICAPServer dead(ScriptedICAPServer::Script::Stalling());
  ScriptedICAPServer alive(ScriptedICAPServer::Script{{"ICAP/1.0 204 No Content\r\n\r\n"}});
  CAPIServer api;
  api.Set("org-dead", PlainEndpoint(dead.port()));
  api.Set("org-alive", PlainEndpoint(alive.port()));
  config::Config cfg;
  cfg.dlp.cloud_templates_enabled = true;
  cfg.dlp.cloud_templates_cache_ttl = 60s;
  // Longer than the 2 s of measurement, so the stalled calls still hold their connections while
  // the other organization is timed.
  cfg.dlp.icap.default_timeout = 20s;
  cfg.grpc_services.capi.host = fmt::format("127.0.0.1:{}", api.port());
  cfg.grpc_services.capi.request_timeout = 2s;
  dlp::Interactor interactor(cfg.dlp);
  ASSERT_TRUE(app::StartCloudMode(cfg, interactor).has_value());
  auto service = std::move(*grpcapi::Service::New({}, interactor, {}));
  ASSERT_TRUE(service->Start({}).has_value());
  auto stub = StubFor(service->Port());
  {
    // Both organizations' settings in the cache first.
    ::grpc::ClientContext ctx;
    google::protobuf::Empty out;
    ASSERT_TRUE(stub->InspectText(&ctx, Text("org-alive", "hello"), &out).ok());
  }

  constexpr int kHanging = 1100;
  // gRPC works on these objects until the callback has run. Each Pending is on the heap, so its
  // address stays the same when the vector grows.
  struct Pending {
    ::grpc::ClientContext ctx;
    InspectTextRequest req;
    google::protobuf::Empty out;
  };
  std::vector<std::unique_ptr<Pending>> hanging;
  std::atomic<int> ended{0};
  for (int i = 0; i < kHanging; ++i) {
    auto p = std::make_unique<Pending>();
    p->ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    p->req = Text("org-dead", "hello");
    // The raw addresses are taken before p is moved; the move hands over ownership and leaves the
    // object where it is. Callbacks run on gRPC's threads, hence the atomic counter.
    stub->async()->InspectText(&p->ctx, &p->req, &p->out, [&](::grpc::Status) { ++ended; });
    hanging.push_back(std::move(p));
  }
  std::this_thread::sleep_for(300ms);

  std::vector<double> ms;
  int ok = 0;
  const auto until = Clock::now() + 2s;
  while (Clock::now() < until) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    google::protobuf::Empty out;
    const auto start = Clock::now();
    ok += stub->InspectText(&ctx, Text("org-alive", "hello"), &out).ok();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // For 250 sorted samples the index is 247, the third largest. The index stays below the size for
  // any non-empty vector.
  const double p99 = ms[ms.size() * 99 / 100];
  std::cout << fmt::format("{} of {} calls OK, p99 {:.1f} ms, while {} connections hang\n", ok,
                           ms.size(), p99, dead.MaxOpen());
  EXPECT_GE(ok, static_cast<int>(ms.size() * 99 / 100));
  EXPECT_LE(p99, 100);
  // cfg leaves dlp_connections alone, so this bound applies to the default settings; it is far
  // below the 1,100 calls made.
  EXPECT_LE(dead.MaxOpen(), 256);
  // Cancelled rather than left to their 20 s timeout, the calls get up to 5 s (500 waits of 10 ms)
  // to end. Their callbacks refer to ended, a local, so they must have run before the test
  // returns.
  for (auto& p : hanging) p->ctx.TryCancel();
  for (int i = 0; i < 500 && ended < kHanging; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended, kHanging);
  service->Drain(Clock::now() + 1s);
}

}  // namespace
}  // namespace veltrane::testing
