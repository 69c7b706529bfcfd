// Changing the service while it runs, through the binary: reload on SIGHUP (applied, rejected,
// restart-only keys, under load), -check, the gRPC server's certificates rotated in place, the
// connection policy, and the log file reopened on SIGUSR1.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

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
namespace fs = std::filesystem;

std::string OptionsAnswer() {
  return "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nISTag: \"r1\"\r\nEncapsulated: null-body=0\r\n\r\n";
}

// Answers 204 to everything; keeps what it was sent.
ScriptedICAPServer::Handler Passing() {
  return [](const std::string& req) {
    ScriptedICAPServer::Script s;
    s.parts = {req.starts_with("OPTIONS ") ? OptionsAnswer()
                                           : "ICAP/1.0 204 No Content\r\nISTag: \"r1\"\r\n\r\n"};
    s.keep_serving = true;  // kept connections get their next answers
    return s;
  };
}

std::string Template(const std::string& marker) {
  return fmt::format(R"(REQMOD $icap_url$ ICAP/1.0
    Host: $icap_host$
    Allow: 204
    X-Config-Version: {}
    Encapsulated: $icap_encapsulated$

    $http_method$ $http_url$ HTTP/1.1
    Content-Length: $body_length$

    $body$)",
                     marker);
}

struct Settings {
  int dlp_port = 0;
  std::string marker = "one";
  int log_level = 0;
  int grpc_port = 0;
  int metrics_port = 0;
  std::string connections = "{reuse: false}";
  std::string grpc_extra;
  std::string extra;  // more sections
  bool empty_template = false;
  std::string start_timeout = "0s";
  std::string fast_path = "/fast";
  std::string full_path = "/full";
  std::string template_text;  // empty: Template(marker)
  std::string dlp_extra;      // more keys of the dlp section, each "\n  key: value"
};

std::string Yaml(const Settings& s) {
  return fmt::format(
      "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
      "  full_path: {}\n  fast_path: {}\n  default_timeout: 3s{}\n"
      "  template: {}\n"
      "dlp_connections: {}\n"
      "grpc_server: {{address: \"{}\", start_timeout: {}{}}}\n"
      "metrics: {{address: \"{}\"}}\n"
      "logger: {{log_level: {}}}\n{}",
      s.dlp_port, s.full_path, s.fast_path, s.dlp_extra,
      s.empty_template
          ? std::string("\"\"")
          : "|\n    " + (s.template_text.empty() ? Template(s.marker) : s.template_text),
      s.connections, s.grpc_port, s.start_timeout, s.grpc_extra, s.metrics_port, s.log_level,
      s.extra);
}

::grpc::Status Call(Veltrane::Stub& stub, const std::string& text = "hello") {
  InspectTextRequest r;
  r.set_organization_id("acme");
  r.set_mode(INSPECTION_MODE_FAST);
  r.set_http_method("POST");
  r.set_http_url("http://chat.example/m");
  r.set_content(text);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  google::protobuf::Empty out;
  return stub.InspectText(&ctx, r, &out);
}

// Whether something accepts connections on the port within 20 s (any log level, TLS or not).
bool Listening(int port) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class LiveOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = fs::temp_directory_path() /
           fmt::format("veltrane-live-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    config_ = dir_ / "config.yaml";
  }
  void TearDown() override {
    svc_.reset();
    fs::remove_all(dir_);
  }
  void Write(const Settings& s) {
    // Written whole, then renamed over: the service never reads half a file.
    std::ofstream(dir_ / "next.yaml") << Yaml(s);
    fs::rename(dir_ / "next.yaml", config_);
  }
  void WriteRaw(const std::string& text) {
    std::ofstream(dir_ / "next.yaml") << text;
    fs::rename(dir_ / "next.yaml", config_);
  }
  Process& Start(Settings& s) {
    s.grpc_port = FreePort();
    s.metrics_port = FreePort();
    Write(s);
    svc_ = std::make_unique<Process>(
        Process::Options{{BinaryDir() + "/src/veltrane", "-env", config_.string()}, {}, {}, ""});
    EXPECT_TRUE(Listening(s.grpc_port)) << svc_->Stdout();
    stub_ = Veltrane::NewStub(::grpc::CreateChannel(fmt::format("127.0.0.1:{}", s.grpc_port),
                                                    ::grpc::InsecureChannelCredentials()));
    metrics_port_ = s.metrics_port;
    return *svc_;
  }
  double Metric(const std::string& series) {
    return Sample(HTTPGet(metrics_port_, "/metrics"), series);
  }
  // Sends SIGHUP and waits until the reload is counted (applied or rejected).
  void Reload(const std::string& result) {
    const std::string series =
        fmt::format("veltrane_config_reloads_total{{result=\"{}\"}}", result);
    const double before = Metric(series);
    svc_->Signal(SIGHUP);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Metric(series) <= before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(Metric(series), before) << svc_->Stdout();
  }
  // The X-Config-Version the DLP server saw last.
  static std::string LastVersion(ScriptedICAPServer& dlp) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::vector<std::string> reqs;
    while ((reqs = dlp.Requests()).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    // A kept connection's entry holds all its requests: the last one counts.
    static const std::regex kVersion("X-Config-Version: (\\w+)");
    std::string last = "<none>";
    for (const auto& r : reqs) {
      for (std::sregex_iterator it(r.begin(), r.end(), kVersion), end; it != end; ++it) {
        last = (*it)[1];
      }
    }
    return last;
  }

  fs::path dir_;
  fs::path config_;
  std::unique_ptr<Process> svc_;
  std::unique_ptr<Veltrane::Stub> stub_;
  int metrics_port_ = 0;
};

TEST_F(LiveOps, ReloadAppliesWhatChangedAndRejectsWhatIsBroken) {
  ScriptedICAPServer dlp(Passing());
  Settings s;
  s.dlp_port = dlp.port();
  auto& svc = Start(s);
  const auto first = Call(*stub_);
  ASSERT_TRUE(first.ok()) << first.error_message() << svc.Stdout();
  EXPECT_EQ(LastVersion(dlp), "one");

  // The template, the log level and the connections change; the listen address cannot.
  Settings next = s;
  next.marker = "two";
  next.log_level = 1;
  next.connections = "{reuse: true, max_per_endpoint: 8}";
  next.grpc_port = FreePort();
  Write(next);
  Reload("applied");
  EXPECT_NE(svc.Stdout().find("\"msg\":\"configuration reloaded\""), std::string::npos);
  EXPECT_NE(svc.Stdout().find(R"("changed":["logger.log_level","dlp","dlp_connections")"),
            std::string::npos)
      << svc.Stdout();
  EXPECT_NE(svc.Stdout().find(R"("msg":"configuration change needs a restart")"),
            std::string::npos);
  EXPECT_NE(svc.Stdout().find(R"("keys":["grpc_server.address"])"), std::string::npos);
  EXPECT_GT(Metric("veltrane_config_last_reload_success_timestamp_seconds"), 1.7e9);
  // Still on the old port (the stub's), now with the new template and at level 1.
  const size_t before = svc.Stdout().size();
  const auto after = Call(*stub_);
  ASSERT_TRUE(after.ok()) << after.error_message() << svc.Stdout();
  EXPECT_EQ(LastVersion(dlp), "two");
  std::this_thread::sleep_for(200ms);
  svc.WaitForOutput("\x01", 100ms);
  EXPECT_EQ(svc.Stdout().substr(before).find("\"msg\":\"started call\""), std::string::npos)
      << "level 1 writes no info records";

  // Broken files leave everything as it runs: a template that does not parse, a certificate that
  // is missing, YAML that is not.
  Settings broken_template = next;
  broken_template.empty_template = true;
  const std::string empty_template = Yaml(broken_template);
  broken_template.empty_template = false;
  broken_template.marker = "three";
  const std::string cases[] = {
      empty_template,
      std::regex_replace(
          Yaml(broken_template), std::regex("start_timeout: 0s"),
          fmt::format("start_timeout: 0s, tls: {{enabled: true, ca: \"{0}/no-ca.pem\", "
                      "cert: \"{0}/no.pem\", key: \"{0}/no.key\"}}",
                      dir_.string())),
      "dlp: [unclosed\n",
      Yaml(broken_template) +
          fmt::format("audit: {{enabled: true, path: \"{}/none/decisions.jsonl\"}}\n",
                      dir_.string()),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    WriteRaw(text);
    Reload("rejected");
    ASSERT_TRUE(Call(*stub_).ok());
    EXPECT_EQ(LastVersion(dlp), "two");
  }
  EXPECT_EQ(Metric("veltrane_config_reloads_total{result=\"rejected\"}"), 4);
  EXPECT_EQ(Metric("veltrane_config_reloads_total{result=\"applied\"}"), 1);
  EXPECT_NE(svc.Stdout().find(R"("msg":"configuration reload failed")"), std::string::npos);
  EXPECT_NE(svc.Stdout().find("empty template value"), std::string::npos);
  EXPECT_NE(svc.Stdout().find("no.pem"), std::string::npos) << svc.Stdout();
  EXPECT_NE(svc.Stdout().find("audit path cannot be opened"), std::string::npos);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(10s), 0);
}

// Calls keep going through reloads: none fails, and each sees one template or the other.
TEST_F(LiveOps, ReloadUnderLoadFailsNoCall) {
  ScriptedICAPServer dlp(Passing());
  Settings s;
  s.dlp_port = dlp.port();
  s.log_level = 2;
  s.connections = "{reuse: true}";
  Start(s);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop) (Call(*stub_).ok() ? ok : failed)++;
    });
  }
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(300ms);
    Settings next = s;
    next.marker = i % 2 == 0 ? "two" : "one";
    Write(next);
    Reload("applied");
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(ok, 100);
  EXPECT_EQ(Metric("veltrane_config_reloads_total{result=\"applied\"}"), 6);
}

TEST_F(LiveOps, CheckSaysWhetherAFileWouldStart) {
  Settings s;
  s.dlp_port = 1344;
  s.grpc_port = 50051;
  Write(s);
  auto check = [&](const fs::path& path) {
    Process p({{BinaryDir() + "/src/veltrane", "-check", "-env", path.string()}, {}, {}, ""});
    const auto rc = p.Wait(10s);
    return std::make_pair(rc.value_or(-1), p.Stdout() + p.Stderr());
  };
  auto [rc, out] = check(config_);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "configuration OK\n");
  // The shipped file passes too.
  EXPECT_EQ(check(SourceDir() + "/deployments/envs/.env.yaml").first, 0);
  const std::pair<std::string, std::string> bad[] = {
      {"dlp: {config_template_enabled: true, template: \"\"}\n", "empty template value"},
      {fmt::format("grpc_server: {{tls: {{enabled: true, ca: \"{0}/x\", cert: \"{0}/y\", key: "
                   "\"{0}/z\"}}}}\n",
                   dir_.string()),
       "try to get mtls opts with err"},
      {"grpc_server: {address: \"1:2\"}\n", "too many colons"},
      {"dlp: [\n", "unable to decode into config struct"},
      {fmt::format("audit: {{enabled: true, path: \"{}/none/d.jsonl\"}}\n", dir_.string()),
       "audit path cannot be opened"},
      {fmt::format("dlp_connections: {{tls_ca_file: \"{}/no-ca.pem\"}}\n", dir_.string()),
       "no-ca.pem"},
      {"dlp_connections: {tls_pins: [\"sha256/short\"]}\n", "invalid TLS pin"},
  };
  for (const auto& [yaml, why] : bad) {
    WriteRaw(yaml);
    auto [brc, bout] = check(config_);
    EXPECT_EQ(brc, 1) << yaml;
    EXPECT_NE(bout.find(why), std::string::npos) << bout;
  }
  EXPECT_EQ(check(dir_ / "missing.yaml").first, 1);
  // An audit path that can be made passes, and the check leaves nothing behind.
  WriteRaw(fmt::format("audit: {{enabled: true, path: \"{}/d.jsonl\"}}\n", dir_.string()));
  EXPECT_EQ(check(config_).first, 0);
  EXPECT_FALSE(fs::exists(dir_ / "d.jsonl"));
}

// The server's certificate, key and CA replaced in place: new handshakes get the new ones, an
// open channel keeps working.
TEST_F(LiveOps, RotatedServerCertificatesServeNewHandshakes) {
  for (const char* sub : {"a", "b"}) {
    Process mk(
        {{"/bin/sh", SourceDir() + "/deployments/dlp-server/tls/mkcerts.sh", (dir_ / sub).string()},
         {},
         {},
         ""});
    ASSERT_EQ(mk.Wait(60s), 0);
  }
  const fs::path live = dir_ / "live";
  fs::create_directories(live);
  auto install = [&](const char* sub) {
    for (const char* f : {"ca.pem", "server.pem", "server.key"}) {
      fs::copy_file(dir_ / sub / f, live / (std::string(f) + ".new"),
                    fs::copy_options::overwrite_existing);
      fs::rename(live / (std::string(f) + ".new"), live / f);
    }
  };
  install("a");
  ScriptedICAPServer dlp(Passing());
  Settings s;
  s.dlp_port = dlp.port();
  s.log_level = 2;
  s.grpc_extra = fmt::format(
      ", tls: {{enabled: true, ca: \"{0}/ca.pem\", cert: \"{0}/server.pem\", "
      "key: \"{0}/server.key\"}}",
      live.string());
  auto& svc = Start(s);
  auto read = [](const fs::path& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  };
  auto channel = [&](const char* sub) {
    ::grpc::SslCredentialsOptions o;
    o.pem_root_certs = read(dir_ / sub / "ca.pem");
    o.pem_private_key = read(dir_ / sub / "client.key");
    o.pem_cert_chain = read(dir_ / sub / "client.pem");
    ::grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    return Veltrane::NewStub(::grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", s.grpc_port),
                                                         ::grpc::SslCredentials(o), args));
  };
  // The serial of a certificate: the one a new handshake gets, or the one in a file.
  auto run = [&](const std::string& command) {
    const fs::path out = dir_ / "serial.txt";
    fs::remove(out);
    Process p({{"/bin/sh", "-c", command + " > " + out.string() + " 2>/dev/null"}, {}, {}, ""});
    p.Wait(10s);
    return read(out);
  };
  auto serial = [&](const char* sub) {
    const std::string d = (dir_ / sub).string();
    return run(fmt::format(
        "openssl s_client -connect 127.0.0.1:{} -servername localhost -cert {}/client.pem "
        "-key {}/client.key -CAfile {}/ca.pem </dev/null 2>/dev/null | openssl x509 -noout "
        "-serial",
        s.grpc_port, d, d, d));
  };
  auto file_serial = [&](const char* sub) {
    return run("openssl x509 -noout -serial -in " + (dir_ / sub / "server.pem").string());
  };
  auto open = channel("a");
  ASSERT_TRUE(Call(*open).ok());
  EXPECT_EQ(serial("a"), file_serial("a"));

  install("b");
  Reload("applied");
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((got = serial("b")) != file_serial("b") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(got, file_serial("b"));
  EXPECT_TRUE(Call(*channel("b")).ok());
  EXPECT_TRUE(Call(*open).ok()) << "the open channel keeps its connection";
  (void)svc;
}

// max_connection_age replaces a long-lived client's connection (a new local port) while its
// calls keep succeeding; without it the connection stays.
TEST_F(LiveOps, MaxConnectionAgeReplacesConnections) {
  ScriptedICAPServer dlp(Passing());
  for (const bool aged : {true, false}) {
    SCOPED_TRACE(aged ? "max_connection_age 2s" : "no policy");
    Settings s;
    s.dlp_port = dlp.port();
    s.log_level = 0;
    if (aged) s.grpc_extra = ", max_connection_age: 2s, max_connection_age_grace: 5s";
    auto& svc = Start(s);
    int failed = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (!Call(*stub_).ok()) ++failed;
      svc.WaitForOutput("\x01", 50ms);  // reads the records as they come: a full pipe would hold
    }
    EXPECT_EQ(failed, 0);
    svc.Signal(SIGTERM);
    svc.Wait(10s);
    std::set<std::string> peers;
    static const std::regex kPeer(R"re("peer\.address":"([^"]+)")re");
    const std::string out = svc.Stdout();
    for (std::sregex_iterator it(out.begin(), out.end(), kPeer), end; it != end; ++it) {
      peers.insert((*it)[1]);
    }
    if (aged) {
      EXPECT_GE(peers.size(), 2u);
    } else {
      EXPECT_EQ(peers.size(), 1u);
    }
  }
}

// The audit and monitor sections follow a reload: monitor mode on for an organization (its block
// passes and is recorded), then off again (blocked, and the gauge back at 0).
TEST_F(LiveOps, ReloadSwitchesMonitorModeAndRecords) {
  ScriptedICAPServer dlp([](const std::string& req) {
    ScriptedICAPServer::Script s;
    if (req.starts_with("OPTIONS ")) {
      s.parts = {OptionsAnswer()};
    } else if (req.find("block-me") != std::string::npos) {
      s.parts = {BlockAnswer("HTTP/1.1 403 Forbidden", "blocked")};
    } else {
      s.parts = {"ICAP/1.0 204 No Content\r\nISTag: \"r1\"\r\n\r\n"};
    }
    return s;
  });
  Settings s;
  s.dlp_port = dlp.port();
  s.log_level = 2;
  Start(s);
  EXPECT_EQ(Call(*stub_, "block-me").error_code(), StatusCode::PERMISSION_DENIED);

  const fs::path records = dir_ / "decisions.jsonl";
  Settings monitored = s;
  monitored.extra =
      fmt::format("monitor: {{organizations: [acme]}}\naudit: {{enabled: true, path: \"{}\"}}\n",
                  records.string());
  Write(monitored);
  Reload("applied");
  EXPECT_EQ(Call(*stub_, "block-me").error_code(), StatusCode::OK);
  EXPECT_EQ(Metric("veltrane_monitor_organizations"), 1);
  std::string text;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    std::stringstream ss;
    ss << std::ifstream(records).rdbuf();
    text = ss.str();
  }
  EXPECT_NE(text.find(R"("monitor":true,"enforced_outcome":"block")"), std::string::npos) << text;

  Write(s);
  Reload("applied");
  EXPECT_EQ(Call(*stub_, "block-me").error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(Metric("veltrane_monitor_organizations"), 0);
}

// A reload proves new DLP settings with the self-tests, as start-up does: paths moved to the
// bundled server's echo service (which passes everything) are refused, and the sensitive text is
// still blocked; a change the self-tests pass is applied.
TEST_F(LiveOps, AReloadThatFailsTheSelfTestsIsRefused) {
  Settings s;
  s.dlp_port = SharedDLPServer().port();
  s.fast_path = "/dlp_fast";
  s.full_path = "/dlp_full";
  s.template_text = kAllow204Template;
  s.dlp_extra =
      "\n  secure_test_enabled: true\n  secure_data: hello"
      "\n  insecure_test_enabled: true\n  insecure_data: \"my card is 4111 1111 1111 1111\"";
  auto& svc = Start(s);
  const std::string sensitive = "my card is 4111 1111 1111 1111";
  ASSERT_EQ(Call(*stub_, sensitive).error_code(), StatusCode::PERMISSION_DENIED) << svc.Stdout();

  Settings echo = s;
  echo.fast_path = "/echo";
  echo.full_path = "/echo";
  Write(echo);
  Reload("rejected");
  EXPECT_NE(svc.Stdout().find("insecure inspection response status 200"), std::string::npos)
      << svc.Stdout();
  EXPECT_EQ(Call(*stub_, sensitive).error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(Call(*stub_, "hello").ok());

  Settings changed = s;
  changed.dlp_extra = std::regex_replace(changed.dlp_extra, std::regex("secure_data: hello"),
                                         "secure_data: \"hello again\"");
  Write(changed);
  Reload("applied");
  EXPECT_EQ(Call(*stub_, sensitive).error_code(), StatusCode::PERMISSION_DENIED);
}

// After a reload from server A to server B, A hears nothing more once the last call that held
// the old settings has ended: no OPTIONS refresh, no probe, and the address gauge counts B alone.
TEST_F(LiveOps, AReplacedDLPServerGetsNoMoreProbes) {
  ScriptedICAPServer a([](const std::string& req) {
    ScriptedICAPServer::Script s;
    s.keep_serving = true;
    if (req.starts_with("OPTIONS ")) {
      s.parts = {OptionsAnswer()};
      return s;
    }
    s.parts = {"ICAP/1.0 204 No Content\r\nISTag: \"r1\"\r\n\r\n"};
    if (req.find("hold") != std::string::npos) s.delay_before = 1500ms;
    return s;
  });
  ScriptedICAPServer b(Passing());
  const auto options = [](ScriptedICAPServer& server) {
    const auto reqs = server.Requests();
    return std::count_if(reqs.begin(), reqs.end(),
                         [](const auto& r) { return r.starts_with("OPTIONS "); });
  };
  Settings s;
  s.dlp_port = a.port();
  s.log_level = 1;
  s.connections = "{reuse: true, options_ttl: 200ms}";
  Start(s);
  ASSERT_TRUE(Call(*stub_).ok());
  auto held = std::async(std::launch::async, [&] { return Call(*stub_, "hold"); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    const auto reqs = a.Requests();
    if (std::any_of(reqs.begin(), reqs.end(),
                    [](const auto& r) { return r.find("hold") != std::string::npos; })) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  Settings moved = s;
  moved.dlp_port = b.port();
  Write(moved);
  Reload("applied");
  EXPECT_TRUE(held.get().ok());
  EXPECT_TRUE(Call(*stub_).ok());
  // The old settings are let go within the half second their sweep takes.
  std::this_thread::sleep_for(1500ms);
  const auto heard = options(a);
  EXPECT_GT(heard, 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(options(a), heard);
  EXPECT_GT(options(b), 0);
  EXPECT_EQ(Metric("veltrane_dlp_addresses{state=\"active\"}"), 1);
}

// A reload that turns TLS towards the DLP server off is applied, and says so by name.
TEST_F(LiveOps, AReloadThatTurnsTLSOffSaysSo) {
  ScriptedICAPServer dlp(Passing());
  Settings s;
  s.dlp_port = dlp.port();
  s.dlp_extra = "\n  tls_enabled: true\n  tls_verify: true";
  auto& svc = Start(s);
  Settings plain = s;
  plain.dlp_extra.clear();
  Write(plain);
  Reload("applied");
  EXPECT_TRUE(Call(*stub_).ok());
  EXPECT_NE(svc.Stdout().find(R"("msg":"configuration reload turns TLS or its verification off")"),
            std::string::npos)
      << svc.Stdout();
  EXPECT_NE(svc.Stdout().find(R"("keys":["dlp.tls_enabled","dlp.tls_verify"])"), std::string::npos);
}

// A stop in the gRPC start window (shipped: 5 s) ends the start-up at once.
TEST_F(LiveOps, AStopInTheStartWindowEndsTheStartUp) {
  ScriptedICAPServer dlp(Passing());
  Settings s;
  s.dlp_port = dlp.port();
  s.start_timeout = "6s";
  auto& svc = Start(s);
  std::this_thread::sleep_for(500ms);
  const auto signalled = std::chrono::steady_clock::now();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(3s), 0) << svc.Stdout();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
  EXPECT_NE(svc.Stdout().find("graceful drain finished"), std::string::npos);
}

// The rest of the connection policy, on and off, seen from the connections the calls came on: an
// idle connection closed (the next call comes on a new one), pings without calls allowed (a
// pinging client keeps its connection), one stream per connection (a second call on the same
// channel waits for the first).
TEST_F(LiveOps, ConnectionPolicyKeys) {
  ScriptedICAPServer dlp([](const std::string& req) {
    ScriptedICAPServer::Script s;
    s.parts = {req.starts_with("OPTIONS ") ? OptionsAnswer()
                                           : "ICAP/1.0 204 No Content\r\nISTag: \"r1\"\r\n\r\n"};
    if (req.find("slow") != std::string::npos) s.delay_before = 1500ms;
    return s;
  });
  static const std::regex kPeer(R"re("peer\.address":"([^"]+)")re");
  auto peers_of = [](Process& svc) {
    svc.Signal(SIGTERM);
    svc.Wait(10s);
    std::set<std::string> peers;
    const std::string out = svc.Stdout();
    for (std::sregex_iterator it(out.begin(), out.end(), kPeer), end; it != end; ++it) {
      peers.insert((*it)[1]);
    }
    return peers.size();
  };
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    {
      // Idle for 3 s between two calls.
      Settings s;
      s.dlp_port = dlp.port();
      if (on) s.grpc_extra = ", max_connection_idle: 1s";
      auto& svc = Start(s);
      ASSERT_TRUE(Call(*stub_).ok());
      std::this_thread::sleep_for(3s);
      ASSERT_TRUE(Call(*stub_).ok());
      EXPECT_EQ(peers_of(svc), on ? 2u : 1u) << "max_connection_idle";
    }
    {
      // A client that pings every second, with and without calls.
      Settings s;
      s.dlp_port = dlp.port();
      if (on)
        s.grpc_extra = ", keepalive_min_ping_interval: 1s, keepalive_permit_without_calls: true";
      auto& svc = Start(s);
      ::grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 1000);
      args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
      args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
      args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
      auto pinging = Veltrane::NewStub(::grpc::CreateCustomChannel(
          fmt::format("127.0.0.1:{}", s.grpc_port), ::grpc::InsecureChannelCredentials(), args));
      ASSERT_TRUE(Call(*pinging).ok());
      std::this_thread::sleep_for(4s);
      ASSERT_TRUE(Call(*pinging).ok());
      // With the policy the pings are welcome: the connection stays. (Without it, gRPC 1.51's
      // client spaces its pings so that the server's default does not strike within the test.)
      if (on) {
        EXPECT_EQ(peers_of(svc), 1u) << "keepalive";
      }
    }
    {
      // Two slow calls at once on one channel.
      Settings s;
      s.dlp_port = dlp.port();
      s.log_level = 2;
      if (on) s.grpc_extra = ", max_concurrent_streams: 1";
      Start(s);
      const auto start = std::chrono::steady_clock::now();
      auto first = std::async(std::launch::async, [&] { return Call(*stub_, "slow 1").ok(); });
      auto second = std::async(std::launch::async, [&] { return Call(*stub_, "slow 2").ok(); });
      EXPECT_TRUE(first.get());
      EXPECT_TRUE(second.get());
      const auto took = std::chrono::steady_clock::now() - start;
      if (on) {
        EXPECT_GE(took, 2900ms) << "max_concurrent_streams";
      } else {
        EXPECT_LT(took, 2900ms) << "max_concurrent_streams";
      }
    }
  }
}

// logrotate renames the log file, then sends SIGUSR1: the records after it go to a new file.
TEST_F(LiveOps, LogFileReopensOnSIGUSR1) {
  ScriptedICAPServer dlp(Passing());
  Settings s;
  s.dlp_port = dlp.port();
  s.log_level = 0;
  const fs::path log = dir_ / "service.log";
  Settings with_file = s;
  auto& svc = [&]() -> Process& {
    with_file.grpc_port = FreePort();
    with_file.metrics_port = FreePort();
    std::string yaml = Yaml(with_file);
    yaml = std::regex_replace(
        yaml, std::regex("logger: \\{log_level: 0\\}"),
        fmt::format("logger: {{log_level: 0, write_to_file: true, logs_file_path: \"{}\"}}",
                    log.string()));
    WriteRaw(yaml);
    svc_ = std::make_unique<Process>(
        Process::Options{{BinaryDir() + "/src/veltrane", "-env", config_.string()}, {}, {}, ""});
    EXPECT_TRUE(svc_->WaitForOutput("\"msg\":\"start listening\"", 20s)) << svc_->Stdout();
    stub_ = Veltrane::NewStub(::grpc::CreateChannel(
        fmt::format("127.0.0.1:{}", with_file.grpc_port), ::grpc::InsecureChannelCredentials()));
    return *svc_;
  }();
  auto text = [](const fs::path& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  };
  ASSERT_TRUE(Call(*stub_).ok());
  // logrotate's `create`: the old file renamed, a new empty one in its place. The service still
  // holds the old one until the signal.
  fs::rename(log, dir_ / "service.log.1");
  std::ofstream(log).flush();
  ASSERT_TRUE(Call(*stub_).ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(text(log), "");
  svc.Signal(SIGUSR1);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(Call(*stub_).ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(text(log).find("\"msg\":\"finished call\""), std::string::npos) << text(log);
  EXPECT_NE(text(dir_ / "service.log.1").find("\"msg\":\"start listening\""), std::string::npos);
}

}  // namespace
}  // namespace veltrane::testing
