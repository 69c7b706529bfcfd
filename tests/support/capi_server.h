// A stand-in for the platform's ApiClients service: answers GetDLPSettings per organization,
// counts calls, records the request ids it sees, and can fail or stall.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api_client/api_client.pb.h"

namespace grpc {
class Server;
class ServerCredentials;
}  // namespace grpc

namespace veltrane::testing {

// Settings of a plain (no TLS) endpoint on this machine, with a template of the few lines a DLP
// server needs.
inline ::proto::GetDLPSettingsResponse PlainEndpoint(int port) {
  ::proto::GetDLPSettingsResponse a;
  a.set_host("127.0.0.1");
  a.set_port(static_cast<uint64_t>(port));
  a.set_fastcheckpath("/fast");
  a.set_fullcheckpath("/full");
  a.set_icaptemplate(
      "REQMOD $icap_url$ ICAP/1.0\nEncapsulated: $icap_encapsulated$\n\nPOST $http_url$ "
      "HTTP/1.1\nContent-Length: $body_length$\n\n$body$");
  return a;
}

class CAPIServer {
 public:
  // Plaintext, or mutual TLS with these PEM files when ca is set.
  struct TLSFiles {
    std::string ca, cert, key;
  };
  explicit CAPIServer(std::optional<TLSFiles> tls = std::nullopt);
  ~CAPIServer();

  int port() const { return port_; }
  void Set(const std::string& org, ::proto::GetDLPSettingsResponse answer);
  std::chrono::milliseconds stall{0};
  std::atomic<int> calls{0};
  std::vector<std::string> RequestIDs();
  std::vector<std::string> Organizations();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

}  // namespace veltrane::testing
