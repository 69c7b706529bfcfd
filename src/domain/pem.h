// Small helpers around files of PEM certificates and keys, shared by every TLS set-up.
#pragma once

#include <string>

#include "domain/error.h"

namespace veltrane::domain {

// The whole file; the error names the path.
Expected<std::string> ReadFile(const std::string& path);

// True when the text holds at least one PEM certificate.
bool PEMHasCertificate(const std::string& pem);

// True when the first certificate of cert_pem belongs to the private key of key_pem.
bool PEMKeyPairMatches(const std::string& cert_pem, const std::string& key_pem);

// The text of OpenSSL's queued errors on this thread (and clears them).
std::string OpenSSLErrors();

}  // namespace veltrane::domain
