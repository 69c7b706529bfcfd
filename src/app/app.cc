#include "app/app.h"

#include <systemd/sd-daemon.h>

#include <thread>

#include "app/app_parts.h"
#include "app/cloud_mode.h"
#include "app/local_mode.h"
#include "app/parts.h"
#include "audit/auditor.h"
#include "dlp/interactor.h"
#include "dlp/slot.h"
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

App::App(config::Config cfg, std::string config_path)
    : config_path_(std::move(config_path)),
      config_(std::move(cfg)),
      parts_(std::make_unique<Parts>()) {}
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
  parts_->sinks = NewSinks(metrics, logger);
  parts_->auditors.Swap(BuildAuditor(config_, metrics, logger, *parts_->sinks));
  const audit::AuditorSlot* auditors = &parts_->auditors;
  // Log files are opened again on SIGUSR1, for logrotate's postrotate: every audit sink still
  // writing, a retired auditor's too.
  ServeReopens([this, logger] {
    logger.Reopen();
    parts_->sinks->Reopen();
  });

  // 1-3. The interactor with its cloud and local modes; a reload builds it again and puts it in
  // the slot the front ends call.
  auto built = BuildInteractor(config_, metrics, logger, [] { return StopRequested(); });
  if (!built) return std::unexpected(built.error());
  if (*built == nullptr) {
    StoppedDuringStartUp(logger);
    return {};
  }
  // Held by the slot alone: once a reload replaces it and its last call ends, it goes, with its
  // probes and connections.
  parts_->inspectors = std::make_unique<dlp::InspectorSlot>(std::move(*built));
  certificates_ = CertificateFiles(config_);
  const dlp::Inspector* grpc_inspector = parts_->inspectors.get();
  const dlp::Inspector* kafka_inspector = parts_->inspectors.get();
  if (metrics != nullptr) {
    parts_->grpc_inspector =
        std::make_unique<metrics::MeteredInspector>(*parts_->inspectors, *metrics, "grpc");
    parts_->kafka_inspector =
        std::make_unique<metrics::MeteredInspector>(*parts_->inspectors, *metrics, "kafka");
    grpc_inspector = parts_->grpc_inspector.get();
    kafka_inspector = parts_->kafka_inspector.get();
  }

  if (StoppedDuringStartUp(logger)) return {};

  std::vector<kafka::Readiness::Client> kafka_probes;  // the Kafka clients, when on
  // 3. The local mode's self-tests. A stop request cancels a self-test that waits on the DLP
  // server: the start-up ends at once instead of after the DLP timeout.
  if (dlp_cfg.config_template_enabled) {
    Context startup = ctx;
    startup.cancelled = [] { return StopRequested(); };
    if (auto st = RunSelfTests(startup, dlp_cfg, *parts_->inspectors); !st) {
      if (StoppedDuringStartUp(logger)) return {};
      return std::unexpected(Error::Wrap(kErrRunTests, st.error()));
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
      kafka_probes.push_back({std::string(kafka::kClientWriter),
                              [w = writer->get()](auto within) { return w->Reachable(within); }});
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
      kafka_probes.push_back({std::string(kafka::kClientReader),
                              [r = reader->get()](auto within) { return r->Reachable(within); }});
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
          kafka::FlowAudit{auditors, config_.kafka.reader.reader_config.topic});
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
                                       parts_->pool.get(), auditors);
  if (!service) {
    logger.Errorf("grpc veltrane new err: {}", service.error().Text());
    return std::unexpected(service.error());
  }
  parts_->grpc = std::move(*service);
  Context window = ctx;
  window.cancelled = [] { return StopRequested(); };
  if (auto st = parts_->grpc->Start(window); !st) {
    logger.Errorf("grpc veltrane start err: {}", st.error().Text());
    return st;
  }

  if (StoppedDuringStartUp(logger)) return {};

  // The brokers' reachability: the health name veltrane.Kafka and "" with it, the gauges, the
  // unit's status line. Unknown until the first look, so not serving until then.
  if (!kafka_probes.empty()) {
    parts_->grpc->SetDependency(grpcapi::kKafkaHealthName, false);
    grpcapi::Service* grpc = parts_->grpc.get();
    parts_->kafka_readiness = std::make_unique<kafka::Readiness>(
        std::move(kafka_probes),
        [grpc, logger](bool up) {
          grpc->SetDependency(grpcapi::kKafkaHealthName, up);
          if (up) {
            logger.Info(kafka::kMsgBrokersUp);
          } else {
            logger.Warn(kafka::kMsgBrokersDown);
          }
          ::sd_notifyf(0, "STATUS=Kafka brokers %s", up ? "reachable" : "unreachable");
        },
        [metrics](std::string_view client, bool up) {
          if (metrics != nullptr) metrics->KafkaConnected(client, up);
        });
  }

  // 6. Serve until a termination signal, then drain; SIGHUP reloads meanwhile.
  parts_->grpc->SetServing(true);
  ServeReloads([this, logger](bool signalled) {
    if (signalled) {
      Reload(logger);
    } else {
      Sweep();
    }
  });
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

config::Duration App::DrainTimeout() {
  std::lock_guard lock(config_mu_);
  return config_.grpc_server.drain_timeout > config::Duration(0)
             ? config_.grpc_server.drain_timeout
             : config::Duration(grpcapi::kDefaultDrainTimeout);
}

void App::Drain(const log::Logger& logger) {
  const auto timeout = DrainTimeout();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  logger.Info(kMsgDrainStarted, {log::Duration("timeout", timeout)});
  ::sd_notify(0, "STOPPING=1");
  ExitOnNextSignal([logger] { logger.Warn(kMsgDrainAbandoned); });

  kafka::Flow::DrainReport records;
  std::thread kafka([&] {
    parts_->kafka_readiness.reset();  // no look at a client that is closing
    if (parts_->kafka_flow) records = parts_->kafka_flow->Drain(deadline);
  });
  const grpcapi::DrainReport calls =
      parts_->grpc ? parts_->grpc->Drain(deadline) : grpcapi::DrainReport{};
  kafka.join();
  // The records of the last decisions reach the disk before the process ends: every sink's,
  // the ones of auditors a reload retired among them.
  if (parts_->sinks) {
    parts_->sinks->Flush(std::max(deadline, std::chrono::steady_clock::now()) +
                         std::chrono::seconds(1));
  }
  logger.Info(kMsgDrainFinished, {log::Int("grpc_calls_finished", calls.finished),
                                  log::Int("grpc_calls_cut", calls.cut),
                                  log::Int("kafka_records_finished", records.finished),
                                  log::Int("kafka_records_cut", records.cut)});
}

}  // namespace veltrane::app
