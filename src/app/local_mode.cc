#include "app/local_mode.h"

#include <fmt/format.h>

#include "icap/icap.h"

namespace veltrane::app {
namespace {

constexpr std::string_view kTestMethod = "POST";
constexpr std::string_view kTestSecureURL = "http://127.0.0.1/test/secure";
constexpr std::string_view kTestInsecureURL = "http://127.0.0.1/test/insecure";
constexpr std::string_view kTestClientIP = "127.0.0.1";
constexpr std::string_view kTestUser = "test_user";

}  // namespace

Expected<std::shared_ptr<const dlp::Client>> BuildClientFromConfig(const config::ICAPConfig& cfg) {
  auto tmpl = domain::NewTemplate(cfg.icap.template_text);
  if (!tmpl) return std::unexpected(Error::Wrap(dlp::kErrCreateTemplate, tmpl.error()));
  auto tls = std::make_shared<const domain::TLS>(domain::TLS{cfg.tls.enabled, cfg.tls.verify});
  auto settings = domain::NewSettings(cfg.icap.host, cfg.icap.port, cfg.icap.full_path,
                                      cfg.icap.fast_path, std::move(tls), std::move(*tmpl));
  if (!settings) return std::unexpected(Error::Wrap(dlp::kErrCreateSettings, settings.error()));
  auto client = icap::Client::New(*settings, cfg.icap.default_timeout);
  if (!client) return std::unexpected(Error::Wrap(dlp::kErrCreateClient, client.error()));
  return std::shared_ptr<const dlp::Client>(std::move(*client));
}

Status RunSelfTests(const Context& ctx, const config::ICAPConfig& cfg, const dlp::Inspector& it) {
  const auto& logger = log::LoggerFromContext(ctx);
  if (cfg.icap.secure_test_enabled) {
    auto r = it.SendTextToFastInspection(ctx, kTestMethod, kTestSecureURL, kTestClientIP, kTestUser,
                                         cfg.icap.secure_data);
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
    if (r->status_code != 403) {
      return Fail(fmt::format("insecure inspection response status {} instead of 403 Forbidden",
                              r->status_code));
    }
    logger.Info(kMsgInsecureOK,
                {log::Int("status", r->status_code), log::String("message", r->message)});
  }
  return {};
}

Status StartLocalMode(const Context& ctx, const config::ICAPConfig& cfg, dlp::Interactor& it,
                      metrics::Metrics* metrics) {
  auto client = BuildClientFromConfig(cfg);
  if (!client) return std::unexpected(client.error());
  if (metrics != nullptr) *client = std::make_shared<metrics::MeteredClient>(*client, *metrics);
  it.EnableLocal(std::move(*client));
  if (auto st = RunSelfTests(ctx, cfg, it); !st) {
    return std::unexpected(Error::Wrap(kErrRunTests, st.error()));
  }
  return {};
}

}  // namespace veltrane::app
