/*
 * Builds the gRPC channel to the platform API from a ConnectionConfig. NewConnection gets its
 * credentials from MakeTLSCredentials, then hands a single host to gRPC as it stands or joins
 * several IP addresses into one target. Credentials come first, so a bad certificate file is
 * reported even when no host is configured. The PEM files are read once per call: a changed file
 * takes effect only in a new connection.
 */
#include "capi/connection.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "domain/pem.h"

namespace veltrane::capi {
namespace {

constexpr std::string_view kErrMakeTLSCreds = "make tls creds";
constexpr std::string_view kErrLoadCertKey = "load cert and key file";
constexpr std::string_view kErrReadCA = "read CA cert";
constexpr std::string_view kErrAddCA = "add CA's cert";

// "host:port" with an IP literal host -> the address as the ipv4:/ipv6: resolvers take it.
std::optional<std::pair<std::string, std::string>> IPTarget(const std::string& host) {
  // The last colon splits off the port, so an IPv6 address keeps its own: "[::1]:443" gives
  // "[::1]", then "::1" once the brackets are gone.
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string h = host.substr(0, colon);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return std::pair{std::string("ipv4"), host};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return std::pair{std::string("ipv6"), host};
  return std::nullopt;
}

}  // namespace

Expected<std::shared_ptr<::grpc::ChannelCredentials>> MakeTLSCredentials(
    const ConnectionConfig& cfg) {
  if (!cfg.tls) return ::grpc::InsecureChannelCredentials();
  auto cert = domain::ReadFile(cfg.cert_file);
  if (!cert) return std::unexpected(Error::Wrap(kErrLoadCertKey, cert.error()));
  auto key = domain::ReadFile(cfg.key_file);
  if (!key) return std::unexpected(Error::Wrap(kErrLoadCertKey, key.error()));
  // Checked before any channel exists, so a wrong pair is reported here and not as a failed
  // handshake later.
  if (!domain::PEMKeyPairMatches(*cert, *key)) {
    return std::unexpected(Error::Wrap(
        kErrLoadCertKey, Error("tls: failed to find a matching certificate and private key")));
  }
  auto ca = domain::ReadFile(cfg.ca_file);
  if (!ca) return std::unexpected(Error::Wrap(kErrReadCA, ca.error()));
  if (!domain::PEMHasCertificate(*ca)) return Fail(std::string(kErrAddCA));

  using namespace ::grpc::experimental;
  // The pair takes the private key first, then the certificate.
  auto provider = std::make_shared<StaticDataCertificateProvider>(
      *ca, std::vector<IdentityKeyCertPair>{{*key, *cert}});
  TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(provider);
  // The provider's data is used only when watched: without these two calls gRPC would take the
  // system's roots and present no client certificate.
  opts.watch_root_certs();
  opts.watch_identity_key_cert_pairs();
  // Skipping takes all three: the chain check, the verifier, which by default matches the host
  // name, and the check of each call's host. The client certificate is still presented.
  if (cfg.skip_verify) {
    opts.set_verify_server_certs(false);
    opts.set_certificate_verifier(std::make_shared<NoOpCertificateVerifier>());
    opts.set_check_call_host(false);
  }
  auto creds = TlsCredentials(opts);
  if (!creds) return Fail("tls: credentials could not be built");
  return creds;
}

Expected<std::shared_ptr<::grpc::Channel>> NewConnection(const ConnectionConfig& cfg) {
  auto creds = MakeTLSCredentials(cfg);
  if (!creds) return std::unexpected(Error::Wrap(kErrMakeTLSCreds, creds.error()));
  if (cfg.hosts.empty()) return Fail("no platform API host configured");
  // A DNS name works here, unlike in the list below.
  if (cfg.hosts.size() == 1) return ::grpc::CreateChannel(cfg.hosts.front(), *creds);

  // Several hosts: every address in one target, calls spread over them in turn.
  std::string scheme;
  std::string list;
  for (const auto& h : cfg.hosts) {
    auto t = IPTarget(h);
    if (!t || (!scheme.empty() && t->first != scheme)) {
      return Fail(
          fmt::format("several platform API hosts must all be IPv4 or all IPv6 addresses "
                      "with ports, not {}",
                      h));
    }
    scheme = t->first;
    if (!list.empty()) list += ',';
    list += t->second;
  }
  ::grpc::ChannelArguments args;
  // gRPC's default policy, pick_first, would send every call to one address.
  args.SetLoadBalancingPolicyName("round_robin");
  return ::grpc::CreateCustomChannel(scheme + ":" + list, *creds, args);
}

}  // namespace veltrane::capi
