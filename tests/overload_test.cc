// Overload through the service binary: a burst larger than the DLP endpoint's connections waits
// its turn instead of being refused, a caller is refused only once its queue_timeout is spent
// when the server really is saturated, and organizations whose DLP servers hang cannot take the
// calls of one whose server answers.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "support/calls.h"
#include "support/capi_server.h"
#include "support/icap_server.h"
#include "support/service.h"
#include "support/sink_server.h"
#include "support/templates.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;
using Clock = std::chrono::steady_clock;

InspectTextRequest Text(const std::string& org) {
  InspectTextRequest r;
  r.set_organization_id(org);
  r.set_mode(INSPECTION_MODE_FAST);
  r.set_http_method("POST");
  r.set_http_url("http://chat.example/m");
  r.set_content("hello");
  return r;
}

std::string LocalMode(int dlp_port, const std::string& connections) {
  return fmt::format(
      "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
      "  full_path: /dlp_full\n  fast_path: /dlp_fast\n  default_timeout: 10s\n"
      "  template: |\n    {}\n"
      "dlp_connections: {{{}}}\n"
      "logger: {{log_level: 2}}\n",
      dlp_port, kAllow204Template, connections);
}

long Threads(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

struct Counts {
  std::atomic<long> ok{0}, exhausted{0}, other{0};
  long All() const { return ok + exhausted + other; }
};

// `callers` calls kept in flight at once for `seconds` (each ended call starts the next).
void Burst(Veltrane::Stub& stub, int callers, std::chrono::milliseconds length, Counts& counts,
           const std::function<void()>& during = {}) {
  std::mutex mu;
  std::condition_variable idle;
  int outstanding = callers;
  std::atomic<bool> stop{false};
  const auto req = Text("org");
  std::function<void()> start_one = [&] {
    struct Call {
      ::grpc::ClientContext ctx;
      google::protobuf::Empty out;
    };
    auto* c = new Call;
    c->ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    stub.async()->InspectText(&c->ctx, &req, &c->out, [&, c](::grpc::Status st) {
      delete c;
      (st.ok()                                                     ? counts.ok
       : st.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED ? counts.exhausted
                                                                   : counts.other)++;
      if (!stop) return start_one();
      std::lock_guard lock(mu);
      if (--outstanding == 0) idle.notify_all();
    });
  };
  for (int i = 0; i < callers; ++i) start_one();
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
    if (during) during();
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  std::unique_lock lock(mu);
  idle.wait(lock, [&] { return outstanding == 0; });
}

// 1,000 callers at once against an endpoint of 256 connections whose server answers at once:
// the callers past the connections wait their turn, kept connections off and on, and a thousand
// calls in flight cost no thread each.
TEST(Overload, ABurstWaitsInsteadOfBeingRefused) {
  ::signal(SIGPIPE, SIG_IGN);
  bench::SinkServer dlp;
  for (const bool reuse : {false, true}) {
    ServiceProcess svc(LocalMode(dlp.port(), fmt::format("reuse: {}", reuse)));
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto stub = Veltrane::NewStub(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", svc.port()),
                                                        ::grpc::InsecureChannelCredentials()));
    Counts counts;
    long threads = 0;
    Burst(*stub, 1000, 3s, counts, [&] { threads = std::max(threads, Threads(svc.pid())); });
    std::cout << fmt::format("reuse {}: {} calls, {} refused, {} other; at most {} threads\n",
                             reuse, counts.All(), counts.exhausted.load(), counts.other.load(),
                             threads);
    EXPECT_GT(counts.ok, 3000) << "reuse " << reuse;
    EXPECT_LE(counts.exhausted * 100, counts.All()) << "reuse " << reuse;
    EXPECT_EQ(counts.other, 0) << "reuse " << reuse;
    EXPECT_LE(threads, 64) << "reuse " << reuse;
  }
}

// At an endpoint's first contact (its first OPTIONS holds the calls, connections kept), 32 calls
// at once against a DLP server that answers after 2 s, longer than queue_timeout (1 s): none is
// refused, on a fresh service and after each reload that builds the connections anew.
TEST(Overload, CallsAtFirstContactAreNotRefused) {
  ScriptedICAPServer slow([](const std::string& req) {
    ScriptedICAPServer::Script s;
    s.keep_serving = true;
    if (req.starts_with("OPTIONS ")) {
      s.parts = {"ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nISTag: \"f\"\r\n\r\n"};
    } else {
      s.parts = {"ICAP/1.0 204 No Content\r\nISTag: \"f\"\r\n\r\n"};
      s.delay_before = 2s;
    }
    return s;
  });
  const auto sections = [&](int round) {
    // The marker makes each reload build the interactor, and so the endpoint, anew.
    std::string tmpl = kAllow204Template;
    tmpl.replace(tmpl.find("Allow: 204"), 10, fmt::format("Allow: 204\n    X-Round: {}", round));
    return fmt::format(
        "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
        "  full_path: /dlp_full\n  fast_path: /dlp_fast\n  default_timeout: 10s\n"
        "  template: |\n    {}\n"
        "dlp_connections: {{reuse: true, queue_timeout: 1s}}\n"
        "logger: {{log_level: 2}}\n",
        slow.port(), tmpl);
  };
  const auto burst = [](Veltrane::Stub& stub) {
    std::vector<std::future<::grpc::Status>> calls;
    for (int i = 0; i < 32; ++i) {
      calls.push_back(std::async(std::launch::async, [&stub] {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 30s);
        google::protobuf::Empty out;
        const auto req = Text("org");
        return stub.InspectText(&ctx, req, &out);
      }));
    }
    int refused = 0;
    for (auto& c : calls) {
      const auto st = c.get();
      EXPECT_TRUE(st.ok() || st.error_code() == StatusCode::RESOURCE_EXHAUSTED)
          << st.error_message();
      refused += st.error_code() == StatusCode::RESOURCE_EXHAUSTED;
    }
    return refused;
  };
  int refused = 0;
  for (int fresh = 0; fresh < 3; ++fresh) {
    ServiceProcess svc(sections(0));
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto stub = Veltrane::NewStub(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", svc.port()),
                                                        ::grpc::InsecureChannelCredentials()));
    refused += burst(*stub);
    if (fresh > 0) continue;
    for (int round = 1; round <= 20; ++round) {
      svc.Rewrite(sections(round));
      svc.Signal(SIGHUP);
      const auto until = Clock::now() + 10s;
      while (svc.Metric("veltrane_config_reloads_total{result=\"applied\"}") < round &&
             Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(svc.Metric("veltrane_config_reloads_total{result=\"applied\"}"), round);
      refused += burst(*stub);
    }
  }
  EXPECT_EQ(refused, 0);
}

// A server that takes a second per answer, two connections, a queue_timeout of 300 ms: two of
// ten callers are answered, and each of the others is refused once it has waited its 300 ms,
// not before.
TEST(Overload, ASaturatedServerRefusesOnlyAfterTheQueueTimeout) {
  ::signal(SIGPIPE, SIG_IGN);
  bench::SinkServer dlp("ICAP/1.0 204 No Content\r\n\r\n", 1000ms);
  for (const bool reuse : {false, true}) {
    ServiceProcess svc(LocalMode(
        dlp.port(),
        fmt::format("reuse: {}, max_per_endpoint: 2, queue_timeout: 300ms, options_ttl: 1h",
                    reuse)));
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto stub = Veltrane::NewStub(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", svc.port()),
                                                        ::grpc::InsecureChannelCredentials()));
    if (reuse) {
      // The server's OPTIONS first, so that the calls below meet only each other.
      ::grpc::ClientContext ctx;
      google::protobuf::Empty out;
      const auto st = stub->InspectText(&ctx, Text("org"), &out);
      ASSERT_TRUE(st.ok()) << st.error_message();
    }
    std::vector<std::future<std::pair<StatusCode, std::chrono::milliseconds>>> calls;
    for (int i = 0; i < 10; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        google::protobuf::Empty out;
        const auto start = Clock::now();
        const auto st = stub->InspectText(&ctx, Text("org"), &out);
        return std::pair{st.error_code(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                              Clock::now() - start)};
      }));
    }
    int ok = 0, refused = 0;
    for (auto& f : calls) {
      const auto [code, took] = f.get();
      if (code == StatusCode::OK) {
        ++ok;
        continue;
      }
      ASSERT_EQ(code, StatusCode::RESOURCE_EXHAUSTED);
      ++refused;
      EXPECT_GE(took, 290ms) << "reuse " << reuse;
      EXPECT_LT(took, 900ms) << "reuse " << reuse;
    }
    EXPECT_EQ(ok, 2) << "reuse " << reuse;
    EXPECT_EQ(refused, 8) << "reuse " << reuse;
  }
}

// Sixteen calls at most in the service, four connections per endpoint: two organizations whose
// DLP servers hang keep calling, and a third organization's calls are all answered.
TEST(Overload, HangingOrganizationsLeaveRoomForAHealthyOne) {
  ::signal(SIGPIPE, SIG_IGN);
  ScriptedICAPServer hang_a(ScriptedICAPServer::Script::Stalling());
  ScriptedICAPServer hang_b(ScriptedICAPServer::Script::Stalling());
  bench::SinkServer healthy;
  CAPIServer api;
  api.Set("org-a", PlainEndpoint(hang_a.port()));
  api.Set("org-b", PlainEndpoint(hang_b.port()));
  api.Set("org-ok", PlainEndpoint(healthy.port()));
  for (const bool reuse : {false, true}) {
    ServiceProcess svc(
        fmt::format("dlp:\n  cloud_templates_enabled: true\n  cloud_templates_cache_ttl: 60s\n"
                    "  default_timeout: 5s\n"
                    "grpc_services:\n  capi:\n    host: 127.0.0.1:{}\n    request_timeout: 2s\n"
                    "dlp_connections: {{reuse: {}, max_per_endpoint: 4}}\n"
                    "logger: {{log_level: 2}}\n",
                    api.port(), reuse),
        "max_in_flight: 16");
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto channel = ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", svc.port()),
                                         ::grpc::InsecureChannelCredentials());
    std::atomic<bool> stop{false};
    std::vector<std::thread> hanging;
    // Seven callers per hanging organization: more than its connections and its share, so that
    // its calls are queued and refused, yet two fewer than the service's cap together, so that a
    // healthy call is never refused by the cap while a refused one is still being answered.
    for (const char* org : {"org-a", "org-b"}) {
      for (int i = 0; i < 7; ++i) {
        hanging.emplace_back([&, org] {
          auto stub = Veltrane::NewStub(channel);
          while (!stop) {
            ::grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + 10s);
            google::protobuf::Empty out;
            if (stub->InspectText(&ctx, Text(org), &out).error_code() !=
                StatusCode::DEADLINE_EXCEEDED) {
              std::this_thread::sleep_for(5ms);
            }
          }
        });
      }
    }
    std::this_thread::sleep_for(1500ms);
    auto stub = Veltrane::NewStub(channel);
    int ok = 0;
    std::string last_error;
    for (int i = 0; i < 50; ++i) {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 5s);
      google::protobuf::Empty out;
      const auto st = stub->InspectText(&ctx, Text("org-ok"), &out);
      if (st.ok()) {
        ++ok;
      } else {
        last_error = st.error_message();
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ok, 50) << "reuse " << reuse << ": " << last_error;
    stop = true;
    for (auto& t : hanging) t.join();
  }
}

// Five hundred organizations, each with a DLP endpoint of its own and kept connections: their
// OPTIONS probes and idle sweeps share a few threads instead of taking one each, and the cache
// keeps the clients (and kept connections) of the 100 used last.
TEST(Overload, ManyOrganizationsShareTheProbeThreads) {
  ::signal(SIGPIPE, SIG_IGN);
  bench::SinkServer dlp;
  CAPIServer api;
  constexpr int kOrganizations = 500;
  for (int i = 0; i < kOrganizations; ++i)
    api.Set(fmt::format("org-{}", i), PlainEndpoint(dlp.port()));
  ServiceProcess svc(
      fmt::format("dlp:\n  cloud_templates_enabled: true\n  cloud_templates_cache_ttl: 60s\n"
                  "  default_timeout: 5s\n  cloud_templates_cache_max_entries: 100\n"
                  "grpc_services:\n  capi:\n    host: 127.0.0.1:{}\n    request_timeout: 2s\n"
                  "dlp_connections: {{reuse: true}}\n"
                  "logger: {{log_level: 2}}\n",
                  api.port()));
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  const long threads_before = Threads(svc.pid());
  auto channel = ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", svc.port()),
                                       ::grpc::InsecureChannelCredentials());
  std::atomic<int> next{0}, ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&] {
      auto stub = Veltrane::NewStub(channel);
      for (int i; (i = next++) < kOrganizations;) {
        ::grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 10s);
        google::protobuf::Empty out;
        ok += stub->InspectText(&ctx, Text(fmt::format("org-{}", i)), &out).ok();
      }
    });
  }
  for (auto& c : callers) c.join();
  const long threads_after = Threads(svc.pid());
  std::cout << fmt::format("{} organizations answered; threads {} -> {}\n", ok.load(),
                           threads_before, threads_after);
  EXPECT_EQ(ok, kOrganizations);
  EXPECT_LE(threads_after, 64);
  EXPECT_EQ(svc.Metric("veltrane_dlp_connections{state=\"open\"}"), 100);
}

// Four organizations whose DLP servers take connections and never answer (their OPTIONS hang),
// one call each; then a new organization whose server answers at once: its calls are not held
// behind the hanging probes, now or after its cached settings (and client) are renewed.
TEST(Overload, ANewOrganizationDoesNotWaitBehindHangingProbes) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::unique_ptr<ScriptedICAPServer>> hanging;
  bench::SinkServer healthy;
  CAPIServer api;
  for (int i = 0; i < 4; ++i) {
    hanging.push_back(std::make_unique<ScriptedICAPServer>(ScriptedICAPServer::Script::Stalling()));
    api.Set(fmt::format("hang-{}", i), PlainEndpoint(hanging.back()->port()));
  }
  api.Set("fresh", PlainEndpoint(healthy.port()));
  ServiceProcess svc(
      fmt::format("dlp:\n  cloud_templates_enabled: true\n  cloud_templates_cache_ttl: 5s\n"
                  "  default_timeout: 5s\n"
                  "grpc_services:\n  capi:\n    host: 127.0.0.1:{}\n    request_timeout: 2s\n"
                  "dlp_connections: {{reuse: true}}\n"
                  "logger: {{log_level: 2}}\n",
                  api.port()));
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  auto channel = ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", svc.port()),
                                       ::grpc::InsecureChannelCredentials());
  std::vector<std::future<::grpc::Status>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::async(std::launch::async, [&channel, i] {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 20s);
      google::protobuf::Empty out;
      return Veltrane::NewStub(channel)->InspectText(&ctx, Text(fmt::format("hang-{}", i)), &out);
    }));
  }
  std::this_thread::sleep_for(500ms);  // their first OPTIONS are out, and hang
  auto stub = Veltrane::NewStub(channel);
  const auto slowest = [&] {
    Clock::duration most{};
    for (int i = 0; i < 8; ++i) {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      google::protobuf::Empty out;
      const auto start = Clock::now();
      EXPECT_TRUE(stub->InspectText(&ctx, Text("fresh"), &out).ok());
      most = std::max(most, Clock::now() - start);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(most);
  };
  const auto first = slowest();
  std::this_thread::sleep_for(6s);  // the settings' cache time is up: a new client, a new OPTIONS
  const auto again = slowest();
  std::cout << fmt::format("slowest call of the new organization: {} ms, after renewal {} ms\n",
                           first.count(), again.count());
  EXPECT_LT(first, 100ms);
  EXPECT_LT(again, 100ms);
  for (auto& f : stuck) EXPECT_FALSE(f.get().ok());
}

// Forty uploads that send their file description and nothing more, then a forty-first that
// sends 16 MiB at pace: the quiet ones do not hold the upload budget from it, it is answered
// first, and they end by the idle and pace rules, not as refused.
TEST(Overload, QuietUploadsLeaveRoomForOnesThatSend) {
  ::signal(SIGPIPE, SIG_IGN);
  bench::SinkServer dlp;
  ServiceProcess svc(LocalMode(dlp.port(), "reuse: true"), "upload_idle_timeout: 15s");
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  auto channel = ::grpc::CreateChannel(fmt::format("127.0.0.1:{}", svc.port()),
                                       ::grpc::InsecureChannelCredentials());
  auto stub = Veltrane::NewStub(channel);
  const auto description = [](int64_t size) { return FileDescription(size, "f.txt", "org"); };
  struct Quiet {
    ::grpc::ClientContext ctx;
    google::protobuf::Empty out;
    std::unique_ptr<::grpc::ClientWriter<InspectFileRequest>> writer;
  };
  std::vector<std::unique_ptr<Quiet>> quiet;
  for (int i = 0; i < 40; ++i) {
    auto q = std::make_unique<Quiet>();
    q->ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    q->writer = stub->InspectFile(&q->ctx, &q->out);
    ASSERT_TRUE(q->writer->Write(description(1 << 20)));
    quiet.push_back(std::move(q));
  }
  std::this_thread::sleep_for(2s);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  google::protobuf::Empty out;
  const auto start = Clock::now();
  auto writer = stub->InspectFile(&ctx, &out);
  constexpr int64_t kSize = int64_t{16} << 20;
  bool written = writer->Write(description(kSize));
  const std::string chunk(64 << 10, 'a');
  for (int64_t at = 0; written && at < kSize; at += static_cast<int64_t>(chunk.size())) {
    written = writer->Write([&] {
      InspectFileRequest r;
      r.set_chunk(chunk);
      return r;
    }());
  }
  writer->WritesDone();
  const auto st = writer->Finish();
  const auto took = Clock::now() - start;
  EXPECT_TRUE(st.ok()) << st.error_message();
  std::map<int, int> codes;
  std::string other;
  for (auto& q : quiet) {
    const auto qs = q->writer->Finish();
    ++codes[static_cast<int>(qs.error_code())];
    if (qs.error_code() != StatusCode::DEADLINE_EXCEEDED) other = qs.error_message();
  }
  const auto quiet_took = Clock::now() - start;
  std::cout << fmt::format(
      "16 MiB upload beside 40 quiet ones: {} ms; the quiet ones ended by {} ms\n",
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(quiet_took).count());
  EXPECT_EQ(codes[static_cast<int>(StatusCode::DEADLINE_EXCEEDED)], 40) << other;
  // Answered before the first quiet one could end (its idle time from its description).
  EXPECT_LT(took, 13s);
}

}  // namespace
}  // namespace veltrane::testing
