#include "icap/icap.h"

#include <fmt/format.h>

#include "audit/decision.h"

namespace veltrane::icap {
namespace {

constexpr std::string_view kErrGenerateCertificate = "failed generate certificate";
constexpr std::string_view kErrGettingRequest = "getting request";
constexpr std::string_view kErrICAPRequestFailed = "icap request failed";
constexpr std::string_view kEncapsulatedHTTP = "encapsulated HTTP";
constexpr std::string_view kErrNoVerdict =
    "icap request failed: ICAP 200 answer encapsulates neither the request nor a response";
constexpr std::string_view kErrModified = "ICAP 200 answer modified the request";

// What an answer that encapsulates the request changed of it, or nullopt for an echo: the
// method and target of its request line, and its body, compared by digest. Header fields may
// differ: servers add their own.
std::optional<std::string> Modification(icapclient::Response& resp, icapclient::SentRequest* sent) {
  if (sent == nullptr) return std::string("nothing sent to compare with");
  if (resp.content_request) {
    if (resp.content_request->method != sent->method ||
        resp.content_request->target != sent->target) {
      return fmt::format("request line {} {}", resp.content_request->method,
                         resp.content_request->target);
    }
  } else if (!sent->method.empty()) {
    return std::string("request head dropped");
  }
  const int64_t sent_bytes = sent->body.Bytes();
  // Without a digest of what was sent an echo cannot be told from a modification.
  if (!sent->body.Valid()) return std::string(icapclient::kErrNoDigest);
  if (!resp.echoed_body) {
    if (sent_bytes > 0) return std::string("body dropped");
    return std::nullopt;
  }
  if (resp.echoed_body_bytes != sent_bytes || *resp.echoed_body != sent->body.Final()) {
    return fmt::format("body of {} bytes instead of the {} sent", resp.echoed_body_bytes,
                       sent_bytes);
  }
  return std::nullopt;
}

}  // namespace

Expected<std::unique_ptr<Client>> Client::New(const domain::Settings& settings,
                                              std::chrono::nanoseconds timeout, HostInfo host,
                                              icapclient::ConnectionOptions connections) {
  auto tls = std::make_shared<icapclient::TLSConfig>();
  if (settings.tls) {
    tls->enabled = settings.tls->enabled;
    tls->verify = settings.tls->verify;
  }
  if (tls->enabled) {
    auto pair = GenerateCertificate();
    if (!pair) return std::unexpected(Error::Wrap(kErrGenerateCertificate, pair.error()));
    tls->cert = std::move(pair->first);
    tls->key = std::move(pair->second);
  }
  // The server's limits are asked of the full check's service.
  auto driver = std::make_unique<icapclient::Driver>(
      settings.host, settings.port, tls, std::move(connections), settings.full_check_path);
  icapclient::Client protocol(std::move(driver), timeout);
  return std::unique_ptr<Client>(new Client(
      std::move(protocol), std::move(tls),
      fmt::format("icap://{}:{}{}", settings.host, settings.port, settings.full_check_path),
      fmt::format("icap://{}:{}{}", settings.host, settings.port, settings.fast_check_path),
      settings.template_, std::move(host)));
}

Expected<domain::Result> Client::SendToInspection(const Context& ctx, domain::Request req) const {
  auto rendered = Render(ctx, req);
  if (!rendered) return std::unexpected(Error::Wrap(kErrGettingRequest, rendered.error()));
  const std::shared_ptr<icapclient::SentRequest> sent = rendered->sent;
  auto resp = client_.Do(std::move(*rendered));
  if (!resp) return std::unexpected(Error::Wrap(kErrICAPRequestFailed, resp.error()));
  if (ctx.trace != nullptr) {
    ctx.trace->icap_status = resp->status_code;
    if (auto it = resp->header.find("Istag"); it != resp->header.end() && !it->second.empty()) {
      ctx.trace->istag = it->second.front();
    }
  }

  return Verdict(ctx, std::move(*resp), sent.get());
}

Expected<domain::Result> Verdict(const Context& ctx, icapclient::Response resp,
                                 icapclient::SentRequest* sent) {
  if (resp.status_code != 200 && resp.status_code != 204) {
    return Fail(
        Error(fmt::format("{}: {}", kErrRequestFailed, resp.status), ErrorKind::kRequestFailed));
  }
  // An encapsulated HTTP response stands in the request's place: a DLP server blocks with a 403,
  // but also with another 4xx or a redirect to its block page. Only a 2xx response lets the
  // content through; anything else is a failure, never a pass.
  if (resp.content_response) {
    auto& page = *resp.content_response;
    if (page.status >= 200 && page.status < 300) return domain::Result{200, ""};
    if (page.status < 300 || page.status >= 500) {
      return Fail(Error(fmt::format("{}: {} {} {}", kErrRequestFailed, kEncapsulatedHTTP,
                                    page.status, page.reason),
                        ErrorKind::kRequestFailed));
    }
    if (page.body_error) {
      // Still a block: the part of the page that arrived is the message.
      log::LoggerFromContext(ctx).Warn(kMsgCantReadBody, {log::Err(*page.body_error)});
    }
    return domain::Result{403, std::move(page.body)};
  }
  // 204: no modification. 200: the request echoed back unchanged. A 200 carrying neither a
  // request nor a response says nothing about the content.
  if (resp.status_code == 204) return domain::Result{200, ""};
  if (resp.encapsulates_request) {
    if (auto changed = Modification(resp, sent)) {
      return Fail(Error(fmt::format("{}: {}: {}", kErrICAPRequestFailed, kErrModified, *changed),
                        ErrorKind::kRequestFailed));
    }
    return domain::Result{200, ""};
  }
  return Fail(Error(std::string(kErrNoVerdict), ErrorKind::kRequestFailed));
}

}  // namespace veltrane::icap
