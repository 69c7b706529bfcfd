#include "kafka/auth.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "domain/domain.h"
#include "domain/pem.h"

namespace veltrane::kafka {
namespace {

// The system's trust store, to which a configured CA file is added.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Key stores made with older tools use 40-bit RC2, which only the legacy provider implements.
void LoadProviders() {
  static std::once_flag once;
  static OSSL_PROVIDER* legacy = nullptr;  // written once, under the once flag
  static OSSL_PROVIDER* standard = nullptr;
  std::call_once(once, [] {
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    standard = OSSL_PROVIDER_load(nullptr, "default");
    // Released before OpenSSL's own clean-up, which would leave loaded modules behind.
    std::atexit([] {
      if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
      if (standard != nullptr) OSSL_PROVIDER_unload(standard);
    });
  });
}

struct Bags {
  std::vector<X509*> certs;
  std::vector<EVP_PKEY*> keys;
  ~Bags() {
    for (auto* c : certs) X509_free(c);
    for (auto* k : keys) EVP_PKEY_free(k);
  }
};

void Collect(const STACK_OF(PKCS12_SAFEBAG) * bags, const std::string& pass, Bags& out) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_certBag:
        if (X509* c = PKCS12_SAFEBAG_get1_cert(bag)) out.certs.push_back(c);
        break;
      case NID_keyBag:
        if (EVP_PKEY* k = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag))) out.keys.push_back(k);
        break;
      case NID_pkcs8ShroudedKeyBag:
        if (PKCS8_PRIV_KEY_INFO* p8 =
                PKCS12_decrypt_skey(bag, pass.c_str(), static_cast<int>(pass.size()))) {
          if (EVP_PKEY* k = EVP_PKCS82PKEY(p8)) out.keys.push_back(k);
          PKCS8_PRIV_KEY_INFO_free(p8);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

Expected<KeyPair> DecodeKeyStore(const std::string& der, const std::string& password) {
  LoadProviders();
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  if (p12 == nullptr) return Fail("pkcs12: error reading P12 data: " + domain::OpenSSLErrors());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> guard(p12, PKCS12_free);
  if (PKCS12_mac_present(p12) &&
      PKCS12_verify_mac(p12, password.c_str(), static_cast<int>(password.size())) != 1) {
    ERR_clear_error();
    return Fail("pkcs12: decryption password incorrect");
  }
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (safes == nullptr) return Fail("pkcs12: error reading P12 data: " + domain::OpenSSLErrors());
  Bags bags;
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* list = nullptr;
    const int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      list = PKCS12_unpack_p7data(p7);
    } else if (nid == NID_pkcs7_encrypted) {
      list = PKCS12_unpack_p7encdata(p7, password.c_str(), static_cast<int>(password.size()));
    }
    if (list == nullptr) {
      sk_PKCS7_pop_free(safes, PKCS7_free);
      return Fail("pkcs12: error decrypting P12 data: " + domain::OpenSSLErrors());
    }
    Collect(list, password, bags);
    sk_PKCS12_SAFEBAG_pop_free(list, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);

  if (bags.keys.empty()) return Fail("pkcs12: no private key found");
  if (bags.certs.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  const int type = EVP_PKEY_get_base_id(bags.keys.front());
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) return Fail("pkcs12: unknown private key type");
  if (X509_check_private_key(bags.certs.front(), bags.keys.front()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  KeyPair pair;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
  for (X509* c : bags.certs) PEM_write_bio_X509(cb.get(), c);
  PEM_write_bio_PrivateKey(kb.get(), bags.keys.front(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(cb.get(), &data);
  pair.cert_pem.assign(data, static_cast<size_t>(n));
  n = BIO_get_mem_data(kb.get(), &data);
  pair.key_pem.assign(data, static_cast<size_t>(n));
  return pair;
}

Expected<KeyPair> DecodePEMFiles(const std::string& cert_file, const std::string& key_file,
                                 const std::string& password) {
  auto cert_text = domain::ReadFile(cert_file);
  if (!cert_text) return Fail(fmt::format("tls: cert_file {}", cert_text.error().Text()));
  auto key_text = domain::ReadFile(key_file);
  if (!key_text) return Fail(fmt::format("tls: key_file {}", key_text.error().Text()));
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(
      BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
  if (!leaf) {
    ERR_clear_error();
    return Fail(fmt::format("tls: cert_file {}: no PEM certificate in it", cert_file));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(
      BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())), BIO_free);
  // The password is the passphrase of an encrypted key; a plain key ignores it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, const_cast<char*>(password.c_str())),
      EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return Fail(fmt::format(
        "tls: key_file {}: no private key could be read (an encrypted key needs the key store "
        "password)",
        key_file));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  KeyPair pair;
  pair.cert_pem = std::move(*cert_text);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  pair.key_pem.assign(data, static_cast<size_t>(n));
  return pair;
}

Expected<Settings> WithTLS(const config::AuthTLSConfig& tls) {
  Settings s{{"security.protocol", "ssl"}};
  if (tls.insecure_skip_verify) {
    s["enable.ssl.certificate.verification"] = "false";
    s["ssl.endpoint.identification.algorithm"] = "none";
  } else {
    s["ssl.endpoint.identification.algorithm"] = "https";
  }
  if (tls.key_store.enabled) {
    // An unreadable file decodes as empty, and the decoder's error is what is reported.
    auto pair = DecodeKeyStore(domain::ReadFile(tls.key_store.location).value_or(""),
                               tls.key_store.password);
    if (!pair) return std::unexpected(pair.error());
    s["ssl.certificate.pem"] = pair->cert_pem;
    s["ssl.key.pem"] = pair->key_pem;
  } else if (!tls.cert_file.empty() || !tls.key_file.empty()) {
    auto pair = DecodePEMFiles(tls.cert_file, tls.key_file, tls.key_store.password);
    if (!pair) return std::unexpected(pair.error());
    s["ssl.certificate.pem"] = pair->cert_pem;
    s["ssl.key.pem"] = pair->key_pem;
  }
  if (!domain::TrimSpace(tls.cert_ca).empty()) {
    auto ca = domain::ReadFile(tls.cert_ca);
    if (!ca) return std::unexpected(ca.error());
    if (!domain::PEMHasCertificate(*ca)) return Fail(std::string(kErrAddCertificate));
    // Added to the system's store: the client uses both when both are set.
    s["ssl.ca.pem"] = *ca;
    if (std::filesystem::exists(kSystemBundle)) s["ssl.ca.location"] = kSystemBundle;
  }
  return s;
}

Expected<std::optional<Settings>> WithSASL(const config::SASLConfig& sasl) {
  if (sasl.mechanism != kSASLPlain) return std::optional<Settings>();
  const auto user = domain::TrimSpace(sasl.user_name);
  if (user.empty()) return Fail(std::string(kErrEmptyUserName));
  const auto password = domain::TrimSpace(sasl.password);
  if (password.empty()) return Fail(std::string(kErrEmptyPassword));
  return std::optional<Settings>(Settings{{"security.protocol", "sasl_ssl"},
                                          {"sasl.mechanisms", "PLAIN"},
                                          {"sasl.username", std::string(user)},
                                          {"sasl.password", std::string(password)}});
}

Expected<Settings> AuthSettings(const config::AuthConfig& auth) {
  auto tls = WithTLS(auth.tls);
  if (!tls) return std::unexpected(tls.error());
  auto sasl = WithSASL(auth.sasl);
  if (!sasl) return std::unexpected(sasl.error());
  if (*sasl) {
    for (auto& [k, v] : **sasl) (*tls)[k] = v;
  }
  return tls;
}

}  // namespace veltrane::kafka
