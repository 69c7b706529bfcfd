/*
 * Puts a loaded configuration through the builders and checks of the parts it configures, keeps
 * nothing they build and returns the first error found. Most sections are looked at only when
 * switched on; the DLP trust settings and the gRPC server settings are checked every time.
 * CheckBeforeStart adds the audit path, and gets to it only after CheckConfig has passed.
 */
#include "app/check.h"

#include "app/local_mode.h"
#include "audit/sink.h"
#include "capi/connection.h"
#include "dlp/interactor.h"
#include "grpc/server.h"
#include "icap/client/conn.h"
#include "kafka/auth.h"
#include "kafka/reader_config.h"

namespace veltrane::app {

Status CheckConfig(const config::Config& cfg) {
  const auto& dlp = cfg.dlp;
  if (dlp.config_template_enabled) {
    if (auto settings = SettingsFromConfig(dlp); !settings) return Fail(settings.error());
  }
  if (dlp.cloud_templates_enabled) {
    // The TTL is judged in whole milliseconds and the cast drops the fraction, so half a
    // millisecond becomes 0 and is refused just like zero or a negative value.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(dlp.cloud_templates_cache_ttl)
            .count() <= 0) {
      return Fail(std::string(dlp::kErrCacheTTLZero));
    }
    const auto& ssl = cfg.grpc_services.capi.ssl;
    if (ssl.enabled) {
      // The credentials only: the channel itself is made at start.
      auto creds = capi::MakeTLSCredentials(capi::ConnectionConfig{{cfg.grpc_services.capi.host},
                                                                   ssl.enabled,
                                                                   ssl.public_key_path,
                                                                   ssl.private_key_path,
                                                                   ssl.ca_key_path,
                                                                   ssl.skip_tls_verify});
      if (!creds) return Fail(creds.error());
    }
  }
  if (auto trust =
          icapclient::NewTrust(cfg.dlp_connections.tls_ca_file, cfg.dlp_connections.tls_pins);
      !trust) {
    return Fail(trust.error());
  }
  if (auto st = grpcapi::CheckSettings(cfg.grpc_server); !st) return st;
  if (cfg.kafka.enabled) {
    // The reader is made only with the local mode, and then refuses what this refuses.
    if (cfg.dlp.config_template_enabled) {
      if (auto rc = kafka::CheckReaderConfig(cfg.kafka.reader.reader_config); !rc) {
        return Fail(rc.error());
      }
    }
    // Unlike the reader settings above, both auth blocks are checked even when the local mode is
    // off. A block that is not enabled is skipped, so leftover values in it refuse nothing.
    for (const auto* auth : {&cfg.kafka.writer.auth_config, &cfg.kafka.reader.auth_config}) {
      if (!auth->enabled) continue;
      if (auto s = kafka::AuthSettings(*auth); !s) return Fail(s.error());
    }
  }
  return {};
}

Status CheckBeforeStart(const config::Config& cfg) {
  if (auto st = CheckConfig(cfg); !st) return st;
  if (cfg.audit.enabled) return audit::CheckPath(cfg.audit.path);
  return {};
}

}  // namespace veltrane::app
