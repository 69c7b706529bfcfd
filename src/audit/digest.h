// The digest a decision record carries of the content it was about: SHA-256, computed as the
// bytes pass, so an upload of any size is hashed without being held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "domain/content_stream.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace veltrane::audit {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // Lower-case hex of the bytes given so far; empty if the digest could not be computed.
  std::string Hex();
  int64_t Bytes() const { return bytes_; }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_;
  int64_t bytes_ = 0;
};

// The hex digest of a whole text.
std::string Sha256Hex(std::string_view bytes);

// Passes a stream through, counting its bytes and, with a digest, hashing them.
class HashingStream final : public domain::ContentStream {
 public:
  // `digest` may be null: the bytes are only counted.
  HashingStream(std::unique_ptr<domain::ContentStream> inner, Sha256* digest, int64_t* bytes)
      : inner_(std::move(inner)), digest_(digest), bytes_(bytes) {}
  domain::ReadResult Read(std::span<char> buf) override;
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<domain::ContentStream> inner_;
  Sha256* digest_;
  int64_t* bytes_;
};

}  // namespace veltrane::audit
