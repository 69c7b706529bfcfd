#include "audit/digest.h"

#include <openssl/evp.h>

namespace veltrane::audit {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::string_view bytes) {
  bytes_ += static_cast<int64_t>(bytes.size());
  if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

std::string Sha256::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &len) != 1) return {};
  ok_ = false;  // finished: a second call has nothing to give
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 d;
  d.Update(bytes);
  return d.Hex();
}

domain::ReadResult HashingStream::Read(std::span<char> buf) {
  auto r = inner_->Read(buf);
  if (r.count > 0) {
    *bytes_ += static_cast<int64_t>(r.count);
    if (digest_ != nullptr) digest_->Update(std::string_view(buf.data(), r.count));
  }
  return r;
}

}  // namespace veltrane::audit
