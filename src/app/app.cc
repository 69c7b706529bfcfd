#include "app/app.h"

namespace veltrane::app {

struct App::Parts {};

App::App(config::Config cfg) : config_(std::move(cfg)), parts_(std::make_unique<Parts>()) {}
App::~App() = default;

Status App::Start(const Context& ctx) {
  [[maybe_unused]] const auto& logger = log::LoggerFromContext(ctx);
  GracefulDown();
  return {};
}

}  // namespace veltrane::app
