// The parts a configuration builds and a reload builds again: the interactor (with its local
// and cloud modes and their connections) and the auditor. Building reaches no server; the
// self-tests are start-up's own.
#pragma once

#include <memory>

#include "audit/auditor.h"
#include "audit/sinks.h"
#include "config/config.h"
#include "dlp/interactor.h"
#include "log/logger.h"
#include "metrics/metrics.h"

namespace veltrane::app {

// The interactor with the modes the configuration switches on. `stopped` (start-up only) is
// asked between the cloud and the local mode: true ends the building with no error and no
// interactor.
Expected<std::shared_ptr<dlp::Interactor>> BuildInteractor(
    const config::Config& cfg, metrics::Metrics* metrics, const log::Logger& logger,
    const std::function<bool()>& stopped = {});

// The contents of the platform API client's certificate files (cloud mode with TLS; empty
// otherwise): a reload builds the client again when they changed, though their paths did not.
std::string CertificateFiles(const config::Config& cfg);

// The auditor of the audit and monitor sections; null when both are off. Its records go to the
// sink of `sinks` for the path, the one alive when a reload keeps the path.
std::shared_ptr<const audit::Auditor> BuildAuditor(const config::Config& cfg,
                                                   metrics::Metrics* metrics,
                                                   const log::Logger& logger, audit::Sinks& sinks);

// The sinks of the decision records, counted on the metrics page when it is on.
std::unique_ptr<audit::Sinks> NewSinks(metrics::Metrics* metrics, const log::Logger& logger);

}  // namespace veltrane::app
