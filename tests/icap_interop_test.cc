// ICAP servers other than the bundled one, through the service binary: a second implementation
// (the pyicap framework from PyPI, whose OPTIONS answers carry no Encapsulated header) with texts
// and files of several sizes, connections kept or not, and OPTIONS refreshed many times; scripted
// servers for OPTIONS answers of every wording and status; and the pace of the revival probes
// while the only server is down.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "support/calls.h"
#include "support/dlp_server.h"
#include "support/icap_server.h"
#include "support/process.h"
#include "support/service.h"
#include "support/templates.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;

constexpr const char* kHarmless = "hello, a harmless chat message";
constexpr const char* kSensitive = "my card is 4111 1111 1111 1111";

// The Python of the virtual environment scripts/setup.sh makes for the test peers.
std::string PeersPython() {
  if (const char* p = std::getenv("VELTRANE_PEERS_PYTHON")) return p;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/root") + "/.cache/veltrane/icap-venv/bin/python";
}

// The pyicap DLP service (tests/peers/pyicap_dlp.py) on a free port, answering OPTIONS with
// `options_ttl` seconds and, when `preview` is given, asking for a preview of that many bytes; it
// prints one line per OPTIONS request and per preview it decided on or continued.
class PyICAP {
 public:
  explicit PyICAP(int options_ttl = 60, std::optional<int> preview = std::nullopt)
      : proc_(Process::Options{Args(port_, options_ttl, preview), {}, {}, ""}) {
    EXPECT_TRUE(proc_.WaitForOutput("listening", 20s)) << proc_.Stderr();
  }
  int port() const { return port_; }
  int Options() { return Lines("OPTIONS"); }
  // Lines of its output that hold `word` so far.
  int Lines(const std::string& word) {
    proc_.WaitForOutput("\x01", 50ms);
    const std::string& out = proc_.Stdout();
    int n = 0;
    for (size_t at = out.find(word); at != std::string::npos; at = out.find(word, at + 1)) ++n;
    return n;
  }

 private:
  static std::vector<std::string> Args(int port, int ttl, std::optional<int> preview) {
    std::vector<std::string> args = {PeersPython(), SourceDir() + "/tests/peers/pyicap_dlp.py",
                                     std::to_string(port), std::to_string(ttl)};
    if (preview) args.push_back(std::to_string(*preview));
    return args;
  }

  int port_ = FreePort();
  Process proc_;
};

// The local mode against 127.0.0.1:`port` (paths /dlp_fast and /dlp_full), with both self-tests
// when the server is a real DLP service.
std::string Sections(int port, const std::string& connections, bool self_tests = true) {
  return fmt::format(
      "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
      "  full_path: /dlp_full\n  fast_path: /dlp_fast\n  default_timeout: 20s\n"
      "  secure_test_enabled: {}\n  secure_data: \"{}\"\n"
      "  insecure_test_enabled: {}\n  insecure_data: \"{}\"\n"
      "  template: |\n    {}\n"
      "dlp_connections: {}\n"
      "logger: {{log_level: 1}}\n",
      port, self_tests, kHarmless, self_tests, kSensitive, kAllow204Template, connections);
}

std::string Filler(size_t n) {
  std::string s;
  s.reserve(n + 64);
  while (s.size() < n) s += "lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  s.resize(n);
  return s;
}

// The connection settings each real server is tried with: not kept, kept, and kept with previews
// of the size the server asks for (OPTIONS, and so previews, need kept connections).
constexpr const char* kConnectionModes[] = {"{reuse: false}", "{reuse: true}",
                                            "{reuse: true, preview: auto}"};

// Texts and files of 1 KiB, 1 MiB and 50 MiB, harmless and sensitive (the secret at the very end,
// and for files also at the very start), through `stub`: every verdict right, no call failed.
// `block_page` is a text of the server's block page.
void RightVerdicts(Veltrane::Stub& stub, const std::string& sensitive_text,
                   const std::string& block_page) {
  EXPECT_EQ(InspectText(stub, kHarmless).error_code(), StatusCode::OK);
  EXPECT_EQ(InspectText(stub, sensitive_text).error_code(), StatusCode::PERMISSION_DENIED);
  for (const size_t size : {size_t{1} << 10, size_t{1} << 20, size_t{50} << 20}) {
    SCOPED_TRACE(size);
    const std::string harmless = Filler(size);
    std::string at_end = harmless;
    at_end.replace(at_end.size() - 40, sensitive_text.size(), sensitive_text);
    std::string at_start = harmless;
    at_start.replace(10, sensitive_text.size(), sensitive_text);
    EXPECT_EQ(InspectFile(stub, harmless).error_code(), StatusCode::OK);
    for (const auto* content : {&at_end, &at_start}) {
      const auto blocked = InspectFile(stub, *content);
      EXPECT_EQ(blocked.error_code(), StatusCode::PERMISSION_DENIED) << blocked.error_message();
      EXPECT_NE(blocked.error_message().find(block_page), std::string::npos);
    }
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(InspectText(stub, i % 2 == 0 ? kHarmless : sensitive_text).error_code(),
              i % 2 == 0 ? StatusCode::OK : StatusCode::PERMISSION_DENIED)
        << i;
  }
}

// pyicap, with connections kept and not, previews off and of 1 KiB: a preview that holds the
// card is blocked on it, the others are continued.
TEST(ICAPInterop, PyICAPGivesTheRightVerdicts) {
  PyICAP server(60, 1024);
  for (const char* mode : kConnectionModes) {
    SCOPED_TRACE(mode);
    const int decided = server.Lines("decided"), continued = server.Lines("continued");
    ServiceProcess svc(Sections(server.port(), mode));
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto stub = StubTo(svc.port());
    RightVerdicts(*stub, kSensitive, "Blocked by the test DLP server");
    const bool preview = std::string_view(mode).find("preview") != std::string_view::npos;
    // The texts and the 1 KiB files fit in the preview. Of the larger files, those with the card
    // at their start are blocked on the preview; the others are continued.
    EXPECT_EQ(server.Lines("decided") - decided, preview ? 2 : 0);
    EXPECT_EQ(server.Lines("continued") - continued, preview ? 4 : 0);
    EXPECT_EQ(svc.Metric("veltrane_dlp_previews_total{outcome=\"continued\"}"), preview ? 4 : 0);
  }
}

// c-icap's virus-scan service (Debian's libc-icap-mod-virus-scan) with its own clamd, from
// tests/peers/avscan: a second real ICAP stack, which blocks the test signature.
class AVScan {
 public:
  AVScan()
      : state_(std::filesystem::temp_directory_path() /
               fmt::format("veltrane-avscan-{}-{}", ::getpid(), port_)),
        proc_(Process::Options{{"/bin/sh", SourceDir() + "/tests/peers/avscan/start.sh",
                                std::to_string(port_), state_.string()},
                               {},
                               {},
                               ""}) {
    EXPECT_TRUE(proc_.WaitForOutput("listening", 60s)) << proc_.Stderr();
    const std::string options = fmt::format(
        "OPTIONS icap://127.0.0.1:{}/avscan ICAP/1.0\r\nHost: 127.0.0.1\r\n"
        "Encapsulated: null-body=0\r\n\r\n",
        port_);
    for (int i = 0; i < 100; ++i) {
      if (RawExchange(port_, options, "\r\n\r\n").starts_with("ICAP/1.0 200")) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "c-icap virus_scan did not answer: " << proc_.Stderr();
  }
  ~AVScan() {
    proc_.Signal(SIGTERM);
    proc_.Wait(10s);
    std::filesystem::remove_all(state_);
  }
  int port() const { return port_; }
  // REQMOD exchanges in its access log.
  int Exchanges() const {
    std::ifstream in(state_ / "log" / "access.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("REQMOD") != std::string::npos;
    return n;
  }

 private:
  int port_ = FreePort();
  std::filesystem::path state_;
  Process proc_;
};

constexpr const char* kVirus = "VELTRANE-AV-TEST-SIGNATURE";

// The same verdicts through c-icap's virus_scan: it asks for a 1 KiB preview of every type and
// answers 100 Continue to the content types it scans.
TEST(ICAPInterop, CICAPVirusScanGivesTheRightVerdicts) {
  AVScan server;
  for (const char* mode : kConnectionModes) {
    SCOPED_TRACE(mode);
    ServiceProcess svc(
        fmt::format("dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
                    "  full_path: /avscan\n  fast_path: /avscan\n  default_timeout: 30s\n"
                    "  secure_test_enabled: true\n  secure_data: \"{}\"\n"
                    "  insecure_test_enabled: true\n  insecure_data: \"{}\"\n"
                    "  template: |\n    {}\n"
                    "dlp_connections: {}\n"
                    "logger: {{log_level: 1}}\n",
                    server.port(), kHarmless, kVirus, kAllow204Template, mode));
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto stub = StubTo(svc.port());
    const int before = server.Exchanges();
    RightVerdicts(*stub, kVirus, "VIRUS FOUND");
    // Its access log is written a moment after each answer.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (server.Exchanges() - before < 2 + 9 + 50 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(server.Exchanges() - before, 2 + 9 + 50);
    const bool preview = std::string_view(mode).find("preview") != std::string_view::npos;
    EXPECT_EQ(svc.Metric("veltrane_dlp_previews_total{outcome=\"continued\"}") > 0, preview);
  }
}

// OPTIONS refreshed every second by a server whose answers carry no Encapsulated header, with a
// failure limit of 3: twenty refreshes later it is still in service, no call failed.
TEST(ICAPInterop, OptionsWithoutEncapsulatedKeepAServerInService) {
  PyICAP server(1);
  ServiceProcess svc(
      Sections(server.port(), "{reuse: true, failure_limit: 3, failure_window: 60s}"));
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  auto stub = StubTo(svc.port());
  const int before = server.Options();
  int failed = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (server.Options() - before < 20 && std::chrono::steady_clock::now() < until) {
    failed += !InspectText(*stub, kHarmless).ok();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(server.Options() - before, 20);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(svc.Metric("veltrane_dlp_suspensions_total"), 0);
  EXPECT_EQ(svc.Output().find("DLP server OPTIONS failed"), std::string::npos);
}

std::string Answer204() { return "ICAP/1.0 204 No Content\r\nISTag: \"s\"\r\n\r\n"; }

// A scripted server: every OPTIONS answered with `options`, every REQMOD with a 204.
ScriptedICAPServer::Handler Answering(std::string options, std::atomic<int>* count) {
  return [options = std::move(options), count](const std::string& req) {
    ScriptedICAPServer::Script s;
    s.keep_serving = true;
    if (req.starts_with("OPTIONS ") && req.find("\r\n\r\n") != std::string::npos) {
      ++*count;
      s.parts = {options};
    } else {
      s.parts = {Answer204()};
    }
    return s;
  };
}

// However a 2xx OPTIONS answer is worded, its server stays in service: an opt-body, an
// Encapsulated header that does not parse, unknown headers, a Methods list without REQMOD (said
// once in a warning).
TEST(ICAPInterop, AnyWordingOfA2xxOptionsAnswerKeepsTheServer) {
  const std::string head =
      "ICAP/1.0 200 OK\r\nISTag: \"w\"\r\nOptions-TTL: 1\r\nX-Vendor-Thing: 1\r\n";
  struct Case {
    const char* name;
    std::string options;
  };
  const Case cases[] = {
      {"opt-body", head + "Methods: REQMOD\r\nEncapsulated: opt-body=0\r\n\r\n"
                          "b\r\nhello world\r\n0\r\n\r\n"},
      {"unparsable Encapsulated", head + "Methods: REQMOD\r\nEncapsulated: whatever\r\n\r\n"},
      {"no REQMOD", head + "Methods: RESPMOD\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> options{0};
    ScriptedICAPServer server(Answering(c.options, &options));
    ServiceProcess svc(Sections(server.port(), "{reuse: true, failure_limit: 2}", false));
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto stub = StubTo(svc.port());
    int failed = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (options < 5 && std::chrono::steady_clock::now() < until) {
      failed += !InspectText(*stub, kHarmless).ok();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(options, 5);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(svc.Metric("veltrane_dlp_suspensions_total"), 0);
    const std::string& out = svc.Output();
    const size_t warned = out.find("lists no REQMOD");
    EXPECT_EQ(warned != std::string::npos, std::string(c.name) == "no REQMOD");
    if (warned != std::string::npos) {
      EXPECT_EQ(out.find("lists no REQMOD", warned + 1), std::string::npos) << "said once";
    }
  }
}

// A server that answers every OPTIONS with 500 is suspended after failure_limit refreshes, and a
// probe answered 500 does not bring it back: calls fail, never pass.
TEST(ICAPInterop, OptionsAnswered500SuspendAndDoNotRevive) {
  std::atomic<int> options{0};
  ScriptedICAPServer server(
      Answering("ICAP/1.0 500 Server Error\r\nISTag: \"e\"\r\nOptions-TTL: 1\r\n\r\n", &options));
  ServiceProcess svc(
      Sections(server.port(),
               "{reuse: true, failure_limit: 3, options_ttl: 200ms, revival_delay: 300ms}", false));
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  auto stub = StubTo(svc.port());
  (void)InspectText(*stub, kHarmless);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (svc.Metric("veltrane_dlp_suspensions_total") < 1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(svc.Metric("veltrane_dlp_suspensions_total"), 1);
  const int at_suspension = options;
  std::this_thread::sleep_for(2s);
  EXPECT_GT(options, at_suspension) << "probed while suspended";
  EXPECT_EQ(svc.Metric("veltrane_dlp_addresses{state=\"suspended\"}"), 1);
  const auto st = InspectText(*stub, kHarmless);
  EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
  EXPECT_NE(st.error_message().find("suspended"), std::string::npos) << st.error_message();
  EXPECT_NE(svc.Output().find("OPTIONS answered with status 500"), std::string::npos);
}

// The only server down for a minute: its probes back off (at most 20 in that minute), and once
// it answers again it is in service within 6 s.
TEST(ICAPInterop, RevivalProbesBackOffAndFindTheServerBack) {
  std::atomic<bool> up{true};
  std::atomic<int> connections{0};
  ScriptedICAPServer server([&](const std::string& req) {
    ScriptedICAPServer::Script s;
    if (req.empty()) ++connections;
    if (!up) return ScriptedICAPServer::Script::Resetting();
    s.keep_serving = true;
    s.parts = {req.starts_with("OPTIONS ")
                   ? "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nISTag: \"b\"\r\n\r\n"
                   : Answer204()};
    return s;
  });
  ServiceProcess svc(Sections(server.port(), "{reuse: false, failure_limit: 3}", false));
  ASSERT_TRUE(svc.Ready()) << svc.Output();
  auto stub = StubTo(svc.port());
  ASSERT_TRUE(InspectText(*stub, kHarmless).ok());
  up = false;
  for (int i = 0; i < 10 && svc.Metric("veltrane_dlp_suspensions_total") < 1; ++i) {
    (void)InspectText(*stub, kHarmless);
  }
  ASSERT_EQ(svc.Metric("veltrane_dlp_suspensions_total"), 1);
  const int before = connections;
  std::this_thread::sleep_for(60s);
  const int probes = connections - before;
  EXPECT_LE(probes, 20);
  EXPECT_GE(probes, 5);
  up = true;
  const auto back = std::chrono::steady_clock::now();
  while (!InspectText(*stub, kHarmless).ok() && std::chrono::steady_clock::now() - back < 15s) {
    std::this_thread::sleep_for(50ms);
  }
  const auto took = std::chrono::steady_clock::now() - back;
  std::cout << fmt::format("{} probes in 60 s; back in service after {} ms\n", probes,
                           std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  EXPECT_LE(took, 6s);
}

}  // namespace
}  // namespace veltrane::testing
