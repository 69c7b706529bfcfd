// Reload on SIGHUP: the configuration file read and checked again, the parts it changed built
// anew and swapped in for new calls. Calls and records in flight keep the parts they started
// with; what was replaced is destroyed once none holds it.
#include <fmt/format.h>

#include "app/app.h"
#include "app/app_parts.h"
#include "app/check.h"
#include "app/local_mode.h"
#include "app/parts.h"
#include "dlp/slot.h"
#include "grpc/server.h"
#include "log/json.h"
#include "metrics/metrics.h"

namespace veltrane::app {
namespace {

// Keys a running process cannot change (listeners, the Kafka clients, the front ends and modes
// switched on, the log outputs): the running values are kept in `next`; the keys are returned.
std::vector<std::string> KeepRestartOnly(const config::Config& running, config::Config& next) {
  std::vector<std::string> keys;
  const auto keep = [&](std::string_view key, auto& field, const auto& value) {
    if (!(field == value)) {
      keys.emplace_back(key);
      field = value;
    }
  };
  keep("env", next.env, running.env);
  keep("metrics.address", next.metrics.address, running.metrics.address);
  keep("kafka", next.kafka, running.kafka);
  keep("dlp.config_template_enabled", next.dlp.config_template_enabled,
       running.dlp.config_template_enabled);
  keep("dlp.cloud_templates_enabled", next.dlp.cloud_templates_enabled,
       running.dlp.cloud_templates_enabled);
  auto& g = next.grpc_server;
  const auto& r = running.grpc_server;
  keep("grpc_server.address", g.address, r.address);
  keep("grpc_server.max_in_flight_bytes", g.max_in_flight_bytes, r.max_in_flight_bytes);
  keep("grpc_server.health", g.health, r.health);
  keep("grpc_server.reflection", g.reflection, r.reflection);
  // The files' contents are read again as they change; where they are is fixed.
  keep("grpc_server.tls", g.mtls, r.mtls);
  keep("grpc_server.max_connection_age", g.max_connection_age, r.max_connection_age);
  keep("grpc_server.max_connection_age_grace", g.max_connection_age_grace,
       r.max_connection_age_grace);
  keep("grpc_server.max_connection_idle", g.max_connection_idle, r.max_connection_idle);
  keep("grpc_server.keepalive_min_ping_interval", g.keepalive_min_ping_interval,
       r.keepalive_min_ping_interval);
  keep("grpc_server.keepalive_permit_without_calls", g.keepalive_permit_without_calls,
       r.keepalive_permit_without_calls);
  keep("grpc_server.max_concurrent_streams", g.max_concurrent_streams, r.max_concurrent_streams);
  keep("logger.udp_address", next.logger.udp_address, running.logger.udp_address);
  keep("logger.write_to_file", next.logger.write_to_file, running.logger.write_to_file);
  keep("logger.logs_file_path", next.logger.logs_file_path, running.logger.logs_file_path);
  return keys;
}

// The keys by which `next` protects the traffic to the DLP server or the platform API less than
// `running` does: each is named in a warning, never applied unannounced.
std::vector<std::string> WeakenedTLS(const config::Config& running, const config::Config& next) {
  std::vector<std::string> keys;
  const auto off = [&](std::string_view key, bool was, bool is) {
    if (was && !is) keys.emplace_back(key);
  };
  off("dlp.tls_enabled", running.dlp.tls.enabled, next.dlp.tls.enabled);
  off("dlp.tls_verify", running.dlp.tls.verify, next.dlp.tls.verify);
  const auto& r = running.grpc_services.capi.ssl;
  const auto& n = next.grpc_services.capi.ssl;
  off("grpc_services.capi.ssl.enabled", r.enabled, n.enabled);
  off("grpc_services.capi.ssl.skip_tls_verify", !r.skip_tls_verify, !n.skip_tls_verify);
  return keys;
}

}  // namespace

void App::Reload(const log::Logger& logger) {
  Sweep();
  metrics::Metrics* metrics = parts_->metrics.get();
  const auto reject = [&](const Error& err) {
    logger.Error(kMsgReloadFailed, {log::String("path", config_path_), log::Err(err)});
    if (metrics != nullptr) metrics->Reloaded(false);
  };
  if (config_path_.empty() || !parts_->inspectors || !parts_->grpc) return;
  auto next = config::NewConfig(config_path_);
  if (!next) return reject(next.error());
  if (auto st = CheckConfig(*next); !st) return reject(st.error());

  config::Config running;
  {
    std::lock_guard lock(config_mu_);
    running = config_;
  }
  const std::vector<std::string> restart = KeepRestartOnly(running, *next);
  std::vector<std::string> changed;
  if (next->logger.level != running.logger.level) changed.emplace_back("logger.log_level");
  bool interactor_changed = !(next->dlp == running.dlp) ||
                            !(next->dlp_connections == running.dlp_connections) ||
                            !(next->grpc_services == running.grpc_services) ||
                            next->grpc_server.max_in_flight != running.grpc_server.max_in_flight;
  // The platform API's certificates are read again: rotated in place, they change the client.
  std::string certificates = CertificateFiles(*next);
  const bool rotated = certificates != certificates_;
  if (rotated) changed.emplace_back("grpc_services.capi.ssl files");
  if (!(next->dlp == running.dlp)) changed.emplace_back("dlp");
  if (!(next->dlp_connections == running.dlp_connections)) changed.emplace_back("dlp_connections");
  if (!(next->grpc_services == running.grpc_services)) changed.emplace_back("grpc_services");
  if (!(next->grpc_server == running.grpc_server)) changed.emplace_back("grpc_server");
  const bool auditor_changed =
      !(next->audit == running.audit) || !(next->monitor == running.monitor);
  if (!(next->audit == running.audit)) changed.emplace_back("audit");
  if (!(next->monitor == running.monitor)) changed.emplace_back("monitor");

  interactor_changed = interactor_changed || rotated;
  // Everything is built before anything is swapped: a failure leaves the running parts alone.
  std::shared_ptr<dlp::Interactor> interactor;
  if (interactor_changed) {
    auto built = BuildInteractor(*next, metrics, logger);
    if (!built) return reject(built.error());
    interactor = std::move(*built);
  }
  // The local mode's self-tests prove the new DLP settings before any call meets them, as they
  // do at start-up: a reload that would let the sensitive text pass is refused. A stop cancels
  // them.
  if (interactor && next->dlp.config_template_enabled) {
    Context ctx = log::ContextWithLogger(Context{}, logger);
    ctx.cancelled = [] { return StopRequested(); };
    if (auto st = RunSelfTests(ctx, next->dlp, *interactor); !st) {
      return reject(Error::Wrap(kErrRunTests, st.error()));
    }
  }
  // A path the records cannot go to keeps the auditor in force.
  if (next->audit.enabled && !(next->audit == running.audit)) {
    if (auto st = audit::CheckPath(next->audit.path); !st) return reject(st.error());
  }
  std::shared_ptr<const audit::Auditor> auditor;
  if (auditor_changed) auditor = BuildAuditor(*next, metrics, logger, *parts_->sinks);

  if (interactor) {
    Retire(parts_->inspectors->Swap(std::move(interactor)));
    certificates_ = std::move(certificates);
  }
  if (auditor_changed) Retire(parts_->auditors.Swap(std::move(auditor)));
  parts_->grpc->SetLimits(next->grpc_server);
  {
    std::lock_guard lock(config_mu_);
    config_ = *next;
  }
  // Written at the level the reload was asked under; the new level holds from here on.
  if (!restart.empty()) {
    logger.Warn(kMsgNeedsRestart, {log::Raw("keys", log::JSONArray(restart))});
  }
  if (const auto weakened = WeakenedTLS(running, *next); !weakened.empty()) {
    logger.Warn(kMsgTLSWeakened, {log::Raw("keys", log::JSONArray(weakened))});
  }
  logger.Info(kMsgReloaded,
              {log::String("path", config_path_), log::Raw("changed", log::JSONArray(changed))});
  logger.SetLevel(next->logger.level);
  if (metrics != nullptr) metrics->Reloaded(true);
}

void App::Retire(std::shared_ptr<const void> old) {
  if (old) retired_.push_back(std::move(old));
  Sweep();
}

void App::Sweep() {
  // Held only here: no call uses it any more, and no new call can take it.
  std::erase_if(retired_, [](const auto& p) { return p.use_count() == 1; });
}

}  // namespace veltrane::app
