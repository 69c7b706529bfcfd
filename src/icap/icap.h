// The ICAP adapter: renders an inspection request into an ICAP REQMOD request from the endpoint's
// template, sends it with the protocol client and turns the answer into a verdict. One client per
// DLP endpoint, shared by every task, with the endpoint's connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dlp/client.h"
#include "domain/domain.h"
#include "icap/client/client.h"

namespace veltrane::icap {

inline constexpr std::string_view kErrInvalidTemplate = "invalid template value";
inline constexpr std::string_view kErrUnknownTemplateFixedKey = "unknown template fixed key";
inline constexpr std::string_view kErrRequestFailed = "request failed with status code";
inline constexpr std::string_view kMsgCantReadBody = "can't read icap response body";

// Facts about this machine that the template can name. The system's are read again at most once
// a second (and after a failure), not per request.
struct HostInfo {
  std::function<std::string()> host_name;
  // The first non-loopback IPv4 interface address with a mask, or "" when there is none.
  std::function<Expected<std::string>()> server_ip;
};
HostInfo SystemHostInfo();

// A template split once into literal runs and placeholders, so that a rendering only appends.
// The views point into the template, which the client keeps.
struct TemplatePart {
  enum class Kind {
    kText,      // copied as it stands (second-stage markers included)
    kMetadata,  // %name%: the request's metadata value, or nothing
    kFixed,     // $name$: a fixed key's value
    kBody,      // $body$
    kUnknown,   // $name$ of no fixed key: rendering fails with its name
  };
  Kind kind = Kind::kText;
  std::string_view text;  // the literal run, or the placeholder with its delimiters
  std::string_view name;  // the placeholder's name
  int fixed = 0;          // which fixed key (kFixed)
};
std::vector<TemplatePart> CompileTemplate(std::string_view tmpl);

class Client final : public dlp::Client {
 public:
  // A fresh client certificate is generated when the settings' TLS is enabled. `connections`
  // says how the endpoint's connections are kept and capped.
  static Expected<std::unique_ptr<Client>> New(const domain::Settings& settings,
                                               std::chrono::nanoseconds timeout,
                                               HostInfo host = SystemHostInfo(),
                                               icapclient::ConnectionOptions connections = {});

  Expected<domain::Result> SendToInspection(const Context& ctx, domain::Request req) const override;

  // Renders the request; its content becomes the tail of the returned request's stream.
  Expected<icapclient::Request> Render(const Context& ctx, domain::Request& req) const;

  const std::string& FullCheckURL() const { return full_check_url_; }
  const std::string& FastCheckURL() const { return fast_check_url_; }
  const icapclient::TLSConfig& TLSConfig() const { return *tls_; }
  const icapclient::Client& Protocol() const { return client_; }

 private:
  Client(icapclient::Client client, std::shared_ptr<const icapclient::TLSConfig> tls,
         std::string full, std::string fast, domain::Template tmpl, HostInfo host)
      : client_(std::move(client)),
        tls_(std::move(tls)),
        full_check_url_(std::move(full)),
        fast_check_url_(std::move(fast)),
        full_url_checked_(icapclient::CheckURL(full_check_url_)),
        fast_url_checked_(icapclient::CheckURL(fast_check_url_)),
        template_(std::move(tmpl)),
        parts_(CompileTemplate(template_.bytes)),
        host_(std::move(host)) {}

  icapclient::Client client_;
  std::shared_ptr<const icapclient::TLSConfig> tls_;
  std::string full_check_url_;
  std::string fast_check_url_;
  Status full_url_checked_;
  Status fast_url_checked_;
  domain::Template template_;
  const std::vector<TemplatePart> parts_;  // views into template_, made after it
  HostInfo host_;

  // The host of the last HTTP URL rendered: callers send the same few URLs, and parsing one costs
  // more than the rest of the rendering's fixed keys together.
  Expected<std::string> HTTPHost(std::string_view url) const;
  mutable std::mutex http_host_mu_;
  mutable std::string last_http_url_;
  mutable std::string last_http_host_;
};

// The verdict of an ICAP answer. Only a positive pass signal passes: a 204, a 200 echoing the
// request unchanged (method, target and body as `sent`; header fields may differ), or a 200
// carrying a 2xx HTTP response. A 3xx or 4xx response blocks with its page; anything else,
// a modified request included, is a failure.
Expected<domain::Result> Verdict(const Context& ctx, icapclient::Response resp,
                                 icapclient::SentRequest* sent);

// Keeps the header lines after the first whose value is not empty, each followed by CR LF.
Expected<std::string> ParseHeaders(std::span<const std::string_view> lines);

// attachment; filename="<ASCII form>"; filename*=UTF-8''<name>, both percent-encoded.
std::string ContentDisposition(std::string_view name);

// A self-signed RSA-2048 client certificate and its key, as PEM texts.
Expected<std::pair<std::string, std::string>> GenerateCertificate();

}  // namespace veltrane::icap
