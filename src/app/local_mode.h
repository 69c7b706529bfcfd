// The local mode: the ICAP client of the configuration's endpoint, and the two self-tests that
// prove it at start-up (a harmless text must pass, a sensitive one must be blocked).
#pragma once

#include <memory>

#include "config/config.h"
#include "dlp/interactor.h"
#include "icap/client/client.h"
#include "log/context.h"
#include "metrics/metrics.h"

namespace veltrane::app {

inline constexpr std::string_view kErrRunTests = "failed to run tests";
inline constexpr std::string_view kErrSecureFailed = "secure inspection failed";
inline constexpr std::string_view kErrInsecureFailed = "insecure inspection failed";
inline constexpr std::string_view kMsgSecureOK = "secure inspection test is OK";
inline constexpr std::string_view kMsgInsecureOK = "insecure inspection test is OK";
// The logger of the DLP connections' records (suspensions and revivals of addresses).
inline constexpr std::string_view kConnectionsLoggerName = "dlp connections";

// Template and settings of the dlp section, checked (no socket, no server).
Expected<domain::Settings> SettingsFromConfig(const config::ICAPConfig& cfg);

// Template, settings and ICAP client from the dlp section; its connections as `connections` say.
Expected<std::shared_ptr<const dlp::Client>> BuildClientFromConfig(
    const config::ICAPConfig& cfg, icapclient::ConnectionOptions connections = {});

// The connection settings of the dlp_connections section, with the metrics' hooks when on. As
// many calls may wait for a connection as the service lets run at once (gRPC calls and Kafka
// records): a burst waits its turn instead of being refused before its queue_timeout.
// Fails only on the TLS trust (dlp_connections.tls_ca_file, tls_pins).
Expected<icapclient::ConnectionOptions> ConnectionOptionsFor(const config::Config& cfg,
                                                             metrics::Metrics* metrics,
                                                             const log::Logger& logger = {});

// The self-tests, through the interactor's fast text inspection.
Status RunSelfTests(const Context& ctx, const config::ICAPConfig& cfg, const dlp::Inspector& it);

}  // namespace veltrane::app
