/*
 * Makes a fresh 2048-bit RSA key and a certificate signed with that same key, and returns both as
 * PEM text, certificate first. The key is made before the certificate, which takes its public half
 * and is then signed by its private half. Owning pointers free the OpenSSL objects on every
 * return, and a failed step that is checked ends the call with an error naming the key or the
 * certificate stage.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "icap/client/conn.h"
#include "icap/icap.h"

namespace veltrane::icap {
namespace {

constexpr std::string_view kErrGenerateKey = "failed to generate private key";
constexpr std::string_view kErrCreateCertificate = "failed to create certificate";

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

Error SSLError(std::string_view prefix) {
  return Error::Wrap(prefix, Error(icapclient::OpenSSLErrors()));
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so `ext` is still owned here and is freed whether or not the call
  // succeeded.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string BIOText(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the bytes are copied out while the BIO is alive.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Expected<std::pair<std::string, std::string>> GenerateCertificate() {
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Fail(SSLError(kErrGenerateKey));

  X509Ptr cert(X509_new());
  if (!cert) return Fail(SSLError(kErrCreateCertificate));
  // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from 30 s ago (tolerating clock skew) to ten calendar years from now.
  std::time_t now = std::time(nullptr);
  std::tm until{};
  gmtime_r(&now, &until);
  until.tm_year += 10;
  // timegm normalizes a date that does not exist: 29 February 2028 plus ten years becomes 1 March
  // 2038.
  const std::time_t not_after = timegm(&until);
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -30, &now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), not_after) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Fail(SSLError(kErrCreateCertificate));
  }

  BIOPtr cert_bio(BIO_new(BIO_s_mem()));
  BIOPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Fail(SSLError(kErrCreateCertificate));
  }
  return std::pair{BIOText(cert_bio.get()), BIOText(key_bio.get())};
}

}  // namespace veltrane::icap
