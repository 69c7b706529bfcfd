// The application: runs the start-up stages in their fixed order, serves until a termination
// signal, then drains: no new work, the work taken finished within the drain bound. Owns the
// configuration for the life of the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "domain/error.h"
#include "log/context.h"

namespace veltrane::app {

inline constexpr std::string_view kMsgDrainStarted = "graceful drain started";
inline constexpr std::string_view kMsgDrainFinished = "graceful drain finished";
inline constexpr std::string_view kMsgMonitorMode =
    "monitor mode on: these organizations are inspected and never blocked";
inline constexpr std::string_view kMsgDrainAbandoned =
    "graceful drain cut short by a second signal";

inline constexpr std::string_view kMsgReloaded = "configuration reloaded";
inline constexpr std::string_view kMsgReloadFailed = "configuration reload failed";
inline constexpr std::string_view kMsgNeedsRestart = "configuration change needs a restart";
inline constexpr std::string_view kMsgTLSWeakened =
    "configuration reload turns TLS or its verification off";

class App {
 public:
  // `config_path`: where a reload reads the configuration again (empty: no reload).
  explicit App(config::Config cfg, std::string config_path = {});
  ~App();

  // Returns only on a stage's failure or after a termination signal and the drain.
  Status Start(const Context& ctx);

  // Reads the file again and, if it passes every check, swaps in what changed for new calls;
  // on any error nothing changes. Keys a running process cannot change keep their values.
  void Reload(const log::Logger& logger);

 private:
  void Drain(const log::Logger& logger);
  config::Duration DrainTimeout();
  // Parts a reload replaced are destroyed once no call holds them any more.
  void Retire(std::shared_ptr<const void> old);
  void Sweep();
  // A stop request that arrived during start-up: what has started is drained. True when so.
  bool StoppedDuringStartUp(const log::Logger& logger);
  struct Parts;
  const std::string config_path_;
  std::mutex config_mu_;  // a reload replaces config_
  config::Config config_;
  std::vector<std::shared_ptr<const void>> retired_;  // the reload task's own
  std::string certificates_;      // the platform API client's files as last built (reload task)
  std::unique_ptr<Parts> parts_;  // what the stages build; lives as long as the process
};

// From this call on, SIGINT, SIGTERM and SIGABRT no longer have their default effect: they are
// stop requests, kept until GracefulDown takes them. A SIGABRT the process sends itself (abort())
// still ends it abnormally. Called first thing in main, so a stop during start-up is not a kill.
void CatchStopSignals();

// From then on, each SIGHUP runs `reload(true)` on a task of its own, and `reload(false)` runs
// there twice a second between signals (to let go of what a reload replaced). Without it the
// signal is caught and waits.
void ServeReloads(std::function<void(bool signalled)> reload);

// From then on, each SIGUSR1 runs `reopen` on a task of its own (the log files are opened again
// after a rotation). Without it the signal is caught and does nothing.
void ServeReopens(std::function<void()> reopen);

// Whether a stop request has arrived; does not wait and does not take it.
bool StopRequested();

// Blocks until a stop request has arrived (returns at once for one that came earlier). Catches the
// signals first if CatchStopSignals was not called.
void GracefulDown();

// After GracefulDown returned: the next of those signals runs `last_words` and ends the process
// at once with status 0, whatever is still running.
void ExitOnNextSignal(std::function<void()> last_words);

}  // namespace veltrane::app
