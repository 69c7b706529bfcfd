#include "app/app.h"

#include "app/cloud_mode.h"
#include "app/local_mode.h"
#include "dlp/interactor.h"
#include "grpc/server.h"
#include "kafka/flow.h"

namespace veltrane::app {

// What the stages build. Lives as long as the process: nothing is torn down on the way out.
struct App::Parts {
  std::unique_ptr<dlp::Interactor> interactor;
  std::unique_ptr<kafka::ResultWriter> kafka_writer;
  std::unique_ptr<kafka::Flow> kafka_flow;
  std::unique_ptr<grpcapi::Service> grpc;
};

App::App(config::Config cfg) : config_(std::move(cfg)), parts_(std::make_unique<Parts>()) {}
App::~App() = default;

Status App::Start(const Context& ctx) {
  const auto& logger = log::LoggerFromContext(ctx);
  const auto& dlp_cfg = config_.dlp;

  // 1. The interactor, both modes off.
  parts_->interactor = std::make_unique<dlp::Interactor>(dlp_cfg);
  auto& interactor = *parts_->interactor;

  // 2. The cloud mode.
  if (dlp_cfg.cloud_templates_enabled) {
    if (auto st = StartCloudMode(config_, interactor); !st) return st;
  }

  // 3. The local mode and its self-tests.
  if (dlp_cfg.config_template_enabled) {
    if (auto st = StartLocalMode(ctx, dlp_cfg, interactor); !st) return st;

    // 4. The Kafka flow, only with the local mode.
    if (config_.kafka.enabled) {
      const log::Logger writer_log = logger.Named(kafka::kWriterLoggerName);
      auto writer = kafka::NewWriter(writer_log, config_.kafka.writer);
      if (!writer) {
        logger.Errorf("kafka veltrane new writer err: {}", writer.error().Text());
        return std::unexpected(writer.error());
      }
      if (config_.kafka.writer.writer_config.required_acks == 0) {
        writer_log.Warn(kafka::kMsgAcksZero);
      }
      parts_->kafka_writer = std::make_unique<kafka::ResultWriter>(std::move(*writer), writer_log);
      auto reader = kafka::NewReader(logger, config_.kafka.reader);
      if (!reader) {
        logger.Errorf("kafka veltrane new reader err: {}", reader.error().Text());
        return std::unexpected(reader.error());
      }
      kafka::FlowLimits limits;
      const auto& rc = config_.kafka.reader;
      if (rc.max_in_flight > 0) limits.records = static_cast<size_t>(rc.max_in_flight);
      if (rc.max_in_flight_bytes > 0) limits.bytes = static_cast<size_t>(rc.max_in_flight_bytes);
      parts_->kafka_flow = std::make_unique<kafka::Flow>(logger, interactor, *parts_->kafka_writer,
                                                         std::move(*reader), limits);
      parts_->kafka_flow->Fetch(ctx);
    }
  }

  // 5. The gRPC service.
  auto service = grpcapi::Service::New(ctx, interactor, config_.grpc_server);
  if (!service) {
    logger.Errorf("grpc veltrane new err: {}", service.error().Text());
    return std::unexpected(service.error());
  }
  parts_->grpc = std::move(*service);
  if (auto st = parts_->grpc->Start(ctx); !st) {
    logger.Errorf("grpc veltrane start err: {}", st.error().Text());
    return st;
  }

  // 6. Wait for a termination signal.
  GracefulDown();
  return {};
}

}  // namespace veltrane::app
