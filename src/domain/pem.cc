/*
 * Loads PEM text and checks it with OpenSSL, answering yes or no instead of handing out parsed
 * objects. The two checks parse from memory, free what they made and empty the thread's error
 * queue, so OpenSSLErrors later reports only failures that came after them.
 */
#include "domain/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veltrane::domain {

Expected<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool PEMHasCertificate(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  const bool ok = x != nullptr;
  X509_free(x);
  BIO_free(b);
  ERR_clear_error();
  return ok;
}

bool PEMKeyPairMatches(const std::string& cert_pem, const std::string& key_pem) {
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // A null from either parse stops the chain before the key comparison; the free calls below
  // accept null, so success and failure share one clean-up.
  const bool ok = x != nullptr && k != nullptr && X509_check_private_key(x, k) == 1;
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  ERR_clear_error();
  return ok;
}

std::string OpenSSLErrors() {
  std::string out;
  // Oldest error first: each call removes the entry it returns, and 0 means the queue is empty.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

}  // namespace veltrane::domain
