#include <fmt/format.h>
#include <xxhash.h>

#include <boost/url/parse.hpp>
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
  req.url = std::string(url);
  req.ctx = ctx;
  return req;
}

std::unique_ptr<domain::ContentStream> DumpRequest(Request& req) {
  std::string head;
  head.reserve(256);
  head.append(req.method).append(" ").append(req.url).append(" ICAP/1.0\r\n");
  for (const auto& [name, values] : req.header) {
    for (const auto& v : values) head.append(name).append(": ").append(v).append("\r\n");
  }
  std::vector<std::unique_ptr<domain::ContentStream>> parts;
  parts.push_back(std::make_unique<domain::MemoryStream>(std::move(head)));
  if (req.content) parts.push_back(std::move(req.content));
  return std::make_unique<domain::MultiReadCloser>(std::move(parts));
}

BodyDigest::BodyDigest() : state_(XXH3_createState()) {
  if (state_ != nullptr && XXH3_128bits_reset(state_) != XXH_OK) {
    XXH3_freeState(state_);
    state_ = nullptr;
  }
}

BodyDigest::~BodyDigest() { XXH3_freeState(state_); }

void BodyDigest::Update(std::string_view bytes) {
  bytes_ += static_cast<int64_t>(bytes.size());
  if (state_ != nullptr && !bytes.empty()) XXH3_128bits_update(state_, bytes.data(), bytes.size());
}

BodyDigest::Value BodyDigest::Final() {
  // A digest that could not be made is all 0xff; Valid() tells, and neither side compares it.
  Value out;
  out.fill(0xff);
  if (state_ == nullptr) return out;
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, XXH3_128bits_digest(state_));
  std::memcpy(out.data(), c.digest, out.size());
  return out;
}

domain::ReadResult DigestingStream::Read(std::span<char> buf) {
  auto r = inner_->Read(buf);
  sent_->body.Update(std::string_view(buf.data(), r.count));
  return r;
}

}  // namespace veltrane::icapclient
