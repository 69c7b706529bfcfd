// Authentication towards the Kafka brokers: TLS (with an optional PKCS#12 client key store) and
// SASL PLAIN, expressed as the Kafka client's settings.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/config.h"
#include "domain/error.h"

namespace veltrane::kafka {

inline constexpr std::string_view kErrAddCertificate = "failed to add certificate";
inline constexpr std::string_view kErrEmptyUserName = "empty user name";
inline constexpr std::string_view kErrEmptyPassword = "empty password";
inline constexpr std::string_view kSASLPlain = "plain";

// Kafka client settings, name to value.
using Settings = std::map<std::string, std::string>;

// TLS always: the CA file (when not blank) added to the system's trust store, verification off
// only with skip_verify, and the key store's certificate and key as the client certificate (or,
// with the key store off, those of cert_file and key_file).
Expected<Settings> WithTLS(const config::AuthTLSConfig& tls);

// SASL PLAIN when the mechanism is exactly "plain"; no settings (and no error) otherwise.
Expected<std::optional<Settings>> WithSASL(const config::SASLConfig& sasl);

// Both, for an enabled auth_config: the settings to add to the client's.
Expected<Settings> AuthSettings(const config::AuthConfig& auth);

struct KeyPair {
  std::string cert_pem;  // the certificate chain, leaf first
  std::string key_pem;
};
// A client certificate file (PEM: the certificate first, then its chain) and its key file (PEM,
// plain or encrypted with `password`), checked to belong together.
Expected<KeyPair> DecodePEMFiles(const std::string& cert_file, const std::string& key_file,
                                 const std::string& password);

// Decodes a PKCS#12 key store (current schemes and the SHA-1/3DES and 40-bit RC2 ones); the
// first certificate must belong to the key.
Expected<KeyPair> DecodeKeyStore(const std::string& der, const std::string& password);

}  // namespace veltrane::kafka
