// Process entry: command line, configuration, logger, version line, then the application.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/check.h"
#include "app/flags.h"
#include "config/config.h"
#include "log/context.h"
#include "log/logger.h"

namespace {

constexpr std::string_view kErrLoadConfig = "cannot load init env config ";
constexpr std::string_view kMsgAppStartError = "app start error";

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrane;
  // A stop from here on is a request to drain, also while the service is still starting.
  app::CatchStopSignals();
  // A peer that closes while a request is being written must fail that exchange, not end the
  // process (TLS writes go through write(2)).
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto flags = app::ParseFlags(argv[0], args);
  if (flags.exit_code) {
    std::fputs(flags.output.c_str(), stderr);
    return *flags.exit_code;
  }

  auto cfg = config::NewConfig(flags.env_path);
  if (flags.check) {
    // Nothing is opened or reached: the verdict on the file, for a unit's ExecStartPre= and
    // ExecReload=.
    const Status st = cfg ? app::CheckBeforeStart(*cfg) : Status(std::unexpected(cfg.error()));
    if (!st) {
      const std::string line = st.error().Text() + "\n";
      std::fputs(line.c_str(), stderr);
      return 1;
    }
    std::puts(std::string(app::kMsgConfigOK).c_str());
    return 0;
  }
  if (!cfg) {
    log::PlainLog(std::string(kErrLoadConfig) + cfg.error().Text());
    return 1;
  }

  const auto& lc = cfg->logger;
  auto logger = log::InitLogger(lc.level, lc.udp_address, lc.write_to_file, lc.logs_file_path);
  if (!logger) {
    log::PlainLog(logger.error().Text());
    return 1;
  }
  const Context ctx = log::ContextWithLogger(Context{}, *logger);

  const char* version = std::getenv("VERSION");
  const std::string line = fmt::format("version: {} \n", version ? version : "");
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());

  // The application lives until the process ends: nothing is torn down on the way out.
  auto* application = new app::App(std::move(*cfg), flags.env_path);
  if (auto st = application->Start(ctx); !st) {
    logger->Fatal(kMsgAppStartError, {log::Err(st.error())});
  }
  logger->Flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
