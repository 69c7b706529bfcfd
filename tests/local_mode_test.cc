// The local mode stage seen from outside: the service binary against the real DLP server and a
// scripted one, with its self-tests.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/dlp_server.h"
#include "support/icap_server.h"
#include "support/process.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

// Settings that Start writes into the service's configuration file. The defaults give a start-up
// whose two self-tests pass against Judge, except for the port: each test has to set it, since 0
// is refused at start.
struct DLPOptions {
  int port = 0;
  // The first line carries no indent because Start puts four spaces before it. The later ones
  // carry theirs here, so that they all stay inside the YAML block; a line added with less indent
  // would end the block early.
  std::string template_text = R"(REQMOD $icap_url$ ICAP/1.0
    Host: $icap_host$
    Allow: 204
    X-Client-IP: %client_ip%
    X-Authenticated-User: %user_name%
    Encapsulated: $icap_encapsulated$

    $http_method$ $http_url$ HTTP/1.1
    Host: $http_host$
    Content-Type: $content_type$
    Content-Length: $body_length$

    $body$)";
  // Both texts go between double quotes in the YAML without escaping, so a quote or backslash in
  // them would change or break the file.
  std::string secure = "hello world";
  std::string insecure = "4111 1111 1111 1111";
  bool secure_test = true;
  bool insecure_test = true;
  int log_level = 0;
};

class LocalModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test binaries and tests that run at the same time out
    // of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("veltrane-local-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Runs once the test body has returned, so the Process objects local to it are already destroyed
  // when their directory goes.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the configuration and launches the service without waiting for it to be ready; the
  // caller waits for a log line or for the exit. Each call overwrites the same config.yaml, so a
  // second Start in one test belongs after the first process has ended.
  std::unique_ptr<Process> Start(const DLPOptions& o) {
    // An empty template becomes a quoted empty scalar on the same line; other text becomes a
    // literal block below the key, which keeps its line breaks.
    const std::string tmpl = o.template_text.empty() ? "\"\"" : "|\n    " + o.template_text;
    const auto path = dir_ / "config.yaml";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the service is launched to read it. Doubled braces come out as single ones.
    std::ofstream(path) << fmt::format(
        "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
        "  full_path: /full\n  fast_path: /fast\n  default_timeout: 3s\n"
        "  secure_test_enabled: {}\n  secure_data: \"{}\"\n"
        "  insecure_test_enabled: {}\n  insecure_data: \"{}\"\n  template: {}\n"
        "grpc_server: {{address: \"{}\", start_timeout: 0s}}\nlogger: {{log_level: {}}}\n",
        o.port, o.secure_test, o.secure, o.insecure_test, o.insecure, tmpl, FreePort(),
        o.log_level);
    return std::make_unique<Process>(Process::Options{
        {BinaryDir() + "/src/veltrane", "-env", path.string()}, {}, {}, dir_.string()});
  }
  std::filesystem::path dir_;
};

DLPOptions RealServer() {
  DLPOptions o;
  o.port = SharedDLPServer().port();
  return o;
}

TEST_F(LocalModeTest, SelfTestsPassAgainstTheDLPServer) {
  auto o = RealServer();
  const auto path = dir_ / "paths.yaml";
  // The bundled server names its services /dlp_fast and /dlp_full.
  std::string cfg = fmt::format(
      "dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
      "  full_path: /dlp_full\n  fast_path: /dlp_fast\n  default_timeout: 3s\n"
      "  secure_test_enabled: true\n  secure_data: \"hello world\"\n"
      "  insecure_test_enabled: true\n  insecure_data: \"4111 1111 1111 1111\"\n  template: |\n    "
      "{}\n"
      "grpc_server: {{address: \"{}\"}}\n",
      o.port, o.template_text, FreePort());
  std::ofstream(path) << cfg;
  Process svc(Process::Options{{BinaryDir() + "/src/veltrane", "-env", path.string()}, {}, {}, ""});
  // The secure test runs first, so once this line is out, the output read below holds both
  // results.
  ASSERT_TRUE(svc.WaitForOutput("insecure inspection test is OK", 15s))
      << svc.Stdout() << svc.Stderr();
  const std::string out = svc.Stdout();
  const auto secure = out.find(
      "\"msg\":\"secure inspection test is "
      "OK\",\"service_name\":\"veltrane\",\"status\":200,\"message\":\"\"");
  // Matches only the start of the message: a blocked text brings the server's HTML page along,
  // whose remainder is left open.
  const auto insecure = out.find(
      "\"msg\":\"insecure inspection test is "
      "OK\",\"service_name\":\"veltrane\",\"status\":403,\"message\":\"<html>");
  EXPECT_NE(secure, std::string::npos) << out;
  EXPECT_NE(insecure, std::string::npos) << out;
  // npos is the largest value of its type, so a missing insecure line would satisfy this
  // comparison; the two checks above rule that out.
  EXPECT_LT(secure, insecure);
  ASSERT_TRUE(svc.WaitForOutput("\"msg\":\"start listening\"", 10s));
  std::this_thread::sleep_for(200ms);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(10s), 0);
}

// Answers 403 to requests whose URL is /test/insecure (or whose text is "block"), 204 otherwise.
ScriptedICAPServer::Handler Judge() {
  return [](const std::string& req) {
    // Searches the whole raw request, body included. "please-pass" in the text lifts the block on
    // the insecure URL, and "please-block" blocks either URL, so a test can turn a self-test's
    // result around through its text alone.
    const bool block = req.find("/test/insecure") != std::string::npos &&
                       req.find("please-pass") == std::string::npos;
    if (block || req.find("please-block") != std::string::npos) {
      return ScriptedICAPServer::Script{{BlockAnswer("HTTP/1.0 403 Forbidden", "blocked page")}};
    }
    // The service reports this "no change" answer as status 200, which is the number the "insecure
    // passes" case expects in its error.
    return ScriptedICAPServer::Script{{"ICAP/1.0 204 No Content\r\n\r\n"}};
  };
}

TEST_F(LocalModeTest, SelfTestsGoToTheFastPathInOrder) {
  ScriptedICAPServer server(Judge());
  DLPOptions o;
  o.port = server.port();
  auto p = Start(o);
  ASSERT_TRUE(p->WaitForOutput("insecure inspection test is OK", 15s))
      << p->Stdout() << p->Stderr();
  ASSERT_TRUE(p->WaitForOutput("\"msg\":\"start listening\"", 10s));
  std::this_thread::sleep_for(200ms);  // into the signal wait
  const auto requests = server.Requests();
  // One request per self-test, with no probe or retry beside them. It asserts because the lines
  // below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  const std::string line = fmt::format("REQMOD icap://127.0.0.1:{}/fast ICAP/1.0\r\n", o.port);
  // With position 0, rfind can match only at the very start, so this is a prefix test.
  EXPECT_EQ(requests[0].rfind(line, 0), 0u);
  EXPECT_EQ(requests[1].rfind(line, 0), 0u);
  EXPECT_NE(requests[0].find("POST http://127.0.0.1/test/secure HTTP/1.1\r\n"), std::string::npos);
  // The template's %client_ip% and %user_name% are filled with fixed self-test values, and its
  // plain line ends arrive as CRLF.
  EXPECT_NE(requests[0].find("X-Client-IP: 127.0.0.1\r\nX-Authenticated-User: test_user\r\n"),
            std::string::npos);
  EXPECT_NE(requests[1].find("POST http://127.0.0.1/test/insecure HTTP/1.1\r\n"),
            std::string::npos);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST_F(LocalModeTest, StartUpFailures) {
  ScriptedICAPServer server(Judge());
  // Nothing in this test listens on this port, so a dial to it fails.
  const int closed = FreePort();
  struct Case {
    std::string name;
    DLPOptions o;
    // Compared without a closing quote, so it may be just the beginning of the logged error: the
    // unreachable case stops before the port and the system's reason.
    std::string error;
  };
  std::vector<Case> cases;
  {
    DLPOptions o;
    o.port = server.port();
    o.secure = "please-block";
    cases.push_back(
        {"secure blocked", o,
         "failed to run tests: secure inspection response status 403 instead of 200 OK"});
  }
  {
    DLPOptions o;
    o.port = server.port();
    o.insecure = "please-pass";
    cases.push_back(
        {"insecure passes", o,
         "failed to run tests: insecure inspection response status 200 instead of 403"});
  }
  {
    DLPOptions o;
    o.port = closed;
    cases.push_back({"unreachable", o,
                     "failed to run tests: secure inspection failed: failed to send to inspection: "
                     "icap request failed: could not dial icap client: dial tcp 127.0.0.1:"});
  }
  {
    DLPOptions o;
    o.port = server.port();
    o.secure = "";
    cases.push_back({"empty secure text", o,
                     "failed to run tests: secure inspection failed: failed to create request: "
                     "invalid content length value"});
  }
  {
    DLPOptions o;
    o.port = 0;
    // The message lacks "failed to run tests": the port is refused while the client settings are
    // built, not by a self-test.
    cases.push_back(
        {"port 0", o, "failed to create ICAP client settings from config: invalid port value: 0"});
  }
  {
    DLPOptions o;
    o.port = server.port();
    o.template_text = "";
    cases.push_back(
        {"empty template", o, "failed to create template from config: empty template value"});
  }
  for (const auto& c : cases) {
    auto p = Start(c.o);
    // Expectations rather than assertions, so one failing case does not hide the rest. Waiting for
    // the exit also lets the next Start rewrite the configuration.
    EXPECT_EQ(p->Wait(20s), 1) << c.name;
    const std::string out = p->Stdout();
    EXPECT_NE(out.find("{\"level\":\"[FATAL]\""), std::string::npos) << c.name << out;
    EXPECT_NE(out.find("\"msg\":\"app start error\",\"service_name\":\"veltrane\",\"error\":\"" +
                       c.error),
              std::string::npos)
        << c.name << "\n"
        << out;
  }
}

// A stop while a self-test waits on a DLP server that holds its answer ends the start-up at
// once: the process drains what started and exits 0 within a second, not after the DLP timeout.
TEST_F(LocalModeTest, AStopDuringASelfTestEndsTheStartUp) {
  ScriptedICAPServer holding([](const std::string&) {
    ScriptedICAPServer::Script s{{"ICAP/1.0 204 No Content\r\n\r\n"}};
    // Longer than the 3 s default_timeout that Start configures, so the answer cannot be what ends
    // the self-test.
    s.delay_before = 4s;
    return s;
  });
  DLPOptions o;
  o.port = holding.port();
  auto svc = Start(o);
  std::this_thread::sleep_for(1500ms);  // the self-test is waiting for its answer now
  const auto signalled = std::chrono::steady_clock::now();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait(3s), 0) << svc->Stdout();
  // The signal comes about 1.5 s into a 3 s DLP timeout. A process that sat the timeout out would
  // need roughly another 1.5 s and miss this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
  EXPECT_NE(svc->Stdout().find("graceful drain finished"), std::string::npos) << svc->Stdout();
}

TEST_F(LocalModeTest, TestsOffReachNothingAndLevelTwoHidesInfo) {
  ScriptedICAPServer server(Judge());
  DLPOptions o;
  o.port = server.port();
  o.secure_test = false;
  o.insecure_test = false;
  auto p = Start(o);
  ASSERT_TRUE(p->WaitForOutput("\"msg\":\"start listening\"", 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Connections(), 0);
  // SIGINT has to stop the service as cleanly as the SIGTERM used elsewhere.
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(10s), 0);

  // The options and the server are reused: insecure_test is still false and the connection count
  // still 0, so the count of 1 below belongs to this second process.
  o.secure_test = true;
  o.log_level = 2;
  auto quiet = Start(o);
  std::this_thread::sleep_for(1s);     // nothing at info level shows when it is ready
  EXPECT_EQ(server.Connections(), 1);  // only the secure test
  EXPECT_EQ(quiet->Stdout().find("inspection test is OK"), std::string::npos);
  quiet->Signal(SIGTERM);
  EXPECT_EQ(quiet->Wait(10s), 0);
}

// The shipped configuration with Kafka switched on in the file: the environment switches it off
// again, and a log level that is not a number refuses the file.
TEST_F(LocalModeTest, ShippedConfigurationTakesEnvironmentOverrides) {
  std::ifstream in(SourceDir() + "/deployments/envs/.env.yaml");
  std::stringstream buf;
  buf << in.rdbuf();
  std::string cfg = buf.str();
  auto edit = [&](const std::string& from, const std::string& to) {
    const auto at = cfg.find(from);
    // A failed assertion leaves only this lambda, so the test goes on with that edit not made. The
    // texts must match the shipped file exactly, and only the first occurrence is replaced.
    ASSERT_NE(at, std::string::npos) << from;
    cfg.replace(at, from.size(), to);
  };
  edit("port: 13440", fmt::format("port: {}", SharedDLPServer().port()));
  edit("address: \"50051\"", fmt::format("address: \"{}\"", FreePort()));
  edit("address: \"9464\"", fmt::format("address: \"{}\"", FreePort()));
  // The match spans two lines to tie "enabled: false" to the kafka section; alone it could hit
  // another section's switch.
  edit("kafka:\n  enabled: false", "kafka:\n  enabled: true");
  edit("start_timeout: 5s", "start_timeout: 0s");  // a signal inside the window ends the start
  const auto path = dir_ / "shipped.yaml";
  std::ofstream(path) << cfg;
  auto run = [&](std::map<std::string, std::string> env) {
    return std::make_unique<Process>(Process::Options{
        {BinaryDir() + "/src/veltrane", "-env", path.string()}, env, {}, dir_.string()});
  };

  // The double underscore separates section from key, while single ones belong to the name:
  // KAFKA__ENABLED sets kafka.enabled, and LOGGER__LOG_LEVEL below sets logger.log_level.
  auto off = run({{"YAML_CONFIG_KAFKA__ENABLED", "false"}});
  ASSERT_TRUE(off->WaitForOutput("\"msg\":\"start listening\"", 20s))
      << off->Stdout() << off->Stderr();
  EXPECT_EQ(off->Stdout().find("kafka"), std::string::npos) << off->Stdout();
  std::this_thread::sleep_for(200ms);
  off->Signal(SIGTERM);
  EXPECT_EQ(off->Wait(10s), 0);

  // Left on, the empty reader settings of the shipped file stop the start.
  auto on = run({});
  EXPECT_EQ(on->Wait(20s), 1);
  EXPECT_NE(on->Stdout().find("kafka veltrane new reader err"), std::string::npos) << on->Stdout();

  auto debug = run({{"YAML_CONFIG_LOGGER__LOG_LEVEL", "debug"}});
  // The exit code alone proves little, as Kafka is still on in the file and ends the start with 1
  // too. The text on stderr shows that the configuration was what failed.
  EXPECT_EQ(debug->Wait(10s), 1);
  EXPECT_NE(debug->Stderr().find("unable to unmarshall the config"), std::string::npos)
      << debug->Stderr();
}

}  // namespace
}  // namespace veltrane::testing
