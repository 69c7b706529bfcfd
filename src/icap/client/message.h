// ICAP request and response records, and the answer parser.
#pragma once

#include <array>
#include <cstdint>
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

struct XXH3_state_s;

namespace veltrane::icapclient {

inline constexpr std::string_view kErrSchemeMustBeICAP = "the url scheme must be icap://";
inline constexpr std::string_view kErrInvalidHost = "the requested host is invalid";
inline constexpr std::string_view kErrInvalidTCPMessage = "invalid tcp message:";
inline constexpr std::string_view kErrReadingSocket = "reading tcp socket";
inline constexpr std::string_view kErrConvertingResponse = "converting to ICAP response";

inline constexpr std::string_view kErrNoDigest = "no memory for the body digest";
inline constexpr std::string_view kErrNoEncapsulated =
    "ICAP 200 answer without Encapsulated header";

// Bounds of what an answer may hold: the ICAP head, the encapsulated HTTP heads, the body, and
// the whole answer with its chunk framing.
inline constexpr size_t kMaxHeaderBytes = 64 << 10;
inline constexpr size_t kMaxBodyBytes = 1 << 20;
inline constexpr size_t kMaxAnswerBytes = 2 * kMaxHeaderBytes + 2 * kMaxBodyBytes;
// Interim answers read past before the final one, at most: one is the protocol's, a few more are
// tolerated.
inline constexpr int kMaxInterimAnswers = 8;

using Header = std::map<std::string, std::vector<std::string>>;

// A running 128-bit hash (XXH3) of an HTTP body and its length: what was sent is compared with
// what a DLP server echoes back without holding either. It tells a changed body from the one sent
// (a redaction, a replaced page); it need not stand up to a server that forges collisions, which
// could as well answer 204. A cryptographic digest cost uploads more than half their throughput.
class BodyDigest {
 public:
  using Value = std::array<unsigned char, 16>;
  BodyDigest();
  ~BodyDigest();
  BodyDigest(const BodyDigest&) = delete;
  BodyDigest& operator=(const BodyDigest&) = delete;
  void Update(std::string_view bytes);
  // The digest of everything given; call once.
  Value Final();
  int64_t Bytes() const { return bytes_; }
  // False when the hash state could not be made: such a digest proves nothing and is never
  // compared.
  bool Valid() const { return state_ != nullptr; }

 private:
  XXH3_state_s* state_;
  int64_t bytes_ = 0;
};

// The encapsulated HTTP request as it went out, for telling an echo from a modification: the
// request line's method and target (empty without an HTTP head) and the body's digest, filled in
// while the body is written.
struct SentRequest {
  std::string method;
  std::string target;
  BodyDigest body;
};

// A content stream that feeds every byte read through it into a digest.
class DigestingStream final : public domain::ContentStream {
 public:
  DigestingStream(std::unique_ptr<domain::ContentStream> inner, std::shared_ptr<SentRequest> sent)
      : inner_(std::move(inner)), sent_(std::move(sent)) {}
  domain::ReadResult Read(std::span<char> buf) override;
  Status Close() override { return inner_->Close(); }
  bool Lends() const override { return inner_->Lends(); }
  domain::ReadResult Lend(size_t max, std::string_view* view) override;

 private:
  std::unique_ptr<domain::ContentStream> inner_;
  std::shared_ptr<SentRequest> sent_;
};

struct Request {
  std::string method = "REQMOD";
  std::string url;  // as given, checked by CheckURL
  Header header;    // extra header lines after the request line; empty in this service
  // Every byte after the head, as on the wire; with a `body`, the ICAP header lines alone.
  std::unique_ptr<domain::ContentStream> content;
  // A body the client frames: sent whole in one chunk, or as a preview and the rest. What goes
  // out is `content`, `encapsulated` (the empty line that ends the ICAP head and the encapsulated
  // HTTP head), then the body's chunks.
  std::string encapsulated;
  std::unique_ptr<domain::ContentStream> body;
  int64_t body_length = 0;            // the bytes `body` yields
  std::string extension;              // the file name's, in lower case; empty for a text
  Context ctx;                        // bounds the dial
  std::shared_ptr<SentRequest> sent;  // set by the renderer; complete once the request is written
  int64_t length = -1;  // the bytes `content` yields, when known (set by the renderer)
  bool close = false;   // the request asks the server to close the connection after it
  // May be sent again on a new connection when a kept one proves closed before any answer byte
  // (a text); a file's content is never sent twice.
  bool replayable = false;
};

// Checks url: scheme icap (any case), a non-empty authority.
Status CheckURL(std::string_view url);
// A request to url, checked first.
Expected<Request> NewRequest(const Context& ctx, std::string_view url);

inline constexpr std::string_view kErrBodyShort = "content ended before its declared length";

// The request line and header lines, followed by the content (and the body in one chunk).
std::unique_ptr<domain::ContentStream> DumpRequest(Request& req);
// The request with a preview of the body's first `preview` bytes (all of it when shorter): the
// Preview header, the bytes in one chunk, then "0; ieof" when that was the whole body, else "0".
// The body is read from `body`, which stays the caller's.
std::unique_ptr<domain::ContentStream> DumpPreview(Request& req, domain::ContentStream& body,
                                                   int64_t preview);
// The body after a preview of `preview` bytes, in one chunk, and the last chunk.
std::unique_ptr<domain::ContentStream> DumpRest(const Request& req, domain::ContentStream& body,
                                                int64_t preview);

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
  // The answer holds the request (its head, its body or both), which is a pass only when it is
  // what was sent.
  bool encapsulates_request = false;
  std::optional<HTTPRequest> content_request;
  // The echoed request's body, read to its end and digested (never held): set when the answer
  // carries one.
  std::optional<BodyDigest::Value> echoed_body;
  int64_t echoed_body_bytes = 0;
  std::optional<HTTPResponse> content_response;
  // The answer was read to the end of its framing and nothing followed it in what was read.
  bool whole = false;
  // Interim (1xx) answers read past before this final one.
  int interim = 0;
};

// Reads one answer by its framing: the ICAP head, the encapsulated HTTP head(s) at the offsets
// of the Encapsulated header, then (for an encapsulated response) the chunked body up to its zero
// chunk. Errors carry "reading tcp socket: " (I/O) or "converting to ICAP response: " (format).
// An echoed request body is read to its end, up to `max_echo_bytes` (past that the echo cannot be
// what was sent, and reading stops there). `to_the_end`: the connection is to be kept, so the
// framing's last empty line is waited for. Interim 1xx answers are read past to the final one.
Expected<Response> ReadResponse(ByteSource& src, int64_t max_echo_bytes = 0,
                                bool to_the_end = false);
// The answer to a preview: a 100 Continue is returned as it is (status_code 100; `whole` false
// when anything followed it), any other answer is read as by ReadResponse.
Expected<Response> ReadPreviewResponse(ByteSource& src, int64_t max_echo_bytes, bool to_the_end);

// Reads an OPTIONS answer by the OPTIONS rules: the head (interim answers read past), no body
// without an Encapsulated header, an opt-body read and dropped. The status is the caller's to
// judge.
Expected<Response> ReadOptionsResponse(ByteSource& src);

// "content-type" -> "Content-Type"; a name with a character not allowed in a header name is kept.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace veltrane::icapclient
