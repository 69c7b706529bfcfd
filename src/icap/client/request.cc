/*
 * Builds ICAP requests as byte streams and digests body bytes as they are read. NewRequest checks
 * the URL and fills a Request; DumpRequest then writes it whole, or DumpPreview writes its
 * beginning and DumpRest the remainder. Each dump joins in-memory text and Window slices of the
 * body into one stream, so body bytes are pulled only when that stream is read. DumpPreview and
 * DumpRest must be given the same body stream and preview size, and the preview must be read
 * first, because the rest starts wherever the stream then stands.
 */
#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cstring>

#include "icap/client/message.h"

namespace veltrane::icapclient {

Status CheckURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(parsed.error().message());
  // After an authority the path must be empty or begin with "/"; the parser lets "h:1344dlp"
  // through as port 1344 and path "dlp", where the port is really invalid.
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      parsed->encoded_path().front() != '/') {
    return Fail(fmt::format("parse \"{}\": invalid port \":{}{}\" after host", url, parsed->port(),
                            std::string_view(parsed->encoded_path())));
  }
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "icap") return Fail(std::string(kErrSchemeMustBeICAP));
  if (!parsed->has_authority() || parsed->encoded_authority().empty()) {
    return Fail(std::string(kErrInvalidHost));
  }
  return {};
}

Expected<Request> NewRequest(const Context& ctx, std::string_view url) {
  if (auto st = CheckURL(url); !st) return std::unexpected(st.error());
  Request req;
  // The text is kept as given, not normalised; Head copies it into the request line unchanged.
  req.url = std::string(url);
  req.ctx = ctx;
  return req;
}

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// The "ieof" extension tells the server that the preview was the entire body, so it must not ask
// for more.
constexpr std::string_view kLastChunkIeof = "0; ieof\r\n\r\n";
constexpr std::string_view kPreviewHeader = "Preview: ";

// At most n bytes of a stream (owned or not); Close closes it only when owned. The stream ending
// sooner is an error: the chunk around the window has promised n bytes.
class Window final : public domain::ContentStream {
 public:
  Window(domain::ContentStream& inner, int64_t n, std::unique_ptr<domain::ContentStream> owned)
      : inner_(inner), left_(n), owned_(std::move(owned)) {}
  domain::ReadResult Read(std::span<char> buf) override {
    // Answers without touching inner_, so no byte beyond the window is consumed; DumpRest relies
    // on finding those bytes unread. The check also keeps the cast to size_t below from seeing a
    // negative number.
    if (left_ <= 0) return {0, true, std::nullopt};
    return Took(inner_.Read(buf.first(std::min(buf.size(), static_cast<size_t>(left_)))));
  }
  // A window made without an owner leaves the stream open, which lets the body outlive the
  // preview's stream and serve DumpRest.
  Status Close() override { return owned_ ? owned_->Close() : Status{}; }
  bool Lends() const override { return inner_.Lends(); }
  domain::ReadResult Lend(size_t max, std::string_view* view) override {
    *view = {};
    if (left_ <= 0) return {0, true, std::nullopt};
    return Took(inner_.Lend(std::min(max, static_cast<size_t>(left_)), view));
  }

 private:
  // Does the accounting for both Read and Lend. Reaching the promised count ends the window even
  // if the inner stream has more; with 10 bytes left, a read of 4 that also reports the end leaves
  // 6 missing and becomes kErrBodyShort.
  domain::ReadResult Took(domain::ReadResult r) {
    left_ -= static_cast<int64_t>(r.count);
    if (r.error) return r;
    if (left_ == 0) {
      r.end = true;
    } else if (r.end) {
      r.error = Error(std::string(kErrBodyShort));
    }
    return r;
  }

  // Must outlive the window; when owned_ is set, it is the same stream.
  domain::ContentStream& inner_;
  int64_t left_;
  std::unique_ptr<domain::ContentStream> owned_;
};

void AppendHex(std::string& out, int64_t n) {
  // Sixteen digits hold any non-negative int64_t; n must not be negative. 255 is written as "ff".
  char hex[16];
  const auto end = std::to_chars(hex, hex + sizeof hex, n, 16).ptr;
  out.append(hex, end);
}

std::unique_ptr<domain::ContentStream> Memory(std::string s) {
  return std::make_unique<domain::MemoryStream>(std::move(s));
}

// The request line, the extra header lines and the content: the head, before the body.
std::vector<std::unique_ptr<domain::ContentStream>> Head(Request& req) {
  std::string head;
  head.reserve(256);
  // No empty line is added here, since the callers still append text after these parts.
  head.append(req.method).append(" ").append(req.url).append(" ICAP/1.0\r\n");
  for (const auto& [name, values] : req.header) {
    for (const auto& v : values) head.append(name).append(": ").append(v).append("\r\n");
  }
  std::vector<std::unique_ptr<domain::ContentStream>> parts;
  parts.reserve(6);
  parts.push_back(Memory(std::move(head)));
  // Moves the content out of the request, so a second dump of the same Request would lack it.
  if (req.content) parts.push_back(std::move(req.content));
  return parts;
}

}  // namespace

// Takes the body out of the request and hands it to the returned stream. A body of 26 bytes is
// framed as "1a", the data, then the last chunk.
std::unique_ptr<domain::ContentStream> DumpRequest(Request& req) {
  auto parts = Head(req);
  if (std::unique_ptr<domain::ContentStream> body = std::move(req.body)) {
    std::string mid;
    mid.reserve(req.encapsulated.size() + 24);
    mid.append(req.encapsulated).append(kCrLf);
    if (req.body_length == 0) {
      // No data chunk: a chunk of size 0 is the last one.
      mid.append(kLastChunk);
      parts.push_back(Memory(std::move(mid)));
      // Yields no bytes; it is here to own the body, so that closing the window closes it.
      parts.push_back(std::make_unique<Window>(*body, 0, std::move(body)));
    } else {
      AppendHex(mid, req.body_length);
      mid.append(kCrLf);
      parts.push_back(Memory(std::move(mid)));
      // Named before the pointer is moved; the stream itself stays where it is.
      domain::ContentStream& b = *body;
      parts.push_back(std::make_unique<Window>(b, req.body_length, std::move(body)));
      parts.push_back(Memory(std::string("\r\n0\r\n\r\n")));
    }
  }
  return std::make_unique<domain::MultiReadCloser>(std::move(parts));
}

std::unique_ptr<domain::ContentStream> DumpPreview(Request& req, domain::ContentStream& body,
                                                   int64_t preview) {
  auto parts = Head(req);
  // A body shorter than the preview lowers the announced size, so the Preview header agrees with
  // the chunk. Body 10 and preview 4 give 4; body 3 and preview 4 give 3.
  const int64_t n = std::min(preview, req.body_length);
  std::string mid;
  mid.reserve(req.encapsulated.size() + 48);
  mid.append(kPreviewHeader).append(std::to_string(n)).append(kCrLf);
  mid.append(req.encapsulated).append(kCrLf);
  if (n > 0) {
    AppendHex(mid, n);
    mid.append(kCrLf);
    parts.push_back(Memory(std::move(mid)));
    parts.push_back(std::make_unique<Window>(body, n, nullptr));
    // Ends the chunk data; the last chunk follows in the same string.
    mid.assign(kCrLf);
  }
  // Body 3 with preview 4 is complete and gets "ieof"; body 10 with preview 4 gets the plain last
  // chunk, after which the server may answer 100 Continue.
  mid.append(n == req.body_length ? kLastChunkIeof : kLastChunk);
  parts.push_back(Memory(std::move(mid)));
  return std::make_unique<domain::MultiReadCloser>(std::move(parts));
}

std::unique_ptr<domain::ContentStream> DumpRest(const Request& req, domain::ContentStream& body,
                                                int64_t preview) {
  // Uses the same minimum as DumpPreview, so the two sizes add up to body_length: 10 with preview
  // 4 leaves 6.
  const int64_t rest = req.body_length - std::min(preview, req.body_length);
  std::vector<std::unique_ptr<domain::ContentStream>> parts;
  std::string head;
  if (rest > 0) {
    AppendHex(head, rest);
    head.append(kCrLf);
    parts.push_back(Memory(std::move(head)));
    parts.push_back(std::make_unique<Window>(body, rest, nullptr));
    parts.push_back(Memory(std::string("\r\n0\r\n\r\n")));
  } else {
    parts.push_back(Memory(std::string(kLastChunk)));
  }
  return std::make_unique<domain::MultiReadCloser>(std::move(parts));
}

BodyDigest::BodyDigest() : state_(XXH3_createState()) {
  // A failed reset is turned into the same null state as a failed allocation, so one null test
  // covers both.
  if (state_ != nullptr && XXH3_128bits_reset(state_) != XXH_OK) {
    XXH3_freeState(state_);
    state_ = nullptr;
  }
}

BodyDigest::~BodyDigest() { XXH3_freeState(state_); }

void BodyDigest::Update(std::string_view bytes) {
  // Counted even without a state, so the length stays right when no digest can be made.
  bytes_ += static_cast<int64_t>(bytes.size());
  if (state_ != nullptr && !bytes.empty()) XXH3_128bits_update(state_, bytes.data(), bytes.size());
}

BodyDigest::Value BodyDigest::Final() {
  // A digest that could not be made is all 0xff; Valid() tells, and neither side compares it.
  Value out;
  out.fill(0xff);
  if (state_ == nullptr) return out;
  XXH128_canonical_t c;
  // The canonical form has a fixed byte order, so equal hashes give equal bytes on every platform.
  XXH128_canonicalFromHash(&c, XXH3_128bits_digest(state_));
  std::memcpy(out.data(), c.digest, out.size());
  return out;
}

domain::ReadResult DigestingStream::Read(std::span<char> buf) {
  auto r = inner_->Read(buf);
  // Only the r.count bytes delivered are hashed, not the whole buffer.
  sent_->body.Update(std::string_view(buf.data(), r.count));
  return r;
}

domain::ReadResult DigestingStream::Lend(size_t max, std::string_view* view) {
  auto r = inner_->Lend(max, view);
  sent_->body.Update(view->substr(0, r.count));
  return r;
}

}  // namespace veltrane::icapclient
