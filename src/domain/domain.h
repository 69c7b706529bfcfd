// The records that travel between the front ends, the interactor and the ICAP adapter. Everything
// that arrives from outside is built through a validating constructor: text inputs are trimmed
// (Unicode white space), checked in a fixed order, and the first failure is reported.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "domain/content_stream.h"
#include "domain/error.h"

namespace veltrane::domain {

inline constexpr std::string_view kErrEmptyTemplate = "empty template value";
inline constexpr std::string_view kErrEmptyHTTPMethod = "empty http Method value";
inline constexpr std::string_view kErrEmptyHTTPURL = "empty http URL value";
inline constexpr std::string_view kErrEmptyContentType = "empty content type value";
inline constexpr std::string_view kErrInvalidContentLength = "invalid content length value";
inline constexpr std::string_view kErrEmptyHost = "empty host value";
inline constexpr std::string_view kErrInvalidPort = "invalid port value";
inline constexpr std::string_view kErrEmptyFullCheckPath = "empty full check path value";
inline constexpr std::string_view kErrEmptyFastCheckPath = "empty fast check path value";
inline constexpr std::string_view kErrEmptyOrganizationID = "empty organization id";

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

enum class RequestType { kText, kFile };
std::string_view ToString(RequestType t);

// "fast" or "full"; any other text is inspected as fast.
using Mode = std::string;
inline constexpr std::string_view kModeFast = "fast";
inline constexpr std::string_view kModeFull = "full";

class OrganizationID {
 public:
  const std::string& String() const { return id_; }

 private:
  friend Expected<OrganizationID> NewOrganizationID(std::string_view id);
  explicit OrganizationID(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// The ICAP request template with CR LF line ends.
struct Template {
  std::string bytes;
};

struct TLS {
  bool enabled = false;
  bool verify = false;
};

// Everything needed to build an ICAP client for one endpoint.
struct Settings {
  std::string host;
  int64_t port = 0;
  std::string full_check_path;
  std::string fast_check_path;
  Template template_;
  std::shared_ptr<const TLS> tls;  // shared with whoever built it; only read
};

// A request's metadata by key, looked up by string_view as well.
using Metadata = std::map<std::string, std::string, std::less<>>;

// One inspection request. Sent at most once: rendering changes it.
struct Request {
  RequestType type = RequestType::kText;
  std::string method;
  std::string url;
  Mode mode;
  Metadata metadata;
  std::unique_ptr<ContentStream> content;
  int64_t content_length = 0;  // bytes that content yields; > 0
  std::string content_type;
  std::string file_name;  // stored unchanged (not trimmed)

  // Replaces an earlier value of the key.
  void AddMetadata(std::string key, std::string value) {
    metadata.insert_or_assign(std::move(key), std::move(value));
  }
};

// The verdict: 200 pass, 403 blocked with the block page as message.
struct Result {
  int64_t status_code = 0;
  std::string message;

  bool IsSuccess() const { return status_code < 300; }
  bool IsForbidden() const { return status_code == 403; }
};

// Trims leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

Expected<OrganizationID> NewOrganizationID(std::string_view id);
// Trims the text and turns every LF not preceded by CR into CR LF.
Expected<Template> NewTemplate(std::string_view text);
Expected<Settings> NewSettings(std::string_view host, int64_t port, std::string_view full_path,
                               std::string_view fast_path, std::shared_ptr<const TLS> tls,
                               Template tmpl);
// On failure the content stream stays with the caller (it is handed back through `content`).
Expected<Request> NewTextRequest(std::string_view method, std::string_view url, Mode mode,
                                 std::string text);
Expected<Request> NewFileRequest(std::string_view method, std::string_view url, Mode mode,
                                 std::unique_ptr<ContentStream>& content, int64_t content_length,
                                 std::string_view content_type, std::string file_name);

// Inserts a CR before every LF that does not follow one.
std::string CrLf(std::string_view text);

}  // namespace veltrane::domain
