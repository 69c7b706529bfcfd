// The bundled DLP server behind TLS with a certificate of a throw-away CA, through the service
// binary with verification on: dlp_connections.tls_ca_file makes it trusted; with the system's
// roots every call fails with an error that names the verification; a pin of its key lets the
// calls through and a pin of another key fails them. A failed check never becomes a pass.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/calls.h"
#include "support/dlp_server.h"
#include "support/service.h"
#include "support/templates.h"

namespace veltrane::testing {
namespace {

using ::grpc::StatusCode;

// "sha256/BASE64" of the certificate's public key.
std::string PinOf(const std::string& cert_path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(cert_path.c_str(), "r"), std::fclose);
  if (!f) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(der, static_cast<size_t>(len), md, &n, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, md, static_cast<int>(n));
  return "sha256/" + std::string(reinterpret_cast<char*>(b64));
}

TEST(DLPTrust, PrivateCAAndKeyPins) {
  DLPServer& dlp = SharedDLPServer();
  const std::string ca = dlp.tls_dir() + "/ca.pem";
  const std::string pin = PinOf(dlp.tls_dir() + "/server.pem");
  ASSERT_FALSE(pin.empty());
  const std::string other_pin = PinOf(dlp.tls_dir() + "/client.pem");
  struct Case {
    const char* name;
    std::string connections;
    std::string error;  // empty: the verdicts come through
  };
  const Case cases[] = {
      {"the CA file", fmt::format("{{reuse: true, tls_ca_file: \"{}\"}}", ca), ""},
      {"the system's roots", "{reuse: true}", "certificate verify failed"},
      {"the CA file and the server's pin",
       fmt::format("{{reuse: false, tls_ca_file: \"{}\", tls_pins: [\"{}\", \"{}\"]}}", ca,
                   other_pin, pin),
       ""},
      {"another key's pin",
       fmt::format("{{reuse: false, tls_ca_file: \"{}\", tls_pins: [\"{}\"]}}", ca, other_pin),
       "matches no pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess svc(
        fmt::format("dlp:\n  config_template_enabled: true\n  host: 127.0.0.1\n  port: {}\n"
                    "  full_path: /dlp_full\n  fast_path: /dlp_fast\n  default_timeout: 5s\n"
                    "  tls_enabled: true\n  tls_verify: true\n"
                    "  template: |\n    {}\n"
                    "dlp_connections: {}\n"
                    "logger: {{log_level: 1}}\n",
                    dlp.tls_port(), kAllow204Template, c.connections));
    ASSERT_TRUE(svc.Ready()) << svc.Output();
    auto stub = StubTo(svc.port());
    const auto harmless = InspectText(*stub, "hello");
    const auto sensitive = InspectText(*stub, "my card is 4111 1111 1111 1111");
    if (c.error.empty()) {
      EXPECT_EQ(harmless.error_code(), StatusCode::OK) << harmless.error_message();
      EXPECT_EQ(sensitive.error_code(), StatusCode::PERMISSION_DENIED);
    } else {
      for (const auto& st : {harmless, sensitive}) {
        EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
        EXPECT_NE(st.error_message().find(c.error), std::string::npos) << st.error_message();
      }
    }
  }
}

}  // namespace
}  // namespace veltrane::testing
