// ICAP request and response records, and the answer parser.
#pragma once

#include <boost/url/url.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/content_stream.h"
#include "domain/error.h"
#include "icap/client/conn.h"
#include "log/context.h"

namespace veltrane::icapclient {

inline constexpr std::string_view kErrSchemeMustBeICAP = "the url scheme must be icap://";
inline constexpr std::string_view kErrInvalidHost = "the requested host is invalid";
inline constexpr std::string_view kErrInvalidTCPMessage = "invalid tcp message:";
inline constexpr std::string_view kErrReadingSocket = "reading tcp socket";
inline constexpr std::string_view kErrConvertingResponse = "converting to ICAP response";

inline constexpr std::string_view kErrNoEncapsulated =
    "ICAP 200 answer without Encapsulated header";

// Bounds of what an answer may hold: the ICAP head, the encapsulated HTTP heads, the body, and
// the whole answer with its chunk framing.
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
inline constexpr size_t kMaxBodyBytes = 1 << 20;
inline constexpr size_t kMaxAnswerBytes = 2 * kMaxHeaderBytes + 2 * kMaxBodyBytes;

using Header = std::map<std::string, std::vector<std::string>>;

struct Request {
  std::string method = "REQMOD";
  boost::urls::url url;
  Header header;  // extra header lines after the request line; empty in this service
  std::unique_ptr<domain::ContentStream> content;  // every byte after the head, as on the wire
  Context ctx;                                     // bounds the dial
};

// Parses url (scheme icap, any case; a non-empty authority).
Expected<Request> NewRequest(const Context& ctx, std::string_view url);

// The request line and header lines, followed by the content.
std::unique_ptr<domain::ContentStream> DumpRequest(Request& req);

struct HTTPRequest {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 or 11
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HTTPResponse {
  int status = 0;
  std::string reason;
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the encapsulated body, de-chunked
  std::optional<Error>
      body_error;  // the body could not be read completely; `body` holds the part read
};

struct Response {
  int status_code = 0;
  std::string status;  // reason phrase, trimmed
  Header header;       // canonical names
  // The answer holds the request (its head, its body or both): an unmodified echo.
  bool encapsulates_request = false;
  std::optional<HTTPRequest> content_request;
  std::optional<HTTPResponse> content_response;
};

// Reads one answer by its framing: the ICAP head, the encapsulated HTTP head(s) at the offsets
// of the Encapsulated header, then (for an encapsulated response) the chunked body up to its zero
// chunk. Errors carry "reading tcp socket: " (I/O) or "converting to ICAP response: " (format).
Expected<Response> ReadResponse(ByteSource& src);

// "content-type" -> "Content-Type"; a name with a character not allowed in a header name is kept.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace veltrane::icapclient
