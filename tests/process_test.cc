// The service binary seen from outside: options, exit statuses, the version line and signals.
#include "support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

// Each test works in a directory of its own, named after the process id and the test, so that runs
// side by side do not share a config file. Run also makes it the service's working directory, so
// TearDown removes what was left there too.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("veltrane-proc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteConfig(const std::string& yaml) {
    const auto path = dir_ / "config.yaml";
    std::ofstream(path) << yaml;
    return path.string();
  }
  // A configuration that starts with both inspection modes off and the API on a free port.
  std::string IdleConfig() {
    return WriteConfig("grpc_server: {address: \"" + std::to_string(FreePort()) +
                       "\", start_timeout: 0s}\nlogger: {log_level: 0}\n");
  }
  std::unique_ptr<Process> Run(std::vector<std::string> args,
                               std::map<std::string, std::string> env = {}) {
    // The binary's path becomes argv[0], so a test passes only the options. VERSION is dropped
    // from the inherited environment, or the shell running the tests could change the version
    // line; an entry in env must still get through, as the signal test sets VERSION that way.
    args.insert(args.begin(), BinaryDir() + "/src/veltrane");
    return std::make_unique<Process>(Process::Options{args, env, {"VERSION"}, dir_.string()});
  }
  std::filesystem::path dir_;
};

TEST_F(ProcessTest, CommandLineStatuses) {
  auto help = Run({"-h"});
  EXPECT_EQ(help->Wait(10s), 0);
  EXPECT_NE(help->Stderr().find("Config file path"), std::string::npos);

  auto unknown = Run({"-nope"});
  EXPECT_EQ(unknown->Wait(10s), 2);
  EXPECT_NE(unknown->Stderr().find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(unknown->Stderr().find("Usage of"), std::string::npos);
}

TEST_F(ProcessTest, ConfigurationAndLoggerFailuresExitOne) {
  auto missing = Run({"-env", (dir_ / "absent.yaml").string()});
  EXPECT_EQ(missing->Wait(10s), 1);
  EXPECT_NE(missing->Stderr().find("cannot load init env config open"), std::string::npos)
      << missing->Stderr();

  // The timeout has no unit, unlike the 0s in IdleConfig, and decoding is expected to refuse it.
  // The three runs also spell the option differently: -env with a separate value, -env=value and
  // --env.
  auto bad = Run({"-env=" + WriteConfig("dlp: {default_timeout: 30}")});
  EXPECT_EQ(bad->Wait(10s), 1);
  EXPECT_NE(bad->Stderr().find("cannot load init env config unable to decode into config struct"),
            std::string::npos);

  auto nolog = Run({"--env", WriteConfig("logger: {write_to_file: true}")});
  EXPECT_EQ(nolog->Wait(10s), 1);
  EXPECT_NE(nolog->Stderr().find("empty logs file path"), std::string::npos);
}

TEST_F(ProcessTest, VersionLineAndSignalsEndWithZero) {
  for (int sig : {SIGTERM, SIGINT, SIGABRT}) {
    std::map<std::string, std::string> env;
    if (sig != SIGINT) env["VERSION"] = "1.2.3";
    auto p = Run({"-env", IdleConfig()}, env);
    // With VERSION unset its place in the line stays empty, which leaves two spaces before the
    // newline.
    const std::string want = sig == SIGINT ? "version:  \n" : "version: 1.2.3 \n";
    ASSERT_TRUE(p->WaitForOutput(want, 10s)) << p->Stdout() << p->Stderr();
    // A backward search from position 0 can match only at the very start, so nothing may be
    // printed ahead of the version line.
    EXPECT_EQ(p->Stdout().rfind(want, 0), 0u);
    ASSERT_TRUE(p->WaitForOutput("\"msg\":\"start listening\"", 10s)) << p->Stdout();
    std::this_thread::sleep_for(200ms);  // past start-up, into the signal wait
    p->Signal(sig);
    EXPECT_EQ(p->Wait(10s), 0) << "signal " << sig << "\n" << p->Stderr();
  }
}

TEST_F(ProcessTest, OnlyAnAbortFromOutsideIsAnOrderlyStop) {
  // abort() races the orderly exit; a bare SIGABRT to itself would lose to it every time.
  for (std::string mode : {"abort", "abort", "abort", "abort", "raise"}) {
    Process self({.argv = {BinaryDir() + "/tests/abort_probe", mode},
                  .env = {},
                  .unset_env = {},
                  .cwd = ""});
    // Death by a signal is expected as 128 plus its number, 134 for SIGABRT on Linux, so an
    // orderly exit with 0 fails here.
    EXPECT_EQ(self.Wait(10s), 128 + SIGABRT) << mode;
  }
  // Without a mode the probe starts no thread and only waits, so the SIGABRT it gets comes from
  // another process.
  Process outside(
      {.argv = {BinaryDir() + "/tests/abort_probe"}, .env = {}, .unset_env = {}, .cwd = ""});
  ASSERT_TRUE(outside.WaitForOutput("waiting", 10s));
  std::this_thread::sleep_for(50ms);  // into the signal wait
  outside.Signal(SIGABRT);
  EXPECT_EQ(outside.Wait(10s), 0);
}

}  // namespace
}  // namespace veltrane::testing
