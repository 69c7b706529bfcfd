/*
 * Turns the configuration into an ICAP client and checks that it behaves as expected. The options
 * built by ConnectionOptionsFor are meant to be moved into BuildClientFromConfig, which first has
 * SettingsFromConfig check the endpoint and template. RunSelfTests then works on an inspector that
 * already uses such a client. Each stage returns its first failure to the caller, so a later stage
 * starts only from finished values.
 */
#include "app/local_mode.h"

#include <fmt/format.h>

#include <algorithm>

#include "exec/reaper.h"
#include "grpc/server.h"
#include "icap/icap.h"
#include "kafka/flow.h"

namespace veltrane::app {
namespace {

// Both self-tests send this same method, client address and user; just the URL and the configured
// text differ between them.
constexpr std::string_view kTestMethod = "POST";
constexpr std::string_view kTestSecureURL = "http://127.0.0.1/test/secure";
constexpr std::string_view kTestInsecureURL = "http://127.0.0.1/test/insecure";
constexpr std::string_view kTestClientIP = "127.0.0.1";
constexpr std::string_view kTestUser = "test_user";
// Threads for the OPTIONS probes of every DLP endpoint: a probe of a server that hangs holds one
// up to the DLP timeout, and the others go on.
constexpr int kProbeThreads = 4;
// Probes that hang (servers that accept and never answer) take threads; a few more keep the
// others' probes going.
constexpr int kMostProbeThreads = 16;

}  // namespace

Expected<icapclient::ConnectionOptions> ConnectionOptionsFor(const config::Config& config,
                                                             metrics::Metrics* metrics,
                                                             const log::Logger& logger) {
  const config::DLPConnections& cfg = config.dlp_connections;
  auto trust = icapclient::NewTrust(cfg.tls_ca_file, cfg.tls_pins);
  if (!trust) return std::unexpected(trust.error());
  // Values out of range take the defaults (a cap of 0 would refuse every call).
  icappool::Settings s;
  // With a gRPC limit of 100 and a Kafka limit of 50 the sum is 150; with Kafka off it is 100.
  // Each limit falls back on its own, so a Kafka limit of 0 still adds the records of a default
  // FlowLimits.
  s.max_waiting = config.grpc_server.max_in_flight > 0 ? config.grpc_server.max_in_flight
                                                       : grpcapi::kDefaultMaxInFlight;
  if (config.kafka.enabled) {
    s.max_waiting += config.kafka.reader.max_in_flight > 0
                         ? config.kafka.reader.max_in_flight
                         : static_cast<int64_t>(kafka::FlowLimits{}.records);
  }
  s.reuse = cfg.reuse;
  if (cfg.max_per_endpoint > 0) s.max_per_endpoint = cfg.max_per_endpoint;
  // Zero is a value of its own here and for max_requests: only negatives are raised to it, so -5
  // becomes 0. For the fields tested with "> 0", zero leaves the value the struct was constructed
  // with.
  s.queue_timeout = std::max(cfg.queue_timeout, config::Duration(0));
  if (cfg.idle_timeout > config::Duration(0)) s.idle_timeout = cfg.idle_timeout;
  s.max_requests = std::max<int64_t>(cfg.max_requests, 0);
  icappool::HealthSettings h;
  if (cfg.failure_limit > 0) h.failure_limit = cfg.failure_limit;
  if (cfg.failure_window > config::Duration(0)) h.failure_window = cfg.failure_window;
  if (cfg.revival_delay > config::Duration(0)) h.revival_delay = cfg.revival_delay;
  if (cfg.options_ttl > config::Duration(0)) h.options_ttl = cfg.options_ttl;
  icapclient::ConnectionOptions out;
  // This assigns the whole struct, so it has to come before the fields set below, which it would
  // otherwise overwrite. It also has to follow the last change to s, which it takes as its
  // argument.
  if (metrics != nullptr) out = metrics->ConnectionHooks(s);
  out.pool = s;
  // Sized by the same max_waiting as the pool, Kafka's part included, so the two limits agree.
  out.shares = std::make_shared<icappool::Shares>(s.max_waiting);
  out.probers = std::make_shared<icappool::Probers>(kProbeThreads, kMostProbeThreads);
  out.health = h;
  out.logger = logger.Named(kConnectionsLoggerName);
  out.reaper = std::make_shared<exec::Reaper>();
  // The two special configuration values are translated into the client's own constants; another
  // number goes through unchanged.
  out.preview = cfg.preview == config::kPreviewOff    ? icapclient::kPreviewOff
                : cfg.preview == config::kPreviewAuto ? icapclient::kPreviewAsked
                                                      : cfg.preview;
  // With neither CA text nor pins, out.trust is left as it was instead of pointing to an empty
  // Trust.
  if (!trust->ca_pem.empty() || !trust->pins.empty()) {
    out.trust = std::make_shared<const icapclient::Trust>(std::move(*trust));
  }
  return out;
}

Expected<domain::Settings> SettingsFromConfig(const config::ICAPConfig& cfg) {
  // The template is checked before host, port and paths, so when both are wrong the template's
  // error is the one reported.
  auto tmpl = domain::NewTemplate(cfg.icap.template_text);
  if (!tmpl) return std::unexpected(Error::Wrap(dlp::kErrCreateTemplate, tmpl.error()));
  auto tls = std::make_shared<const domain::TLS>(domain::TLS{cfg.tls.enabled, cfg.tls.verify});
  auto settings = domain::NewSettings(cfg.icap.host, cfg.icap.port, cfg.icap.full_path,
                                      cfg.icap.fast_path, std::move(tls), std::move(*tmpl));
  if (!settings) return std::unexpected(Error::Wrap(dlp::kErrCreateSettings, settings.error()));
  return settings;
}

Expected<std::shared_ptr<const dlp::Client>> BuildClientFromConfig(
    const config::ICAPConfig& cfg, icapclient::ConnectionOptions connections) {
  auto settings = SettingsFromConfig(cfg);
  if (!settings) return std::unexpected(settings.error());
  // Copied before connections is moved into New: read afterwards, the pointer would be empty and
  // the owner below would get no reaper.
  auto reaper = connections.reaper;
  auto client = icap::Client::New(*settings, cfg.icap.default_timeout, icap::SystemHostInfo(),
                                  std::move(connections));
  if (!client) return std::unexpected(Error::Wrap(dlp::kErrCreateClient, client.error()));
  return exec::Reaper::Owned<icap::Client, const dlp::Client>(std::move(*client),
                                                              std::move(reaper));
}

// Either test can be switched off, and with both off the result is success without a request. The
// harmless text goes first, and its failure ends the run before the sensitive text is sent.
Status RunSelfTests(const Context& ctx, const config::ICAPConfig& cfg, const dlp::Inspector& it) {
  const auto& logger = log::LoggerFromContext(ctx);
  if (cfg.icap.secure_test_enabled) {
    auto r = it.SendTextToFastInspection(ctx, kTestMethod, kTestSecureURL, kTestClientIP, kTestUser,
                                         cfg.icap.secure_data);
    // Two failures are kept apart: a call that brought no response is wrapped with its cause,
    // while a response with another status is reported by its number.
    if (!r) return Fail(Error::Wrap(kErrSecureFailed, r.error()));
    if (r->status_code != 200) {
      return Fail(
          fmt::format("secure inspection response status {} instead of 200 OK", r->status_code));
    }
    logger.Info(kMsgSecureOK,
                {log::Int("status", r->status_code), log::String("message", r->message)});
  }
  if (cfg.icap.insecure_test_enabled) {
    auto r = it.SendTextToFastInspection(ctx, kTestMethod, kTestInsecureURL, kTestClientIP,
                                         kTestUser, cfg.icap.insecure_data);
    if (!r) return Fail(Error::Wrap(kErrInsecureFailed, r.error()));
    // A server that lets everything through satisfies the first test and is caught here: its 200
    // gives "status 200 instead of 403 Forbidden". Other codes fail as well, a 500 included.
    if (r->status_code != 403) {
      return Fail(fmt::format("insecure inspection response status {} instead of 403 Forbidden",
                              r->status_code));
    }
    logger.Info(kMsgInsecureOK,
                {log::Int("status", r->status_code), log::String("message", r->message)});
  }
  return {};
}

}  // namespace veltrane::app
