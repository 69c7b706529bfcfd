#include "app/app.h"

#include <systemd/sd-daemon.h>

#include <thread>

#include "app/cloud_mode.h"
#include "app/local_mode.h"
#include "audit/auditor.h"
#include "dlp/interactor.h"
#include "exec/pool.h"
#include "grpc/server.h"
#include "kafka/flow.h"
#include "log/json.h"
#include "metrics/metrics.h"

namespace veltrane::app {
namespace {

// The version this binary was built as (the package's); VERSION in the environment is only
// printed at start.
constexpr std::string_view kBuildVersion = VELTRANE_BUILD_VERSION;

}  // namespace

// What the stages build. Lives as long as the process: nothing is torn down on the way out.
struct App::Parts {
  std::unique_ptr<metrics::Metrics> metrics;
  // The monitor mode and the decision records, when either is on.
  std::unique_ptr<audit::Auditor> auditor;
  // The calls of both front ends run here: a few threads carry every exchange in flight.
  std::unique_ptr<exec::Pool> pool;
  std::unique_ptr<dlp::Interactor> interactor;
  // The interactor as each front end sees it: counted and timed when metrics are on.
  std::unique_ptr<metrics::MeteredInspector> grpc_inspector;
  std::unique_ptr<metrics::MeteredInspector> kafka_inspector;
  std::unique_ptr<kafka::ResultWriter> kafka_writer;
  std::unique_ptr<kafka::Flow> kafka_flow;
  std::unique_ptr<grpcapi::Service> grpc;
};

App::App(config::Config cfg) : config_(std::move(cfg)), parts_(std::make_unique<Parts>()) {}
App::~App() = default;

Status App::Start(const Context& ctx) {
  const auto& logger = log::LoggerFromContext(ctx);
  const auto& dlp_cfg = config_.dlp;

  // 0. The metrics page, when asked for.
  metrics::Metrics* metrics = nullptr;
  if (!config_.metrics.address.empty()) {
    parts_->metrics = std::make_unique<metrics::Metrics>(kBuildVersion);
    if (auto st = parts_->metrics->Serve(config_.metrics.address); !st) {
      logger.Errorf("metrics veltrane start err: {}", st.error().Text());
      return st;
    }
    metrics = parts_->metrics.get();
  }

  parts_->pool = std::make_unique<exec::Pool>();

  // The decisions: monitor mode and the audit log.
  const audit::Auditor* auditor = nullptr;
  if (config_.audit.enabled || config_.monitor.all || !config_.monitor.organizations.empty()) {
    audit::MonitorPolicy monitor;
    monitor.all = config_.monitor.all;
    for (const auto& org : config_.monitor.organizations) {
      const auto id = domain::TrimSpace(org);
      if (!id.empty()) monitor.organizations.emplace(id);
    }
    std::unique_ptr<audit::Sink> sink;
    if (config_.audit.enabled) {
      audit::SinkHooks hooks;
      if (metrics != nullptr) {
        hooks.written = [metrics](std::string_view outcome) { metrics->AuditWritten(outcome); };
        hooks.dropped = [metrics] { metrics->AuditDropped(); };
      }
      sink = std::make_unique<audit::Sink>(config_.audit.path,
                                           static_cast<size_t>(config_.audit.max_queue),
                                           std::move(hooks), logger.Named("audit"));
    }
    audit::AuditorHooks hooks;
    if (metrics != nullptr) {
      metrics->EnableDecisions(monitor.all, monitor.organizations.size());
      hooks.decided = [metrics](std::string_view front_end, bool in_monitor,
                                std::string_view outcome) {
        metrics->Decided(front_end, in_monitor, outcome);
      };
    }
    if (monitor.On()) {
      std::string listed = "[";
      for (const auto& org : monitor.organizations) {
        if (listed.size() > 1) listed += ',';
        log::AppendJSONString(listed, org);
      }
      listed += ']';
      logger.Warn(kMsgMonitorMode,
                  {log::Bool("all", monitor.all), log::Raw("organizations", std::move(listed))});
    }
    parts_->auditor = std::make_unique<audit::Auditor>(
        std::move(monitor), config_.audit.digest == config::kDigestSHA256, std::move(sink),
        std::move(hooks));
    auditor = parts_->auditor.get();
  }
  // Log files are opened again on SIGUSR1, for logrotate's postrotate.
  ServeReopens([logger, auditor] {
    logger.Reopen();
    if (auditor != nullptr) auditor->Reopen();
  });

  // 1. The interactor, both modes off.
  parts_->interactor = std::make_unique<dlp::Interactor>(dlp_cfg);
  auto& interactor = *parts_->interactor;
  const dlp::Inspector* grpc_inspector = &interactor;
  const dlp::Inspector* kafka_inspector = &interactor;
  if (metrics != nullptr) {
    parts_->grpc_inspector =
        std::make_unique<metrics::MeteredInspector>(interactor, *metrics, "grpc");
    parts_->kafka_inspector =
        std::make_unique<metrics::MeteredInspector>(interactor, *metrics, "kafka");
    grpc_inspector = parts_->grpc_inspector.get();
    kafka_inspector = parts_->kafka_inspector.get();
  }

  // 2. The cloud mode.
  if (dlp_cfg.cloud_templates_enabled) {
    if (auto st = StartCloudMode(config_, interactor, metrics, logger); !st) return st;
  }

  if (StoppedDuringStartUp(logger)) return {};

  // 3. The local mode and its self-tests. A stop request cancels a self-test that waits on the
  // DLP server: the start-up ends at once instead of after the DLP timeout.
  if (dlp_cfg.config_template_enabled) {
    Context startup = ctx;
    startup.cancelled = [] { return StopRequested(); };
    if (auto st = StartLocalMode(startup, dlp_cfg, interactor, metrics,
                                 ConnectionOptionsFor(config_, metrics, logger));
        !st) {
      if (StoppedDuringStartUp(logger)) return {};
      return st;
    }
    if (StoppedDuringStartUp(logger)) return {};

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
      parts_->kafka_writer = std::make_unique<kafka::ResultWriter>(std::move(*writer));
      kafka::ReaderHooks hooks;
      if (metrics != nullptr) {
        hooks = {[metrics](int32_t p, int64_t n) { metrics->KafkaLag(p, n); },
                 [metrics](int32_t p) { metrics->KafkaLagGone(p); },
                 [metrics] { metrics->kafka_rebalances.Increment(); }};
      }
      auto reader = kafka::NewReader(logger, config_.kafka.reader, std::move(hooks));
      if (!reader) {
        logger.Errorf("kafka veltrane new reader err: {}", reader.error().Text());
        return std::unexpected(reader.error());
      }
      kafka::FlowLimits limits;
      const auto& rc = config_.kafka.reader;
      if (rc.max_in_flight > 0) limits.records = static_cast<size_t>(rc.max_in_flight);
      if (rc.max_in_flight_bytes > 0) limits.bytes = static_cast<size_t>(rc.max_in_flight_bytes);
      kafka::FlowCounters counters;
      if (metrics != nullptr) {
        counters = {[metrics] { metrics->kafka_records_read.Increment(); },
                    [metrics] { metrics->kafka_results_written.Increment(); },
                    [metrics](size_t n) {
                      metrics->kafka_results_given_up.Increment(static_cast<double>(n));
                    },
                    [metrics] { metrics->kafka_offsets_committed.Increment(); },
                    [metrics] { metrics->Refused("kafka", "record"); },
                    [metrics] { metrics->kafka_results_refused.Increment(); }};
      }
      parts_->kafka_flow = std::make_unique<kafka::Flow>(
          logger, *kafka_inspector, *parts_->kafka_writer, std::move(*reader), limits,
          std::move(counters), parts_->pool.get(),
          kafka::FlowAudit{auditor, config_.kafka.reader.reader_config.topic});
      parts_->kafka_flow->Fetch(ctx);
      if (StoppedDuringStartUp(logger)) return {};
    }
  }

  // 5. The gRPC service.
  grpcapi::RefusedHook refused;
  if (metrics != nullptr) {
    refused = [metrics](std::string_view method) { metrics->Refused("grpc", method); };
  }
  auto service = grpcapi::Service::New(ctx, *grpc_inspector, config_.grpc_server, refused,
                                       parts_->pool.get(), auditor);
  if (!service) {
    logger.Errorf("grpc veltrane new err: {}", service.error().Text());
    return std::unexpected(service.error());
  }
  parts_->grpc = std::move(*service);
  if (auto st = parts_->grpc->Start(ctx); !st) {
    logger.Errorf("grpc veltrane start err: {}", st.error().Text());
    return st;
  }

  if (StoppedDuringStartUp(logger)) return {};

  // 6. Serve until a termination signal, then drain.
  parts_->grpc->SetServing(true);
  ::sd_notify(0, "READY=1");
  GracefulDown();
  Drain(logger);
  return {};
}

bool App::StoppedDuringStartUp(const log::Logger& logger) {
  if (!StopRequested()) return false;
  GracefulDown();  // takes the request, so that only a second one cuts the drain short
  Drain(logger);
  return true;
}

void App::Drain(const log::Logger& logger) {
  const auto timeout = config_.grpc_server.drain_timeout > config::Duration(0)
                           ? config_.grpc_server.drain_timeout
                           : config::Duration(grpcapi::kDefaultDrainTimeout);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  logger.Info(kMsgDrainStarted, {log::Duration("timeout", timeout)});
  ::sd_notify(0, "STOPPING=1");
  ExitOnNextSignal([logger] { logger.Warn(kMsgDrainAbandoned); });

  kafka::Flow::DrainReport records;
  std::thread kafka([&] {
    if (parts_->kafka_flow) records = parts_->kafka_flow->Drain(deadline);
  });
  const grpcapi::DrainReport calls =
      parts_->grpc ? parts_->grpc->Drain(deadline) : grpcapi::DrainReport{};
  kafka.join();
  // The records of the last decisions reach the disk before the process ends.
  if (parts_->auditor)
    parts_->auditor->Flush(std::max(deadline, std::chrono::steady_clock::now()) +
                           std::chrono::seconds(1));
  logger.Info(kMsgDrainFinished, {log::Int("grpc_calls_finished", calls.finished),
                                  log::Int("grpc_calls_cut", calls.cut),
                                  log::Int("kafka_records_finished", records.finished),
                                  log::Int("kafka_records_cut", records.cut)});
}

}  // namespace veltrane::app
