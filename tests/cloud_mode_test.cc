// The cloud mode: organizations' DLP settings from a stand-in platform API, routed to their own
// ICAP endpoints, through the real gRPC front end and the service binary.
#include "app/cloud_mode.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "capi/client.h"
#include "capi/connection.h"
#include "grpc/server.h"
#include "support/capi_server.h"
#include "support/icap_server.h"
#include "support/process.h"
#include "veltrane/veltrane.grpc.pb.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

::proto::GetDLPSettingsResponse Answer(int port, const std::string& marker, bool tls = false) {
  ::proto::GetDLPSettingsResponse a;
  // The marker goes into the template's X-Org header, so a test can tell from the bytes an ICAP
  // server received whose settings were used.
  a.set_host("127.0.0.1");
  a.set_port(static_cast<uint64_t>(port));
  a.set_fastcheckpath("/fast");
  a.set_fullcheckpath("/full");
  a.set_icaptemplate("REQMOD $icap_url$ ICAP/1.0\nX-Org: " + marker +
                     "\nEncapsulated: $icap_encapsulated$\n\nPOST $http_url$ HTTP/1.1\n"
                     "Content-Length: $body_length$\n\n$body$");
  // Without tls the submessage stays unset rather than being set to false, which lets a test cover
  // an answer that has no TLS part at all.
  if (tls) {
    a.mutable_tls()->set_enabled(true);
    a.mutable_tls()->set_verify(true);
  }
  return a;
}

capi::ConnectionConfig Plain(std::vector<std::string> hosts) {
  capi::ConnectionConfig c;
  c.hosts = std::move(hosts);
  return c;
}

// Both results are dereferenced unchecked, so this is for addresses and timeouts known to be
// valid. Nothing needs to listen at the port yet: a failure to connect shows up in Settings, not
// here.
std::unique_ptr<capi::Client> NewClient(int port, std::chrono::nanoseconds timeout = 2s) {
  auto conn = capi::NewConnection(Plain({fmt::format("127.0.0.1:{}", port)}));
  return std::move(*capi::Client::New(*conn, timeout));
}

TEST(SettingsClient, AnswersAndErrors) {
  CAPIServer api;
  api.Set("a", Answer(1344, "a", true));
  auto notls = Answer(1344, "b");
  api.Set("notls", notls);
  ::proto::GetDLPSettingsResponse empty;
  empty.set_port(1);
  api.Set("empty", empty);
  auto big = Answer(1, "c");
  // This is the largest uint64, 2^64 - 1. Read as a signed 64-bit number it is -1, which is the
  // value the expected error text names.
  big.set_port(18446744073709551615ull);
  api.Set("bigport", big);
  auto client = NewClient(api.port());

  Context ctx;
  // The id travels from the context's outgoing metadata to the platform API, which records it for
  // the check below.
  ctx.outgoing_metadata = {{"x-request-id", "req-42"}};
  auto s = client->Settings(ctx, *domain::NewOrganizationID("a"));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->host, "127.0.0.1");
  EXPECT_EQ(s->port, 1344);
  EXPECT_EQ(s->fast_check_path, "/fast");
  EXPECT_EQ(s->full_check_path, "/full");
  EXPECT_TRUE(s->tls->enabled && s->tls->verify);
  EXPECT_EQ(api.RequestIDs().back(), "req-42");
  EXPECT_EQ(api.Organizations().back(), "a");

  // An empty context carries no request id, and the API then records an empty string. The missing
  // TLS part must read as both flags off, with s->tls still safe to dereference.
  s = client->Settings({}, *domain::NewOrganizationID("notls"));
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->tls->enabled || s->tls->verify);
  EXPECT_EQ(api.RequestIDs().back(), "");

  struct Case {
    std::string org, error;
  } cases[] = {
      {"empty", "failed to parse template: empty template value"},
      {"bigport", "failed to parse settings: invalid port value: -1"},
      {"nobody", "grpc call failed: rpc error: code = NotFound desc = organization not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client->Settings({}, *domain::NewOrganizationID(c.org)).error().Text(), c.error);
  }

  // The lower limit is one millisecond: 999us is refused and 1ms accepted. The null connection
  // shows that the timeout error comes back without a usable connection.
  EXPECT_EQ(capi::Client::New(nullptr, 999us).error().Text(), "invalid request timeout value");
  EXPECT_TRUE(capi::Client::New(*capi::NewConnection(Plain({"127.0.0.1:1"})), 1ms).has_value());
}

// The shorter of the client's request timeout and the caller's deadline must end a call. The first
// part makes the request timeout the shorter one, the second part the deadline.
TEST(SettingsClient, Timeouts) {
  CAPIServer api;
  api.Set("a", Answer(1, "a"));
  // The stall lies above the 1200ms bound checked below, so a call that waited for the answer
  // instead of stopping at 300ms could not pass.
  api.stall = 1500ms;
  auto client = NewClient(api.port(), 300ms);
  Context ctx;
  ctx.deadline = Context::Clock::now() + 10s;  // later than the request timeout
  const auto start = std::chrono::steady_clock::now();
  auto s = client->Settings(ctx, *domain::NewOrganizationID("a"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.has_value());
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // message is gRPC's own wording and is left open.
  EXPECT_EQ(s.error().Text().rfind("grpc call failed: rpc error: code = DeadlineExceeded", 0), 0u)
      << s.error().Text();
  EXPECT_LT(took, 1200ms);

  // The caller's earlier deadline wins.
  auto slow = NewClient(api.port(), 10s);
  // Here the client would allow 10s and the API answers after 1.5s, so without the 200ms deadline
  // this call would succeed.
  ctx.deadline = Context::Clock::now() + 200ms;
  EXPECT_FALSE(slow->Settings(ctx, *domain::NewOrganizationID("a")).has_value());

  // With nobody listening the status may depend on timing, so only the text before the code is
  // fixed.
  auto nowhere = NewClient(FreePort(), 500ms);
  EXPECT_EQ(nowhere->Settings({}, *domain::NewOrganizationID("a"))
                .error()
                .Text()
                .rfind("grpc call failed: rpc error: code = ", 0),
            0u);
}

// A client that stuck to the first host would give counts of 10 and 0. At least 3 each leaves room
// for one connection being ready before the other, and the sum of 10 shows that no call was sent
// twice.
TEST(SettingsClient, RoundRobinOverTwoHosts) {
  CAPIServer a, b;
  a.Set("o", Answer(1, "o"));
  b.Set("o", Answer(1, "o"));
  auto conn = capi::NewConnection(
      Plain({fmt::format("127.0.0.1:{}", a.port()), fmt::format("127.0.0.1:{}", b.port())}));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  auto client = std::move(*capi::Client::New(*conn, 2s));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(client->Settings({}, *domain::NewOrganizationID("o")).has_value());
  }
  EXPECT_GE(a.calls, 3);
  EXPECT_GE(b.calls, 3);
  EXPECT_EQ(a.calls + b.calls, 10);
}

TEST(SettingsClient, MutualTLS) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("veltrane-capi-" + std::to_string(::getpid()));
  // The script writes the CA, server and client files used throughout the test, so its exit status
  // is asserted before anything opens them.
  Process mk(Process::Options{
      {"/bin/sh", SourceDir() + "/deployments/dlp-server/tls/mkcerts.sh", dir}, {}, {}, ""});
  ASSERT_EQ(mk.Wait(60s), 0);
  CAPIServer api(CAPIServer::TLSFiles{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"});
  api.Set("o", Answer(1, "o"));
  // The server certificate has to hold for the host name as well as for the IP address, since
  // verification compares it with the address dialled.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    // The fields after the hosts are, in order: TLS on, client certificate, client key, CA file,
    // skip verification.
    auto conn = capi::NewConnection({{fmt::format("{}:{}", host, api.port())},
                                     true,
                                     dir + "/client.pem",
                                     dir + "/client.key",
                                     dir + "/ca.pem",
                                     false});
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto s = (*capi::Client::New(*conn, 5s))->Settings({}, *domain::NewOrganizationID("o"));
    EXPECT_TRUE(s.has_value()) << host << ": " << s.error().Text();
  }
  // Skipping verification accepts a server the CA file does not vouch for.
  auto skip = capi::NewConnection({{fmt::format("127.0.0.1:{}", api.port())},
                                   true,
                                   dir + "/client.pem",
                                   dir + "/client.key",
                                   dir + "/client.pem",
                                   true});
  EXPECT_TRUE(
      (*capi::Client::New(*skip, 5s))->Settings({}, *domain::NewOrganizationID("o")).has_value());
  // The same files with verification on: client.pem as the CA file does not vouch for the server,
  // so the call must fail.
  auto strict = capi::NewConnection({{fmt::format("127.0.0.1:{}", api.port())},
                                     true,
                                     dir + "/client.pem",
                                     dir + "/client.key",
                                     dir + "/client.pem",
                                     false});
  EXPECT_FALSE(
      (*capi::Client::New(*strict, 2s))->Settings({}, *domain::NewOrganizationID("o")).has_value());

  // These configurations fail while the files are loaded, so the host h:1 is never dialled. In
  // turn: a missing certificate, a key that belongs to another certificate, a missing CA file, and
  // a CA file that holds a key but no certificate.
  struct Case {
    capi::ConnectionConfig cfg;
    std::string error;
  } cases[] = {
      {{{"h:1"}, true, dir + "/missing.pem", dir + "/client.key", dir + "/ca.pem", false},
       "make tls creds: load cert and key file: open " + dir + "/missing.pem"},
      {{{"h:1"}, true, dir + "/client.pem", dir + "/server.key", dir + "/ca.pem", false},
       "make tls creds: load cert and key file: tls:"},
      {{{"h:1"}, true, dir + "/client.pem", dir + "/client.key", dir + "/none.pem", false},
       "make tls creds: read CA cert: open"},
      {{{"h:1"}, true, dir + "/client.pem", dir + "/client.key", dir + "/client.key", false},
       "make tls creds: add CA's cert"},
  };
  for (const auto& c : cases) {
    auto conn = capi::NewConnection(c.cfg);
    ASSERT_FALSE(conn.has_value());
    // Only the start is compared, because what follows comes from the system or the TLS layer.
    EXPECT_EQ(conn.error().Text().rfind(c.error, 0), 0u) << conn.error().Text();
  }
  // With TLS off the paths are not looked at.
  EXPECT_TRUE(
      capi::NewConnection({{"h:1"}, false, "/missing", "/missing", "/missing", false}).has_value());
  std::filesystem::remove_all(dir);
}

// The whole road: InspectText for an organization reaches that organization's ICAP server with
// its template; the request id reaches the platform call; the cache spares repeated calls.
TEST(CloudMode, RoutesOrganizationsToTheirEndpoints) {
  ::signal(SIGPIPE, SIG_IGN);
  // Every request gets a 204, meaning no objection, so the outcome of a call depends on the
  // routing alone and the servers' recorded requests can be inspected.
  auto judge = [](const std::string&) {
    return ScriptedICAPServer::Script{{"ICAP/1.0 204 No Content\r\n\r\n"}};
  };
  ScriptedICAPServer icap_a(judge), icap_b(judge);
  CAPIServer api;
  api.Set("org-a", Answer(icap_a.port(), "a"));
  api.Set("org-b", Answer(icap_b.port(), "b"));

  config::Config cfg;
  cfg.dlp.cloud_templates_enabled = true;
  // The lifetime must outlast the run of quick calls below that expect cached settings, yet be
  // shorter than the later sleep, which has to expire them.
  cfg.dlp.cloud_templates_cache_ttl = 600ms;
  cfg.dlp.icap.default_timeout = 5s;
  cfg.grpc_services.capi.host = fmt::format("127.0.0.1:{}", api.port());
  cfg.grpc_services.capi.request_timeout = 2s;
  dlp::Interactor interactor(cfg.dlp);
  ASSERT_TRUE(app::StartCloudMode(cfg, interactor).has_value());
  auto service = std::move(*grpcapi::Service::New({}, interactor, {}));
  ASSERT_TRUE(service->Start({}).has_value());
  auto stub = Veltrane::NewStub(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", service->Port()),
                                                      ::grpc::InsecureChannelCredentials()));
  // Makes one blocking call and returns its status. A ClientContext serves a single RPC, so each
  // call builds a new one, and the metadata is added only when an id is given.
  auto inspect = [&](const std::string& org, const std::string& id = "") {
    ::grpc::ClientContext ctx;
    if (!id.empty()) ctx.AddMetadata("x-request-id", id);
    InspectTextRequest r;
    r.set_organization_id(org);
    r.set_mode(INSPECTION_MODE_FULL);
    r.set_http_method("POST");
    r.set_http_url("/m");
    r.set_content("hello");
    google::protobuf::Empty out;
    return stub->InspectText(&ctx, r, &out);
  };

  // Three calls over two organizations: icap_a should see two requests and icap_b one, while the
  // platform API is asked just twice.
  EXPECT_TRUE(inspect("org-a", "id-1").ok());
  EXPECT_TRUE(inspect("org-b", "id-2").ok());
  EXPECT_TRUE(inspect("org-a", "id-3").ok());
  ASSERT_EQ(icap_a.Requests().size(), 2u);
  ASSERT_EQ(icap_b.Requests().size(), 1u);
  // The prefix shows the template filled in: the ICAP URL is made of the host, the port and the
  // full-check path, as the mode is FULL, and the template's bare line feeds have become CRLF.
  EXPECT_EQ(
      icap_a.Requests()[0].rfind(
          fmt::format("REQMOD icap://127.0.0.1:{}/full ICAP/1.0\r\nX-Org: a\r\n", icap_a.port()),
          0),
      0u);
  EXPECT_NE(icap_b.Requests()[0].find("X-Org: b\r\n"), std::string::npos);
  EXPECT_EQ(api.calls, 2);  // org-a came from the cache the second time
  // id-3 is missing because its call was served from the cache and never reached the API.
  EXPECT_EQ(api.RequestIDs(), (std::vector<std::string>{"id-1", "id-2"}));

  // Failures are remembered for a second only: a retry meanwhile gets the same answer without a
  // platform call, and other organizations stay cached.
  auto st = inspect("org-x");
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(
      st.error_message(),
      "inspection failed: failed to get cloud client: settings client error: grpc call failed: "
      "rpc error: code = NotFound desc = organization not found");
  // The organization exists from here on, so the unchanged error on the next call can only come
  // from the remembered failure. The count stays at 3: org-a, org-b and the first try for org-x.
  api.Set("org-x", Answer(icap_b.port(), "x"));
  EXPECT_EQ(inspect("org-x").error_message(), st.error_message());
  EXPECT_EQ(api.calls, 3);
  EXPECT_TRUE(inspect("org-b").ok());
  EXPECT_EQ(api.calls, 3);
  std::this_thread::sleep_for(dlp::kFailureMemory + 100ms);  // also past the cache's TTL
  // Both waits are over: org-x is fetched anew and now succeeds as call 4, and org-a, whose entry
  // outlived its 600ms, costs call 5.
  EXPECT_TRUE(inspect("org-x").ok());
  EXPECT_EQ(api.calls, 4);
  EXPECT_TRUE(inspect("org-a").ok());
  EXPECT_EQ(api.calls, 5);
}

// Reads the thread count Linux reports for a process. The 8 is the length of "Threads:", and stoi
// skips the blanks after it, so "Threads:" followed by a tab and 12 gives 12. If the file or the
// line is absent the result is -1.
int ThreadsOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A storm of unknown organizations against a platform API that never answers: the look-ups run
// on a few threads, the rest are refused at once, and every call ends by its deadline.
TEST(CloudMode, SettingsLookUpsOnABudget) {
  CAPIServer api;
  // The stall exceeds the 2s request timeout, so look-ups made during the storm end by timeout and
  // keep their threads busy until then.
  api.stall = 5s;
  config::Config cfg;
  cfg.dlp.cloud_templates_enabled = true;
  cfg.dlp.cloud_templates_cache_ttl = 60s;
  cfg.grpc_services.capi.host = fmt::format("127.0.0.1:{}", api.port());
  cfg.grpc_services.capi.request_timeout = 2s;
  config::ServerGRPCConfig server_cfg;
  server_cfg.max_in_flight = 64;
  // An optional lets the test destroy the interactor at a chosen point, after the service that
  // uses it.
  std::optional<dlp::Interactor> interactor(cfg.dlp);
  ASSERT_TRUE(app::StartCloudMode(cfg, *interactor).has_value());
  auto service = std::move(*grpcapi::Service::New({}, *interactor, server_cfg));
  ASSERT_TRUE(service->Start({}).has_value());
  auto stub = Veltrane::NewStub(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", service->Port()),
                                                      ::grpc::InsecureChannelCredentials()));
  const int threads_before = ThreadsOf(::getpid());
  int peak = threads_before;
  std::map<::grpc::StatusCode, int> codes;
  // Each organization name is new, so neither the cache nor a remembered failure can answer for
  // it. The calls run one after another with 30ms each, about 12s at the most.
  for (int i = 0; i < 400; ++i) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30ms);
    InspectTextRequest r;
    r.set_organization_id(fmt::format("unknown-{}", i));
    r.set_mode(INSPECTION_MODE_FAST);
    r.set_http_method("POST");
    r.set_http_url("/m");
    r.set_content("hello");
    google::protobuf::Empty out;
    ++codes[stub->InspectText(&ctx, r, &out).error_code()];
    // The servers run in this process as well, so the count includes their threads. Sampling after
    // each call catches a rise that is gone again by the end of the loop.
    peak = std::max(peak, ThreadsOf(::getpid()));
  }
  // gRPC's own threads come and go with load: a handful, not one per look-up.
  EXPECT_LE(peak - threads_before, static_cast<int>(dlp::kFetchThreads) + 16)
      << threads_before << " -> " << peak;
  // Indexing a status that never occurred inserts a zero, so these lookups work for codes the loop
  // did not see.
  EXPECT_EQ(codes[::grpc::StatusCode::OK], 0);
  // Past the queue the calls fail at once, with the settings client's error.
  EXPECT_GT(codes[::grpc::StatusCode::INTERNAL] + codes[::grpc::StatusCode::DEADLINE_EXCEEDED],
            390);
  // One platform call per organization taken, none for those refused.
  service->Drain(std::chrono::steady_clock::now());
  const int calls = api.calls;
  // The look-ups that were accepted are those running plus those queued, which is the upper bound
  // for platform calls.
  EXPECT_LE(calls, static_cast<int>(dlp::kFetchThreads + dlp::kFetchQueue));
  // Look-ups still queued now get their answer without the stall, which keeps the interactor's
  // destruction short. The service goes first because it was built on the interactor.
  api.stall = 0ms;
  service.reset();
  interactor.reset();  // runs what is queued, within the settings client's own timeout
}

// Starts the real binary on a small generated configuration. The path depends only on the test's
// process id, so each Run overwrites the previous file, and an earlier service should have read
// its copy before the next Run.
class CloudStartUp : public ::testing::Test {
 protected:
  std::unique_ptr<Process> Run(const std::string& capi, const std::string& ttl) {
    path_ =
        std::filesystem::temp_directory_path() / fmt::format("veltrane-cloud-{}.yaml", ::getpid());
    // Doubled braces come out as single ones, and capi is spliced in behind the host as further
    // YAML fields. The first FreePort is the service's own address, the second an API port where
    // nothing listens.
    std::ofstream(path_) << fmt::format(
        "dlp: {{cloud_templates_enabled: true, cloud_templates_cache_ttl: {}}}\n"
        "grpc_server: {{address: \"{}\"}}\n"
        "grpc_services: {{capi: {{host: \"127.0.0.1:{}\", {}}}}}\n",
        ttl, FreePort(), FreePort(), capi);
    return std::make_unique<Process>(
        Process::Options{{BinaryDir() + "/src/veltrane", "-env", path_}, {}, {}, ""});
  }
  // Runs after a failed assertion too, so the file does not stay behind.
  void TearDown() override { std::filesystem::remove(path_); }
  std::string path_;
};

// Bad settings must stop start-up with status 1 and a logged reason, while an API that cannot be
// reached must not.
TEST_F(CloudStartUp, RefusalsAndAnUnreachableAPI) {
  struct Case {
    std::string capi, ttl, error;
  } cases[] = {
      {"request_timeout: 999us", "1m",
       "failed to create CAPI client: invalid request timeout value"},
      {"request_timeout: 1s", "0s", "failed to enable cloud templates: cache TTL has zero value"},
      {"request_timeout: 1s, ssl: {enabled: true, public_key_path: /nope}", "1m",
       "failed to create CAPI connection: make tls creds: load cert and key file: open /nope"},
  };
  for (const auto& c : cases) {
    auto p = Run(c.capi, c.ttl);
    EXPECT_EQ(p->Wait(20s), 1) << c.error;
    // The searched text has no closing quote after the error, so a longer message matches too, as
    // with the system's reason after "open /nope".
    EXPECT_NE(
        p->Stdout().find("\"msg\":\"app start error\",\"service_name\":\"veltrane\",\"error\":\"" +
                         c.error),
        std::string::npos)
        << p->Stdout();
  }
  // Nothing listens at the API's address: start-up goes on regardless.
  auto p = Run("request_timeout: 1ms", "1ms");
  // 1ms is the smallest request timeout the client accepts, and a lifetime of 1ms passes where 0s
  // was refused.
  ASSERT_TRUE(p->WaitForOutput("\"msg\":\"start listening\"", 20s)) << p->Stdout();
  // The service gets a moment to run with the API out of reach. A crash in that time would show up
  // as a status other than 0 below.
  std::this_thread::sleep_for(200ms);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
}

}  // namespace
}  // namespace veltrane::testing
