/*
 * Assembles the interactor, the auditor and the sinks from a checked configuration, for start-up
 * and for reload alike. The sinks come first, because BuildAuditor borrows them to find the one
 * for its path. A null metrics pointer means that no hooks or wrappers are installed; otherwise
 * the hooks keep the raw pointer, so the metrics object must outlive the sinks and auditors built
 * here.
 */
#include "app/parts.h"

#include "app/app.h"
#include "app/cloud_mode.h"
#include "app/local_mode.h"
#include "domain/domain.h"
#include "domain/pem.h"
#include "log/json.h"

namespace veltrane::app {

Expected<std::shared_ptr<dlp::Interactor>> BuildInteractor(const config::Config& cfg,
                                                           metrics::Metrics* metrics,
                                                           const log::Logger& logger,
                                                           const std::function<bool()>& stopped) {
  auto interactor = std::make_shared<dlp::Interactor>(cfg.dlp);
  if (cfg.dlp.cloud_templates_enabled) {
    if (auto st = StartCloudMode(cfg, *interactor, metrics, logger); !st) {
      return std::unexpected(st.error());
    }
  }
  // Success with a null pointer is a third result beside an error and an interactor, so a caller
  // that passes `stopped` must test the pointer too. Reload passes none and cannot get it.
  if (stopped && stopped()) return std::shared_ptr<dlp::Interactor>();
  if (cfg.dlp.config_template_enabled) {
    auto connections = ConnectionOptionsFor(cfg, metrics, logger);
    if (!connections) return std::unexpected(connections.error());
    auto client = BuildClientFromConfig(cfg.dlp, std::move(*connections));
    if (!client) return std::unexpected(client.error());
    // The wrapper is built around the current client before the assignment replaces it, so the
    // interactor reaches the client only through the wrapper.
    if (metrics != nullptr) *client = std::make_shared<metrics::MeteredClient>(*client, *metrics);
    interactor->EnableLocal(std::move(*client));
  }
  return interactor;
}

std::string CertificateFiles(const config::Config& cfg) {
  const auto& ssl = cfg.grpc_services.capi.ssl;
  if (!cfg.dlp.cloud_templates_enabled || !ssl.enabled) return {};
  std::string out;
  // The zero byte closes each file's text, so content moving between files still shows: "ab" and
  // "c" differ from "a" and "bc". An unreadable file counts as empty, which makes it a change to
  // compare and not an error.
  for (const auto* path : {&ssl.public_key_path, &ssl.private_key_path, &ssl.ca_key_path}) {
    auto text = domain::ReadFile(*path);
    out += text ? *text : std::string();
    out += '\0';
  }
  return out;
}

std::unique_ptr<audit::Sinks> NewSinks(metrics::Metrics* metrics, const log::Logger& logger) {
  audit::SinkHooks hooks;
  if (metrics != nullptr) {
    hooks.written = [metrics](std::string_view outcome) { metrics->AuditWritten(outcome); };
    hooks.dropped = [metrics] { metrics->AuditDropped(); };
  }
  return std::make_unique<audit::Sinks>(std::move(hooks), logger.Named("audit"));
}

std::shared_ptr<const audit::Auditor> BuildAuditor(const config::Config& cfg,
                                                   metrics::Metrics* metrics,
                                                   const log::Logger& logger, audit::Sinks& sinks) {
  // Monitoring alone is enough to need an auditor, even with no records to write.
  if (!cfg.audit.enabled && !cfg.monitor.all && cfg.monitor.organizations.empty()) {
    if (metrics != nullptr) metrics->NoDecisions();
    return nullptr;
  }
  audit::MonitorPolicy monitor;
  monitor.all = cfg.monitor.all;
  // Names are trimmed so that " org-a " is stored as "org-a", and blank entries are left out.
  for (const auto& org : cfg.monitor.organizations) {
    const auto id = domain::TrimSpace(org);
    if (!id.empty()) monitor.organizations.emplace(id);
  }
  std::shared_ptr<audit::Sink> sink;
  // With only monitoring on, the sink stays null: decisions still reach the hooks but are not
  // written.
  if (cfg.audit.enabled) {
    sink = sinks.For(cfg.audit.path, static_cast<size_t>(cfg.audit.max_queue));
  }
  audit::AuditorHooks hooks;
  if (metrics != nullptr) {
    // The policy is read here and in the warning below, so both must come before it is moved into
    // the auditor.
    metrics->EnableDecisions(monitor.all, monitor.organizations.size());
    hooks.decided = [metrics](std::string_view front_end, bool in_monitor,
                              std::string_view outcome) {
      metrics->Decided(front_end, in_monitor, outcome);
    };
  }
  if (monitor.On()) {
    logger.Warn(kMsgMonitorMode,
                {log::Bool("all", monitor.all),
                 log::Raw("organizations", log::JSONArray(monitor.organizations))});
  }
  return std::make_shared<const audit::Auditor>(std::move(monitor),
                                                cfg.audit.digest == config::kDigestSHA256,
                                                std::move(sink), std::move(hooks));
}

}  // namespace veltrane::app
