// The application: runs the start-up stages in their fixed order, then waits for a termination
// signal. Owns the configuration for the life of the process.
#pragma once

#include <memory>

#include "config/config.h"
#include "domain/error.h"
#include "log/context.h"

namespace veltrane::app {

class App {
 public:
  explicit App(config::Config cfg);
  ~App();

  // Returns only on a stage's failure or after a termination signal.
  Status Start(const Context& ctx);

  const config::Config& Config() const { return config_; }

 private:
  struct Parts;
  config::Config config_;
  std::unique_ptr<Parts> parts_;  // what the stages build; lives as long as the process
};

// Blocks until SIGINT, SIGTERM or SIGABRT arrives. From the first call on, the three signals no
// longer have their default effect, except a SIGABRT the process sends itself (abort()): that
// still ends it abnormally.
void GracefulDown();

}  // namespace veltrane::app
