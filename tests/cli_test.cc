// veltrane-cli against the running service and the DLP server, as in the README's demo.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/dlp_server.h"
#include "support/process.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

// One service process, started on a rewritten copy of the default configuration, serves the client
// runs in the table, so each case costs only a client start. The exit statuses are the contract
// under test: 0 for a pass, 1 for a block, 2 when no service answers.
TEST(CLI, AgainstTheRunningService) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("veltrane-cli-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The default configuration, pointed at this test's DLP server and a free API port.
  std::ifstream in(SourceDir() + "/deployments/envs/.env.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string cfg = ss.str();
  const int api = FreePort();
  // The counts are the lengths of the searched texts, 11, 16 and 17 characters. If the default
  // configuration loses one of these texts, find gives npos and replace throws, ending the test
  // here.
  cfg.replace(cfg.find("port: 13440"), 11, fmt::format("port: {}", SharedDLPServer().port()));
  cfg.replace(cfg.find("address: \"50051\""), 16, fmt::format("address: \"{}\"", api));
  cfg.replace(cfg.find("start_timeout: 5s"), 17, "start_timeout: 0s");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // service reads it.
  std::ofstream(dir / "config.yaml") << cfg;

  Process svc(Process::Options{
      {BinaryDir() + "/src/veltrane", "-env", (dir / "config.yaml").string()}, {}, {}, ""});
  ASSERT_TRUE(svc.WaitForOutput("\"msg\":\"start listening\"", 20s))
      << svc.Stdout() << svc.Stderr();
  EXPECT_NE(svc.Stdout().find("insecure inspection test is OK"), std::string::npos);

  // 200000 is no multiple of 4096: 48 full chunks leave 3392 bytes over, so the chunked case also
  // has a short last piece.
  std::ofstream(dir / "clean.txt") << std::string(200000, 'x');
  std::ofstream(dir / "leak.txt") << "report\nCONFIDENTIAL numbers\n";
  const std::string addr = fmt::format("127.0.0.1:{}", api);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"--text", "hello there"}, 0, "PASS"},
      {{"--text", "card 4111 1111 1111 1111", "--meta", "user_name=alice"},
       1,
       "DLP-VERDICT: BLOCK"},
      {{"--mode", "full", "--text", "TOPSECRET plan"}, 1, "DLP-CHECK: FULL"},
      {{"--file", (dir / "clean.txt").string(), "--chunk", "4096"}, 0, "PASS"},
      {{"--file", (dir / "leak.txt").string(), "--mode", "full"}, 1, "BLOCKED"},
      {{"--legacy", "--text", "4111 1111 1111 1111"}, 1, "BLOCKED (403)"},
      {{"--legacy", "--file", (dir / "clean.txt").string()}, 0, "PASS (200)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BinaryDir() + "/src/veltrane-cli", "--addr", addr};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process cli(Process::Options{argv, {}, {}, ""});
    EXPECT_EQ(cli.Wait(30s), c.status) << c.args.back() << cli.Stderr();
    EXPECT_NE(cli.Stdout().find(c.out), std::string::npos) << cli.Stdout();
  }
  // FreePort picks a port with no service behind it.
  Process down(
      Process::Options{{BinaryDir() + "/src/veltrane-cli", "--addr",
                        fmt::format("127.0.0.1:{}", FreePort()), "--timeout", "2s", "--text", "x"},
                       {},
                       {},
                       ""});
  EXPECT_EQ(down.Wait(30s), 2);

  // The service must end by itself with status 0 before its directory goes.
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(10s), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltrane::testing
