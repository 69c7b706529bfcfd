/*
 * Gives the interactor what it needs to serve organizations from the platform API: a settings
 * client over one connection, and a factory that turns an organization's settings into an ICAP
 * client. Each step that can fail returns early with its error, so EnableCloud comes last and sees
 * only finished parts. Metrics are optional: with a null pointer the counters and the metering
 * wrapper are left out.
 */
#include "app/cloud_mode.h"

#include <grpcpp/grpcpp.h>

#include "app/local_mode.h"
#include "capi/client.h"
#include "capi/connection.h"
#include "exec/reaper.h"
#include "icap/icap.h"

namespace veltrane::app {

Status StartCloudMode(const config::Config& cfg, dlp::Interactor& it, metrics::Metrics* metrics,
                      const log::Logger& logger) {
  const auto& capi_cfg = cfg.grpc_services.capi;
  auto conn = capi::NewConnection(capi::ConnectionConfig{{capi_cfg.host},
                                                         capi_cfg.ssl.enabled,
                                                         capi_cfg.ssl.public_key_path,
                                                         capi_cfg.ssl.private_key_path,
                                                         capi_cfg.ssl.ca_key_path,
                                                         capi_cfg.ssl.skip_tls_verify});
  if (!conn) return Fail(Error::Wrap(kErrCreateCAPIConnection, conn.error()));
  auto client = capi::Client::New(*conn, capi_cfg.request_timeout);
  if (!client) return Fail(Error::Wrap(kErrCreateCAPIClient, client.error()));

  const auto timeout = cfg.dlp.icap.default_timeout;
  // Each organization's client has its endpoint's connections of its own: an endpoint that
  // stops answering holds only its own.
  auto options = ConnectionOptionsFor(cfg, metrics, logger);
  if (!options) return Fail(options.error());
  auto connections = std::move(*options);
  // Organizations come and go: one that arrives while others hang finds room.
  connections.shares = std::make_shared<icappool::Shares>(connections.pool.max_waiting, true);
  // The factory is handed over to the interactor and runs after this function has returned, so it
  // captures by value and refers to no local. Each copy of the connection options carries the same
  // shares pointer, so the clients made here all draw on one Shares object.
  dlp::ClientFactory factory =
      [timeout, metrics,
       connections](const domain::Settings& s) -> Expected<std::shared_ptr<const dlp::Client>> {
    auto c = icap::Client::New(s, timeout, icap::SystemHostInfo(), connections);
    if (!c) return std::unexpected(c.error());
    // Dropped by the cache or by the last call that held it: torn down off the calls' threads.
    std::shared_ptr<const dlp::Client> client =
        exec::Reaper::Owned<icap::Client, const dlp::Client>(std::move(*c), connections.reaper);
    // Wrapped only after the reaper's handle is in place: the metered client is given that handle,
    // so the ICAP client underneath is still torn down through the reaper.
    if (metrics != nullptr) client = std::make_shared<metrics::MeteredClient>(client, *metrics);
    return client;
  };
  if (metrics != nullptr) {
    // These callbacks keep the bare metrics pointer, as the factory does, so the metrics object
    // must outlive the interactor.
    it.SetCacheCounters({[metrics] { metrics->cache_hits.Increment(); },
                         [metrics] { metrics->cache_misses.Increment(); },
                         [metrics] { metrics->platform_failures.Increment(); }});
  }
  if (auto st = it.EnableCloud(std::shared_ptr<const dlp::SettingsClient>(std::move(*client)),
                               std::move(factory), cfg.dlp.cloud_templates_cache_ttl,
                               cfg.dlp.cloud_templates_cache_max_entries);
      !st) {
    return Fail(Error::Wrap(kErrEnableCloudTemplates, st.error()));
  }
  return {};
}

}  // namespace veltrane::app
