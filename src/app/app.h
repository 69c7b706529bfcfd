// The application: runs the start-up stages in their fixed order, serves until a termination
// signal, then drains: no new work, the work taken finished within the drain bound. Owns the
// configuration for the life of the process.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "config/config.h"
#include "domain/error.h"
#include "log/context.h"

namespace veltrane::app {

inline constexpr std::string_view kMsgDrainStarted = "graceful drain started";
inline constexpr std::string_view kMsgDrainFinished = "graceful drain finished";
inline constexpr std::string_view kMsgDrainAbandoned =
    "graceful drain cut short by a second signal";

class App {
 public:
  explicit App(config::Config cfg);
  ~App();

  // Returns only on a stage's failure or after a termination signal and the drain.
  Status Start(const Context& ctx);

  const config::Config& Config() const { return config_; }

 private:
  void Drain(const log::Logger& logger);
  struct Parts;
  config::Config config_;
  std::unique_ptr<Parts> parts_;  // what the stages build; lives as long as the process
};

// Blocks until SIGINT, SIGTERM or SIGABRT arrives. From the first call on, the three signals no
// longer have their default effect, except a SIGABRT the process sends itself (abort()): that
// still ends it abnormally.
void GracefulDown();

// After GracefulDown returned: the next of those signals runs `last_words` and ends the process
// at once with status 0, whatever is still running.
void ExitOnNextSignal(std::function<void()> last_words);

}  // namespace veltrane::app
